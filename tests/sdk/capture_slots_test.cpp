// Capture slots placed on a run's frame ids: a step per frame, in order.
#include <gtest/gtest.h>

#include <cmath>

#include "sdk/recorder/capture_slots.h"

TEST(CaptureSlots, FramesFollowTheirSlotsAndEmptySlotsAreLost) {
  struct Step {
    int source;
    uint64_t slot;
    double clockFrames;
    int64_t id, lostFirst, lostCount;
    bool early;
    const char* why;
  };
  const Step steps[] = {
      {0, 40, 3, 3, 0, 0, false, "first frame: the clock's id"},
      {0, 41, 3.5, 4, 4, 0, false, "late on the clock: its own slot's id, not the clock's"},
      {0, 42, 5, 5, 5, 0, false, "next"},
      {0, 45, 8, 8, 6, 2, false, "slots 43 and 44 got no picture"},
      {0, 46, 12, 12, 9, 3, false, "a stalled grab: by when it was taken, the ids between lost"},
      {0, 49, 12, 0, 0, 0, true, "the next slot is that same moment: it has its frame already"},
      {0, 50, 13, 13, 0, 0, false, "back on its slot"},
      {0, 51, 14, 14, 0, 0, false, "the stall moved nothing after it"},
      {0, 52, 15.5, 15, 0, 0, false, "grabbed late again, within the jitter: its slot's id"},
      {0, 53, 16.8, 17, 16, 1, false, "beyond the jitter: placed by when it was taken"},
      {0, 54, 17, 0, 0, 0, true, "its moment has its frame already"},
      {0, 55, 18, 18, 0, 0, false, "back on its slot"},
      {0, 61, 24, 24, 19, 5, false, "slots 56 to 60 got no picture"},
      {0, 1, 26, 26, 0, 0, false, "a capture that started again"},
      {1, 9, 20, 27, 0, 0, false, "another source: never below the last id"},
      {1, 10, 28, 28, 0, 0, false, "next"},
  };
  CCaptureSlots slots;
  slots.Reset();
  for (const Step& s : steps) {
    const CCaptureSlots::Ids ids = slots.Place(s.source, s.slot, s.clockFrames, 0.6);
    EXPECT_EQ(ids.early, s.early) << s.why;
    if (s.early) continue;
    EXPECT_EQ(ids.id, s.id) << s.why;
    EXPECT_EQ(ids.lostCount, s.lostCount) << s.why;
    if (s.lostCount) {
      EXPECT_EQ(ids.lostFirst, s.lostFirst) << s.why;
    }
  }
  // Camera frames came between: the slots meanwhile are not lost.
  slots.Interrupt();
  const CCaptureSlots::Ids back = slots.Place(1, 20, 115, 0.6);
  EXPECT_EQ(back.id, 115);
  EXPECT_EQ(back.lostCount, 0);
  slots.Reset();  // a new run starts from its clock
  EXPECT_EQ(slots.Place(1, 21, 0, 0.6).id, 0);
}

// A lost frame in the middle of a long run, at 30 and at 15 frames a second:
// every picture after it is on its own capture time, as before it.
TEST(CaptureSlots, ALostFrameLeavesLaterFramesOnTheirCaptureTimes) {
  for (const double fps : {30.0, 15.0}) {
    SCOPED_TRACE(fps);
    CCaptureSlots slots;
    slots.Reset();
    const double frameMs = 1000.0 / fps;
    int64_t lost = 0;
    for (uint64_t slot = 1; slot <= 300; ++slot) {
      // Grabbed 3 ms after the slot is due; slot 100's grab stalls 120 ms,
      // and the capture goes on at the slot nearest its end.
      double takenMs = double(slot - 1) * frameMs + 3.0;
      if (slot == 100) takenMs += 120.0;
      if (slot > 100 && slot <= 100 + uint64_t(std::llround(120.0 / frameMs))) continue;
      const double clockFrames = (takenMs - 3.0) * fps / 1000.0;
      const CCaptureSlots::Ids ids = slots.Place(0, slot, clockFrames, 0.5);
      lost += ids.lostCount;
      if (ids.early) continue;
      EXPECT_EQ(ids.id, std::llround(clockFrames)) << "slot " << slot;
    }
    EXPECT_EQ(lost, std::llround(120.0 / frameMs));
  }
}

// The first grab sets up its buffer and is answered a frame or more late;
// the grabs after it come a millisecond after their slots, jittering. Each
// picture is on its nearest frame, give or take their jitter, and only the moment the late first
// picture already holds is left out; on the first picture's anchor a third
// of them went onto their predecessors' frames.
TEST(CaptureSlots, ALateFirstGrabMovesNoPictureOffItsFrame) {
  for (const double firstLateMs : {14.0, 17.0, 34.0, 40.0, 75.0}) {
    SCOPED_TRACE(firstLateMs);
    CCaptureSlots slots;
    slots.Reset();
    const double frameMs = 1000.0 / 30.0;
    const double zeroMs = firstLateMs;  // the file starts at the first picture
    int early = 0;
    int64_t lost = 0, lastId = -1;
    for (uint64_t slot = 1; slot <= 150; ++slot) {
      const double jitterMs = double(int(slot * 7919 % 5) - 2);
      double takenMs = double(slot - 1) * frameMs + 1.0 + jitterMs;
      if (slot == 1) takenMs = firstLateMs;
      else if (takenMs < firstLateMs + frameMs * 1.5) continue;  // skipped while the first grab lasted
      const double clockFrames = (takenMs - zeroMs) / frameMs;
      const CCaptureSlots::Ids ids = slots.Place(0, slot, clockFrames, 1.0);
      lost += ids.lostCount;
      if (ids.early) {
        ++early;
        continue;
      }
      // Nearest, give or take the grabs' jitter (4 ms from end to end).
      EXPECT_LE(std::fabs(double(ids.id) - clockFrames), 0.5 + 4.0 / frameMs + 1e-9) << "slot " << slot;
      EXPECT_GT(ids.id, lastId);
      lastId = ids.id;
    }
    EXPECT_LE(early, 1);
    EXPECT_LE(lost, 1);
  }
}
