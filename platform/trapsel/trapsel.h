// The Trapsel stand-in: the screen-area picker. There is no picking UI: the
// answer is the one that the host or a test set last.
#pragma once

#include "platform/os/wintypes.h"

#define TRAPSEL_API extern "C" __attribute__((visibility("default")))

// true = the user cancelled; on false either a window (area of zero width)
// or an area in root coordinates. With no answer set: cancelled.
TRAPSEL_API bool GetRecordingArea(HWND* window, RECT* area);
// The older entry point of the same picker (Brimcast looks it up by this
// name and never calls it): the same as GetRecordingArea.
TRAPSEL_API bool GetScreenCaptuteParams(HWND* window, RECT* area);
// Sets the answer: cancelled, or a window and an area. Until the next call.
TRAPSEL_API void Trapsel_SetAnswer(bool cancelled, HWND window, const RECT* area);
TRAPSEL_API void Trapsel_ClearAnswer();
