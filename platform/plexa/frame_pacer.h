// Frame times of a capture on a fixed grid: slot n is due at start + n / fps,
// so one late frame does not push every later one back. A grab is always of
// the slot nearest its moment: a capture that fell behind (a stalled grab, a
// busy machine) goes on at the slot nearest now, and the slots it missed stay
// empty (the receiver sees the gap in the ids) rather than being grabbed
// late, which would put pictures of now on times already past.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace plexa {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  FramePacer(Clock::time_point start, float fps) : m_start(start) { SetRate(fps); }

  // The slot of the next frame (0 first) and when it is due.
  uint64_t Slot() const { return m_slot; }
  Clock::time_point Due() const { return DueOf(m_slot); }

  // Moves on after the current slot: to the next one, or, when that one
  // has been due for more than half an interval, to the slot nearest now.
  void Advance(Clock::time_point now) {
    ++m_slot;
    const auto halfInterval = std::chrono::duration<double>(0.5 / m_fps);
    if (DueOf(m_slot) + std::chrono::duration_cast<Clock::duration>(halfInterval) >= now) return;
    const double sinceStart = std::chrono::duration<double>(now - m_start).count();
    const uint64_t nearest = m_base + uint64_t(std::llround(sinceStart * m_fps));
    if (nearest > m_slot) m_slot = nearest;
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
