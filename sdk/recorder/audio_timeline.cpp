#include "sdk/recorder/audio_timeline.h"

#include <algorithm>
#include <cstring>

#include "audio/ivarnel.h"
#include "encoder/ferrox.h"
#include "platform/os/tick.h"

namespace {
// The AAC encoder's first packet decodes to this many samples of its own
// before the first sample it was given: players begin that packet at its
// stamp, so each sample is stamped this much earlier than its place, and the
// first sound kept is the one taken this much after the start.
constexpr int64_t kAacPrimingSamples = 1024;
// Sound held while the start is not known, at most.
constexpr int64_t kMaxHeldUs = 4000000;
// Silence put in at once, at most.
constexpr int64_t kMaxSilenceUs = 10000000;

// The encoder's stamps are whole milliseconds, rounded to the nearest.
int RoundedMs(int64_t us) { return int((us + (us < 0 ? -500 : 500)) / 1000); }
}  // namespace

const uint8_t* AudioTimeline::Silence(int64_t frames) {
  const size_t bytes = size_t(frames) * m_blockAlign;
  if (m_silence.size() < bytes) m_silence.assign(bytes, 0);
  return m_silence.data();
}

void AudioTimeline::Reset(const WAVEFORMATEX* format) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_rate = format ? format->nSamplesPerSec : 0;
  m_blockAlign = format ? format->nBlockAlign : 0;
  m_openUs = 0;
  m_started = false;
  m_zeroUs = m_soundFromUs = 0;
  m_stampUs = m_chunkEndUs = m_placedEndUs = 0;
  m_stopping.store(false);
  m_endUs.store(0);
  m_held.clear();
}

void AudioTimeline::Open(int64_t startUs) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_openUs == 0) m_openUs = startUs;
}

int64_t AudioTimeline::StartAt(int64_t pictureUs, int64_t pictureZeroUs) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_started) {
    if (m_openUs == 0 || pictureUs - m_openUs <= kLateUs) Start(pictureZeroUs, pictureUs);
    else Start(m_openUs, m_openUs);
  }
  return m_zeroUs;
}

void AudioTimeline::Start(int64_t zeroUs, int64_t soundFromUs) {
  m_started = true;
  m_zeroUs = zeroUs;
  m_soundFromUs = soundFromUs;
  m_placedEndUs = 0;
  if (!m_stopping.load()) PlaceHeld();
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
  if (captureUs == 0) captureUs = m_chunkEndUs ? m_chunkEndUs : int64_t(os::MonotonicUs()) - spanUs;
  m_chunkEndUs = captureUs + spanUs;
  const auto* bytes = static_cast<const uint8_t*>(pcm);
  if (m_started && !m_stopping.load()) {
    Place(captureUs, frames, bytes);
    return;
  }
  m_held.push_back({captureUs, std::vector<uint8_t>(bytes, bytes + size_t(frames) * m_blockAlign)});
  if (m_started) return;
  // No picture yet: sound that reaches past the time a picture would have
  // come starts the file at the recording's start.
  if (m_openUs != 0 && m_chunkEndUs > m_openUs + kLateUs) {
    Start(m_openUs, m_openUs);
    return;
  }
  while (m_held.size() > 1 && m_chunkEndUs - m_held.front().captureUs > kMaxHeldUs) m_held.erase(m_held.begin());
}

void AudioTimeline::PlaceHeld() {
  std::vector<Held> held;
  held.swap(m_held);
  for (const Held& chunk : held)
    Place(chunk.captureUs, uint32_t(chunk.bytes.size() / m_blockAlign), chunk.bytes.data());
}

// The chunk's samples from the start to the end go out, each stamped with
// its place in the file (less the codec's priming).
void AudioTimeline::Place(int64_t captureUs, uint32_t frames, const uint8_t* pcm) {
  const int64_t rate = m_rate;
  const int64_t primingUs = kAacPrimingSamples * 1000000 / rate;
  const int64_t fromUs = m_soundFromUs + primingUs;
  int64_t skip = 0;
  if (captureUs < fromUs) skip = ((fromUs - captureUs) * rate + 999999) / 1000000;
  int64_t count = int64_t(frames) - skip;
  if (const int64_t endUs = m_endUs.load())
    count = std::min(count, (endUs - captureUs) * rate / 1000000 - skip);
  if (count <= 0) return;
  const int64_t firstUs = captureUs + skip * 1000000 / rate;
  if (m_placedEndUs == 0 && firstUs - fromUs >= 1000000 / rate) {
    // The first sound came after the file's sound starts (a device that
    // opened late): silence before it, so the track starts with the file.
    const int64_t gap = std::min(firstUs - fromUs, kMaxSilenceUs) * rate / 1000000;
    m_encoder->PushAudio(RoundedMs(firstUs - gap * 1000000 / rate - m_zeroUs - primingUs), int(gap), Silence(gap));
  }
  m_encoder->PushAudio(RoundedMs(firstUs - m_zeroUs - primingUs), int(count), pcm + size_t(skip) * m_blockAlign);
  m_placedEndUs = std::max(m_placedEndUs, firstUs + count * 1000000 / rate);
}

void AudioTimeline::Stopping() { m_stopping.store(true); }

void AudioTimeline::EndAt(int64_t endUs) { m_endUs.store(endUs); }

void AudioTimeline::FillToEnd() {
  std::lock_guard<std::mutex> lock(m_lock);
  const int64_t endUs = m_endUs.load();
  if (endUs == 0 || m_rate == 0) return;
  // A run whose picture never came: its sound from the recording's start.
  if (!m_started && m_openUs != 0) Start(m_openUs, m_openUs);
  if (!m_started) return;
  PlaceHeld();
  const int64_t fromUs = std::max(m_placedEndUs, m_soundFromUs + kAacPrimingSamples * 1000000 / m_rate);
  const int64_t missingUs = std::min(endUs - fromUs, kMaxSilenceUs);
  const int64_t frames = missingUs * m_rate / 1000000;
  if (frames <= 0) return;
  Place(fromUs, uint32_t(frames), Silence(frames));
}
