// ResampleStream: converts PCM of one format into another (sample kind,
// speaker layout, nearest-neighbour rate change, peak limiter). Each of the
// mixer's streams converts its input with one into the mixer's internal
// format, and the output stage converts the mix with another. Its work
// buffer is allocated at construction; no call allocates afterwards. Not
// locked: its owner is.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/front/audio_format.h"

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

  const WAVEFORMATEXTENSIBLE& InputFormat() const { return m_in; }
  const WAVEFORMATEXTENSIBLE& OutputFormat() const { return m_out; }
  ESampleKind InputKind() const { return m_inKind; }
  ESampleKind OutputKind() const { return m_outKind; }
  bool IsDirect() const { return m_direct; }
  uint32_t RouteCount() const { return m_routeCount; }
  const ChannelRoute& Route(uint32_t k) const { return m_routes[k]; }
  float LimiterGain() const { return m_limiterGain; }

 private:
  template <int InKind>
  void MapChannels(uint32_t frames, const uint8_t* input, float* work) const;
  template <int OutKind>
  uint32_t WriteFrames(uint64_t end, uint8_t* output);
  void Limit(float* samples, uint32_t frames);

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
  bool m_singleTerms = false;  // every route reads one input channel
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
};

// Level of a block of internal-format frames: the square root of its
// largest sampled positive value, at most 1.
float MeterLevel(const float* samples, uint32_t frames, uint32_t channels);
