/*
 * Implements events, waitable timers and waits on them with standard C++ mutexes and condition
 * variables. A wait registers one stack-held waiter with each object, then polls the objects in
 * order and sleeps until a wake, a timer's due time or the timeout. No thread runs the timers: an
 * expiry becomes a signal only when a waiting thread polls the object. Setters hold the object's
 * lock while taking the waiter's, so a wait must not lock an object while holding its waiter's
 * mutex.
 */
#include "platform/coreaudio/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace ca {
namespace {

using Clock = std::chrono::steady_clock;

struct Waiter {
  std::mutex mutex;
  std::condition_variable cond;
  // Remembers a wake that arrives before the thread sleeps, so it is not lost.
  bool woken = false;

  void Wake() {
    std::lock_guard lock(mutex);
    woken = true;
    cond.notify_one();
  }
};

constexpr uint32_t kMagic = 0x43414B4F;  // "CAKO"

struct KernelObject {
  uint32_t magic = kMagic;
  std::mutex mutex;
  bool manualReset = false;
  bool signaled = false;
  bool isTimer = false;
  bool armed = false;
  Clock::time_point due{};
  std::chrono::milliseconds period{0};
  std::vector<Waiter*> waiters;

  // Call with the object's lock held, which keeps the listed waiters alive. Every waiter wakes,
  // but an auto-reset signal goes to the first to poll; the others sleep again.
  void WakeAll() {
    for (Waiter* w : waiters) w->Wake();
  }

  // Under the object's lock: turns an expired timer into a signal, then takes
  // the signal when there is one (auto-reset objects lose it).
  bool TryTake(Clock::time_point now) {
    if (isTimer && armed && now >= due) {
      signaled = true;
      if (period.count() > 0) {
        due += period;
        // With a 10 ms period and due at 100, polling at 104 makes the next due time 110; polling
        // at 135 makes it 145.
        if (due <= now) due = now + period;  // a late waiter gets one signal, not a burst
      } else {
        armed = false;
      }
    }
    if (!signaled) return false;
    if (!manualReset) signaled = false;
    return true;
  }
};

KernelObject* FromHandle(HANDLE handle) {
  auto* object = static_cast<KernelObject*>(handle);
  return object && object->magic == kMagic ? object : nullptr;
}

}  // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, const char16_t*) {
  auto* object = new (std::nothrow) KernelObject();
  if (!object) return nullptr;
  object->manualReset = manualReset != 0;
  object->signaled = initialState != 0;
  return object;
}

BOOL SetEvent(HANDLE event) {
  KernelObject* object = FromHandle(event);
  if (!object) return 0;
  std::lock_guard lock(object->mutex);
  object->signaled = true;
  object->WakeAll();
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  KernelObject* object = FromHandle(event);
  if (!object) return 0;
  std::lock_guard lock(object->mutex);
  object->signaled = false;
  return 1;
}

HANDLE CreateWaitableTimerW(void*, BOOL manualReset, const char16_t*) {
  auto* object = new (std::nothrow) KernelObject();
  if (!object) return nullptr;
  object->isTimer = true;
  object->manualReset = manualReset != 0;
  return object;
}

BOOL SetWaitableTimer(HANDLE timer, const int64_t* dueTime100ns, LONG periodMs, void*, void*,
                      BOOL) {
  KernelObject* object = FromHandle(timer);
  // Only relative times are accepted: zero or negative, in 100 ns units.
  if (!object || !object->isTimer || !dueTime100ns || *dueTime100ns > 0 || periodMs < 0) return 0;
  std::lock_guard lock(object->mutex);
  object->signaled = false;
  object->armed = true;
  // For example, -100000 becomes 10000 microseconds, so the timer is due in 10 ms.
  object->due = Clock::now() + std::chrono::microseconds(-*dueTime100ns / 10);
  object->period = std::chrono::milliseconds(periodMs);
  object->WakeAll();  // waiters recompute their deadline
  return 1;
}

BOOL CancelWaitableTimer(HANDLE timer) {
  KernelObject* object = FromHandle(timer);
  if (!object || !object->isTimer) return 0;
  std::lock_guard lock(object->mutex);
  // Only future expiries stop; a signal already recorded stays until it is taken.
  object->armed = false;
  return 1;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
  if (count == 0 || count > 64 || !handles || waitAll) return WAIT_FAILED;
  KernelObject* objects[64];
  for (DWORD i = 0; i < count; ++i)
    if (!(objects[i] = FromHandle(handles[i]))) return WAIT_FAILED;

  // Registered before the first poll, so a signal set between polling and sleeping still sets
  // woken.
  Waiter waiter;
  for (DWORD i = 0; i < count; ++i) {
    std::lock_guard lock(objects[i]->mutex);
    objects[i]->waiters.push_back(&waiter);
  }
  // Every exit after registration must come through here, as the waiter dies with this stack
  // frame. One entry is erased per handle, so a handle listed twice is removed twice.
  auto leave = [&](DWORD result) {
    for (DWORD i = 0; i < count; ++i) {
      std::lock_guard lock(objects[i]->mutex);
      auto& list = objects[i]->waiters;
      list.erase(std::find(list.begin(), list.end(), &waiter));
    }
    return result;
  };

  const bool forever = timeoutMs == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  while (true) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wakeAt = forever ? Clock::time_point::max() : deadline;
    for (DWORD i = 0; i < count; ++i) {
      bool taken;
      {
        std::lock_guard lock(objects[i]->mutex);
        taken = objects[i]->TryTake(now);
        if (!taken && objects[i]->isTimer && objects[i]->armed)
          wakeAt = std::min(wakeAt, objects[i]->due);
      }
      // The lowest signalled index wins; later objects are not polled and keep their signals.
      if (taken) return leave(WAIT_OBJECT_0 + i);
    }
    // Tested after polling, so a zero timeout can still take a signal that is ready.
    if (!forever && now >= deadline) return leave(WAIT_TIMEOUT);
    std::unique_lock lock(waiter.mutex);
    if (wakeAt == Clock::time_point::max())
      waiter.cond.wait(lock, [&] { return waiter.woken; });
    else
      waiter.cond.wait_until(lock, wakeAt, [&] { return waiter.woken; });
    waiter.woken = false;
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  return WaitForMultipleObjects(1, &handle, 0, timeoutMs);
}

BOOL CloseHandle(HANDLE handle) {
  KernelObject* object = FromHandle(handle);
  if (!object) return 0;
  object->magic = 0;
  delete object;
  return 1;
}

}  // namespace ca
