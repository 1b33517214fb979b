#include <gtest/gtest.h>

#include "base/rate_meter.h"
#include "platform/os/tick.h"

namespace {

// A clock the test moves by hand.
struct FakeClock {
  uint32_t now;
  explicit FakeClock(uint32_t start) : now(start) {
    os::SetTickSource([](void* self) { return static_cast<FakeClock*>(self)->now; }, this);
  }
  ~FakeClock() { os::SetTickSource(nullptr, nullptr); }
};

TEST(RateMeter, FreshMeterHasNoRate) {
  FakeClock clock(1000);
  RateMeter m;
  m.Reset();
  clock.now += 10;
  int64_t elapsed = 0;
  EXPECT_EQ(m.Tick(&elapsed), 0.0);
  EXPECT_EQ(elapsed, 10);
}

TEST(RateMeter, CountsTheLastSecond) {
  FakeClock clock(5000);
  RateMeter m;
  m.Reset();
  for (int i = 1; i <= 25; ++i) {
    clock.now += 40;  // 25 samples over one second
    m.Add(1000);
  }
  EXPECT_NEAR(m.EventRate(), 25.0, 1e-9);
  EXPECT_NEAR(m.ValueRate(), 25000.0, 1e-9);
  clock.now += 500;  // 1.5 s: samples after 0.5 s, over the span from the one at 0.48 s
  double rate = m.Tick();
  EXPECT_NEAR(rate, 13.0 * 1000.0 / (1500 - 480), 1e-9);
  EXPECT_EQ(m.SampleCount(), 25);
  EXPECT_EQ(m.ValueTotal(), 25000);
  EXPECT_DOUBLE_EQ(m.ElapsedSeconds(), 1.5);
}

TEST(RateMeter, ValuesPerSecond) {
  FakeClock clock(0);
  RateMeter m;
  m.Reset();
  for (int i = 0; i < 50; ++i) {
    clock.now += 100;
    m.Add(1000);
  }
  EXPECT_NEAR(m.ValueRate(), 10000.0, 1.0);
  EXPECT_NEAR(m.EventRate(), 10.0, 1e-9);
}

TEST(RateMeter, ElapsedKeepsRisingAcrossTheTickWrap) {
  FakeClock clock(0xFFFFFF00u);
  RateMeter m;
  m.Reset();
  for (int i = 0; i < 20; ++i) {
    clock.now += 100;  // wraps after the third step
    int64_t elapsed = 0;
    m.Add(1, &elapsed);
    EXPECT_EQ(elapsed, 100 * (i + 1));
  }
  EXPECT_NEAR(m.EventRate(), 10.0, 1e-9);
}

TEST(RateMeter, NewBlocksAndRetention) {
  FakeClock clock(0);
  RateMeter m;
  m.Reset();
  // 8191 samples within 100 ms fill the first block (it also holds the start sample).
  for (int i = 0; i < 8191; ++i) {
    if (i % 82 == 0) clock.now += 1;
    m.Add(1);
  }
  clock.now += 1500;  // the second block begins 1.5 s later
  m.Add(1);
  // The first block is older than the window and goes: the window restarts at
  // the new block and counts only the newest samples.
  clock.now += 10;
  m.Add(1);
  EXPECT_NEAR(m.EventRate(), 1000.0 / 10.0, 1e-9);
  EXPECT_EQ(m.ValueTotal(), 8193);
  EXPECT_EQ(m.SampleCount(), 8193);
}

}  // namespace
