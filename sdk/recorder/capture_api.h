// The recorder's view of the game and desktop capture library and of the
// area picker: the library's plain functions gathered in one table, so the
// recorder can be handed another (tests) or none (no capture library beside
// us: those sources refuse).
#pragma once

#include <cstdint>

#include "platform/plexa/plexa.h"
#include "platform/os/wintypes.h"

using RecLiveThumbnailCb = PlexaJpegCb;

struct CaptureApi {
  IPlexa* (*PlexaInstance)() = nullptr;
  IScreenRec* (*ScreenRecInstance)() = nullptr;
  IScreenRec* (*CreateScreenRec)() = nullptr;
  void (*DestroyScreenRec)(IScreenRec* object) = nullptr;
  int (*AddImgToCompress)(int width, int height, int stride, int pixelFormat, const void* pixels,
                          const char16_t* path, PlexaJpegCb cb, void* user, int flag, int targetWidth,
                          int targetHeight, int quality, int a, int b) = nullptr;
  void (*EnableCursorCapture)(int on) = nullptr;
  // The area picker; true = the user cancelled.
  bool (*GetRecordingArea)(HWND* window, RECT* area) = nullptr;
};

// The size of a thumbnail asked for in a box: the frame's picture fitted
// into it (the box's width or height shrinks), never squeezed.
inline void FitThumbnail(int frameWidth, int frameHeight, int& width, int& height) {
  if (frameWidth <= 0 || frameHeight <= 0) return;
  const int64_t fitted = int64_t(height) * frameWidth / frameHeight;
  if (fitted > width) height = int(int64_t(width) * frameHeight / frameWidth);
  else width = int(fitted);
}
