// Frame times of a capture on a fixed grid: slot n is due at start + n / fps,
// so one late frame does not push every later one back. A capture that falls
// behind takes the slots it missed at once, one after another, until it is
// on time again; one more than a second behind gives up the slots it cannot
// catch up, and those stay empty (the receiver sees the gap in the ids).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace plexa {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kMaxLagMs = 1000;

  FramePacer(Clock::time_point start, float fps) : m_start(start) { SetRate(fps); }

  // The slot of the next frame (0 first) and when it is due.
  uint64_t Slot() const { return m_slot; }
  Clock::time_point Due() const { return DueOf(m_slot); }

  // Moves on after the current slot: to the next one, or, when even the
  // slot due a second ago has passed, to the oldest slot within that second.
  void Advance(Clock::time_point now) {
    ++m_slot;
    const Clock::time_point lagLimit = now - std::chrono::milliseconds(kMaxLagMs);
    if (DueOf(m_slot) >= lagLimit) return;
    const double behind = std::chrono::duration<double>(lagLimit - m_start).count();
    const uint64_t first = m_base + uint64_t(std::ceil(behind * m_fps));
    if (first > m_slot) m_slot = first;
  }

  // A new rate keeps the slots before it: the grid starts again at the
  // current slot's due time.
  void SetRate(float fps) {
    if (!(fps > 0.0f)) fps = 25.0f;
    if (double(fps) == m_fps) return;
    if (m_fps > 0.0) {
      m_start = Due();
      m_base = m_slot;
    }
    m_fps = double(fps);
  }

 private:
  Clock::time_point DueOf(uint64_t slot) const {
    return m_start + std::chrono::round<Clock::duration>(std::chrono::duration<double>(double(slot - m_base) / m_fps));
  }

  Clock::time_point m_start;
  uint64_t m_base = 0;  // the slot due at m_start
  uint64_t m_slot = 0;
  double m_fps = 0.0;
};

}  // namespace plexa
