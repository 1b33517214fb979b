/*
 * Converts interleaved PCM in two passes over one float buffer. Convert decodes the input and
 * mixes it into the output's channels at the input rate (MapChannels), scales it down where it
 * exceeds full scale (Limit, skipped for internal output), then picks an input frame for each
 * output frame and encodes it (WriteFrames). The resampling position and the limiter's gain live
 * on from call to call, so the blocks of one stream have to pass through one object in their
 * order. MeterLevel stands apart and keeps no state.
 */
#include "audio/front/resample_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// The ends of the range are not exactly 1: byte 255 reads as 128/127, about 1.008, and the 16-bit
// value -32768 falls slightly below -1. memcpy reads the wider kinds because the bytes may lie at
// any alignment.
inline float ReadSample(ESampleKind kind, const uint8_t* p) {
  switch (kind) {
    case KindU8:
      // 127, not 128, is the zero line of this converter's 8-bit samples.
      return (float(p[0]) - 127.0f) / 127.0f;
    case KindS16: {
      int16_t s;
      std::memcpy(&s, p, 2);
      return float(s) / 32767.0f;
    }
    case KindS24: {
      // The three bytes go to the top of the word so that the shift back by 8 spreads the sign: FF
      // FF FF becomes 0xFFFFFF00 and then -1.
      int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      return float(s) * (1.0f / 8388608.0f);
    }
    case KindS32: {
      int32_t s;
      std::memcpy(&s, p, 4);
      return float(s) * (1.0f / 2147483648.0f);
    }
    default: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
  }
}

// Bytes of one sample of a kind.
constexpr uint32_t StepOf(int kind) {
  return kind == KindU8 ? 1 : kind == KindS16 ? 2 : kind == KindS24 ? 3 : 4;
}

// A float to a sample of the kind, rounded toward zero and limited to its
// range (limited first, then converted, which rounds toward zero: the same
// value).
template <int Kind>
inline void WriteSample(float x, uint8_t* p) {
  if constexpr (Kind == KindU8) {
    // The clamp comes before the cast, since casting a float outside the integer's range is
    // undefined. 0.5 gives 190.5 and is stored as 190.
    p[0] = uint8_t(std::clamp(x * 127.0f + 127.0f, 0.0f, 255.0f));
  } else if constexpr (Kind == KindS16) {
    const int16_t s = int16_t(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
    std::memcpy(p, &s, 2);
  } else if constexpr (Kind == KindS24) {
    double v = std::trunc(double(x) * 8388608.0);
    int32_t s = int32_t(std::clamp(v, -8388608.0, 8388607.0));
    p[0] = uint8_t(s);
    p[1] = uint8_t(s >> 8);
    p[2] = uint8_t(s >> 16);
  } else if constexpr (Kind == KindS32) {
    // Worked in double because a float cannot hold 2147483647: the upper bound would round to
    // 2147483648 and a sample of 1.0 would overflow the cast.
    double v = std::trunc(double(x) * 2147483648.0);
    int32_t s = int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
    std::memcpy(p, &s, 4);
  } else {
    std::memcpy(p, &x, 4);
  }
}

uint32_t BytesPerSample(ESampleKind kind) { return StepOf(kind); }

}  // namespace

float MeterLevel(const float* samples, uint32_t frames, uint32_t channels) {
  const uint64_t n = uint64_t(frames) * channels;
  // The extra 1 makes successive reads move on to the next channel. 48000 stereo frames give a
  // step of 481, so about 200 samples are read, left and right in turn.
  uint64_t step = uint64_t(frames / 200) * channels + 1;
  // Below 200 frames the division gives 0; the step is then raised to one frame and one sample, 3
  // for stereo.
  if (step < uint64_t(channels) + 1) step = uint64_t(channels) + 1;
  float peak = 0.0f;
  for (uint64_t i = 0; i < n; i += step)
    if (samples[i] > peak) peak = samples[i];
  if (peak > 1.0f) peak = 1.0f;
  return peak > 0.0f ? std::sqrt(peak) : 0.0f;
}

