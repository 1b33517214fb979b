// Monotonic millisecond tick counts (GetTickCount / timeGetTime), 32 bits
// wide like the originals, read through one clock that tests can replace.
#pragma once

#include <cstdint>

uint32_t GetTickCount();
uint32_t timeGetTime();

namespace os {
using TickSource = uint32_t (*)(void* user);
// Replaces the clock of this module (nullptr restores the real one).
void SetTickSource(TickSource source, void* user);
// The real monotonic clock, in milliseconds, 64 bits.
uint64_t MonotonicMs();
// The same clock in microseconds: the capture times of sound and pictures.
uint64_t MonotonicUs();
void SleepMs(uint32_t ms);
}  // namespace os
