// A companion program started beside the host: its own session, no
// descriptors of ours but the standard three, reaped by a waiter thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

class CompanionProcess {
 public:
  CompanionProcess() = default;
  ~CompanionProcess();
  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;

  // True when the program runs (now or from an earlier call).
  bool Start(const std::string& path);
  bool Running() const { return m_running.load(); }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = 0;
  std::atomic<bool> m_running{false};
  std::thread m_waiter;
};
