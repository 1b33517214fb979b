// The capture grid on a clock of our own: late wakes do not move the grid, a
// wake late within its slot still holds that slot (the capture grabs it only
// before its middle), and a capture behind goes on at the slot whose span
// holds now, the slots it missed left empty.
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

TEST(FramePacer, AGrabFillsTheSlotItBeganIn) {
  // fps 25: slot n is due at 40 n ms and lasts until 40 (n + 1). Each step:
  // when the thread woke for the current slot (ms after the start), the
  // slot it grabs, the slots given up before it and when the next is due.
  struct Step {
    int64_t wakeMs;
    uint64_t slot;
    uint64_t skipped;
    int64_t nextDueMs;
    const char* why;
  };
  const Step steps[] = {
      {1, 0, 0, 40, "on time"},
      {75, 1, 0, 80, "late by most of a frame: still its own slot"},
      {80, 2, 0, 120, "the next on time again: the grid stayed"},
      {120, 3, 0, 160, "woken right at the due time"},
      {200, 5, 1, 240, "woken in slot 5's span: slot 4 had no grab"},
      {239, 6, 0, 280, "the next slot, woken before its due time ended"},
      {1510, 37, 30, 1520, "far behind: the slot whose span holds now"},
      {1525, 38, 0, 1560, "back on the grid"},
  };
  FramePacer pacer(kStart, 25.0f);
  EXPECT_EQ(pacer.Slot(), 0u);
  EXPECT_EQ(MsAfterStart(pacer.Due()), 0);
  for (const Step& s : steps) {
    EXPECT_EQ(pacer.Catch(kStart + milliseconds(s.wakeMs)), s.skipped) << s.why;
    EXPECT_EQ(pacer.Slot(), s.slot) << s.why;
    EXPECT_EQ(MsAfterStart(pacer.NextDue()), s.nextDueMs) << s.why;
    pacer.Next();
  }
}

TEST(FramePacer, OnlyTheFirstHalfOfASlotIsInTime) {
  // fps 25: slot 0 spans 0-40 ms, slot 1 40-80 ms.
  struct Case {
    int64_t nowMs;
    bool catchFirst;  // woken in the next slot's span
    bool pastMiddle;
  };
  const Case cases[] = {
      {0, false, false}, {20, false, false}, {21, false, true}, {39, false, true},
      {45, true, false}, {60, true, false},  {61, true, true},
  };
  for (const Case& c : cases) {
    FramePacer pacer(kStart, 25.0f);
    const auto now = kStart + milliseconds(c.nowMs);
    if (c.catchFirst) pacer.Catch(now);
    EXPECT_EQ(pacer.PastMiddle(now), c.pastMiddle) << c.nowMs << " ms";
  }
}

TEST(FramePacer, ARateChangeKeepsTheSlotsCounting) {
  FramePacer pacer(kStart, 10.0f);
  for (int i = 0; i < 3; ++i) pacer.Next();  // slot 3, due at 300 ms
  pacer.SetRate(20.0f);
  EXPECT_EQ(pacer.Slot(), 3u);
  EXPECT_EQ(MsAfterStart(pacer.Due()), 300);
  pacer.Next();
  EXPECT_EQ(pacer.Slot(), 4u);
  EXPECT_EQ(MsAfterStart(pacer.Due()), 350);
  pacer.SetRate(20.0f);  // the same rate changes nothing
  EXPECT_EQ(MsAfterStart(pacer.Due()), 350);
  EXPECT_EQ(pacer.Catch(kStart + milliseconds(420)), 1u);  // in slot 5's span
  EXPECT_EQ(pacer.Slot(), 5u);
  pacer.SetRate(0.0f);   // no rate: the default 25
  pacer.Next();
  EXPECT_EQ(MsAfterStart(pacer.Due()), 440);
}

TEST(FramePacer, TheGridStartsAgainAtTheFirstPicture) {
  // The first grab's picture was taken 30 ms after its slot was due: the
  // slots after it are due 40 ms apart from there.
  FramePacer pacer(kStart, 25.0f);
  pacer.StartAt(kStart + milliseconds(30));
  EXPECT_EQ(pacer.Slot(), 0u);
  pacer.Next();
  EXPECT_EQ(MsAfterStart(pacer.Due()), 70);
  EXPECT_EQ(pacer.Catch(kStart + milliseconds(115)), 1u);  // answered late: slot 1 had no grab
  EXPECT_EQ(pacer.Slot(), 2u);
  EXPECT_EQ(MsAfterStart(pacer.NextDue()), 150);
}
