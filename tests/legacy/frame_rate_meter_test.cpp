// The record-only edition's frame counter (the rate meter without a start
// sample) on a tick clock the test moves.
#include <gtest/gtest.h>

#include "base/rate_meter.h"
#include "platform/os/tick.h"

namespace {

uint32_t g_now = 0;
uint32_t Now(void*) { return g_now; }

class Meter : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 5000;
    os::SetTickSource(&Now, nullptr);
  }
  void TearDown() override { os::SetTickSource(nullptr, nullptr); }
  // One frame, as the edition counts it: the rate, and the seconds since
  // the start into elapsed.
  double Add(double* elapsed) {
    int64_t elapsedMs = -1;  // left as it is by a meter never started
    meter.Add(1, &elapsedMs);
    if (elapsed && elapsedMs >= 0) *elapsed = double(elapsedMs) / 1000.0;
    return meter.EventRate();
  }
  void Start() { meter.Reset(RateMeter::kFrameCounter); }
  RateMeter meter;
};

TEST_F(Meter, NotStartedGivesZero) {
  double elapsed = -1.0;
  EXPECT_EQ(Add(&elapsed), 0.0);
  EXPECT_EQ(elapsed, -1.0);
}

TEST_F(Meter, FirstFrameAndSameMillisecond) {
  Start();
  g_now += 40;
  double elapsed = 0.0;
  EXPECT_DOUBLE_EQ(Add(&elapsed), 25.0);
  EXPECT_DOUBLE_EQ(elapsed, 0.04);
  EXPECT_EQ(Add(nullptr), 0.0);  // a second frame at the same millisecond

  Start();
  EXPECT_EQ(Add(nullptr), 0.0);  // t = 0
}

TEST_F(Meter, SteadyFramesOverTheLastSecond) {
  Start();
  double rate = 0.0;
  for (int t = 40; t <= 3000; t += 40) {
    g_now = 5000 + t;
    rate = Add(nullptr);
  }
  // The window begins at 1960: 26 entries follow over 1040 ms.
  EXPECT_DOUBLE_EQ(rate, 26 * 1000.0 / 1040);
  EXPECT_EQ(meter.SampleCount(), 75);
}

TEST_F(Meter, ManyFramesWithinTheWindowContinueInANewBlock) {
  Start();
  g_now += 1;
  for (int i = 0; i < 8192; ++i) Add(nullptr);
  g_now += 1;
  // 8192 entries at 1 ms, one at 2 ms: the window starts at the first.
  EXPECT_DOUBLE_EQ(Add(nullptr), 8192 * 1000.0 / 1);
  EXPECT_EQ(meter.SampleCount(), 8193);
  // Much later the window moves into the new block and frees the old one.
  g_now += 5000;
  EXPECT_DOUBLE_EQ(Add(nullptr), 1000.0 / 5000);
  // The window begins at the newest entry older than a second (2 ms).
  g_now += 10;
  EXPECT_DOUBLE_EQ(Add(nullptr), 2 * 1000.0 / 5010);
}

TEST_F(Meter, ClockWrapKeepsTimesSinceStart) {
  g_now = 0xFFFFFF00u;
  Start();
  g_now += 0x200;  // wrapped
  double elapsed = 0.0;
  EXPECT_DOUBLE_EQ(Add(&elapsed), 1000.0 / 512);
  EXPECT_DOUBLE_EQ(elapsed, 0.512);
}

}  // namespace
