// GThread: base of every long-running worker. A derived class overrides run();
// the base starts it on its own thread and waits for it. A thread is never
// killed: owners make run() return and Wait() before destroying the object;
// the destructor asks a thread that still runs to stop, gives it a short
// while, then reports it and lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/os/wintypes.h"

class GThread {
 public:
  static constexpr int32_t kCallerPriority = 256;
  static constexpr int32_t kNormalPriority = 2147483647;

  GThread() = default;
  virtual ~GThread();
  GThread(const GThread&) = delete;
  GThread& operator=(const GThread&) = delete;

  // False, and nothing started, while a thread started earlier still runs.
  bool Start();
  // True when no thread is held or it ended within the time (the handle is
  // then dropped); false on time-out. On the thread itself the wait is 0 ms.
  bool Wait(uint32_t milliseconds);

  // The thread body; its result is the exit code.
  virtual uint32_t run() { return 0; }

  bool IsRunning() const;
  bool IsCurrentThread() const;
  uint32_t ThreadId() const { return m_threadId; }
  uint32_t ExitCode() const { return m_exitCode; }
  void SetStackSize(uint32_t bytes) { m_stackSize = bytes; }
  // 256 = the priority of the thread that calls Start; INT_MAX = normal;
  // other values are Windows priority levels (-15..15).
  void SetPriority(int32_t priority) { m_priority = priority; }

  // Asked by the destructor, and by owners that want run() to end; run()
  // loops that can be long poll it.
  void RequestStop() { m_stopRequested.store(true); }
  bool StopRequested() const { return m_stopRequested.load(); }

 private:
  struct State;
  static void* ThreadProc(void* param);

  std::shared_ptr<State> m_state;  // the "handle"; null when no thread is held
  uint32_t m_threadId = 0;
  uint32_t m_stackSize = 0;
  uint32_t m_exitCode = 0;
  int32_t m_priority = kCallerPriority;
  std::atomic<bool> m_stopRequested{false};
};
