// The small preview control's calls (GUI thread). Paths are UTF-16.
#pragma once

#include <cstdint>

namespace lumaro {
class PlaybackCore;
}
namespace mivaro {
lumaro::PlaybackCore* CurrentControl();  // for tests
}

extern "C" {
intptr_t MRQ_InitPlayerCtrl(intptr_t appWindow, intptr_t panelWindow);
int32_t MRQ_SetPosAndSize(int32_t left, int32_t top, int32_t width, int32_t height);
int32_t MRQ_SetPlayFile(const char16_t* path);
int32_t MRQ_ClosePlayFile();
int32_t MRQ_DestoryPlayerCtrl();
}
