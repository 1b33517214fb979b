// Capture slots placed on a run's frame ids: a step per frame, in order.
#include <gtest/gtest.h>

#include "sdk/recorder/capture_slots.h"

TEST(CaptureSlots, FramesFollowTheirSlotsAndEmptySlotsAreLost) {
  struct Step {
    int source;
    uint64_t slot;
    int64_t clockId;
    int64_t id, lostFirst, lostCount;
    bool early;
    const char* why;
  };
  const Step steps[] = {
      {0, 40, 3, 3, 0, 0, false, "first frame: the clock's id"},
      {0, 41, 3, 4, 4, 0, false, "late on the clock: its own id, not the clock's"},
      {0, 42, 5, 5, 5, 0, false, "next"},
      {0, 45, 8, 8, 6, 2, false, "slots 43 and 44 got no picture"},
      {0, 46, 100, 99, 9, 90, false, "a capture that fell behind: by when it was taken, the ids between lost"},
      {0, 47, 99, 100, 0, 0, false, "catching up, within a frame of the clock"},
      {0, 48, 99, 0, 0, 0, true, "catching up: that moment has its frame already"},
      {0, 49, 101, 101, 0, 0, false, "caught up"},
      {0, 1, 103, 103, 0, 0, false, "a capture that started again"},
      {1, 9, 90, 104, 0, 0, false, "another source: never below the last id"},
      {1, 10, 105, 105, 0, 0, false, "next"},
  };
  CCaptureSlots slots;
  slots.Reset();
  for (const Step& s : steps) {
    const CCaptureSlots::Ids ids = slots.Place(s.source, s.slot, s.clockId, 1);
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
  const CCaptureSlots::Ids back = slots.Place(1, 20, 115, 1);
  EXPECT_EQ(back.id, 115);
  EXPECT_EQ(back.lostCount, 0);
  slots.Reset();  // a new run starts from its clock
  EXPECT_EQ(slots.Place(1, 21, 0, 1).id, 0);
}
