// The exports both older editions make alike: game selection and capture,
// the recorder's folder and stop calls, the encoder's settings and the
// shortcut keys. Texts are UTF-16.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"
#include "platform/plexa/plexa.h"

// Gives the common calls C linkage and default visibility, so a host can find them by their plain
// names even if the library hides its other symbols. Both editions export the same set, and the
// recorder behind it is the one the edition defines.
#define EDITION_API extern "C" __attribute__((visibility("default")))

EDITION_API int GA_GameCount();
// The caller owns out; the returned pointer is out itself, not a new record.
EDITION_API PlexaProcInfo* GA_GameInfoByInd(PlexaProcInfo* out, int index);
EDITION_API PlexaProcInfo* GA_GameInfoByPid(PlexaProcInfo* out, int pid);
EDITION_API int GA_GetSelectedGame();
EDITION_API int GA_ScreenshotOnce(int pid, const char16_t* jpegPath, int quality);
EDITION_API int GA_SelectGame(int pid);
EDITION_API void GA_SetCursorCapture(int flag);
EDITION_API const char16_t* REC_DefaultDir(int kind);
// In Brimlite, a call from an engine callback may return 1 while the run is still ending on the
// job thread.
EDITION_API int REC_Stop();
EDITION_API int REC_Uninit();
EDITION_API void RV_GetBitrate(int* rateControl, int* kbps, int* maxKbps, int* vbvKbit);
EDITION_API float RV_GetFps();
EDITION_API void RV_GetFrameParams(int* gopMax, int* gopMin, int* refFrames, int* bFrames);
EDITION_API int RV_GetPreset(int kind);
EDITION_API int RV_SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit);
EDITION_API int RV_SetFps(float fps);
EDITION_API int RV_SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames);
EDITION_API int RV_SetPreset(int kind, int preset);
EDITION_API int SK_RemoveShortcutKey(int id);
EDITION_API int SK_SetShortcutKey(int id, unsigned modifiers, unsigned keysym);
EDITION_API int SK_SetShortcutKeyCb(PlexaShortcutKeyCb cb, void* user);
