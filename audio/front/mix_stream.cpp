#include "audio/front/mix_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// What the store holds: the wait for late streams (up to a second), a
// chunk, and sources that deliver ahead of their time (a generator that
// hands out two seconds at once).
constexpr uint32_t kRingMs = 4000;

// A packet this far from where its stream ended places the stream anew;
// nearer ones continue it. Capture times reported by the device are steady
// to a millisecond; times taken from arrival jitter with the wake-ups of a
// busy machine.
constexpr double kJumpUs = 20000;
constexpr double kUntimedJumpUs = 300000;
// A timed stream whose times step this much later from one packet to the
// next lost time at its source: the loss is a gap at once. Followed by the
// loop it would stand early by the loss for seconds, and losses add up.
// The loop's own lag changes by a fraction of a frame a packet.
constexpr double kGapUs = 5000;
// A stream's packets are stretched or pressed by at most one frame in
// kFollowDivisor (a pitch change of a fifth of a percent at the most; a
// device clock runs apart from the system's by a few hundredths).
constexpr uint32_t kFollowDivisor = 500;
// Timed streams follow their capture times as a device clock at another
// rate is followed: each packet by a share of the difference left and by
// the rate learnt from the differences so far, so that a steady drift is
// taken up evenly, a fraction of a frame per packet, and jitter of the
// times moves nothing much. A loop that settles within about kFollowS,
// critically damped but for a little.
constexpr double kFollowS = 1.0;
constexpr double kFollowDamping = 0.7;
// Without capture times: how long sound may take from its capture to its
// arrival before the stream is moved later toward its arrivals, and how
// much earlier than its arrivals it may stand (the jitter of wake-ups)
// before it is moved earlier, a frame a packet.
constexpr double kUntimedSlackUs = 50000;
constexpr double kUntimedEarlyUs = 10000;

}  // namespace

MixStream::MixStream(const WAVEFORMATEX& input, const WAVEFORMATEX& internal, int64_t originUs,
                     int64_t readFrame, int64_t nowUs)
    : m_converter(input, internal), m_originUs(originUs), m_createdUs(nowUs), m_read(readFrame) {
  if (!m_converter.IsValid()) return;
  m_inBlock = m_converter.InputFormat().Format.nBlockAlign;
  m_inRate = m_converter.InputFormat().Format.nSamplesPerSec;
  m_outRate = internal.nSamplesPerSec;
  m_channels = internal.nChannels;
  m_ringFrames = uint32_t(uint64_t(m_outRate) * kRingMs / 1000);
  const size_t ringSamples = size_t(m_ringFrames) * m_channels;
  m_ring.reset(new (std::nothrow) float[ringSamples]);
  // A second of input converts into at most a second of output and a frame.
  m_converted.reset(new (std::nothrow) float[(size_t(m_outRate) + 2) * m_channels]);
  m_stretched.reset(new (std::nothrow) float[(size_t(m_outRate) + 4 + m_outRate / kFollowDivisor) * m_channels]);
  m_valid = m_ring && m_converted && m_stretched && m_inBlock > 0;
  if (m_ring) std::memset(m_ring.get(), 0, ringSamples * sizeof(float));
}

void MixStream::NoteCaptureTime(int64_t us) {
  GAutoLock lock(m_lock);
  m_nextTimeUs = us;
}

int32_t MixStream::Follow(double difference, uint32_t frames, bool timed) {
  const int32_t mostFrames = int32_t(std::max<uint32_t>(1, frames / kFollowDivisor));
  if (timed) {
    // Per frame of sound: the loop's own frequency, the share of the
    // difference taken up, and the rate's change.
    const double omega = 1.0 / (kFollowS * m_outRate);
    const double most = 1.0 / kFollowDivisor;
    m_rate = std::clamp(m_rate + omega * omega * difference * frames, -most, most);
    m_fraction += std::clamp((2 * kFollowDamping * omega * difference + m_rate) * frames, -most * frames, most * frames);
    const int32_t step = std::clamp(int32_t(std::trunc(m_fraction)), -mostFrames, mostFrames);
    m_fraction -= step;
    return step;
  }
  // By arrival a packet is placed when it came, never before it was
  // captured: the least difference over the last second or two is the one
  // nearest the truth. A stream placed later than that moves earlier; one
  // placed much earlier than its arrivals moves later.
  const double least = std::min(m_leastNow, m_leastBefore);
  int32_t step = 0;
  if (least < -kUntimedEarlyUs * m_outRate / 1e6)
    step = -1;
  else if (least > kUntimedSlackUs * m_outRate / 1e6 && least < 1e299)
    step = 1;
  m_leastNow -= step;
  m_leastBefore -= step;
  return step;
}

