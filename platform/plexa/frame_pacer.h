// Frame times of a capture on a fixed grid: slot n is due at start + n / fps
// and spans the time until the next one is due, so one late frame does not
// push every later one back. A grab fills the slot in whose span it began: a
// wake late by less than a frame still takes its own slot (its picture keeps
// the real time of the grab), and a slot is given up only when no grab could
// begin in it (the receiver sees the gap in the ids). Pictures of now are
// never put on slots already past.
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
  // The end of the current slot's span.
  Clock::time_point NextDue() const { return DueOf(m_slot + 1); }

  // Called on waking for the current slot: when its span has passed, the
  // slot whose span holds now becomes the current one. Returns the number
  // of slots given up.
  uint64_t Catch(Clock::time_point now) {
    if (now < DueOf(m_slot + 1)) return 0;
    const double sinceStart = std::chrono::duration<double>(now - m_start).count();
    uint64_t holding = m_base + uint64_t(std::floor(sinceStart * m_fps));
    // Rounding of the due times: the slot found is never one not yet due.
    while (holding > m_slot && DueOf(holding) > now) --holding;
    while (DueOf(holding + 1) <= now) ++holding;
    const uint64_t skipped = holding > m_slot ? holding - m_slot : 0;
    if (holding > m_slot) m_slot = holding;
    return skipped;
  }

  // Past the middle of the current slot's span: a grab begun now shows the
  // screen nearer the next slot's moment than its own.
  bool PastMiddle(Clock::time_point now) const { return now - Due() > (NextDue() - Due()) / 2; }

  // The current slot is done (grabbed or given up): on to the next.
  void Next() { ++m_slot; }

  // The grid starts again at the current slot, due at the given moment.
  void StartAt(Clock::time_point at) {
    m_start = at;
    m_base = m_slot;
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
