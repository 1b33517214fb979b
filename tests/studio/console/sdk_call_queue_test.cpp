// The start queue: answers on the asking thread, one call at a time,
// cancelled and late answers dropped, and a queue destroyed while the SDK
// still waits leaves that call to end on its own.
#include "studio/console/session/sdk_call_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include "fixtures/qtworld/core_app.h"

namespace {

QCoreApplication& App() { return castdesk::test::CoreApp("sdk_call_queue_test"); }
using castdesk::test::Pump;

// Calls that wait until the test lets them go, like an SDK call waiting on
// a service; counts how many run at once.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
  int most = 0;
  console::SdkCallQueue::Call Waiting(QString result) {
    return [this, result] {
      std::unique_lock hold(lock);
      most = std::max(most, ++inside);
      changed.wait(hold, [&] { return open; });
      --inside;
      return result;
    };
  }
  void Open() {
    std::lock_guard hold(lock);
    open = true;
    changed.notify_all();
  }
};

TEST(SdkCallQueue, AnswersCancelsAndDeadlines) {
  App();
  const std::thread::id gui = std::this_thread::get_id();
  struct Seen {
    int count = 0;
    bool timedOut = false;
    QString result;
    bool onGui = false;
  };
  Gate gate;
  {
    console::SdkCallQueue queue;
    EXPECT_TRUE(queue.Idle());

    // Cancelled while its call waits: no answer ever; the next call begins
    // only once that one ended.
    Seen cancelled;
    queue.Start(gate.Waiting("first"), 60000, [&](bool t, const QString& r) { ++cancelled.count, cancelled.result = r, cancelled.timedOut = t; });
    EXPECT_TRUE(queue.Waiting());
    queue.Cancel();
    EXPECT_FALSE(queue.Waiting());
    Seen answered;
    queue.Start(gate.Waiting("second"), 60000, [&](bool t, const QString& r) {
      ++answered.count, answered.result = r, answered.timedOut = t, answered.onGui = std::this_thread::get_id() == gui;
    });
    EXPECT_FALSE(queue.Idle());
    gate.Open();
    ASSERT_TRUE(Pump([&] { return answered.count == 1; }));
    EXPECT_EQ(answered.result, "second");
    EXPECT_FALSE(answered.timedOut);
    EXPECT_TRUE(answered.onGui);
    EXPECT_EQ(cancelled.count, 0);
    EXPECT_EQ(gate.most, 1);
    ASSERT_TRUE(Pump([&] { return queue.Idle(); }));

    // Past the deadline: the answer says so, and the late result is dropped.
    Gate slow;
    Seen late;
    queue.Start(slow.Waiting("late"), 50, [&](bool t, const QString& r) { ++late.count, late.timedOut = t, late.result = r; });
    ASSERT_TRUE(Pump([&] { return late.count == 1; }));
    EXPECT_TRUE(late.timedOut);
    slow.Open();
    ASSERT_TRUE(Pump([&] { return queue.Idle(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(late.count, 1);
    EXPECT_TRUE(late.result.isEmpty());
  }

  // Destroyed while the call still waits: left to end on its own, counted
  // until then.
  Gate stuck;
  {
    console::SdkCallQueue queue;
    queue.Start(stuck.Waiting("never read"), 60000, [](bool, const QString&) { ADD_FAILURE() << "answered"; });
    ASSERT_TRUE(Pump([&] {
      std::lock_guard hold(stuck.lock);
      return stuck.inside == 1;
    }));
  }
  EXPECT_EQ(console::SdkCallQueue::Abandoned(), 1);
  stuck.Open();
  QDeadlineTimer deadline(10000);
  while (console::SdkCallQueue::Abandoned() != 0 && !deadline.hasExpired())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(console::SdkCallQueue::Abandoned(), 0);
  QCoreApplication::processEvents();
}

}  // namespace
