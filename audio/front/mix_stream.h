// MixStream: one input stream of the mixer. Its sound is converted into the
// mixer's internal format at the output rate and written into a store laid
// out on the mixer's timeline. Where each packet goes is decided here and
// nowhere else: the devices only say when they think each packet was
// captured (their server's report, or when it came), and every bound of the
// rule below is in mix_stream.cpp.
//
// - The first sound waits until its times have spanned a little, and is
//   placed by the lower quarter of them (one time alone may be a whole
//   cycle of a server off). Sound that came later after its time than the
//   mix can wait is placed from when it came, and the stream keeps that
//   offset.
// - Every later packet continues the stream where its last one ended. The
//   packets' times, taken together (PlacementWindow), say only whether the
//   stream moved: later by a few ms is time the source lost, a gap at once;
//   earlier is a restart, the newer sound over the older; less than that (a
//   device clock at another rate) is followed by stretching or pressing
//   packets by a frame or two, never a step. A delivery whose time is far
//   off is held until the next one: if that agrees, both stand at their
//   times (a restart, a long loss), else it was a stray and continues the
//   stream. Once the mix has gone past where the stream would continue (it
//   came later than the mix waits), a later time places it at once.
// - A stream that delivers in blocks has times only as good as its blocks:
//   a block is continuous sound however late it comes, and only a move of
//   more than a block places it anew.
// - The mix waits for a stream as long as its sound usually takes to come,
//   and a little more (a source that hands out a second at a time comes a
//   second after its time), at least kLeastWaitUs and at most
//   kLongestWaitUs. Sound placed before the mixer's read position is late
//   and dropped; so is sound further ahead than the store holds. Both are
//   counted.
//
// Every buffer is allocated at construction; no call allocates afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/front/audio_format.h"
#include "audio/front/placement_window.h"
#include "audio/front/resample_stream.h"
#include "audio/ivarnel.h"
#include "base/glock.h"

class MixStream {
 public:
  // The mix's wait for this stream's sound: what it has taken to come of
  // late and kWaitMarginUs more, at least kLeastWaitUs, at most
  // kLongestWaitUs.
  static constexpr int64_t kLeastWaitUs = 1000000;
  static constexpr int64_t kLongestWaitUs = 3000000;
  static constexpr int64_t kWaitMarginUs = 300000;

  // `internal`: the mixer's float format; `originUs`: the capture time of
  // the timeline's frame 0 (microseconds of the capture clock);
  // `readFrame`: the first timeline frame the mixer has yet to take.
  // `nowUs`: the present; a stream's first sound without a capture time was
  // captured no earlier.
  MixStream(const WAVEFORMATEX& input, const WAVEFORMATEX& internal, int64_t originUs, int64_t readFrame,
            int64_t nowUs);
  MixStream(const MixStream&) = delete;
  MixStream& operator=(const MixStream&) = delete;

  bool IsValid() const { return m_valid; }

  // Places the packet's whole input frames (the rest is dropped) by its
  // capture time, or by when it came (capture time 0). `nowUs` is the
  // mixer's present, on the capture clock. False for no bytes.
  bool Add(const IVarnel::SCapPacket& packet, int64_t nowUs);

  // Under Lock(). Sound held for its placement that has waited long enough
  // is placed (at once with `now`: the output ends).
  void Settle(int64_t nowUs, bool now = false);
  // Under Lock(). Whether the stream has brought any sound.
  bool Started() const { return m_started; }
  // Under Lock(). How long after its end a part of the timeline waits for
  // this stream's sound.
  int64_t WaitUs() const;
  // Under Lock(). Whether sound was placed up to timeline frame `end`.
  bool DeliveredTo(int64_t end) const { return m_placed && m_end - m_heldFrames >= end; }
  // Under Lock(). Copies `frames` frames from timeline frame `at` on into
  // `out` (silence where nothing was placed) and lets them go; frames
  // before `at` go too.
  void Take(int64_t at, uint32_t frames, float* out);
  // Under Lock(). Frames dropped as late or as too far ahead since the
  // last call, and clears the counts.
  uint64_t TakeLateFrames();
  uint64_t TakeOverflowFrames();

