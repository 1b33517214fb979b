#include "audio/front/resample_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Frames a stream keeps back from its first chunk on, against the jitter of
// its packets' arrival: a capture thread woken this much late on a busy
// machine (two processors shared with the sound server) still makes its
// chunk.
constexpr uint32_t kShortMarginMs = 100;

// Steps of a stream's capture times smaller than this are the jitter of its
// timing reports and are followed by the chain of times; larger ones are
// told to the mixer where they lie.
constexpr double kStepUs = 4000;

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

template <int Kind>
inline void WriteSample(float x, uint8_t* p) {
  if constexpr (Kind == KindU8) {
    float v = std::trunc(x * 127.0f + 127.0f);
    p[0] = uint8_t(std::clamp(v, 0.0f, 255.0f));
  } else if constexpr (Kind == KindS16) {
    float v = std::trunc(x * 32767.0f);
    int16_t s = int16_t(std::clamp(v, -32768.0f, 32767.0f));
    std::memcpy(p, &s, 2);
  } else if constexpr (Kind == KindS24) {
    double v = std::trunc(double(x) * 8388608.0);
    int32_t s = int32_t(std::clamp(v, -8388608.0, 8388607.0));
    p[0] = uint8_t(s);
    p[1] = uint8_t(s >> 8);
    p[2] = uint8_t(s >> 16);
  } else if constexpr (Kind == KindS32) {
    double v = std::trunc(double(x) * 2147483648.0);
    int32_t s = int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
    std::memcpy(p, &s, 4);
  } else {
    std::memcpy(p, &x, 4);
  }
}

uint32_t BytesPerSample(ESampleKind kind) {
  switch (kind) {
    case KindU8: return 1;
    case KindS16: return 2;
    case KindS24: return 3;
    default: return 4;
  }
}

}  // namespace

float MeterLevel(const float* samples, uint32_t frames, uint32_t channels) {
  const uint64_t n = uint64_t(frames) * channels;
  uint64_t step = uint64_t(frames / 200) * channels + 1;
  if (step < uint64_t(channels) + 1) step = uint64_t(channels) + 1;
  float peak = 0.0f;
  for (uint64_t i = 0; i < n; i += step)
    if (samples[i] > peak) peak = samples[i];
  if (peak > 1.0f) peak = 1.0f;
  return peak > 0.0f ? std::sqrt(peak) : 0.0f;
}

ResampleStream::ResampleStream(const WAVEFORMATEX& input, const WAVEFORMATEX& output)
    : m_in(CopyFormat(input)), m_out(CopyFormat(output)) {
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
  for (uint32_t k = 0; m_direct && k < m_routeCount; ++k)
    m_direct = m_routes[k].count == 1 && m_routes[k].terms[0].channel == k;

  m_inCapacity = uint32_t(m_in.Format.nBlockAlign) * m_inRate;
  m_convCapacity = m_outRate * 2;
  m_inStore.reset(new (std::nothrow) uint8_t[m_inCapacity]);
  m_convStore.reset(new (std::nothrow) uint8_t[size_t(m_convCapacity) * m_out.Format.nBlockAlign]);
  m_work.reset(new (std::nothrow) float[size_t(m_outChannels) * m_inRate]);
  m_valid = m_inStore && m_convStore && m_work;
}

ResampleStream::~ResampleStream() { Release(); }

void ResampleStream::Release() {
  GAutoLock lock(m_lock);
  m_valid = false;
  m_inStore.reset();
  m_convStore.reset();
  m_work.reset();
  m_inHeld = m_inRead = m_convHeld = m_convRead = 0;
  m_stepCount = m_fetchStepCount = 0;
  m_base = m_counter = 0;
  m_held = 0;
}

