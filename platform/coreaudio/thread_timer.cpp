/*
 * Keeps one process-wide list of timers, each tagged with the thread that set it, and runs their
 * procedures on that thread when it asks. Setting and killing edit the list under a mutex;
 * dispatching copies the caller's entries, re-arms them, then calls each procedure with the mutex
 * released. Nothing fires by itself, so a thread that never pumps gets no calls.
 */
#include "platform/coreaudio/thread_timer.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/tick.h"

namespace ca {
namespace {

using Clock = std::chrono::steady_clock;

struct ThreadTimer {
  uintptr_t id;
  std::thread::id owner;
  std::chrono::milliseconds interval;
  Clock::time_point due;
  TIMERPROC proc;
};

struct Registry {
  std::mutex mutex;
  std::vector<ThreadTimer> timers;
  uintptr_t nextId = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // outlives every static that kills a timer
  return *registry;
}

// Collects the calling thread's timers (all of them, or those due) and runs
// them without holding the registry lock, so a procedure may set or kill timers.
int Run(bool dueOnly) {
  Registry& registry = TheRegistry();
  const auto self = std::this_thread::get_id();
  std::vector<ThreadTimer> ready;
  {
    std::lock_guard lock(registry.mutex);
    const Clock::time_point now = Clock::now();
    for (ThreadTimer& timer : registry.timers) {
      if (timer.owner != self || (dueOnly && now < timer.due)) continue;
      ready.push_back(timer);
      // Counts from now, not from the old due time, so missed periods collapse: a 10 ms timer
      // pumped 35 ms late runs once and is next due in 10 ms.
      timer.due = now + timer.interval;
    }
  }
  int ran = 0;
  for (const ThreadTimer& timer : ready) {
    {
      // A procedure that ran before may have killed this one.
      std::lock_guard lock(registry.mutex);
      bool alive = false;
      // Ids only count up, so a matching id is the same timer and not a later one in its place.
      for (const ThreadTimer& t : registry.timers) alive |= t.id == timer.id;
      if (!alive) continue;
    }
    timer.proc(0, WM_TIMER, timer.id, GetTickCount());
    ++ran;
  }
  return ran;
}

}  // namespace

uintptr_t SetTimer(HWND window, uintptr_t, UINT elapseMs, TIMERPROC proc) {
  if (window != 0 || !proc) return 0;
  if (elapseMs < 10) elapseMs = 10;  // the smallest interval Windows grants
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const uintptr_t id = registry.nextId++;
  const auto interval = std::chrono::milliseconds(elapseMs);
  registry.timers.push_back({id, std::this_thread::get_id(), interval, Clock::now() + interval, proc});
  return id;
}

// The owner is not compared, so a thread may kill a timer that another thread set.
BOOL KillTimer(HWND window, uintptr_t id) {
  if (window != 0) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (auto it = registry.timers.begin(); it != registry.timers.end(); ++it) {
    if (it->id == id) {
      registry.timers.erase(it);
      return 1;
    }
  }
  return 0;
}

int DispatchThreadTimers() { return Run(true); }

int FireThreadTimers() { return Run(false); }

uint32_t NextThreadTimerMs() {
  Registry& registry = TheRegistry();
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(registry.mutex);
  const Clock::time_point now = Clock::now();
  uint32_t best = INFINITE;
  for (const ThreadTimer& timer : registry.timers) {
    if (timer.owner != self) continue;
    if (timer.due <= now) return 0;
    // Rounds up: with 0.4 ms left the answer is 1, since 0 would tell the caller that a timer is
    // already due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count();
    if (uint32_t(ms) < best) best = uint32_t(ms);
  }
  return best;
}

int PumpThreadTimers(uint32_t maxWaitMs) {
  uint32_t wait = NextThreadTimerMs();
  // Without timers the wait is INFINITE, so this cap makes the thread sleep for maxWaitMs and then
  // run nothing.
  if (wait > maxWaitMs) wait = maxWaitMs;
  if (wait > 0) os::SleepMs(wait);
  return DispatchThreadTimers();
}

}  // namespace ca
