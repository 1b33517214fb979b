#include "audio/front/caudio_resample.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "audio/front/resample_stream.h"
#include "platform/os/tick.h"

namespace {

constexpr uint32_t kTickMs = 50;
constexpr uint32_t kChunkMs = 200;

}  // namespace

CAudioResample::CAudioResample() = default;

CAudioResample::CAudioResample(const CAudioResample& other) : GThread() { *this = other; }

CAudioResample& CAudioResample::operator=(const CAudioResample& other) {
  if (this == &other) return *this;
  GAutoLock lock(m_lock);
  m_streams = other.m_streams;
  m_outputFormat = other.m_outputFormat;
  m_internalFormat = other.m_internalFormat;
  m_callback = other.m_callback;
  m_user = other.m_user;
  m_pause = other.m_pause;
  m_meter.store(other.m_meter.load());
  return *this;
}

CAudioResample::~CAudioResample() {
  EndOutput();
  // The streams still listed belong to whoever created them.
}

int CAudioResample::BeginOutput(const WAVEFORMATEX& format, IVarnel::MixedDataCallback callback,
                                void* user) {
  if (m_output) return 0;
  WAVEFORMATEXTENSIBLE output = CopyFormat(format);
  // A format without frames would make zero-length chunks.
  if (!IsUsableFormat(output.Format)) return 0;
  WAVEFORMATEXTENSIBLE internal = output;
  internal.Format.wFormatTag = kInternalFloatTag;
  internal.Format.wBitsPerSample = 32;
  internal.Format.nBlockAlign = WORD(internal.Format.nChannels * 4);
  internal.Format.nAvgBytesPerSec = internal.Format.nBlockAlign * internal.Format.nSamplesPerSec;

  auto* stage = new (std::nothrow) ResampleStream(internal.Format, output.Format);
  if (!stage || !stage->IsValid()) {
    delete stage;
    return 0;
  }
  m_outputFormat = output;
  m_internalFormat = internal;
  m_callback = callback;
  m_user = user;
  m_output = stage;
  m_stop.store(0);
  m_pause = 0;
  m_wake.Reset();
  m_t0 = timeGetTime();
  if (!Start()) {
    m_output = nullptr;
    delete stage;
    return 0;
  }
  return 1;
}

int CAudioResample::EndOutput() {
  m_stop.store(1);
  m_wake.Set();
  if (IsCurrentThread()) return 1;  // the thread ends after this pass; its owner joins it
  Wait(INFINITE);
  GAutoLock lock(m_lock);
  delete m_output;
  m_output = nullptr;
  return 1;
}

void* CAudioResample::CreateAudio(const WAVEFORMATEX& format) {
  if (!IsUsableFormat(CopyFormat(format).Format)) return nullptr;
  GAutoLock lock(m_lock);
  if (!m_output) return nullptr;
  auto* stream = new (std::nothrow) ResampleStream(format, m_internalFormat.Format);
  if (!stream || !stream->IsValid() || m_streams.PushBack(stream) < 0) {
    delete stream;
    return nullptr;
  }
  return stream;
}

int32_t CAudioResample::IndexOf(void* handle) const {
  if (!handle) return -1;
  return m_streams.IndexOf(static_cast<ResampleStream*>(handle));
}

int CAudioResample::CloseAudio(void* handle) {
  GAutoLock lock(m_lock);
  const int32_t index = IndexOf(handle);
  if (index < 0) return 0;
  m_streams.RemoveAt(index);
  delete static_cast<ResampleStream*>(handle);
  return 1;
}

int CAudioResample::AddAudio(void* handle, const void* bytes, int byteCount) {
  if (!handle || !bytes || byteCount <= 0) return 0;
  return static_cast<ResampleStream*>(handle)->Append(bytes, byteCount) ? 1 : 0;
}

int CAudioResample::SetAudioVolume(void* handle, int gain) {
  GAutoLock lock(m_lock);
  if (IndexOf(handle) < 0) return 0;
  if (gain < 0) gain = 0;
  if (gain > 65535) gain = 65535;
  static_cast<ResampleStream*>(handle)->m_gain.store(gain);
  return 1;
}

void CAudioResample::EnableRealtimeVolume(int on) { m_meter.store(on != 0); }

int CAudioResample::RealtimeVolumeIsEnabled() { return m_meter.load(); }

unsigned int CAudioResample::GetRealtimeVolume(void* handle) {
  if (!handle) return 0;
  return unsigned(static_cast<ResampleStream*>(handle)->m_level.load() * 65535.0f);
}

const WAVEFORMATEXTENSIBLE& CAudioResample::GetOutputFormat() { return m_outputFormat; }

void CAudioResample::Pause(int pause) { m_pause = pause != 0; }

void CAudioResample::MixAudio(int* out, unsigned long frames) {
  const uint32_t channels = m_internalFormat.Format.nChannels;
  const int32_t count = m_streams.Count();
  if (count == 0 || !m_output) {
    std::memset(out, 0, size_t(frames) * m_outputFormat.Format.nBlockAlign);
    return;
  }
  const uint64_t samples = uint64_t(frames) * channels;
  const bool meter = m_meter.load() != 0;
  float* acc = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    ResampleStream* stream = m_streams[i];
    auto* block = reinterpret_cast<float*>(m_flushing ? stream->FetchRest(uint32_t(frames))
                                                      : stream->Fetch(uint32_t(frames)));
    if (meter) stream->m_level.store(MeterLevel(block, uint32_t(frames), channels));
    const float g = float(stream->m_gain.load()) / 65535.0f;
    if (i == 0) {
      acc = block;
      if (g <= 0.001f) {
        std::memset(acc, 0, size_t(samples) * sizeof(float));
      } else if (g < 0.999f) {
        for (uint64_t s = 0; s < samples; ++s) acc[s] *= g;
      }
      continue;
    }
    if (g <= 0.001f) continue;
    if (g < 0.999f) {
      for (uint64_t s = 0; s < samples; ++s) acc[s] += g * block[s];
    } else {
      for (uint64_t s = 0; s < samples; ++s) acc[s] += block[s];
    }
  }
  m_output->Convert(uint32_t(frames), acc, out);
}

