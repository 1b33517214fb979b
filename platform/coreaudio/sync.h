// Kernel objects of the Core Audio stand-in: events and waitable timers that
// can be waited on together (WaitForMultipleObjects), as the capture loops
// and the event-driven audio client expect. All state lives in the object,
// so handles may cross library boundaries.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

#define CA_API __attribute__((visibility("default")))

namespace ca {

using HANDLE = void*;

CA_API HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState,
                           const char16_t* name);
CA_API BOOL SetEvent(HANDLE event);
CA_API BOOL ResetEvent(HANDLE event);

// A timer becomes signalled at its due time and again every periodMs (0 =
// once). dueTime100ns < 0 is relative to now, in 100 ns units, as in
// SetWaitableTimer; only relative times are supported.
CA_API HANDLE CreateWaitableTimerW(void* attributes, BOOL manualReset, const char16_t* name);
CA_API BOOL SetWaitableTimer(HANDLE timer, const int64_t* dueTime100ns, LONG periodMs,
                             void* completion, void* argument, BOOL resume);
CA_API BOOL CancelWaitableTimer(HANDLE timer);

// WAIT_OBJECT_0 + index of the first signalled handle, WAIT_TIMEOUT, or
// WAIT_FAILED (bad handle, waitAll, more than 64 handles).
CA_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD timeoutMs);
CA_API DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);
// No thread may be waiting on the handle.
CA_API BOOL CloseHandle(HANDLE handle);

}  // namespace ca