ResampleStream::ResampleStream(const WAVEFORMATEX& input, const WAVEFORMATEX& output)
    : m_in(CopyFormat(input)), m_out(CopyFormat(output)) {
  // Leaving here keeps m_valid false, and Convert then returns 0 before it uses the rates or the
  // buffer.
  if (!IsUsableFormat(m_in.Format) || !IsUsableFormat(m_out.Format)) return;
  m_inKind = SampleKindOf(m_in.Format);
  m_outKind = SampleKindOf(m_out.Format);
  m_inChannels = m_in.Format.nChannels;
  m_outChannels = m_out.Format.nChannels;
  m_inBytesPerSample = BytesPerSample(m_inKind);
  m_outBytesPerSample = BytesPerSample(m_outKind);
  m_inRate = m_in.Format.nSamplesPerSec;
  m_outRate = m_out.Format.nSamplesPerSec;

  ChannelEntry inLayout[kSpeakerPositions];
  ChannelEntry outLayout[kSpeakerPositions];
  const uint32_t inCount = BuildLayout(m_in.Format, inLayout);
  const uint32_t outCount = BuildLayout(m_out.Format, outLayout);
  m_routeCount = BuildRoutes(inLayout, inCount, outLayout, outCount, m_routes);
  // The direct path copies input samples in place of output samples, so the
  // two frames must have the same channels.
  m_direct = m_inChannels == m_outChannels && m_routeCount == m_outChannels;
  // Route k must read channel k alone. A swap of left and right fails here, as route 0 reads
  // channel 1, and is handled as single terms instead.
  for (uint32_t k = 0; m_direct && k < m_routeCount; ++k)
    m_direct = m_routes[k].count == 1 && m_routes[k].terms[0].channel == k;
  m_singleTerms = m_routeCount <= m_outChannels;
  for (uint32_t k = 0; m_singleTerms && k < m_routeCount; ++k) m_singleTerms = m_routes[k].count == 1;

  // Room for one second at the input rate, the most Convert takes in a call: 96000 floats for
  // stereo at 48000 Hz. With nothrow a failed allocation shows as IsValid() false, not as an
  // exception.
  m_work.reset(new (std::nothrow) float[size_t(m_outChannels) * m_inRate]);
  m_valid = m_work != nullptr;
}

ResampleStream::~ResampleStream() { Release(); }

// Nothing sets m_valid again, so a released object stays unusable and its Convert returns 0.
void ResampleStream::Release() {
  m_valid = false;
  m_work.reset();
  m_base = m_counter = 0;
  m_held = 0;
}

