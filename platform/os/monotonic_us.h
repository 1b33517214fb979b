// The monotonic clock (CLOCK_MONOTONIC) in microseconds: the capture times
// of sound and pictures, one clock for both.
#pragma once

#include <cstdint>
#include <ctime>

namespace os {
inline uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}
}  // namespace os
