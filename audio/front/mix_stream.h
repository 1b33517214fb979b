// MixStream: one input stream of the mixer. Its sound is converted into the
// mixer's internal format at the output rate and written into a store laid
// out on the mixer's timeline, at the place its capture time gives, so that
// every stream keeps its own time whatever its packets' sizes and pace.
//
// Placement: a packet that begins within kJump of where the stream's last
// one ended continues it (the jitter of the times makes no gap); the small
// difference left (a device clock at another rate) is followed by
// stretching or pressing packets by a frame or two, never by a step. A
// packet further off places the stream anew: a gap is silence, and where it
// overlaps what the stream placed before, the older sound is dropped. Sound
// placed before the mixer's read position is late and is dropped; so is
// sound further ahead than the store holds. Both are counted.
//
// Packets without a capture time are taken to have ended when they came,
// the first one to have begun no earlier than the stream (a device that
// starts as its stream opens, whose first packet came late).
// Every buffer is allocated at construction; no call allocates afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/front/audio_format.h"
#include "audio/front/resample_stream.h"
#include "base/glock.h"

class MixStream {
 public:
  // `internal`: the mixer's float format; `originUs`: the capture time of
  // the timeline's frame 0 (microseconds of the monotonic clock);
  // `readFrame`: the first timeline frame the mixer has yet to take.
  // `nowUs`: the present; a stream's first sound without a capture time was
  // captured no earlier.
  MixStream(const WAVEFORMATEX& input, const WAVEFORMATEX& internal, int64_t originUs, int64_t readFrame,
            int64_t nowUs);
  MixStream(const MixStream&) = delete;
  MixStream& operator=(const MixStream&) = delete;

  bool IsValid() const { return m_valid; }

  // The capture time (microseconds, monotonic) of the next Add's first
  // frame; 0 = unknown.
  void NoteCaptureTime(int64_t us);
  // Places whole input frames; the rest of a packet is dropped. `nowUs` is
  // the mixer's present, on the capture clock. False for no bytes.
  bool Add(const void* bytes, int64_t byteCount, int64_t nowUs);

  // Under Lock(). Whether sound was placed up to timeline frame `end`.
  bool DeliveredTo(int64_t end) const { return m_placed && m_end >= end; }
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
  // Under the lock: writes `frames` converted frames at timeline frame `at`,
  // within what the store may hold.
  void Write(int64_t at, const float* frames, uint32_t count);
  // Under the lock: how far (frames) to move the stream's end toward its
  // capture time with this packet; `difference` is capture place less end.
  int32_t Follow(double difference, uint32_t frames, bool timed);
  // Under the lock: `count` frames resampled to `fitted` into m_stretched.
  void Stretch(const float* in, uint32_t count, uint32_t fitted);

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
  bool m_placed = false;
  int64_t m_end = 0;  // where the last packet ended; the next continues here
  int64_t m_nextTimeUs = 0;

  // Timed packets: the rate at which the stream's clock runs apart from
  // the mixer's (frames per frame), and the part of a frame not yet taken up.
  double m_rate = 0;
  double m_fraction = 0;
  // A timed stream's difference at its last packet, in frames: its times
  // stepping past it is time the source lost.
  double m_lastDifference = 0;
  // Packets without a capture time: the least difference between their
  // place by arrival and the stream's end, over this and the last second.
  double m_leastNow = 1e300;
  double m_leastBefore = 1e300;
  int64_t m_leastSinceUs = 0;

  std::unique_ptr<float[]> m_converted;  // one second and a frame at the output rate
  std::unique_ptr<float[]> m_stretched;  // the same, and the most a packet is stretched by
  uint64_t m_lateFrames = 0;
  uint64_t m_overflowFrames = 0;
};