// Fills `work` with frames * m_outChannels floats, still at the input rate, by the cheapest of
// three paths that the constructor's flags allow: a straight decode, one weighted input per output
// channel, or a full weighted sum.
template <int InKind>
void ResampleStream::MapChannels(uint32_t frames, const uint8_t* input, float* work) const {
  const ESampleKind kind = ESampleKind(InKind);
  constexpr uint32_t inStep = StepOf(InKind);
  if (m_direct) {
    const uint64_t n = uint64_t(frames) * m_inChannels;
    if constexpr (InKind == KindF32 || InKind == KindInternal) {
      std::memcpy(work, input, size_t(n) * sizeof(float));  // floats are read as they are
    } else {
      for (uint64_t i = 0; i < n; ++i) work[i] = ReadSample(kind, input + i * inStep);
    }
    return;
  }
  const uint32_t inBlock = m_in.Format.nBlockAlign;
  if (m_singleTerms) {
    // Each output channel one input channel at a weight (a spread of mono,
    // a pick of two): read straight from the frame.
    for (uint32_t f = 0; f < frames; ++f) {
      const uint8_t* src = input + size_t(f) * inBlock;
      float* dst = work + size_t(f) * m_outChannels;
      // Adding 0.0f turns a product of -0.0 into +0.0. The general path below does the same by
      // starting its sum at 0.0f, so both give identical bits.
      for (uint32_t k = 0; k < m_routeCount; ++k)
        dst[k] = 0.0f + ReadSample(kind, src + m_routes[k].terms[0].channel * inStep) * m_routes[k].terms[0].weight;
      for (uint32_t k = m_routeCount; k < m_outChannels; ++k) dst[k] = 0.0f;
    }
    return;
  }
  // Each input frame is decoded once into `frame`, as several routes may read the same channel.
  float frame[kMaxChannels];
  for (uint32_t f = 0; f < frames; ++f) {
    const uint8_t* src = input + size_t(f) * inBlock;
    for (uint32_t c = 0; c < m_inChannels; ++c) frame[c] = ReadSample(kind, src + c * inStep);
    float* dst = work + size_t(f) * m_outChannels;
    for (uint32_t k = 0; k < m_outChannels; ++k) dst[k] = 0.0f;
    for (uint32_t k = 0; k < m_routeCount; ++k) {
      const ChannelRoute& route = m_routes[k];
      float sum = 0.0f;
      for (uint32_t t = 0; t < route.count; ++t)
        sum += frame[route.terms[t].channel] * route.terms[t].weight;
      dst[k] = sum;
    }
  }
}

// The largest magnitude among n samples (the same whatever the order the
// samples are compared in; eight running maxima let the comparisons overlap).
static float Peak(const float* samples, uint64_t n) {
  // std::max keeps its first argument when the comparison fails, so a NaN sample leaves the
  // running maximum unchanged.
  float peaks[8] = {};
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) peaks[k] = std::max(peaks[k], std::fabs(samples[i + k]));
  for (; i < n; ++i) peaks[0] = std::max(peaks[0], std::fabs(samples[i]));
  return *std::max_element(peaks, peaks + 8);
}

// Moves m_limiterGain toward 1 / peak by at most 0.2 per block, and clamps what still exceeds full
// scale. From gain 1 with peaks of 2, the blocks get 0.8, 0.6 and then 0.5; a sample of 2 in the
// first becomes 1.6 and is clamped to 1. Blocks are counted from the start of each call, so a
// shorter call is a block of its own.
void ResampleStream::Limit(float* samples, uint32_t frames) {
  // Blocks of a tenth of a second; at least one frame, so tiny rates end too.
  const uint64_t blockFrames = std::max<uint32_t>(m_inRate / 10, 1);
  const uint64_t total = uint64_t(frames) * m_outChannels;
  const uint64_t block = blockFrames * m_outChannels;
  for (uint64_t start = 0; start < total; start += block) {
    const uint64_t end = std::min(total, start + block);
    const float peak = Peak(samples + start, end - start);
    // A block within full scale passes unchanged and sets the gain back to 1 at once, without the
    // 0.2 steps.
    if (peak <= 1.0f) {
      m_limiterGain = 1.0f;
      continue;
    }
    const float target = 1.0f / peak;
    // The gain also rises in steps: from 0.5 with a peak of 1.25 the target is 0.8, reached by way
    // of 0.7.
    if (target < m_limiterGain)
      m_limiterGain = std::max(m_limiterGain - 0.2f, target);
    else
      m_limiterGain = std::min(m_limiterGain + 0.2f, target);
    for (uint64_t i = start; i < end; ++i)
      samples[i] = std::clamp(samples[i] * m_limiterGain, -1.0f, 1.0f);
  }
}

