/*
 * Turns the camera's frame call into the older one that leaves the subscriber out. Subscribing
 * allocates a record that ties camera, subscriber and host callback together; the camera carries
 * its address as the user pointer, and Forward finds the callback through it. Starting and
 * unsubscribing go through the same record, which lives from a successful subscribe to its
 * unsubscribe.
 */
#include "sdk/camera/old_camera.h"

#include "base/image/gpixelformat.h"

namespace {

// The removal call (null pixels) is not a frame: it never reaches the host.
void Forward(CameraSubscriber*, double sampleTime, void* pixels, int stride, int byteSize, void* user) {
  auto* subscription = static_cast<OldCameraSubscription*>(user);
  if (!pixels || !subscription->callback) return;
  subscription->callback(sampleTime, pixels, stride, byteSize, subscription->user);
}

int FormatBits(int format) {
  if (format < 1 || format > 57) return 0;
  return GetPixelFormatInfo(GPixelFormat(format)).bits;
}

}  // namespace

CCameraList& OldCameraListInstance() {
  static CCameraList list(true);
  return list;
}

OldCameraSubscription* OldCameraSubscribe(ICamera* camera, OldCameraCallback cb, void* user, int width,
                                          int height, int format, float fps) {
  if (!camera || width < 0 || height < 0 || fps < 0.0f) return nullptr;
  auto* subscription = new OldCameraSubscription{camera, nullptr, cb, user};
  subscription->subscriber = camera->Subscribe(&Forward, subscription, width, height, format, fps);
  if (!subscription->subscriber) {
    delete subscription;
    return nullptr;
  }
  return subscription;
}

int OldCameraStart(OldCameraSubscription* subscription) {
  if (!subscription) return 0;
  return subscription->camera->Start(subscription->subscriber);
}

void OldCameraUnsubscribe(OldCameraSubscription* subscription) {
  if (!subscription) return;
  // A frame call still under way reads the record, so it is deleted only once Unsubscribe has
  // returned.
  subscription->camera->Unsubscribe(subscription->subscriber);
  delete subscription;
}

int GetBitsPerPixel(ICamera* camera, CameraSubscriber* subscriber) {
  if (subscriber) return FormatBits(subscriber->format);
  // A camera of another class gives 0, as an unknown format does.
  auto* data = dynamic_cast<CCameraData*>(camera);
  return data ? FormatBits(data->DeviceFormat()) : 0;
}
