// The recorder's view of the game and desktop capture library and of the
// area picker: interfaces in their slot order and the library's plain
// functions, gathered in one table so the recorder can be handed another
// (tests) or none (no capture library beside us).
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

#pragma pack(push, 1)
struct PlexaProcInfo {
  int32_t pid;
  uint8_t reserved1[20];
  int32_t capturable;  // byte 24
  uint8_t reserved2[4];
  int32_t width;   // byte 32
  int32_t height;  // byte 36
};
static_assert(sizeof(PlexaProcInfo) == 40);

struct PlexaFrameInfo {
  uint8_t reserved[16];
  int32_t width;   // byte 16
  int32_t height;  // byte 20; negative = its magnitude
  int32_t stride;  // byte 24; 0 = width * 4
};
#pragma pack(pop)

using PlexaGameEventCb = void (*)(int pid, int event, void* user);
using PlexaGameStateCb = void (*)(int pid, int state, void* user);
using PlexaNoticeCb = void (*)(int a, int b, void* user);
using PlexaFrameSizeCb = void (*)(int pid, int width, int height, void* user);
using PlexaFrameCb = void (*)(int pid, const PlexaFrameInfo* info, const void* pixels, void* user);
using RecLiveThumbnailCb = void (*)(const void* jpegBytes, int byteCount, void* user);

class IPlexa {
 public:
  virtual int Init(PlexaGameEventCb event, PlexaGameStateCb state, PlexaNoticeCb notice,
                   PlexaFrameSizeCb size, PlexaFrameCb frame, void* user) = 0;
  virtual void Uninit() = 0;
  virtual int StartCapture(int pid, float fps) = 0;
  virtual void StopCapture(int pid) = 0;
  virtual void SetFps(int pid, float fps) = 0;
  virtual int ProcCount() = 0;
  virtual PlexaProcInfo ProcInfoByInd(int index) = 0;
  virtual PlexaProcInfo ProcInfoByPid(int pid) = 0;
  virtual intptr_t SetInlineUI(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;
  virtual intptr_t SendToInlineUI(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;
  virtual intptr_t SetShortcutKey(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;
  virtual intptr_t RemoveShortcutKey(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;
  virtual intptr_t SetShortcutKeyCb(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;
  virtual int Screenshot(int pid, int a, int b, int c, int d, int e, int f) = 0;

 protected:
  ~IPlexa() = default;
};

class IScreenRecOptions {
 public:
  virtual void Reserved0() = 0;
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void SetOption(int option) = 0;

 protected:
  ~IScreenRecOptions() = default;
};

class IScreenRec {
 public:
  virtual int Start(float fps, PlexaFrameSizeCb size, PlexaFrameCb frame, void* user) = 0;
  virtual void Stop() = 0;
  virtual int SetArea(int x, int y, int width, int height) = 0;
  virtual int SetWindow(HWND window, int flag) = 0;
  virtual void SetFps(float fps) = 0;
  virtual SIZE GetSize() = 0;
  virtual int Screenshot(int a, int b, int c, int d, int e, int f) = 0;
  virtual void Reserved7() = 0;
  virtual IScreenRecOptions* GetOptions() = 0;

 protected:
  ~IScreenRec() = default;
};

struct CaptureApi {
  IPlexa* (*PlexaInstance)() = nullptr;
  IScreenRec* (*ScreenRecInstance)() = nullptr;
  IScreenRec* (*CreateScreenRec)() = nullptr;
  void (*DestroyScreenRec)(IScreenRec* object) = nullptr;
  int (*AddImgToCompress)(int width, int height, int stride, int format, const void* pixels,
                          const char16_t* path, RecLiveThumbnailCb cb, void* user, int flag,
                          int targetWidth, int targetHeight, int quality, int a, int b) = nullptr;
  void (*EnableCursorCapture)(int on) = nullptr;
  // The area picker; true = the user cancelled.
  bool (*GetRecordingArea)(HWND* window, RECT* area) = nullptr;
};
