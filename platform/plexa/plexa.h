// The Plexa stand-in: desktop capture over X11, game capture (on Linux a
// game is a top-level X window of a process, captured through XComposite;
// simulated games beside them), screenshots and JPEG compression of
// thumbnails. Frames are 32-bit BGRX (GPixelFormat 29: the fourth byte is
// not alpha and may hold anything), top row first, handed out from where
// they were grabbed and valid only during the frame callback.
//
// Every callback runs on one of the library's threads. Stop, StopCapture and
// Uninit return after the last callback returned; called from a callback,
// they do not wait for the thread they run on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/wintypes.h"

#define PLEXA_API extern "C" __attribute__((visibility("default")))

// A capturable process. The SDK reads pid, capturable, width and height.
struct PlexaProcInfo {
  int32_t pid;          // 0
  char name[20];        // 4: the process's name (/proc/<pid>/comm), UTF-8, zero-ended
  int32_t capturable;   // 24: non-zero when its window is mapped
  uint32_t window;      // 28: its X window (0 for a simulated game)
  int32_t width;        // 32
  int32_t height;       // 36
};
static_assert(sizeof(PlexaProcInfo) == 40);

// One frame handed to PlexaFrameCb; the pixels come as their own argument.
// A frame may reach the callback some time after its grab (the grabbing
// thread never waits for a callback): its times are those of the grab.
struct PlexaFrameInfo {
  uint64_t frameId;     // 0: the frame's slot, from 1; slot n is due (n - 1) / fps
                        //    after the start and lasts until the next is due; its
                        //    grab began within it, and a slot without one leaves a gap
  double time;          // 8: seconds since the capture started, when it was grabbed
  int32_t width;        // 16
  int32_t height;       // 20: negative stands for its magnitude
  int32_t stride;       // 24: 0 = width x 4
  int32_t pixelFormat;  // 28: GPixelFormat, always 29
  int64_t grabUs;       // 32: when it was grabbed, on the monotonic clock (CLOCK_MONOTONIC, us)
};
static_assert(sizeof(PlexaFrameInfo) == 40 && offsetof(PlexaFrameInfo, width) == 16 &&
              offsetof(PlexaFrameInfo, stride) == 24 && offsetof(PlexaFrameInfo, grabUs) == 32);

using PlexaGameEventCb = void (*)(int pid, int event, void* user);
using PlexaGameStateCb = void (*)(int pid, int state, void* user);
using PlexaNoticeCb = void (*)(int a, int b, void* user);
using PlexaFrameSizeCb = void (*)(int pid, int width, int height, void* user);
using PlexaFrameCb = void (*)(int pid, const PlexaFrameInfo* info, const void* pixels, void* user);
// A shortcut key went down: the id given to SetShortcutKey.
using PlexaShortcutKeyCb = void (*)(int id, void* user);
// The JPEG of AddImgToCompress (the SDK's RecLiveThumbnailCb).
using PlexaJpegCb = void (*)(const void* jpegBytes, int byteCount, void* user);

// Game events and states. A game's end raises event 0, then state 3, then
// state 0.
enum : int {
  kPlexaEventEnded = 0,
  kPlexaStateEnded = 0,
  kPlexaStateCapturing = 2,
  kPlexaStateEnding = 3,
};

// Screenshot values (flags, count, 0, 0, JPEG path, quality): count JPEG
// files of the next frames, the first at path, later ones with "-2", "-3"...
// before the extension; quality 1-100 (0 = 90). flags must be 0. Returns 1
// when every file was written. A path that is null or "" fails.
class IPlexa {
 public:
  virtual int Init(PlexaGameEventCb onEvent, PlexaGameStateCb onState, PlexaNoticeCb onNotice,
                   PlexaFrameSizeCb onSize, PlexaFrameCb onFrame, void* user) = 0;  // 0
  virtual void Uninit() = 0;                                                        // 1
  virtual int StartCapture(int pid, float fps) = 0;                                 // 2
  virtual void StopCapture(int pid) = 0;                                            // 3
  virtual void SetFps(int pid, float fps) = 0;                                      // 4
  virtual int ProcCount() = 0;                                                      // 5
  virtual PlexaProcInfo ProcInfoByInd(int index) = 0;                               // 6
  virtual PlexaProcInfo ProcInfoByPid(int pid) = 0;                                 // 7
  // No overlay can be drawn into a game here: both answer 0.
  virtual int SetInlineUI(int pid, const char16_t* page, int flags) = 0;            // 8
  virtual int SendToInlineUI(int pid, const char16_t* message) = 0;                 // 9
  // A global key (X keysym, modifiers as X's masks: Shift 1, Control 4,
  // Mod1 8, Mod4 64) grabbed on the root window; 1 when grabbed.
  virtual int SetShortcutKey(int id, unsigned modifiers, unsigned keysym) = 0;      // 10
  virtual int RemoveShortcutKey(int id) = 0;                                        // 11
  virtual int SetShortcutKeyCb(PlexaShortcutKeyCb cb, void* user) = 0;              // 12
  virtual int Screenshot(int pid, int flags, int count, int reserved1, int reserved2,
                         const char16_t* jpegPath, int quality) = 0;                // 13

