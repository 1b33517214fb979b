// What lies under the DirectShow stand-in: the camera models, the simulated
// cameras that tests and hosts define, the system-call seam of the V4L2
// model and the device-change notice.
//
// CASTDESK_CAMERA_MODEL: "simulated" (only the simulated cameras), "v4l2"
// (only capture nodes /dev/video*) or "auto" (both; the default). Read at the
// first enumeration. With "simulated", a program that defines no camera of
// its own (no Sim* call) gets one: "Castdesk Test Camera", YUY2 640x480 and
// 320x240 at 30 frames a second, a moving test picture.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"

namespace ds {

// One capture type of a simulated camera. bits 0 = the subtype's own (MJPG
// and YUY2 16, RGB types theirs). Indexed RGB types get a fixed palette.
struct SimCaptureType {
  GUID subtype;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bits = 0;
  REFERENCE_TIME avgTimePerFrame = 333333;  // 30 frames a second; 0 = names none (runs at 30)
};

// A simulated camera. Its frames show, upright, a white top row, then red
// rising left to right, green rising top to bottom and blue = (frame number
// x 8) & 255: in the subtype's own layout (RGB bottom-up, YUY2, MJPG).
struct SimCameraDesc {
  std::u16string name;      // "FriendlyName"
  std::u16string identity;  // the moniker's display name
  std::vector<SimCaptureType> types;
  bool noName = false;           // property bag without "FriendlyName"
  bool noPropertyBag = false;    // BindToStorage fails
  bool noStreamConfig = false;   // no IAMStreamConfig on the capture pin
  bool wrongCapsSize = false;    // GetNumberOfCapabilities reports 64-byte records
  bool previewPinOnly = false;   // RenderStream works only on the preview pin
  bool propertyPages = true;     // ISpecifyPropertyPages answers
  bool movingBar = false;        // a white bar crosses the picture, 4 pixels a frame
};

DS_API void SimAddCamera(const SimCameraDesc& camera);
// Unplugs a camera (running graphs stop delivering and post
// EC_DEVICE_LOST); false when there is none of that identity.
DS_API bool SimUnplugCamera(const std::u16string& identity);
DS_API void SimClearCameras();
// Frames a simulated camera delivered so far (all its graphs).
DS_API uint64_t SimFramesDelivered(const std::u16string& identity);

// Every system call of the V4L2 model goes through this table. Tests install
// a fake device; null entries and SetV4l2Seam(nullptr) mean the real calls.
struct V4l2Seam {
  std::vector<std::string> (*listNodes)();  // "/dev/video0", ...
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
};
DS_API void SetV4l2Seam(const V4l2Seam* seam);

// Device changes: a camera plugged or unplugged (inotify on /dev for V4L2
// nodes, SimAddCamera and SimUnplugCamera for simulated ones). The callback
// runs on the notice thread or the caller of the Sim function.
using DeviceChangeCallback = void (*)(void* user);
DS_API int RegisterDeviceChange(DeviceChangeCallback callback, void* user);  // cookie, 0 on failure
DS_API void UnregisterDeviceChange(int cookie);

}  // namespace ds
