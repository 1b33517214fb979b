#include "audio/front/mix_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// The bounds of the placement rule (see mix_stream.h), all of them.

// What the store holds: the longest wait for a late stream, a chunk, and a
// little ahead of it.
constexpr uint32_t kRingMs = 4000;
// A stream's first sound waits until it spans this much (at most
// kSettleWaitUs after it came) and is placed by the times of all of it. A
// delivery far off waits as long at most for the next one.
constexpr double kSettleUs = 100000;
constexpr int64_t kSettleWaitUs = 250000;
// What is held at most: a block of two seconds and a little; beyond it the
// sound held is placed by its own time.
constexpr uint32_t kHeldMs = 2500;
// A first sound that came this much later than its time is placed from
// when it came: every later block would come after its place later than
// the mix can wait. Sources that stream come within a few fragments, one
// that hands out two seconds at a time two seconds after.
constexpr double kLateFirstUs = double(MixStream::kLongestWaitUs - MixStream::kWaitMarginUs - 200000);
// Packets that come closer together than this are one delivery.
constexpr int64_t kDeliveryGapUs = 5000;
// A stream whose usual delivery is this long or longer delivers in blocks:
// its times are good to about a block, and a block that comes late still
// continues it.
constexpr double kBlockUs = 250000;
// A stream whose times, taken together, stand this much later than where
// it continues lost that time at its source (a gap, where the times moved:
// a cycle that PipeWire's graph lost is 21 ms at its usual quantum); this
// much earlier, it started again (the newer sound over the older). Less is
// followed: the PulseAudio daemon's times for a monitor wander up to about
// 10 ms later and back with the latency it reports of the sink. Times
// taken from arrival jitter with the wake-ups of a busy machine, and are
// taken for jitter within kArrivalJitterUs.
constexpr double kLostUs = 10000;
constexpr double kEarlierUs = 15000;
constexpr double kArrivalJitterUs = 50000;
// A delivery whose time lies this much beyond those bounds is held until
// the next one: two running move the stream at once (a restart or a long
// loss); one alone is a stray.
constexpr double kJumpUs = 50000;
// A stream's packets are stretched or pressed by at most one frame in
// kFollowDivisor (a pitch change of a fifth of a percent at the most; a
// device clock runs apart from the system's by a few hundredths).
constexpr uint32_t kFollowDivisor = 500;
// The difference left is followed as a device clock at another rate is:
// each packet by a share of it and by the rate learnt so far, so that a
// steady drift is taken up evenly, a fraction of a frame per packet, and
// jitter moves nothing much. A loop that settles within about kFollowS,
// critically damped but for a little.
constexpr double kFollowS = 1.0;
constexpr double kFollowDamping = 0.7;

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
  m_heldRoom = uint32_t(uint64_t(m_outRate) * kHeldMs / 1000) + 1;
  m_held.reset(new (std::nothrow) float[size_t(m_heldRoom) * m_channels]);
  // A second of input converts into at most a second of output and a frame.
  m_converted.reset(new (std::nothrow) float[(size_t(m_outRate) + 2) * m_channels]);
  m_stretched.reset(new (std::nothrow) float[(size_t(m_outRate) + 4 + m_outRate / kFollowDivisor) * m_channels]);
  m_valid = m_ring && m_held && m_converted && m_stretched && m_inBlock > 0;
  if (m_ring) std::memset(m_ring.get(), 0, ringSamples * sizeof(float));
}

int64_t MixStream::WaitUs() const {
  // Until a stream has shown how it delivers, its next sound may come a
  // block after its place.
  if (m_latenessCount < kDeliveries) return kLongestWaitUs;
  double latest = 0;
  for (int i = 0; i < std::min(m_latenessCount, kDeliveries); ++i) latest = std::max(latest, m_lateness[i]);
  return std::clamp(int64_t(latest) + kWaitMarginUs, kLeastWaitUs, kLongestWaitUs);
}

double MixStream::EndUs() const { return double(m_originUs) + double(m_end) * 1e6 / m_outRate; }

