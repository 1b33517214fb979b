#include "platform/os/tick.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace {
std::atomic<os::TickSource> g_source{nullptr};
std::atomic<void*> g_user{nullptr};
std::atomic<os::MicrosecondSource> g_usSource{nullptr};
std::atomic<void*> g_usUser{nullptr};
}  // namespace

namespace os {

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t MonotonicUs() {
  if (MicrosecondSource source = g_usSource.load()) return source(g_usUser.load());
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void SetMonotonicUsSource(MicrosecondSource source, void* user) {
  g_usUser.store(user);
  g_usSource.store(source);
}

void SetTickSource(TickSource source, void* user) {
  g_user.store(user);
  g_source.store(source);
}

void SleepMs(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void PreferPromptWakes() {
  // struct sched_attr of the kernel (glibc has no wrapper).
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof(attr);
  attr.policy = SCHED_OTHER;
  attr.nice = getpriority(PRIO_PROCESS, id_t(gettid()));
  // For a normal thread the runtime is its slice: a waking thread with a
  // shorter slice than the one running takes the processor from it.
  attr.runtime = 500000;  // ns
  syscall(SYS_sched_setattr, 0, &attr, 0u);
}

}  // namespace os

uint32_t GetTickCount() {
  if (os::TickSource source = g_source.load()) return source(g_user.load());
  return uint32_t(os::MonotonicMs());
}

uint32_t timeGetTime() { return GetTickCount(); }
