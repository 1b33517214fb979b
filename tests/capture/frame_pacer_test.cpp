// The capture grid on a clock of our own: late frames do not move the grid,
// and a capture behind goes on at the slot nearest now, the slots it missed
// left empty.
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
      {99, 3, 120},      // the next slot is due in time
      {200, 5, 200},     // behind: slots 3 and 4 are given up for the one due now
      {201, 6, 240},     // on the grid again
      {259, 7, 280},
      {335, 8, 320},     // the next slot passed less than half an interval ago: taken at once
      {1510, 38, 1520},  // far behind: the slot nearest now, due soon
      {1521, 39, 1560},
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
