// The older editions' view of the SDK's camera classes: a subscriber gets
// (time, pixels, stride, byte size, user) and never the subscriber itself,
// nothing is cropped beyond the centred aspect fit, and the bits per pixel
// of a subscriber's or the device's format can be asked. The list is the
// one that keeps every VideoInfo capability.
#pragma once

#include "sdk/camera/camera.h"

using OldCameraCallback = void (*)(double sampleTime, const void* pixels, int stride, int byteSize,
                                   void* user);

struct OldCameraSubscription {
  ICamera* camera = nullptr;
  CameraSubscriber* subscriber = nullptr;
  OldCameraCallback callback = nullptr;
  void* user = nullptr;
};

// Null for negative sizes or rate, or when the camera refuses.
OldCameraSubscription* OldCameraSubscribe(ICamera* camera, OldCameraCallback cb, void* user, int width,
                                          int height, int format, float fps);
int OldCameraStart(OldCameraSubscription* subscription);
// Returns after the last frame call of this subscription returned.
void OldCameraUnsubscribe(OldCameraSubscription* subscription);
// Bits per pixel of the subscriber's format, or of the device's with a null
// subscriber; 0 for a format outside 1..57.
int GetBitsPerPixel(ICamera* camera, CameraSubscriber* subscriber);

// The edition's own list (its own singleton in each library).
CCameraList& OldCameraListInstance();
