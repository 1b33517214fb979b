// The recorder's view of the camera list and of one camera: interfaces in
// their slot order. A subscriber is opaque here.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

struct CameraSubscriber;
class ICamera;

// Called on the camera's streaming thread with the converted frame; once
// more when the subscriber goes, with pixels null and sizes 0.
using CameraFrameCallback = void (*)(CameraSubscriber* subscriber, double sampleTime, void* pixels,
                                     int stride, int byteSize, void* user);

class ICameraList {
 public:
  virtual int CameraCount() = 0;
  virtual int IndexOfIdentity(const char16_t* identity) = 0;
  virtual const char16_t* FriendlyNameOfIdentity(const char16_t* identity) = 0;
  virtual const char16_t* GetFriendlyName(int index) = 0;
  virtual const char16_t* GetIdentity(int index) = 0;
  virtual int GetResolutionCount(int index) = 0;
  virtual SIZE GetResolution(int index, int n) = 0;
  virtual ICamera* FindCameraBySubscriber(CameraSubscriber* subscriber) = 0;
  virtual ICamera* GetCamera(const char16_t* identity) = 0;
  virtual int PopupProperty(HWND parent, const char16_t* identity) = 0;

 protected:
  ~ICameraList() = default;
};

class ICamera {
 public:
  virtual ICameraList* GetList() = 0;
  virtual CameraSubscriber* Subscribe(CameraFrameCallback cb, void* user, int width, int height,
                                      int format, float fps) = 0;
  virtual int Start(CameraSubscriber* subscriber) = 0;
  virtual int Stop(CameraSubscriber* subscriber) = 0;
  virtual void Unsubscribe(CameraSubscriber* subscriber) = 0;
  virtual const char16_t* GetIdentity() = 0;
  virtual int GetWidth(CameraSubscriber* subscriber) = 0;
  virtual int GetHeight(CameraSubscriber* subscriber) = 0;
  virtual float GetFps(CameraSubscriber* subscriber) = 0;
  virtual const GUID* GetSubtype() = 0;
  virtual const void* GetFormatBlock() = 0;
  virtual void SetCropRatio(CameraSubscriber* subscriber, float ratio) = 0;

 protected:
  ~ICamera() = default;
};