bool MixStream::Add(const void* bytes, int64_t byteCount, int64_t nowUs) {
  if (!bytes || byteCount <= 0) return false;
  GAutoLock lock(m_lock);
  if (!m_valid) return true;
  uint64_t frames = uint64_t(byteCount) / m_inBlock;
  int64_t timeUs = m_nextTimeUs;
  m_nextTimeUs = 0;
  const bool timed = timeUs != 0;
  if (!timed) {
    timeUs = nowUs - int64_t(frames * 1000000 / m_inRate);
    if (!m_placed) timeUs = std::max(timeUs, m_createdUs);
  }
  const auto* input = static_cast<const uint8_t*>(bytes);
  while (frames > 0) {
    const uint32_t piece = uint32_t(std::min<uint64_t>(frames, m_inRate));
    uint32_t count = m_converter.Convert(piece, input, m_converted.get());
    const float* out = m_converted.get();
    const double place = double(timeUs - m_originUs) * m_outRate / 1e6;
    if (!m_placed) {
      m_end = std::llround(place);
      m_placed = true;
    } else {
      const double difference = place - double(m_end);
      if (!timed) {
        if (nowUs - m_leastSinceUs > 1000000) {
          m_leastBefore = m_leastNow;
          m_leastNow = difference;
          m_leastSinceUs = nowUs;
        } else {
          m_leastNow = std::min(m_leastNow, difference);
        }
      }
      const double jump = (timed ? kJumpUs : kUntimedJumpUs) * m_outRate / 1e6;
      const bool lost = timed && difference - m_lastDifference > kGapUs * m_outRate / 1e6;
      m_lastDifference = difference;
      if (lost || difference > jump || difference < -jump) {
        // Placed anew: a gap is silence; over what was placed and not yet
        // mixed, the new sound stands in place of the old.
        m_end = std::llround(place);
        m_leastNow = m_leastBefore = 1e300;
        m_fraction = 0;
        m_lastDifference = 0;
      } else if (const int32_t step = Follow(difference, count, timed); step != 0 && count > 1) {
        // A frame or two more or fewer: the packet is stretched or pressed
        // to fit, a pitch change of a fraction of a percent, never a click.
        const uint32_t fitted = uint32_t(std::max<int64_t>(1, int64_t(count) + step));
        Stretch(out, count, fitted);
        out = m_stretched.get();
        count = fitted;
      }
    }
    Write(m_end, out, count);
    m_end += count;
    input += size_t(piece) * m_inBlock;
    frames -= piece;
    timeUs += int64_t(uint64_t(piece) * 1000000 / m_inRate);
  }
  return true;
}

void MixStream::Stretch(const float* in, uint32_t count, uint32_t fitted) {
  float* out = m_stretched.get();
  // Output frame j reads input position j * (count - 1) / (fitted - 1),
  // between two frames; the first and last frames stay where they were.
  const double ratio = fitted > 1 ? double(count - 1) / double(fitted - 1) : 0.0;
  for (uint32_t j = 0; j < fitted; ++j) {
    const double position = j * ratio;
    const uint32_t i = std::min<uint32_t>(uint32_t(position), count - 1);
    const uint32_t next = std::min(i + 1, count - 1);
    const float share = float(position - i);
    for (uint32_t c = 0; c < m_channels; ++c) {
      const float a = in[size_t(i) * m_channels + c];
      const float b = in[size_t(next) * m_channels + c];
      out[size_t(j) * m_channels + c] = a + (b - a) * share;
    }
  }
}

void MixStream::Write(int64_t at, const float* frames, uint32_t count) {
  int64_t from = at;
  int64_t to = at + count;
  if (from < m_read) {
    m_lateFrames += uint64_t(std::min(to, m_read) - from);
    from = m_read;
  }
  const int64_t limit = m_read + m_ringFrames;
  if (to > limit) {
    m_overflowFrames += uint64_t(to - std::max(from, limit));
    to = limit;
  }
  while (from < to) {
    const uint32_t slot = uint32_t(from % m_ringFrames);
    const uint32_t n = uint32_t(std::min<int64_t>(to - from, m_ringFrames - slot));
    std::memcpy(m_ring.get() + size_t(slot) * m_channels, frames + size_t(from - at) * m_channels,
                size_t(n) * m_channels * sizeof(float));
    from += n;
  }
}

void MixStream::Take(int64_t at, uint32_t frames, float* out) {
  if (!m_valid) {
    std::memset(out, 0, size_t(frames) * m_channels * sizeof(float));
    return;
  }
  // Frames passed over are let go.
  if (at - m_read >= int64_t(m_ringFrames)) {
    std::memset(m_ring.get(), 0, size_t(m_ringFrames) * m_channels * sizeof(float));
    m_read = at;
  }
  while (m_read < at) {
    const uint32_t slot = uint32_t(m_read % m_ringFrames);
    const uint32_t n = uint32_t(std::min<int64_t>(at - m_read, m_ringFrames - slot));
    std::memset(m_ring.get() + size_t(slot) * m_channels, 0, size_t(n) * m_channels * sizeof(float));
    m_read += n;
  }
  uint32_t done = 0;
  if (at < m_read) {
    // Before this stream's own frames: silence.
    done = uint32_t(std::min<int64_t>(m_read - at, frames));
    std::memset(out, 0, size_t(done) * m_channels * sizeof(float));
  }
  while (done < frames) {
    const uint32_t slot = uint32_t(m_read % m_ringFrames);
    const uint32_t n = std::min(frames - done, m_ringFrames - slot);
    float* p = m_ring.get() + size_t(slot) * m_channels;
    std::memcpy(out + size_t(done) * m_channels, p, size_t(n) * m_channels * sizeof(float));
    std::memset(p, 0, size_t(n) * m_channels * sizeof(float));
    done += n;
    m_read += n;
  }
}

uint64_t MixStream::TakeLateFrames() {
  const uint64_t n = m_lateFrames;
  m_lateFrames = 0;
  return n;
}

uint64_t MixStream::TakeOverflowFrames() {
  const uint64_t n = m_overflowFrames;
  m_overflowFrames = 0;
  return n;
}