double MixStream::UsualDeliveryUs() const {
  if (m_deliveryCount == 0) return m_deliveryUs;
  double sorted[kDeliveries];
  const int n = std::min(m_deliveryCount, kDeliveries);
  std::copy(m_deliveries, m_deliveries + n, sorted);
  std::nth_element(sorted, sorted + n / 2, sorted + n);
  return sorted[n / 2];
}

double MixStream::LaterBoundUs() const {
  const double usual = UsualDeliveryUs();
  if (usual >= kBlockUs) return usual;
  return m_untimed ? kArrivalJitterUs : kLostUs;
}

double MixStream::EarlierBoundUs() const {
  const double usual = UsualDeliveryUs();
  if (usual >= kBlockUs) return usual;
  return m_untimed ? kArrivalJitterUs : kEarlierUs;
}

void MixStream::MoveBy(double shiftUs) {
  m_end += std::llround(shiftUs * m_outRate / 1e6);
  m_fraction = 0;
  m_followedUs = 0;
  m_window.Clear();
}

void MixStream::Release(double shiftUs) {
  if (m_hold == Hold::First) {
    // The times so far stay, against where the stream continues now.
    const int64_t by = std::llround(shiftUs * m_outRate / 1e6);
    m_end += by;
    m_window.Shift(-double(by) * 1e6 / m_outRate);
  } else if (shiftUs != 0) {
    MoveBy(shiftUs);
  }
  m_hold = Hold::None;
  m_placed = true;
  Write(m_end - m_heldFrames, m_held.get(), m_heldFrames);
  m_heldFrames = 0;
}

void MixStream::Judge(double offsetUs, int64_t nowUs) {
  // Kept as if never followed, so that the times before a follow and after
  // it agree.
  m_window.Add(double(nowUs), offsetUs + m_followedUs);
  if (m_hold == Hold::First) return;  // the first placement judges them all at once
  const double later = LaterBoundUs();
  const double earlier = EarlierBoundUs();
  const int jump = offsetUs > later + kJumpUs ? 1 : offsetUs < -earlier - kJumpUs ? -1 : 0;
  if (m_hold == Hold::Jump) {
    // The delivery held far off: this one agrees (both stand at their
    // times, the held one the nearer of the two off) or it was a stray.
    const bool agrees = jump == m_heldJump;
    const double by = !agrees ? 0.0
                      : jump > 0 ? std::min(offsetUs, m_heldJumpUs)
                                 : std::max(offsetUs, m_heldJumpUs);
    Release(by);
    if (agrees) {
      m_window.Add(double(nowUs), offsetUs - by);
      return;
    }
  }
  if (jump != 0 && m_end >= m_read) {
    m_hold = Hold::Jump;
    m_heldJump = jump;
    m_heldJumpUs = offsetUs;
    m_heldSinceUs = nowUs;
    return;
  }
  // What would continue the stream has gone out already: the sound stands
  // at its time, as far as that is later.
  if (m_end < m_read && offsetUs > later) {
    MoveBy(offsetUs);
    m_window.Add(double(nowUs), 0.0);
    return;
  }
  const double current = m_window.Origin() - m_followedUs;
  if (current > later || current < -earlier) {
    MoveBy(current);
    m_window.Add(double(nowUs), offsetUs - current);
  }
}

int32_t MixStream::Follow(uint32_t frames) {
  if (m_window.Empty()) return 0;
  double errorUs = m_window.Origin() - m_followedUs;
  // A block's time is good to about a block: only a drift beyond half of
  // one is the stream's clock.
  const double usual = UsualDeliveryUs();
  if (usual >= kBlockUs) errorUs -= std::clamp(errorUs, -usual / 2, usual / 2);
  const double difference = errorUs * m_outRate / 1e6;
  const int32_t mostFrames = int32_t(std::max<uint32_t>(1, frames / kFollowDivisor));
  // Per frame of sound: the loop's own frequency, the share of the
  // difference taken up, and the rate's change.
  const double omega = 1.0 / (kFollowS * m_outRate);
  const double most = 1.0 / kFollowDivisor;
  m_rate = std::clamp(m_rate + omega * omega * difference * frames, -most, most);
  m_fraction += std::clamp((2 * kFollowDamping * omega * difference + m_rate) * frames, -most * frames, most * frames);
  const int32_t step = std::clamp(int32_t(std::trunc(m_fraction)), -mostFrames, mostFrames);
  m_fraction -= step;
  m_followedUs += double(step) * 1e6 / m_outRate;
  return step;
}

