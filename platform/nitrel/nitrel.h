// The Nitrel stand-in: opens a web page inside a host window, refreshes it
// and places it. Calls come on the GUI thread of a QApplication; the window
// is a QWidget's native id. Back ends, chosen by CASTDESK_NITREL at the
// first call: "record" keeps every call for tests and shows nothing;
// anything else renders with Qt WebEngine.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

#define NITREL_API extern "C" __attribute__((visibility("default")))

// Opens url in window at rect (the window's own coordinates). All three
// null: closes the page. Only http and https pages load; navigation stays
// in them and new windows are refused.
NITREL_API void NQ_OpenUrl(const char16_t* url, intptr_t window, const RECT* rect);
NITREL_API void NQ_Refresh();
NITREL_API void NQ_SetRect(const RECT* rect);

// Process set-up, before the application object: shared OpenGL contexts;
// Chromium's sandbox off only when the effective user is root; no GPU on an
// X server without DRI3 (Xvfb) or on the offscreen platform.
NITREL_API void Nitrel_PrepareProcess();

// The recording back end.
enum NitrelOp : int { kNitrelOpen = 1, kNitrelRefresh = 2, kNitrelSetRect = 3 };
NITREL_API int Nitrel_RecordedCount();
// Copies call index: op, url (up to capacity units with a terminating 0;
// empty for a null url), window, rect (all 0 for a null rect) and whether a
// rect was given. 0 when the index is out of range.
NITREL_API int Nitrel_RecordedCall(int index, int* op, char16_t* url, int capacity, intptr_t* window, RECT* rect,
                                   int* hasRect);
NITREL_API void Nitrel_ClearRecord();
// The page's widget in the WebEngine back end (null when none is open).
NITREL_API void* Nitrel_View();
