#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "base/gthread.h"
#include "platform/os/event.h"

namespace {

class Worker : public GThread {
 public:
  os::Event go{true, false};
  std::atomic<bool> selfWaitResult{true};
  std::atomic<int> nice{-100};
  uint32_t code = 42;
  uint32_t run() override {
    selfWaitResult = Wait(INFINITE);  // a thread never waits for itself
    errno = 0;
    nice = getpriority(PRIO_PROCESS, id_t(gettid()));
    go.Wait(5000);
    return code;
  }
  ~Worker() override { Wait(INFINITE); }
};

TEST(Thread, StartWaitAndRestart) {
  Worker w;
  EXPECT_TRUE(w.Wait(0));  // never started
  ASSERT_TRUE(w.Start());
  EXPECT_NE(w.ThreadId(), 0u);
  EXPECT_FALSE(w.Start());  // still running
  EXPECT_FALSE(w.Wait(20));  // time-out keeps the handle
  EXPECT_TRUE(w.IsRunning());
  w.go.Set();
  EXPECT_TRUE(w.Wait(INFINITE));
  EXPECT_EQ(w.ExitCode(), 42u);
  EXPECT_FALSE(w.selfWaitResult.load());
  EXPECT_FALSE(w.IsRunning());

  w.code = 7;
  ASSERT_TRUE(w.Start());  // the ended thread's handle is dropped first
  EXPECT_TRUE(w.Wait(INFINITE));
  EXPECT_EQ(w.ExitCode(), 7u);
}

TEST(Thread, StartWithoutWaitAfterTheRunEnded) {
  Worker w;
  w.go.Set();
  ASSERT_TRUE(w.Start());
  while (w.IsRunning()) usleep(1000);
  EXPECT_TRUE(w.Start());  // no Wait in between
  EXPECT_TRUE(w.Wait(INFINITE));
}

TEST(Thread, RunsAtTheCallersPriority) {
  // Only lowering is allowed without privileges: run the starter at nice 5.
  int result = -100;
  std::thread starter([&] {
    setpriority(PRIO_PROCESS, id_t(gettid()), 5);
    Worker w;
    w.go.Set();
    w.Start();
    w.Wait(INFINITE);
    result = w.nice;
  });
  starter.join();
  EXPECT_EQ(result, 5);
}

class Stubborn : public GThread {
 public:
  uint32_t run() override {
    while (!StopRequested()) usleep(1000);
    return 0;
  }
};

TEST(Thread, DestructorAsksARunningThreadToStop) {
  auto* s = new Stubborn;
  ASSERT_TRUE(s->Start());
  delete s;  // asks, waits, joins: neither a kill nor a hang
  SUCCEED();
}

}  // namespace
