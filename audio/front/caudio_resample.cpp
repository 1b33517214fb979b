#include "audio/front/caudio_resample.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "audio/front/mix_stream.h"
#include "audio/front/resample_stream.h"
#include "platform/os/tick.h"

namespace {

// The mixing thread looks this often whether a chunk that is due can go
// out (waiting for a late stream), and at least this often while none is
// due yet (it sleeps until the next chunk's end).
constexpr uint32_t kTickMs = 10;
constexpr uint32_t kIdleTickMs = 50;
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
  const uint32_t chunk = output.Format.nSamplesPerSec * kChunkMs / 1000;
  m_take.reset(new (std::nothrow) float[size_t(chunk) * output.Format.nChannels]);
  if (!m_take) {
    delete stage;
    return 0;
  }
  m_output = stage;
  m_stop.store(0);
  m_stopUs.store(0);
  m_pause = 0;
  m_read = 0;
  m_wake.Reset();
  m_originUs = int64_t(os::MonotonicUs());
  if (!Start()) {
    m_output = nullptr;
    delete stage;
    return 0;
  }
  return 1;
}

int CAudioResample::EndOutput() { return EndOutputAt(0); }

int CAudioResample::EndOutputAt(int64_t stopUs) {
  int64_t none = 0;
  if (stopUs != 0) m_stopUs.compare_exchange_strong(none, stopUs);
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
  auto* stream = new (std::nothrow) MixStream(format, m_internalFormat.Format, m_originUs, m_read, NowUs());
  if (!stream || !stream->IsValid() || m_streams.PushBack(stream) < 0) {
    delete stream;
    return nullptr;
  }
  return stream;
}

int32_t CAudioResample::IndexOf(void* handle) const {
  if (!handle) return -1;
  return m_streams.IndexOf(static_cast<MixStream*>(handle));
}

int CAudioResample::CloseAudio(void* handle) {
  GAutoLock lock(m_lock);
  const int32_t index = IndexOf(handle);
  if (index < 0) return 0;
  m_streams.RemoveAt(index);
  delete static_cast<MixStream*>(handle);
  return 1;
}

int64_t CAudioResample::NowUs() const { return int64_t(os::MonotonicUs()); }

int CAudioResample::AddAudio(void* handle, const void* bytes, int byteCount) {
  if (byteCount <= 0) return 0;
  return AddPacket(handle, IVarnel::SCapPacket{bytes, uint32_t(byteCount), 0});
}

int CAudioResample::AddPacket(void* handle, const IVarnel::SCapPacket& packet) {
  if (!handle || !packet.bytes || packet.byteCount == 0) return 0;
  return static_cast<MixStream*>(handle)->Add(packet, NowUs()) ? 1 : 0;
}

int CAudioResample::SetAudioVolume(void* handle, int gain) {
  GAutoLock lock(m_lock);
  if (IndexOf(handle) < 0) return 0;
  if (gain < 0) gain = 0;
  if (gain > 65535) gain = 65535;
  static_cast<MixStream*>(handle)->m_gain.store(gain);
  return 1;
}

void CAudioResample::EnableRealtimeVolume(int on) { m_meter.store(on != 0); }

int CAudioResample::RealtimeVolumeIsEnabled() { return m_meter.load(); }

unsigned int CAudioResample::GetRealtimeVolume(void* handle) {
  if (!handle) return 0;
  return unsigned(static_cast<MixStream*>(handle)->m_level.load() * 65535.0f);
}

const WAVEFORMATEXTENSIBLE& CAudioResample::GetOutputFormat() { return m_outputFormat; }

void CAudioResample::Pause(int pause) { m_pause = pause != 0; }