 protected:
  ~IPlexa() = default;
};

// The desktop capture option object. The option is kept and read back; it
// does not change what is captured.
class IScreenRecOptions {
 public:
  virtual int GetOption() = 0;           // 0
  virtual int GetCursorCapture() = 0;    // 1: EnableCursorCapture's state
  virtual void Reserved() = 0;           // 2
  virtual void SetOption(int value) = 0; // 3

 protected:
  ~IScreenRecOptions() = default;
};

class IScreenRec {
 public:
  // Refused while running or when the area or window cannot be captured.
  virtual int Start(float fps, PlexaFrameSizeCb onSize, PlexaFrameCb onFrame, void* user) = 0;  // 0
  virtual void Stop() = 0;                                                                      // 1
  // Root coordinates; all 0 = the whole root. Negative sizes and areas
  // reaching outside the root are refused (0).
  virtual int SetArea(int x, int y, int width, int height) = 0;                                 // 2
  // An X window id, followed as it moves; capture ends when it is destroyed.
  // flag non-zero: the window with its frame (its top-level parent).
  virtual int SetWindow(HWND window, int flag) = 0;                                             // 3
  virtual void SetFps(float fps) = 0;                                                           // 4
  virtual SIZE GetSize() = 0;                                                                   // 5
  virtual int Screenshot(int flags, int count, int reserved1, int reserved2,
                         const char16_t* jpegPath, int quality) = 0;                            // 6
  virtual int IsRunning() = 0;                                                                  // 7
  virtual IScreenRecOptions* GetOptions() = 0;                                                  // 8

 protected:
  ~IScreenRec() = default;
};

PLEXA_API IPlexa* PlexaInstance();
PLEXA_API IScreenRec* ScreenRecInstance();
PLEXA_API IScreenRec* CreateScreenRec();
PLEXA_API void DestroyScreenRec(IScreenRec* object);  // Stop, then free

// Scales the frame to targetWidth x targetHeight during the call (the pixels
// are not kept), then compresses it on the compressor thread and calls cb
// once with the JPEG; a non-empty path also gets the file. Frames are 32-bit
// ARGB or XRGB (pixel formats 25 and 29, what the capture paths hand out);
// any other format gives 0. The queue holds at most 8 pictures: beyond
// that, 0 and no callback. flag, a and b are not read. Returns 1 when queued.
PLEXA_API int AddImgToCompress(int width, int height, int stride, int pixelFormat, const void* pixels,
                               const char16_t* path, PlexaJpegCb cb, void* user, int flag,
                               int targetWidth, int targetHeight, int quality, int a, int b);
PLEXA_API void EnableCursorCapture(int on);
// Non-zero when window is an existing X window.
PLEXA_API int IsWindow(HWND window);

// Simulated games, for tests and hosts without X: a process entry that
// paints a moving pattern (a frame counter in its first pixel's blue and
// green bytes) until it ends.
PLEXA_API void Plexa_SimAddGame(int pid, const char* name, int width, int height, int capturable);
// The game ends: event 0, then states 3 and 0, to a capture that runs.
PLEXA_API int Plexa_SimEndGame(int pid);
PLEXA_API void Plexa_SimClearGames();
// X display name for the library's connections; null = $DISPLAY.
PLEXA_API void Plexa_SetDisplay(const char* displayName);
