#include "sdk/recorder/audio_timeline.h"

#include <algorithm>
#include <cstring>

#include "audio/ivarnel.h"
#include "encoder/ferrox.h"
#include "platform/os/tick.h"

namespace {
// The AAC encoder's first packet decodes to this many samples of its own
// before the first sample it was given: players begin that packet at its
// stamp, so the sound pushed first must have been taken this much later
// than the picture it belongs with.
constexpr int64_t kAacPrimingSamples = 1024;
// Sound held while no picture has come yet, at most.
constexpr int64_t kMaxHeldUs = 4000000;
// Silence put in at once, at most.
constexpr int64_t kMaxSilenceUs = 10000000;
// Capture times nearer than this to the samples' own count are jitter.
constexpr int64_t kToleranceUs = 4000;
}  // namespace

void AudioTimeline::Reset(const WAVEFORMATEX* format) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_firstPictureUs.store(0);
  m_zeroUs = 0;
  m_started = false;
  m_startUs = 0;
  m_pushed = 0;
  m_stampUs = 0;
  m_nextUs = 0;
  m_endUs.store(0);
  m_rate = format ? format->nSamplesPerSec : 0;
  m_blockAlign = format ? format->nBlockAlign : 0;
  m_held.clear();
}

void AudioTimeline::StartAt(int64_t firstPictureUs, int64_t zeroUs) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_firstPictureUs.load() != 0 || firstPictureUs == 0) return;
  m_zeroUs = zeroUs;
  m_firstPictureUs.store(firstPictureUs);
}

void AudioTimeline::OnCaptureTime(int64_t us) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_stampUs = us;
}

bool AudioTimeline::OnMixed(int event, unsigned long b, const void* data) {
  if (event == IVarnel::RecData) {
    OnData(uint32_t(b), data);
    return true;
  }
  if (event == IVarnel::RecCaptureTime) {
    if (data) {
      int64_t us;
      std::memcpy(&us, data, sizeof(us));
      OnCaptureTime(us);
    }
    return true;
  }
  return false;
}

void AudioTimeline::OnData(uint32_t frames, const void* pcm) {
  if (!pcm || frames == 0) return;
  std::lock_guard<std::mutex> lock(m_lock);
  int64_t captureUs = m_stampUs;
  m_stampUs = 0;
  if (m_rate == 0 || m_blockAlign == 0) return;
  const int64_t spanUs = int64_t(frames) * 1000000 / m_rate;
  // A chunk without a time of its own follows the one before; the very
  // first one ended about now.
  if (captureUs == 0) captureUs = m_nextUs ? m_nextUs : int64_t(os::MonotonicUs()) - spanUs;
  m_nextUs = captureUs + spanUs;
  const auto* bytes = static_cast<const uint8_t*>(pcm);
  if (!m_started) {
    m_held.push_back({captureUs, std::vector<uint8_t>(bytes, bytes + size_t(frames) * m_blockAlign)});
    const int64_t firstUs = m_firstPictureUs.load();
    if (firstUs == 0) {
      while (m_held.size() > 1 && m_nextUs - m_held.front().captureUs > kMaxHeldUs) m_held.erase(m_held.begin());
      return;
    }
    // The sound pushed first is the one taken as the first picture was, and
    // the codec's priming later.
    m_started = true;
    m_startUs = firstUs + kAacPrimingSamples * 1000000 / m_rate;
    m_pushed = 0;
    std::vector<Held> held;
    held.swap(m_held);
    for (const Held& chunk : held)
      PlaceChunk(chunk.captureUs, uint32_t(chunk.bytes.size() / m_blockAlign), chunk.bytes.data());
    return;
  }
  PlaceChunk(captureUs, frames, bytes);
}

// Keeps the samples pushed on the capture times: where the chunk's time is
// ahead of the samples so far (sound never captured) silence fills the gap;
// where it is behind, the samples already covered go. Smaller differences
// are the jitter of the times and are let be.
void AudioTimeline::PlaceChunk(int64_t captureUs, uint32_t frames, const uint8_t* pcm) {
  const int64_t rate = m_rate;
  int64_t differenceUs = captureUs - (m_startUs + m_pushed * 1000000 / rate);
  if (differenceUs < -kMaxHeldUs) {
    // Times from another clock: followed from here.
    m_startUs += differenceUs;
    differenceUs = 0;
  }
  uint32_t skip = 0;
  if (differenceUs > kToleranceUs) {
    PushSilence(differenceUs);
  } else if (differenceUs < -kToleranceUs) {
    const int64_t covered = (-differenceUs * rate + 500000) / 1000000;
    if (covered >= frames) return;
    skip = uint32_t(covered);
  }
  Push(frames - skip, pcm + size_t(skip) * m_blockAlign);
}

void AudioTimeline::PushSilence(int64_t us) {
  const uint32_t gap = uint32_t((std::min(us, kMaxSilenceUs) * m_rate + 500000) / 1000000);
  const size_t bytes = size_t(gap) * m_blockAlign;
  if (m_silence.size() < bytes) m_silence.assign(bytes, 0);
  Push(gap, m_silence.data());
}

void AudioTimeline::EndAt(int64_t endUs) { m_endUs.store(endUs); }

void AudioTimeline::FillToEnd() {
  std::lock_guard<std::mutex> lock(m_lock);
  const int64_t endUs = m_endUs.load();
  if (!m_started || endUs == 0) return;
  const int64_t missing = endUs - (m_startUs + m_pushed * 1000000 / m_rate);
  if (missing > 0) PushSilence(missing);
}

void AudioTimeline::Push(uint32_t frames, const uint8_t* pcm) {
  if (const int64_t endUs = m_endUs.load()) {
    // Stopping: nothing after the picture's end.
    const int64_t room = (endUs - m_startUs) * int64_t(m_rate) / 1000000 - m_pushed;
    frames = uint32_t(std::clamp<int64_t>(room, 0, frames));
  }
  if (frames == 0) return;
  // Milliseconds of the file's timeline, where its zero is 0; the first
  // sample pushed stands at the first picture, the codec's priming coming
  // before it, and the encoder counts samples on from the first of these.
  const int64_t baseMs = (m_firstPictureUs.load() - m_zeroUs + 500) / 1000;
  const int64_t ms = baseMs + m_pushed * 1000 / m_rate;
  m_encoder->PushAudio(int(ms), int(frames), pcm);
  m_pushed += frames;
}