// The next `frames` frames of the timeline, every stream's sound summed
// where it was placed.
void CAudioResample::MixAudio(int* out, unsigned long frames) {
  const uint32_t channels = m_internalFormat.Format.nChannels;
  const int32_t count = m_streams.Count();
  const int64_t at = m_read;
  m_read += int64_t(frames);
  if (count == 0 || !m_output) {
    std::memset(out, 0, size_t(frames) * m_outputFormat.Format.nBlockAlign);
    return;
  }
  const uint64_t samples = uint64_t(frames) * channels;
  const bool meter = m_meter.load() != 0;
  // The sum is made in the output buffer's room, which the conversion then
  // reads; an output sample is never wider than the float it is made from.
  auto* acc = reinterpret_cast<float*>(out);
  float* block = m_take.get();
  const int64_t nowUs = NowUs();
  const bool ending = m_stop.load() != 0;
  for (int32_t i = 0; i < count; ++i) {
    MixStream* stream = m_streams[i];
    {
      GAutoLock streamLock(stream->Lock());
      stream->Settle(nowUs, ending);
      stream->Take(at, uint32_t(frames), i == 0 ? acc : block);
    }
    float* taken = i == 0 ? acc : block;
    if (meter) stream->m_level.store(MeterLevel(taken, uint32_t(frames), channels));
    const float g = float(stream->m_gain.load()) / 65535.0f;
    if (i == 0) {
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

void CAudioResample::HandOut(int* buffer, uint32_t frames, int64_t at) {
  const uint32_t rate = m_outputFormat.Format.nSamplesPerSec;
  int64_t captureUs = m_originUs + at * 1000000 / rate;
  m_callback(IVarnel::CapNone, IVarnel::RecCaptureTime, 0, 0, sizeof(captureUs), &captureUs, m_user);
  m_callback(IVarnel::CapNone, IVarnel::RecData, uint32_t(at * 1000 / rate), frames,
             frames * m_outputFormat.Format.nBlockAlign, buffer, m_user);
}

bool CAudioResample::AllDelivered(int64_t end) const {
  const int32_t count = m_streams.Count();
  // Streams that never came (a device that could not open) are not waited
  // for beyond the first chunks.
  const int64_t expectUntil = int64_t(m_outputFormat.Format.nSamplesPerSec) * MixStream::kLongestWaitUs / 1000000;
  if (count < m_expected.load() && end <= expectUntil) return false;
  const int64_t nowUs = NowUs();
  const int64_t endUs = m_originUs + end * 1000000 / int64_t(m_outputFormat.Format.nSamplesPerSec);
  for (int32_t i = 0; i < count; ++i) {
    MixStream* stream = m_streams[i];
    GAutoLock streamLock(stream->Lock());
    stream->Settle(nowUs);
    if (!stream->DeliveredTo(end) && nowUs < endUs + stream->WaitUs()) return false;
  }
  return true;
}

void CAudioResample::ReportDropped() {
  const uint32_t rate = m_outputFormat.Format.nSamplesPerSec;
  for (int32_t i = 0; i < m_streams.Count(); ++i) {
    MixStream* stream = m_streams[i];
    uint64_t late, early;
    {
      GAutoLock streamLock(stream->Lock());
      late = stream->TakeLateFrames();
      early = stream->TakeOverflowFrames();
    }
    if (late == 0 && early == 0) continue;
    // a: ms dropped as late, b: ms dropped as too far ahead; data: the stream.
    m_callback(IVarnel::CapNone, IVarnel::RecDropped, static_cast<unsigned long>(late * 1000 / rate),
               static_cast<unsigned long>(early * 1000 / rate), 0, stream, m_user);
  }
}

uint32_t CAudioResample::MixDue(uint32_t chunk, int* buffer) {
  const uint32_t rate = m_outputFormat.Format.nSamplesPerSec;
  GAutoLock lock(m_lock);
  if (!m_callback) return kIdleTickMs;
  const int64_t nowUs = NowUs();
  const int64_t now = (nowUs - m_originUs) * rate / 1000000;
  while (!m_stop.load()) {
    const int64_t end = m_read + chunk;
    if (now < end) {
      // Nothing due before this chunk's end.
      const int64_t untilMs = ((end - now) * 1000 + rate - 1) / rate;
      return uint32_t(std::clamp<int64_t>(untilMs, kTickMs, kIdleTickMs));
    }
    if (!AllDelivered(end)) break;
    const int64_t at = m_read;
    MixAudio(buffer, chunk);
    ReportDropped();
    HandOut(buffer, chunk, at);
  }
  return kTickMs;
}

unsigned int CAudioResample::run() {
  const uint32_t chunk = m_outputFormat.Format.nSamplesPerSec * kChunkMs / 1000;
  const uint32_t channels = m_outputFormat.Format.nChannels;
  // Room for the sum as floats; no output sample is wider.
  std::unique_ptr<int[]> buffer(new (std::nothrow) int[size_t(chunk) * channels]);
  if (!buffer) return 1;

  if (m_callback)
    m_callback(IVarnel::CapNone, IVarnel::RecBegin, 0, 0, 18u + m_outputFormat.Format.cbSize,
               &m_outputFormat, m_user);

  // The tick is wall time; which chunks are due is read from the capture clock.
  uint64_t nextTick = os::MonotonicMs() + kTickMs;
  uint64_t stopAskedMs = 0;
  while (true) {
    if (m_stop.load()) {
      // A stop keeps the sound captured up to it: the captures still run,
      // and what is on its way is waited for as any chunk's sound is.
      if (m_stopUs.load() == 0) break;
      if (stopAskedMs == 0) stopAskedMs = os::MonotonicMs();
      if (DeliveredToStop(stopAskedMs)) break;
      os::SleepMs(kTickMs);
      continue;
    }
    const uint64_t real = os::MonotonicMs();
    if (real < nextTick && m_wake.Wait(uint32_t(nextTick - real))) continue;
    nextTick = os::MonotonicMs() + MixDue(chunk, buffer.get());
  }
  Flush(chunk, buffer.get());
  const uint32_t elapsed = uint32_t((NowUs() - m_originUs) / 1000);
  if (m_callback) m_callback(IVarnel::CapNone, IVarnel::RecEnd, elapsed, 0, 0, nullptr, m_user);
  return 0;
}

bool CAudioResample::DeliveredToStop(uint64_t askedMs) {
  GAutoLock lock(m_lock);
  const uint32_t rate = m_outputFormat.Format.nSamplesPerSec;
  const int64_t end = std::max<int64_t>((m_stopUs.load() - m_originUs) * rate / 1000000, 0);
  const int64_t nowUs = NowUs();
  // Waited on the wall clock: the stop is the end, whatever the capture clock does.
  const int64_t waitedUs = int64_t(os::MonotonicMs() - askedMs) * 1000;
  for (int32_t i = 0; i < m_streams.Count(); ++i) {
    MixStream* stream = m_streams[i];
    GAutoLock streamLock(stream->Lock());
    stream->Settle(nowUs);
    // A stream that never brought sound is not waited for.
    if (stream->Started() && !stream->DeliveredTo(end) && waitedUs < stream->WaitUs()) return false;
  }
  return true;
}

void CAudioResample::Flush(uint32_t chunk, int* buffer) {
  GAutoLock lock(m_lock);
  if (!m_callback || !m_output) return;
  const uint32_t rate = m_outputFormat.Format.nSamplesPerSec;
  const int64_t stopUs = m_stopUs.load() != 0 ? m_stopUs.load() : NowUs();
  const int64_t end = std::max<int64_t>((stopUs - m_originUs) * rate / 1000000, 0);
  while (m_read < end) {
    const uint32_t frames = uint32_t(std::min<int64_t>(end - m_read, chunk));
    const int64_t at = m_read;
    MixAudio(buffer, frames);
    ReportDropped();
    HandOut(buffer, frames, at);
  }
}
