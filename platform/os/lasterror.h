// Thread-local last-error code with the Win32 numbers the interfaces report.
#pragma once

#include <cstdint>

// One slot per thread for the whole process (libcastdesk_lasterror.so), so
// a code set inside one library is read in any other and by the host.
// C names, as hosts look them up.
extern "C" {
__attribute__((visibility("default"))) uint32_t GetLastError();
__attribute__((visibility("default"))) void SetLastError(uint32_t code);
}

namespace os {
// Nearest Win32 number for an errno value.
uint32_t ErrnoToWin32(int err);
// Sets the last error from errno (or the given errno value).
void SetLastErrorFromErrno(int err);
}  // namespace os
