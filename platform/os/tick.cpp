#include "platform/os/tick.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<os::TickSource> g_source{nullptr};
std::atomic<void*> g_user{nullptr};
}  // namespace

namespace os {

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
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

}  // namespace os

uint32_t GetTickCount() {
  if (os::TickSource source = g_source.load()) return source(g_user.load());
  return uint32_t(os::MonotonicMs());
}

uint32_t timeGetTime() { return GetTickCount(); }
