// How the waveIn back end reads mixer line names: which recording lines
// carry what the machine plays, which inputs are left out, and which input
// is the default choice.
#pragma once

#include <cstdint>

#include "base/gstring.h"
#include "platform/os/wintypes.h"

namespace cobrel {

constexpr int32_t kLineNeither = 0;
constexpr int32_t kLineOutput = 1;
constexpr int32_t kLineInput = 2;

// The class of a line that starts with `lineClass` (2 on a wave-in
// destination of a mixer with a waveIn device, else 0): a recording source of
// an undefined, compact-disc, wave-out or analog type becomes Output when its
// name says stereo or names no known input; an Input line other than the
// wave-in destination becomes neither when its name names an excluded input.
int32_t ClassifyLine(int32_t lineClass, DWORD componentType, const GString& name);

// 1 for a name that looks like a microphone or capture line, 2 for a line
// or recording input, 0 otherwise.
int32_t InputPreference(const GString& name);

}  // namespace cobrel
