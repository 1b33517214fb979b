// Capture slots onto a run's frame ids. The first frame of a source in a run
// takes the id of the run's clock, and its slot anchors the source's slots on
// that clock: each later frame takes its own slot's id, so a frame grabbed a
// little late keeps its id (instead of sharing one with its successor and
// being refused) and a slot that got no picture leaves exactly its id out,
// reported as lost. A frame taken far from its slot (the grab stalled) is
// placed by when it was taken; the anchor stays, so the frames after it are
// back on their own slots: a loss is a gap, never a shift of what follows.
// A frame earlier than its slot's id shows the anchor itself was late: the
// anchor moves to it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

class CCaptureSlots {
 public:
  // A new run.
  void Reset() {
    m_source = -1;
    m_lastId = -1;
  }

  // A frame without a slot (a camera, the image) went to the encoder on its
  // clock: the next slotted frame is placed by the clock again, and the slots
  // it missed meanwhile were not lost.
  void Interrupt() { m_source = -1; }

  struct Ids {
    int64_t id;         // the frame's id
    int64_t lostFirst;  // the ids of the empty slots since the source's last frame
    int64_t lostCount;
    bool early;         // the picture's moment already has its frame: left out
  };

  // clockFrames: when the picture was taken, in frames of the run's clock;
  // maxDrift: how far (in frames) a picture may be from its slot's id and
  // still take it, so that the jitter of the grabs moves no id.
  Ids Place(int source, uint64_t slot, double clockFrames, double maxDrift) {
    Ids out{0, 0, 0, false};
    const int64_t clockId = std::llround(clockFrames);
    const bool follows = source == m_source && slot > m_lastSlot;
    if (!follows) {
      // A first frame, another source or a capture that started again.
      m_slotOffset = clockId - int64_t(slot);
      out.id = std::max(clockId, m_lastId + 1);
    } else {
      out.id = int64_t(slot) + m_slotOffset;
      const double late = clockFrames - double(out.id);
      if (late < -0.5) {
        // Nearer an earlier frame than its slot's: a grab is never taken
        // before its slot is due, so the anchor was a grab answered late
        // (the first one sets up its buffer). The slots move onto the
        // clock; kept on the old anchor, every jitter of the grabs past
        // its rounding sent a picture onto its predecessor's frame.
        m_slotOffset = clockId - int64_t(slot);
        out.id = clockId;
      } else if (std::fabs(late) > maxDrift) {
        out.id = clockId;
      }
      m_lastSlot = slot;
      if (out.id <= m_lastId) {
        out.early = true;
        return out;
      }
      out.lostFirst = m_lastId + 1;
      out.lostCount = out.id - m_lastId - 1;
    }
    m_source = source;
    m_lastSlot = slot;
    m_lastId = out.id;
    return out;
  }

 private:
  int m_source = -1;
  uint64_t m_lastSlot = 0;
  int64_t m_slotOffset = 0;  // a slot's id less its number
  int64_t m_lastId = -1;
};
