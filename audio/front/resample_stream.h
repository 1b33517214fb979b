// ResampleStream: converts PCM of one format into another (sample kind,
// speaker layout, nearest-neighbour rate change, peak limiter), and holds the
// mixer's per-stream stores: raw input bytes and converted frames.
// Every buffer is allocated at construction; no call allocates afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/front/audio_format.h"
#include "base/glock.h"

class ResampleStream {
 public:
  ResampleStream(const WAVEFORMATEX& input, const WAVEFORMATEX& output);
  ~ResampleStream();
  ResampleStream(const ResampleStream&) = delete;
  ResampleStream& operator=(const ResampleStream&) = delete;

  // False when a format is refused or a buffer could not be had.
  bool IsValid() const { return m_valid; }
  void Release();

  // Converts `frames` whole input frames (at most one second) into output
  // frames; the output must have room for ceil(frames / ratio) + 1 frames.
  // Returns the number of output frames written.
  uint32_t Convert(uint32_t frames, const void* input, void* output);

  // Appends whole input frames to the input store; the part of a packet that
  // does not fit is dropped. False for no bytes.
  bool Append(const void* bytes, int64_t byteCount);
  // The capture time (microseconds, monotonic) of the next Append's first
  // frame; packets without one are taken to follow the one before.
  void NoteCaptureTime(int64_t us);
  // The capture time of the first frame the last Fetch returned (silence
  // put before its data counted back); 0 when it returned no frame of data
  // or no time is known.
  int64_t FetchTimeUs() const { return m_fetchTimeUs; }
  // Where the capture times of the frames the last Fetch or FetchRest
  // returned step by more than a few ms (a silent packet left out, a source
  // that came back, a clock put right): from `frame` of the block on, the
  // frames were captured from `us` on.
  struct TimeStep {
    uint32_t frame;
    int64_t us;
  };
  uint32_t FetchStepCount() const { return m_fetchStepCount; }
  const TimeStep& FetchStep(uint32_t i) const { return m_fetchSteps[i]; }
  // k frames in the output format from the converted store, converting what
  // is needed; a store short of k frames gives silence and then its frames,
  // keeping a few back for the next call. Valid until the next call.
  uint8_t* Fetch(uint32_t k);
  // k frames of what the stream still holds, without a margin, silence
  // after its last frame; for the end of the output.
  uint8_t* FetchRest(uint32_t k);
  // Frames held, in the output format.
  uint32_t OutputFramesHeld();
  // Drops at most one chunk of latency when more than a chunk was pending
  // after the last Fetch.
  void Trim(uint32_t chunk);

  GLock& Lock() { return m_lock; }
  const WAVEFORMATEXTENSIBLE& InputFormat() const { return m_in; }
  const WAVEFORMATEXTENSIBLE& OutputFormat() const { return m_out; }
  ESampleKind InputKind() const { return m_inKind; }
  ESampleKind OutputKind() const { return m_outKind; }
  bool IsDirect() const { return m_direct; }
  uint32_t RouteCount() const { return m_routeCount; }
  const ChannelRoute& Route(uint32_t k) const { return m_routes[k]; }
  float LimiterGain() const { return m_limiterGain; }

  // Held amounts, for the mixer's trims and for tests.
  uint32_t InputFramesHeld() const { return m_inHeld / m_in.Format.nBlockAlign; }
  uint32_t ConvertedFramesHeld() const { return m_convHeld; }

  std::atomic<int32_t> m_gain{65535};
  std::atomic<float> m_level{0.0f};

 private:
  template <int InKind>
  void MapChannels(uint32_t frames, const uint8_t* input, float* work) const;
  template <int OutKind>
  uint32_t WriteFrames(uint64_t end, uint8_t* output);
  void Limit(float* samples, uint32_t frames);
  // Under the lock. Index (in input frames appended) of the first frame a
  // fetch returns; forgetting the steps up to it; the capture time of input
  // frame `index`; the steps among `frames` data frames returned from
  // `offset` of the block on.
  double FirstHeldIndex() const;
  void DropStepsBefore(double first);
  double TimeOfInputUs(double index) const;
  void StandForLostTime(uint32_t incoming);
  void NoteFetchSteps(double first, uint32_t frames, uint32_t offset);

  GLock m_lock;
  bool m_valid = false;
  WAVEFORMATEXTENSIBLE m_in{};
  WAVEFORMATEXTENSIBLE m_out{};
  ESampleKind m_inKind = KindS16;
  ESampleKind m_outKind = KindS16;
  uint32_t m_inChannels = 0;
  uint32_t m_outChannels = 0;
  uint32_t m_inBytesPerSample = 0;
  uint32_t m_outBytesPerSample = 0;
  uint32_t m_inRate = 0;
  uint32_t m_outRate = 0;
  bool m_direct = false;
  uint32_t m_routeCount = 0;
  ChannelRoute m_routes[kMaxRoutes];
  float m_limiterGain = 1.0f;

  // Resampling position: output frame `counter` reads input frame
  // counter * inRate / outRate, in exact integers so that it never falls
  // before the frames kept in the work buffer.
  uint64_t m_base = 0;
  uint64_t m_counter = 0;
  uint32_t m_held = 0;
  std::unique_ptr<float[]> m_work;  // outChannels x inRate

  std::unique_ptr<uint8_t[]> m_inStore;  // one second of input
  uint32_t m_inCapacity = 0;
  uint32_t m_inHeld = 0;
  uint32_t m_inRead = 0;
  // Capture times: of the next packet (0: none given), and of the end of
  // the newest frame held (0: unknown). The first frame held was captured
  // as long before that end as the frames held last.
  int64_t m_nextTimeUs = 0;
  double m_endTimeUs = 0;
  int64_t m_fetchTimeUs = 0;
  // Steps in the capture times of the frames held, oldest first: input frame
  // `at` (counted in m_inTotal) begins a chain at `newUs`; the chain before
  // it ended there at `oldEndUs`.
  struct Step {
    uint64_t at;
    double oldEndUs;
    double newUs;
  };
  // Room for a reader held back a while on a busy machine, whose server
  // drops cycles: a step at most every packet.
  static constexpr uint32_t kMaxSteps = 64;
  Step m_steps[kMaxSteps]{};
  uint32_t m_stepCount = 0;
  uint64_t m_inTotal = 0;  // input frames appended
  uint64_t m_inTotalAtFetch = 0;
  TimeStep m_fetchSteps[kMaxSteps]{};
  uint32_t m_fetchStepCount = 0;
  bool m_appended = false;  // frames came since the last Fetch
  uint32_t m_chunkFrames = 0;  // output frames the last Fetch asked for
  bool m_margined = false;  // the margin is kept since the stream began or came back
  std::unique_ptr<uint8_t[]> m_convStore;  // two seconds of output frames
  uint32_t m_convCapacity = 0;            // frames
  uint32_t m_convHeld = 0;
  uint32_t m_convRead = 0;
};

// Level of a block of internal-format frames: the square root of its
// largest sampled positive value, at most 1.
float MeterLevel(const float* samples, uint32_t frames, uint32_t channels);
