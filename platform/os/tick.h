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
// The same clock in microseconds: the one clock of capture times. Sound and
// pictures are stamped with it, and the mixer lays its timeline on it.
uint64_t MonotonicUs();
// Replaces the microsecond clock (nullptr restores the real one), so that
// tests can move the capture clock by hand.
using MicrosecondSource = uint64_t (*)(void* user);
void SetMonotonicUsSource(MicrosecondSource source, void* user);
void SleepMs(uint32_t ms);
// Asks the scheduler to run the calling thread soon after it wakes, before
// the busy threads beside it finish their turns: a short time slice, which
// a thread that mostly sleeps and works briefly gives nothing up by. Kernels
// without it keep the thread as it was.
void PreferPromptWakes();
}  // namespace os
