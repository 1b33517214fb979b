// Rules of a run that the SDK's recorder and the older editions share: the
// encoder's size against the source's, and the start delay.
#pragma once

#include <climits>
#include <cstdint>

#include "platform/os/tick.h"

// One side of the encoder's size setting against the source's: below 0 a
// percentage of it, above 0 the setting itself, 0 the source's side.
inline int EncoderSide(int sourceSide, int setting) {
  if (setting < 0) return int(int64_t(sourceSide) * -int64_t(setting) / 100);
  return setting > 0 ? setting : sourceSide;
}

// A start delay in milliseconds, kept within the tick difference's range.
inline uint32_t StartDelayMs(int delaySeconds) {
  if (delaySeconds <= 0) return 0;
  const int64_t ms = int64_t(delaySeconds) * 1000;
  return ms > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(ms);
}

// Waits in 10 ms steps until delayMs have passed since baseTick (elapsed
// time is compared, so the tick counter's wrap is harmless); false as soon
// as preparing() says the run no longer prepares.
template <class StillPreparing>
bool WaitForStartTime(uint32_t baseTick, uint32_t delayMs, StillPreparing preparing) {
  while (GetTickCount() - baseTick < delayMs) {
    if (!preparing()) return false;
    os::SleepMs(10);
  }
  return true;
}
