// The older camera revision over simulated cameras: every VideoInfo
// capability listed, the centred aspect fit, bits per pixel, and no frame
// call without pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/camera/old_camera.h"
#include "platform/dshow/camera_model.h"

namespace {

ds::SimCaptureType Type(const GUID& subtype, int width, int height) {
  ds::SimCaptureType type;
  type.subtype = subtype;
  type.width = width;
  type.height = height;
  return type;
}

// Frame sink shared with the camera's thread: the mutex covers last and stride, while the two
// counters are atomic so that the test can poll them without it. Calls without pixels are counted
// apart instead of ignored, which lets the test prove there were none.
struct Frames {
  std::mutex mutex;
  std::vector<uint8_t> last;
  int stride = 0;
  std::atomic<int> count{0};
  std::atomic<int> empty{0};
  static void Callback(double, const void* pixels, int stride, int byteSize, void* user) {
    auto* self = static_cast<Frames*>(user);
    if (!pixels) {
      ++self->empty;
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    const auto* p = static_cast<const uint8_t*>(pixels);
    // Copied, so the test can look at the picture after the callback has returned.
    self->last.assign(p, p + byteSize);
    self->stride = stride;
    ++self->count;
  }
};

class LegacyCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CASTDESK_CAMERA_MODEL", "simulated", 1);
    ds::SimClearCameras();
    ds::SimCameraDesc desc;
    desc.name = u"Wide";
    desc.identity = u"wide";
    // RGB24 and YUY2 share 640 x 480, so three types must come out as two sizes.
    desc.types = {Type(ds::MEDIASUBTYPE_RGB24, 640, 480), Type(ds::MEDIASUBTYPE_YUY2, 640, 480),
                  Type(ds::MEDIASUBTYPE_MJPG, 1280, 720)};
    ds::SimAddCamera(desc);
    ds::SimCameraDesc hd;
    hd.name = u"HD";
    hd.identity = u"hd";
    hd.types = {Type(ds::MEDIASUBTYPE_RGB24, 1280, 720)};
    ds::SimAddCamera(hd);
  }
  void TearDown() override { ds::SimClearCameras(); }
  CCameraList& list = OldCameraListInstance();
};

TEST_F(LegacyCamera, EveryVideoInfoSizeOnceAscending) {
  ASSERT_EQ(list.CameraCount(), 2);
  // Looked up by identity, so the test does not depend on the order in which the cameras are
  // listed.
  const int index = list.IndexOfIdentity(u"wide");
  ASSERT_GE(index, 0);
  ASSERT_EQ(list.GetResolutionCount(index), 2);
  EXPECT_EQ(list.GetResolution(index, 0).width, 640);
  EXPECT_EQ(list.GetResolution(index, 0).height, 480);
  EXPECT_EQ(list.GetResolution(index, 1).width, 1280);
  EXPECT_EQ(list.GetResolution(index, 1).height, 720);
}

TEST_F(LegacyCamera, CentredRegionBitsAndNoEmptyFrame) {
  ASSERT_EQ(list.CameraCount(), 2);
  ICamera* camera = list.GetCamera(u"HD");
  ASSERT_NE(camera, nullptr);
  Frames frames;
  // A negative width here, and a negative rate in the next call, are refused with a null
  // subscription.
  EXPECT_EQ(OldCameraSubscribe(camera, &Frames::Callback, &frames, -1, 240, 29, 8.0f), nullptr);
  EXPECT_EQ(OldCameraSubscribe(camera, &Frames::Callback, &frames, 320, 240, 29, -1.0f), nullptr);
  OldCameraSubscription* subscription =
      OldCameraSubscribe(camera, &Frames::Callback, &frames, 320, 240, 29, 8.0f);
  ASSERT_NE(subscription, nullptr);
  // The device connects in the 32-bit form its only subscriber asked for.
  EXPECT_EQ(GetBitsPerPixel(camera, nullptr), 32);
  EXPECT_EQ(GetBitsPerPixel(camera, subscription->subscriber), 32);
  CameraSubscriber other;
  // Format 23 counts 24 bits and 13 counts 16; the other three, one of them negative, must give 0
  // rather than a guess.
  for (auto [format, bits] : {std::pair{23, 24}, {13, 16}, {0, 0}, {58, 0}, {-1, 0}}) {
    other.format = format;
    EXPECT_EQ(GetBitsPerPixel(camera, &other), bits) << format;
  }
  ASSERT_EQ(OldCameraStart(subscription), 1);
  // Polls for at most 1000 * 10 ms, about ten seconds, and leaves as soon as two frames have come.
  for (int i = 0; i < 1000 && frames.count.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(frames.count.load(), 2);
  {
    std::lock_guard<std::mutex> lock(frames.mutex);
    // Makes sure that 240 whole rows are there before red() indexes into them.
    ASSERT_GE(frames.last.size(), size_t(frames.stride) * 240);
    auto red = [&](int x, int y) { return int(frames.last[size_t(y) * frames.stride + x * 4 + 2]); };
    // Red rises across the device's 1280 columns; the centred 960 begin at
    // 160 and end at 1120.
    EXPECT_NEAR(red(0, 120), 160 * 255 / 1279, 12);
    // 720 rows shrink to 240 by three, so 320 columns cover 960 of the source. Column 0 then reads
    // about 31 and column 319 about 223; squeezing in the full width would give values near 0 and
    // 255 instead. The tolerance of 12 leaves room for scaling.
    EXPECT_NEAR(red(319, 120), 1119 * 255 / 1279, 12);
  }
  // frames lives on this stack, so the subscription has to end before the test returns.
  OldCameraUnsubscribe(subscription);
  EXPECT_EQ(frames.empty.load(), 0);
}

}  // namespace
