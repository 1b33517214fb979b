// Capture slots onto a run's frame ids. The first frame of a source in a run
// takes the id of the run's clock, as the encoder would give it; later frames
// follow their slots, so a frame that comes late keeps its own id (instead of
// sharing one with its successor and being refused) and a slot that got no
// picture leaves exactly its id out, reported as lost.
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
  };

  // clockId: the run clock's id now; maxDrift: how far (in ids) a source's
  // slots may lag or lead the clock before they are placed by it again (a
  // capture that started again or changed its rate).
  Ids Place(int source, uint64_t slot, int64_t clockId, int64_t maxDrift) {
    Ids out{0, 0, 0};
    const bool follows = source == m_source && slot > m_lastSlot;
    const int64_t id = follows ? m_lastId + int64_t(slot - m_lastSlot) : 0;
    if (follows && std::llabs(id - clockId) <= maxDrift) {
      out.id = id;
      out.lostFirst = m_lastId + 1;
      out.lostCount = id - m_lastId - 1;
    } else {
      out.id = std::max(clockId, m_lastId + 1);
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