// Writes the output frames whose input frame lies before `end` and returns how many. m_counter is
// left at the first one that needs a later frame, where the next call goes on.
template <int OutKind>
uint32_t ResampleStream::WriteFrames(uint64_t end, uint8_t* output) {
  const float* work = m_work.get();
  const uint32_t outBlock = m_out.Format.nBlockAlign;
  constexpr uint32_t outStep = StepOf(OutKind);
  if (m_inRate == m_outRate && m_counter == m_base) {
    // The same rate: output frame n is work frame n, every one of them.
    const uint64_t frames = end - m_base;
    const uint64_t n = frames * m_outChannels;
    if constexpr (OutKind == KindF32 || OutKind == KindInternal) {
      std::memcpy(output, work, size_t(n) * sizeof(float));
    } else {
      for (uint64_t i = 0; i < n; ++i) WriteSample<OutKind>(work[i], output + i * outStep);
    }
    m_counter += frames;
    return uint32_t(frames);
  }
  // pos = counter * inRate / outRate, stepped without a division per frame.
  const uint64_t product = m_counter * m_inRate;
  uint64_t pos = product / m_outRate;
  uint64_t rem = product % m_outRate;
  // Each output frame advances pos by whole + part / m_outRate. For 48000 to 44100 that is 1 and
  // 3900/44100, so output frame 12 reads input frame 13; for 44100 to 48000 it is 0 and
  // 44100/48000, and frames 0, 1 and 2 read 0, 0 and 1.
  const uint64_t whole = m_inRate / m_outRate;
  const uint64_t part = m_inRate % m_outRate;
  uint32_t written = 0;
  while (pos < end) {
    const float* src = work + (pos - m_base) * m_outChannels;
    for (uint32_t c = 0; c < m_outChannels; ++c) WriteSample<OutKind>(src[c], output + c * outStep);
    output += outBlock;
    ++written;
    ++m_counter;
    pos += whole;
    rem += part;
    if (rem >= m_outRate) {
      rem -= m_outRate;
      ++pos;
    }
  }
  return written;
}

uint32_t ResampleStream::Convert(uint32_t frames, const void* input, void* output) {
  if (!m_valid || frames == 0 || !input || !output) return 0;
  // The work buffer ends after m_inRate frames; input beyond that is dropped, not kept for the
  // next call.
  if (frames > m_inRate - m_held) frames = m_inRate - m_held;
  float* work = m_work.get() + size_t(m_held) * m_outChannels;
  const auto* in = static_cast<const uint8_t*>(input);
  switch (m_inKind) {
    case KindU8: MapChannels<KindU8>(frames, in, work); break;
    case KindS16: MapChannels<KindS16>(frames, in, work); break;
    case KindS24: MapChannels<KindS24>(frames, in, work); break;
    case KindS32: MapChannels<KindS32>(frames, in, work); break;
    case KindF32: MapChannels<KindF32>(frames, in, work); break;
    case KindInternal: MapChannels<KindInternal>(frames, in, work); break;
  }
  // Only the output stage limits: the internal format may leave full scale.
  if (m_outKind != KindInternal) Limit(work, frames);

  m_held += frames;
  const uint64_t end = m_base + m_held;
  auto* out = static_cast<uint8_t*>(output);
  uint32_t written = 0;
  switch (m_outKind) {
    case KindU8: written = WriteFrames<KindU8>(end, out); break;
    case KindS16: written = WriteFrames<KindS16>(end, out); break;
    case KindS24: written = WriteFrames<KindS24>(end, out); break;
    case KindS32: written = WriteFrames<KindS32>(end, out); break;
    case KindF32: written = WriteFrames<KindF32>(end, out); break;
    case KindInternal: written = WriteFrames<KindInternal>(end, out); break;
  }
  m_base = end;
  m_held = 0;
  // A second is taken off both positions together, which moves the computed input frame by exactly
  // m_inRate and keeps the products small. Both conditions are needed, as either unsigned value
  // could otherwise pass below zero.
  while (m_base >= m_inRate && m_counter >= m_outRate) {
    m_base -= m_inRate;
    m_counter -= m_outRate;
  }
  return written;
}