// Streams are summed frame for frame as they come; the chunk takes the times
// of the first stream that knows its own. Where that stream's times step
// inside the chunk, each part goes out with its own, so the part after the
// step is not moved with the part before it.
void CAudioResample::HandOut(int* buffer, uint32_t frames, uint32_t timestamp) {
  const ResampleStream* timed = nullptr;
  for (int32_t i = 0; i < m_streams.Count() && !timed; ++i)
    if (m_streams[i]->FetchTimeUs()) timed = m_streams[i];
  const uint32_t block = m_outputFormat.Format.nBlockAlign;
  const uint32_t rate = m_outputFormat.Format.nSamplesPerSec;
  const uint32_t parts = timed ? timed->FetchStepCount() + 1 : 1;
  uint32_t from = 0;
  for (uint32_t p = 0; p < parts; ++p) {
    const uint32_t to = p + 1 < parts ? std::min(timed->FetchStep(p).frame, frames) : frames;
    if (to <= from) continue;
    int64_t captureUs = !timed ? 0 : p == 0 ? timed->FetchTimeUs() : timed->FetchStep(p - 1).us;
    if (captureUs != 0)
      m_callback(IVarnel::CapNone, IVarnel::RecCaptureTime, 0, 0, sizeof(captureUs), &captureUs, m_user);
    m_callback(IVarnel::CapNone, IVarnel::RecData, timestamp + uint32_t(uint64_t(from) * 1000 / rate), to - from,
               (to - from) * block, reinterpret_cast<uint8_t*>(buffer) + size_t(from) * block, m_user);
    from = to;
  }
}

void CAudioResample::MixDue(uint32_t now, uint64_t& emitted, uint32_t& timestamp, uint32_t chunk,
                            int* buffer) {
  const uint64_t due = uint64_t(now) * m_outputFormat.Format.nSamplesPerSec / 1000;
  if (due < emitted + chunk) return;
  GAutoLock lock(m_lock);
  while (m_callback && !m_stop.load()) {
    MixAudio(buffer, chunk);
    HandOut(buffer, chunk, timestamp);
    timestamp += kChunkMs;
    emitted += chunk;
    if (due - emitted < chunk) break;
  }
  for (int32_t i = 0; i < m_streams.Count(); ++i) m_streams[i]->Trim(chunk);
}

unsigned int CAudioResample::run() {
  const uint32_t t0 = m_t0;
  const uint32_t chunk = m_outputFormat.Format.nSamplesPerSec / 5;
  const uint32_t channels = m_outputFormat.Format.nChannels;
  std::unique_ptr<int[]> buffer(new (std::nothrow) int[size_t(chunk) * channels]);
  if (!buffer) return 1;

  // Stamps count from here; the user hears of the stream before the first tick.
  uint32_t timestamp = timeGetTime() - t0;
  if (m_callback)
    m_callback(IVarnel::CapNone, IVarnel::RecBegin, 0, 0, 18u + m_outputFormat.Format.cbSize,
               &m_outputFormat, m_user);

  // The tick is wall time; which chunks are due is read from the tick clock.
  uint64_t nextTick = os::MonotonicMs() + kTickMs;
  uint32_t lastNow = timestamp;
  uint64_t emitted = 0;
  while (true) {
    const uint64_t real = os::MonotonicMs();
    if (real < nextTick && m_wake.Wait(uint32_t(nextTick - real))) break;
    nextTick += kTickMs;
    if (nextTick <= os::MonotonicMs()) nextTick = os::MonotonicMs() + kTickMs;
    if (m_stop.load()) break;
    lastNow = timeGetTime() - t0;
    MixDue(lastNow, emitted, timestamp, chunk, buffer.get());
  }
  // A stop keeps the sound captured up to it: the captures handed on what
  // they held when they stopped, and it goes out before the end.
  Flush(timestamp, chunk, buffer.get());
  if (m_callback) m_callback(IVarnel::CapNone, IVarnel::RecEnd, lastNow, 0, 0, nullptr, m_user);
  return 0;
}

void CAudioResample::Flush(uint32_t& timestamp, uint32_t chunk, int* buffer) {
  GAutoLock lock(m_lock);
  if (!m_callback || !m_output) return;
  uint32_t left = 0;
  for (int32_t i = 0; i < m_streams.Count(); ++i) left = std::max(left, m_streams[i]->OutputFramesHeld());
  m_flushing = true;
  while (left > 0) {
    const uint32_t frames = std::min(left, chunk);
    MixAudio(buffer, frames);
    HandOut(buffer, frames, timestamp);
    timestamp += uint32_t(uint64_t(frames) * 1000 / m_outputFormat.Format.nSamplesPerSec);
    left -= frames;
  }
  m_flushing = false;
}