template <int InKind>
void ResampleStream::MapChannels(uint32_t frames, const uint8_t* input, float* work) const {
  const ESampleKind kind = ESampleKind(InKind);
  const uint32_t inStep = m_inBytesPerSample;
  if (m_direct) {
    const uint64_t n = uint64_t(frames) * m_inChannels;
    for (uint64_t i = 0; i < n; ++i) work[i] = ReadSample(kind, input + i * inStep);
    return;
  }
  const uint32_t inBlock = m_in.Format.nBlockAlign;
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

void ResampleStream::Limit(float* samples, uint32_t frames) {
  // Blocks of a tenth of a second; at least one frame, so tiny rates end too.
  const uint64_t blockFrames = std::max<uint32_t>(m_inRate / 10, 1);
  const uint64_t total = uint64_t(frames) * m_outChannels;
  const uint64_t block = blockFrames * m_outChannels;
  for (uint64_t start = 0; start < total; start += block) {
    const uint64_t end = std::min(total, start + block);
    float peak = 0.0f;
    for (uint64_t i = start; i < end; ++i) peak = std::max(peak, std::fabs(samples[i]));
    if (peak <= 1.0f) {
      m_limiterGain = 1.0f;
      continue;
    }
    const float target = 1.0f / peak;
    if (target < m_limiterGain)
      m_limiterGain = std::max(m_limiterGain - 0.2f, target);
    else
      m_limiterGain = std::min(m_limiterGain + 0.2f, target);
    for (uint64_t i = start; i < end; ++i)
      samples[i] = std::clamp(samples[i] * m_limiterGain, -1.0f, 1.0f);
  }
}

template <int OutKind>
uint32_t ResampleStream::WriteFrames(uint64_t end, uint8_t* output) {
  const float* work = m_work.get();
  const uint32_t outBlock = m_out.Format.nBlockAlign;
  const uint32_t outStep = m_outBytesPerSample;
  // pos = counter * inRate / outRate, stepped without a division per frame.
  const uint64_t product = m_counter * m_inRate;
  uint64_t pos = product / m_outRate;
  uint64_t rem = product % m_outRate;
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
  while (m_base >= m_inRate && m_counter >= m_outRate) {
    m_base -= m_inRate;
    m_counter -= m_outRate;
  }
  return written;
}

// Time the source lost while the sound before it is still held (a server
// that dropped cycles, or was held up and let go of what it held): the
// output went on through it from what was held, so silence stands for it
// there, as far as that keeps the backlog within the next chunk. Without
// it the output stays closer to the capture by the lost time, and the next
// late packet breaks it. What does not fit is a step of the times.
void ResampleStream::StandForLostTime(uint32_t incoming) {
  const uint32_t block = m_in.Format.nBlockAlign;
  const uint64_t backlog = uint64_t(m_inHeld / block) * m_outRate / m_inRate + m_convHeld;
  if (backlog >= m_chunkFrames) return;
  const uint64_t room = (m_chunkFrames - backlog) * m_inRate / m_outRate;
  const uint64_t lost = uint64_t((double(m_nextTimeUs) - m_endTimeUs) * m_inRate / 1e6);
  const uint64_t frames = std::min({lost, room, uint64_t((m_inCapacity - m_inHeld) / block) - incoming});
  if (frames == 0) return;
  if (m_inCapacity - m_inRead - m_inHeld < (frames + incoming) * block) {
    std::memmove(m_inStore.get(), m_inStore.get() + m_inRead, m_inHeld);
    m_inRead = 0;
  }
  // 127, not 128, is the zero line of 8-bit samples here.
  std::memset(m_inStore.get() + m_inRead + m_inHeld, m_inKind == KindU8 ? 127 : 0, size_t(frames) * block);
  m_inHeld += uint32_t(frames) * block;
  m_inTotal += frames;
  m_endTimeUs += double(frames) * 1e6 / m_inRate;
}

bool ResampleStream::Append(const void* bytes, int64_t byteCount) {
  if (!bytes || byteCount <= 0) return false;
  GAutoLock lock(m_lock);
  if (!m_valid) return true;
  const uint32_t block = m_in.Format.nBlockAlign;
  // Only whole frames are kept, so the store never loses its frame alignment.
  uint64_t count = uint64_t(byteCount) - uint64_t(byteCount) % block;
  const uint32_t space = m_inCapacity - m_inHeld;
  if (count > space) count = space;  // the newest bytes of the packet are lost
  if (count == 0) return true;
  if (m_inCapacity - m_inRead - m_inHeld < count) {
    std::memmove(m_inStore.get(), m_inStore.get() + m_inRead, m_inHeld);
    m_inRead = 0;
  }
  if (m_nextTimeUs != 0 && m_endTimeUs != 0 && (m_inHeld > 0 || m_convHeld > 0) &&
      double(m_nextTimeUs) - m_endTimeUs > kStepUs)
    StandForLostTime(uint32_t(count / block));
  if (m_nextTimeUs != 0 && m_endTimeUs != 0 && (m_inHeld > 0 || m_convHeld > 0) &&
      std::fabs(double(m_nextTimeUs) - m_endTimeUs) > kStepUs) {
    const Step step{m_inTotal, m_endTimeUs, double(m_nextTimeUs)};
    const auto size = [](const Step& s) { return std::fabs(s.newUs - s.oldEndUs); };
    // Full: the smallest step is given up, the new one among them. The
    // frames before it are then timed from the next one, off by its size;
    // giving up the oldest would put a large step back (a refill's silence)
    // on every frame before it.
    uint32_t least = kMaxSteps;
    if (m_stepCount == kMaxSteps) {
      double leastUs = size(step);
      for (uint32_t s = 0; s < m_stepCount; ++s)
        if (size(m_steps[s]) < leastUs) leastUs = size(m_steps[s]), least = s;
      if (least < kMaxSteps) {
        std::memmove(m_steps + least, m_steps + least + 1, sizeof(Step) * (m_stepCount - least - 1));
        --m_stepCount;
      }
    }
    if (m_stepCount < kMaxSteps) m_steps[m_stepCount++] = step;
  }
  std::memcpy(m_inStore.get() + m_inRead + m_inHeld, bytes, size_t(count));
  m_inHeld += uint32_t(count);
  m_inTotal += count / block;
  const double spanUs = double(count / block) * 1e6 / m_inRate;
  if (m_nextTimeUs != 0)
    m_endTimeUs = double(m_nextTimeUs) + spanUs;
  else if (m_endTimeUs != 0)
    m_endTimeUs += spanUs;
  m_nextTimeUs = 0;
  m_appended = true;
  return true;
}

void ResampleStream::NoteCaptureTime(int64_t us) {
  GAutoLock lock(m_lock);
  m_nextTimeUs = us;
}

double ResampleStream::FirstHeldIndex() const {
  return double(m_inTotal - m_inHeld / m_in.Format.nBlockAlign) - double(m_convHeld) * m_inRate / m_outRate;
}

double ResampleStream::TimeOfInputUs(double index) const {
  for (uint32_t s = 0; s < m_stepCount; ++s)
    if (double(m_steps[s].at) > index) return m_steps[s].oldEndUs - (double(m_steps[s].at) - index) * 1e6 / m_inRate;
  return m_endTimeUs - (double(m_inTotal) - index) * 1e6 / m_inRate;
}

void ResampleStream::DropStepsBefore(double first) {
  // A step that falls on the first output frame already begins the block:
  // its chain gives the block its time.
  uint32_t gone = 0;
  while (gone < m_stepCount && (double(m_steps[gone].at) - first) * m_outRate / m_inRate < 0.5) ++gone;
  if (gone) {
    std::memmove(m_steps, m_steps + gone, sizeof(Step) * (m_stepCount - gone));
    m_stepCount -= gone;
  }
}

void ResampleStream::NoteFetchSteps(double first, uint32_t frames, uint32_t offset) {
  m_fetchStepCount = 0;
  for (uint32_t s = 0; s < m_stepCount; ++s) {
    const uint32_t frame = uint32_t(std::lround((double(m_steps[s].at) - first) * m_outRate / m_inRate));
    if (frame >= frames) break;
    m_fetchSteps[m_fetchStepCount++] = {offset + frame, int64_t(m_steps[s].newUs)};
  }
}

uint8_t* ResampleStream::Fetch(uint32_t k) {
  GAutoLock lock(m_lock);
  if (!m_valid) return nullptr;
  const uint32_t outBlock = m_out.Format.nBlockAlign;
  m_fetchTimeUs = 0;
  m_fetchStepCount = 0;
  const double first = FirstHeldIndex();
  DropStepsBefore(first);
  if (m_endTimeUs != 0 && (m_convHeld > 0 || m_inHeld > 0)) m_fetchTimeUs = int64_t(TimeOfInputUs(first));
  uint8_t* store = m_convStore.get();
  if (k > m_convCapacity / 2) k = m_convCapacity / 2;
  m_chunkFrames = k;
  m_inTotalAtFetch = m_inTotal;
  const uint32_t margin = m_appended ? uint32_t(uint64_t(m_outRate) * kShortMarginMs / 1000) : 0;
  // A stream that has just begun, or come back, keeps its margin from this
  // chunk on; kept only once it first falls short, it would break there.
  const uint32_t keep = m_margined ? 0 : margin;
  if (m_convHeld >= k + keep) {
    m_margined = m_margined || m_appended;
    m_appended = false;
    NoteFetchSteps(first, k, 0);
    uint8_t* p = store + size_t(m_convRead) * outBlock;
    m_convHeld -= k;
    m_convRead = m_convHeld ? m_convRead + k : 0;
    return p;
  }
  if (m_convRead != 0) {
    std::memmove(store, store + size_t(m_convRead) * outBlock, size_t(m_convHeld) * outBlock);
    m_convRead = 0;
  }
  const uint32_t inBlock = m_in.Format.nBlockAlign;
  uint64_t need = (uint64_t(k + keep - m_convHeld) * m_inRate + m_outRate - 1) / m_outRate;
  need = std::min<uint64_t>(need, m_inHeld / inBlock);
  if (need > 0) {
    const uint32_t produced =
        Convert(uint32_t(need), m_inStore.get() + m_inRead, store + size_t(m_convHeld) * outBlock);
    m_convHeld += produced;
    m_inHeld -= uint32_t(need) * inBlock;
    m_inRead = m_inHeld ? m_inRead + uint32_t(need) * inBlock : 0;
  }
  if (m_convHeld < k + keep) {
    // Short of a chunk and its margin. A stream still coming was captured
    // just before the chunk was due: what came goes out at the chunk's end,
    // after silence, and the margin stays for the next chunk. Padded at the
    // end instead, a stream whose next packet merely came a moment after the
    // chunk was due would break in the middle, and with nothing kept the
    // next chunk would meet the same race. A stream that sent nothing since
    // the last chunk has stopped: what it left goes out first, and it keeps
    // a margin again when it comes back. Converted frames are floats: zero
    // bytes are silence.
    const uint32_t take = m_convHeld > margin ? m_convHeld - margin : 0;
    const uint32_t kept = m_convHeld - take;
    m_margined = margin > 0;
    m_appended = false;
    NoteFetchSteps(first, take, margin ? k - take : 0);
    if (!margin) {
      std::memset(store + size_t(take) * outBlock, 0, size_t(k - take) * outBlock);
      m_convHeld = 0;
      return store;
    }
    // The store holds two chunks, so the kept frames fit after this one.
    std::memmove(store + size_t(k) * outBlock, store + size_t(take) * outBlock, size_t(kept) * outBlock);
    std::memmove(store + size_t(k - take) * outBlock, store, size_t(take) * outBlock);
    std::memset(store, 0, size_t(k - take) * outBlock);
    m_fetchTimeUs = take > 0 && m_fetchTimeUs != 0 ? m_fetchTimeUs - int64_t(uint64_t(k - take) * 1000000 / m_outRate) : 0;
    m_convHeld = kept;
    m_convRead = kept ? k : 0;
    return store;
  }
  m_margined = m_margined || m_appended;
  m_appended = false;
  NoteFetchSteps(first, k, 0);
  m_convHeld -= k;
  m_convRead = m_convHeld ? k : 0;
  return store;
}

uint32_t ResampleStream::OutputFramesHeld() {
  GAutoLock lock(m_lock);
  if (!m_valid) return 0;
  return uint32_t(uint64_t(m_inHeld / m_in.Format.nBlockAlign) * m_outRate / m_inRate) + m_convHeld;
}

uint8_t* ResampleStream::FetchRest(uint32_t k) {
  GAutoLock lock(m_lock);
  if (!m_valid) return nullptr;
  const uint32_t outBlock = m_out.Format.nBlockAlign;
  const uint32_t inBlock = m_in.Format.nBlockAlign;
  m_fetchTimeUs = 0;
  m_fetchStepCount = 0;
  const double first = FirstHeldIndex();
  DropStepsBefore(first);
  if (m_endTimeUs != 0 && (m_convHeld > 0 || m_inHeld > 0)) m_fetchTimeUs = int64_t(TimeOfInputUs(first));
  if (k > m_convCapacity / 2) k = m_convCapacity / 2;
  uint8_t* store = m_convStore.get();
  if (m_convRead != 0) {
    std::memmove(store, store + size_t(m_convRead) * outBlock, size_t(m_convHeld) * outBlock);
    m_convRead = 0;
  }
  if (m_convHeld < k) {
    uint64_t need = (uint64_t(k - m_convHeld) * m_inRate + m_outRate - 1) / m_outRate;
    need = std::min<uint64_t>(need, m_inHeld / inBlock);
    if (need > 0) {
      m_convHeld += Convert(uint32_t(need), m_inStore.get() + m_inRead, store + size_t(m_convHeld) * outBlock);
      m_inHeld -= uint32_t(need) * inBlock;
      m_inRead = m_inHeld ? m_inRead + uint32_t(need) * inBlock : 0;
    }
  }
  NoteFetchSteps(first, std::min(m_convHeld, k), 0);
  if (m_convHeld < k) {
    // Converted frames are floats: zero bytes are silence.
    std::memset(store + size_t(m_convHeld) * outBlock, 0, size_t(k - m_convHeld) * outBlock);
    m_convHeld = 0;
    return store;
  }
  m_convHeld -= k;
  m_convRead = m_convHeld ? k : 0;
  return store;
}

void ResampleStream::Trim(uint32_t chunk) {
  GAutoLock lock(m_lock);
  if (!m_valid) return;
  const uint32_t inBlock = m_in.Format.nBlockAlign;
  const uint64_t inFrames = m_inHeld / inBlock;
  // What came after the chunk was taken (while it was handed out) is not
  // backlog yet: counted here, a packet that came a moment earlier than the
  // trim would cost a chunk of held sound, and the silence that stands for
  // lost time, sized to fit the next chunk, would push it over.
  const uint64_t since = std::min(m_inTotal - m_inTotalAtFetch, inFrames);
  const uint64_t backlog = (inFrames - since) * m_outRate / m_inRate + m_convHeld;
  if (backlog <= chunk) return;
  if (m_convHeld < chunk) {
    uint64_t drop = (uint64_t(m_inRate) * (chunk - m_convHeld) + m_outRate - 1) / m_outRate;
    drop = std::min(drop, inFrames);
    m_inHeld -= uint32_t(drop) * inBlock;
    m_inRead = m_inHeld ? m_inRead + uint32_t(drop) * inBlock : 0;
    m_convHeld = 0;
    m_convRead = 0;
  } else {
    m_convHeld -= chunk;
    m_convRead = m_convHeld ? m_convRead + chunk : 0;
  }
}
