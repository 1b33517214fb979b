// The capture grid on a clock of our own: late frames do not move the grid,
// a capture behind takes the missed slots at once, and one more than a second
// behind gives up the oldest.
#include <gtest/gtest.h>

#include "platform/plexa/frame_pacer.h"

using plexa::FramePacer;
using std::chrono::milliseconds;

namespace {

const FramePacer::Clock::time_point kStart{std::chrono::seconds(1000)};

int64_t MsAfterStart(FramePacer::Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t - kStart).count();
}

}  // namespace

TEST(FramePacer, SlotsFollowTheGridWhateverTheGrabsCost) {
  // fps 25: slot n at 40 n ms. Each step: when the grab of the current slot
  // ended (ms after the start), then the slot and due time that follow.
  struct Step {
    int64_t doneMs;
    uint64_t slot;
    int64_t dueMs;
  };
  const Step steps[] = {
      {5, 1, 40},        // on time
      {75, 2, 80},       // late by most of an interval: the grid stays
      {200, 3, 120},     // behind: the next slots are due at once
      {201, 4, 160},
      {202, 5, 200},
      {203, 6, 240},     // caught up
      {1500, 13, 520},   // more than a second behind: slots before 500 ms
      {1501, 14, 560},   // are given up, the rest taken at once
  };
  FramePacer pacer(kStart, 25.0f);
  EXPECT_EQ(pacer.Slot(), 0u);
  EXPECT_EQ(MsAfterStart(pacer.Due()), 0);
  for (const Step& s : steps) {
    pacer.Advance(kStart + milliseconds(s.doneMs));
    EXPECT_EQ(pacer.Slot(), s.slot) << "after " << s.doneMs;
    EXPECT_EQ(MsAfterStart(pacer.Due()), s.dueMs) << "after " << s.doneMs;
  }
}

TEST(FramePacer, ARateChangeKeepsTheSlotsCounting) {
  FramePacer pacer(kStart, 10.0f);
  for (int i = 0; i < 3; ++i) pacer.Advance(kStart);  // slot 3, due at 300 ms
  pacer.SetRate(20.0f);
  EXPECT_EQ(pacer.Slot(), 3u);
  EXPECT_EQ(MsAfterStart(pacer.Due()), 300);
  pacer.Advance(kStart + milliseconds(300));
  EXPECT_EQ(pacer.Slot(), 4u);
  EXPECT_EQ(MsAfterStart(pacer.Due()), 350);
  pacer.SetRate(20.0f);  // the same rate changes nothing
  EXPECT_EQ(MsAfterStart(pacer.Due()), 350);
  pacer.SetRate(0.0f);   // no rate: the default 25
  pacer.Advance(kStart + milliseconds(350));
  EXPECT_EQ(MsAfterStart(pacer.Due()), 390);
}
