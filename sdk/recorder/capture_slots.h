// Capture slots onto a run's frame ids. The first frame of a source in a run
// takes the id of the run's clock, as the encoder would give it; later frames
// follow their slots, so a frame that comes late keeps its own id (instead of
// sharing one with its successor and being refused) and a slot that got no
// picture leaves exactly its id out, reported as lost. Slots stay within a
// little of when their pictures were taken: a capture that fell behind on a
// busy machine and catches up grabs now what its old slots stand for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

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

  // clockId: the run clock's id for when the picture was taken; maxDrift:
  // how far (in ids) a source's slots may lag or lead the clock.
  Ids Place(int source, uint64_t slot, int64_t clockId, int64_t maxDrift) {
    Ids out{0, 0, 0, false};
    const bool follows = source == m_source && slot > m_lastSlot;
    if (!follows) {
      // A first frame, another source or a capture that started again.
      out.id = std::max(clockId, m_lastId + 1);
    } else {
      const int64_t bySlot = m_lastId + int64_t(slot - m_lastSlot);
      out.id = std::clamp(bySlot, clockId - maxDrift, clockId + maxDrift);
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
  int64_t m_lastId = -1;
};