bool MixStream::Add(const IVarnel::SCapPacket& packet, int64_t nowUs) {
  if (!packet.bytes || packet.byteCount == 0) return false;
  GAutoLock lock(m_lock);
  if (!m_valid) return true;
  uint64_t frames = packet.byteCount / m_inBlock;
  if (frames == 0) return true;
  const double spanUs = double(frames) * 1e6 / m_inRate;
  const bool timed = packet.captureUs != 0;
  // Without a time of its own a packet ended when it came.
  double timeUs = timed ? double(packet.captureUs) : double(nowUs) - spanUs;
  const bool fresh = !m_started || nowUs - m_lastArrivalUs > kDeliveryGapUs;
  if (!m_started) {
    m_started = true;
    m_untimed = !timed;
    m_hold = Hold::First;
    m_heldSinceUs = nowUs;
    // A device that starts as its stream opens: its first sound was
    // captured no earlier.
    if (!timed) timeUs = std::max(timeUs, double(m_createdUs));
    if (timed && double(nowUs) - timeUs > kLateFirstUs) m_aheadUs = double(nowUs) - timeUs;
    m_end = std::llround((timeUs + m_aheadUs - double(m_originUs)) * m_outRate / 1e6);
  } else if (fresh) {
    m_deliveries[m_deliveryCount++ % kDeliveries] = m_deliveryUs;
  }
  if (fresh) {
    m_deliveryUs = 0;
    Judge(timeUs + m_aheadUs - EndUs(), nowUs);
    // How long after its place on the timeline the delivery came: what the
    // mix has to wait for this stream.
    m_lateness[m_latenessCount++ % kDeliveries] = double(nowUs) - EndUs();
  }
  m_deliveryUs += spanUs;
  m_lastArrivalUs = nowUs;

  const auto* input = static_cast<const uint8_t*>(packet.bytes);
  while (frames > 0) {
    const uint32_t piece = uint32_t(std::min<uint64_t>(frames, m_inRate));
    uint32_t count = m_converter.Convert(piece, input, m_converted.get());
    const float* out = m_converted.get();
    // More than can be held: the first sound by the times so far, a
    // delivery far off by its own (too long for a stray).
    if (m_hold != Hold::None && m_heldFrames + count > m_heldRoom)
      Release(m_hold == Hold::First ? (m_window.Empty() ? 0.0 : m_window.Origin()) : m_heldJumpUs);
    if (m_hold != Hold::None) {
      std::memcpy(m_held.get() + size_t(m_heldFrames) * m_channels, out, size_t(count) * m_channels * sizeof(float));
      m_heldFrames += count;
    } else {
      if (const int32_t step = Follow(count); step != 0 && count > 1) {
        // A frame or two more or fewer: the packet is stretched or pressed
        // to fit, a pitch change of a fraction of a percent, never a click.
        const uint32_t fitted = uint32_t(std::max<int64_t>(1, int64_t(count) + step));
        Stretch(out, count, fitted);
        out = m_stretched.get();
        count = fitted;
      }
      Write(m_end, out, count);
    }
    m_end += count;
    input += size_t(piece) * m_inBlock;
    frames -= piece;
  }
  Settle(nowUs);
  return true;
}

void MixStream::Settle(int64_t nowUs, bool now) {
  if (m_hold == Hold::None) return;
  const bool waited = nowUs - m_heldSinceUs >= kSettleWaitUs;
  if (m_hold == Hold::First) {
    // Placed by the times of all the sound held.
    if (now || waited || double(m_heldFrames) * 1e6 / m_outRate >= kSettleUs)
      Release(m_window.Empty() ? 0.0 : m_window.Origin());
    return;
  }
  // A delivery far off and nothing after it: a stray.
  if (now || waited) Release(0.0);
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