  GLock& Lock() { return m_lock; }
  const WAVEFORMATEXTENSIBLE& InputFormat() const { return m_converter.InputFormat(); }
  uint32_t RingFrames() const { return m_ringFrames; }

  std::atomic<int32_t> m_gain{65535};
  std::atomic<float> m_level{0.0f};

 private:
  // Under the lock: the capture time where the stream continues.
  double EndUs() const;
  // Under the lock, at the first packet of each delivery: notes where its
  // times put the stream and moves the stream when they say it moved.
  void Judge(double offsetUs, int64_t nowUs);
  // Under the lock: the stream moves by `shiftUs`, its times so far let go.
  void MoveBy(double shiftUs);
  // Under the lock: the sound held stands `shiftUs` from where it was held
  // (the first placement keeps the times so far).
  void Release(double shiftUs);
  // Under the lock: how far (frames) to move the stream's end toward its
  // times with `frames` more frames.
  int32_t Follow(uint32_t frames);
  // Under the lock: `count` frames resampled to `fitted` into m_stretched.
  void Stretch(const float* in, uint32_t count, uint32_t fitted);
  // Under the lock: writes `frames` converted frames at timeline frame `at`,
  // within what the store may hold.
  void Write(int64_t at, const float* frames, uint32_t count);
  // Under the lock: the length of the stream's usual delivery (us), and
  // the bounds within which its times are taken for jitter.
  double UsualDeliveryUs() const;
  double LaterBoundUs() const;
  double EarlierBoundUs() const;

  GLock m_lock;
  bool m_valid = false;
  ResampleStream m_converter;
  uint32_t m_inBlock = 0;
  uint32_t m_inRate = 0;
  uint32_t m_outRate = 0;
  uint32_t m_channels = 0;
  int64_t m_originUs = 0;
  int64_t m_createdUs = 0;
  int64_t m_read = 0;

  // The timeline store: frame t lives at (t mod m_ringFrames). Frames from
  // m_read on are this stream's; zero where nothing was placed.
  std::unique_ptr<float[]> m_ring;
  uint32_t m_ringFrames = 0;

  // Sound held until its placement is known: the first, until its times
  // have spanned a little; a delivery far off, until the next one. When
  // the held sound came, and how far off and which way the delivery was.
  enum class Hold { None, First, Jump };
  bool m_started = false;
  bool m_placed = false;
  bool m_untimed = false;  // stamped by arrival
  Hold m_hold = Hold::None;
  int64_t m_heldSinceUs = 0;
  int m_heldJump = 0;
  double m_heldJumpUs = 0;
  std::unique_ptr<float[]> m_held;
  uint32_t m_heldFrames = 0;
  uint32_t m_heldRoom = 0;

  // Where the stream continues (timeline frames), and what of a frame is
  // not yet taken up; how much later than its times the stream is placed.
  int64_t m_end = 0;
  double m_fraction = 0;
  double m_aheadUs = 0;

  // The stream's times against where it continues, by delivery, and how far
  // it was moved toward them since (us).
  PlacementWindow m_window;
  double m_followedUs = 0;
  // The rate at which the stream's clock runs apart from the mixer's
  // (frames per frame).
  double m_rate = 0;

  // Deliveries: packets that came together. The one under way (us of
  // sound), when its last packet came, and the lengths of the last ones and
  // how long after the start of their place on the timeline they came.
  static constexpr int kDeliveries = 5;
  double m_deliveryUs = 0;
  int64_t m_lastArrivalUs = 0;
  double m_deliveries[kDeliveries] = {};
  int m_deliveryCount = 0;
  double m_lateness[kDeliveries] = {};
  int m_latenessCount = 0;

  std::unique_ptr<float[]> m_converted;  // one second and a frame at the output rate
  std::unique_ptr<float[]> m_stretched;  // the same, and the most a packet is stretched by
  uint64_t m_lateFrames = 0;
  uint64_t m_overflowFrames = 0;
};
