// Thread-local last-error code with the Win32 numbers the interfaces report.
#pragma once

#include <cstdint>

uint32_t GetLastError();
void SetLastError(uint32_t code);

namespace os {
// Nearest Win32 number for an errno value.
uint32_t ErrnoToWin32(int err);
// Sets the last error from errno (or the given errno value).
void SetLastErrorFromErrno(int err);
}  // namespace os
