// Thread timers (SetTimer without a window): a timer belongs to the thread
// that set it, and its procedure runs on that thread when the thread pumps
// its timers. There is no message loop here: the owning thread calls
// PumpThreadTimers (or DispatchThreadTimers from its own loop, waking after
// NextThreadTimerMs); tests run them by hand with FireThreadTimers.
// One registry per process, in its own shared library.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

#define CA_TIMER_API __attribute__((visibility("default")))

namespace ca {

constexpr UINT WM_TIMER = 0x0113;
using TIMERPROC = void (*)(HWND window, UINT message, uintptr_t timerId, DWORD tickMs);

// Thread timers only: window must be 0 and the id is chosen here. Returns the
// new id, 0 on failure.
CA_TIMER_API uintptr_t SetTimer(HWND window, uintptr_t id, UINT elapseMs, TIMERPROC proc);
CA_TIMER_API BOOL KillTimer(HWND window, uintptr_t id);

// Runs the calling thread's timers whose time has come; returns how many ran.
CA_TIMER_API int DispatchThreadTimers();
// Waits up to maxWaitMs for the calling thread's next timer, then dispatches.
CA_TIMER_API int PumpThreadTimers(uint32_t maxWaitMs);
// Runs every timer of the calling thread once, due or not.
CA_TIMER_API int FireThreadTimers();
// Milliseconds until the calling thread's next timer, INFINITE when it has none.
CA_TIMER_API uint32_t NextThreadTimerMs();

}  // namespace ca
