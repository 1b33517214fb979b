// The debugger output of the library: standard error.
#pragma once

namespace sorvane {

void DebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sorvane
