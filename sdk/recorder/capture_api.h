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

// A one-shot thumbnail request, served by the next frame pushed; its
// owner's frame lock guards it.
struct ThumbnailRequest {
  RecLiveThumbnailCb cb = nullptr;  // pending while set
  void* user = nullptr;
  int flag = 0;
  int width = 0;
  int height = 0;

  void Ask(int boxWidth, int boxHeight, int askFlag, RecLiveThumbnailCb askCb, void* askUser) {
    cb = askCb;
    user = askUser;
    flag = askFlag;
    width = boxWidth;
    height = boxHeight;
  }
  // Hands the frame, fitted into the box, to the compressor (when there is
  // one) and ends the request.
  void Serve(decltype(CaptureApi::AddImgToCompress) compress, int frameWidth, int frameHeight, int stride,
             int format, const void* pixels) {
    if (!cb) return;
    int fittedWidth = width, fittedHeight = height;
    FitThumbnail(frameWidth, frameHeight, fittedWidth, fittedHeight);
    if (compress)
      compress(frameWidth, frameHeight, stride, format, pixels, u"", cb, user, flag, fittedWidth, fittedHeight, 90,
               -1, -1);
    cb = nullptr;
  }
};
