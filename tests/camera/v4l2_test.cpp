// The camera classes over V4L2: a fake camera behind the system-call seam,
// and real capture nodes where this machine has any.
#include <gtest/gtest.h>

#include <glob.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/dshow/camera_model.h"
#include "sdk/camera/camera.h"
#include "tests/fixtures/devices/camera_sink.h"
#include "tests/fixtures/v4l2/fake_v4l2.h"

using castdesk::test::FakeV4l2;

namespace {

using Sink = castdesk::test::CameraSink;

// Runs the camera list, its cameras and their subscribers against a fake V4L2 device. A test
// builds a FakeV4l2 with formats and sizes, calls CameraCount() so that the shared list looks
// again, then subscribes a sink and starts the camera. What the device was asked for is read back
// through told().
class V4l2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CASTDESK_CAMERA_MODEL", "v4l2", 1);
    ds::SimClearCameras();
  }
  void TearDown() override {
    // The test's fake is already destroyed here, so this recount, made while the model is still
    // v4l2, drops its camera from the list the next test shares.
    list.CameraCount();
    setenv("CASTDESK_CAMERA_MODEL", "simulated", 1);
  }
  CCameraList& list = CameraListInstance();
};

TEST_F(V4l2Test, EnumeratesTheCaptureNodeWithItsSizes) {
  FakeV4l2 fake({{V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}}},
                 {V4L2_PIX_FMT_NV12, {{1920, 1080}}},
                 {V4L2_PIX_FMT_MJPEG, {{1280, 720}, {640, 480}}}});
  ASSERT_EQ(list.CameraCount(), 1);  // the metadata node of the same camera is no camera
  EXPECT_EQ(GString(list.GetIdentity(0)).Utf8(), "v4l2:usb-fake-1");
  EXPECT_EQ(GString(list.GetFriendlyName(0)).Utf8(), "Fake Camera");
  // Sizes are merged across formats and sorted: 640x480 is in both YUYV and MJPEG but counts once,
  // which leaves widths 320, 640 and 1280.
  ASSERT_EQ(list.GetResolutionCount(0), 3);  // NV12 is not offered
  EXPECT_EQ(list.GetResolution(0, 0).width, 320);
  EXPECT_EQ(list.GetResolution(0, 1).width, 640);
  EXPECT_EQ(list.GetResolution(0, 2).width, 1280);
  EXPECT_EQ(fake.told().openNodes, 0);  // every probe closed its node
}

// Each subtype reaches the subscriber upright: the white row on top.
TEST_F(V4l2Test, StreamsUprightFramesAtTheChosenFormatAndRate) {
  struct Case {
    const char* name;
    uint32_t pixelformat;
  } cases[] = {{"MJPEG", V4L2_PIX_FMT_MJPEG}, {"YUYV", V4L2_PIX_FMT_YUYV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list.CameraCount();  // the previous case's camera leaves the list with its formats
    FakeV4l2 fake({{c.pixelformat, {{1280, 720}, {640, 480}}}});
    ASSERT_EQ(list.CameraCount(), 1);
    // Upper case on purpose: the lookup must ignore the case of the identity.
    ICamera* camera = list.GetCamera(u"V4L2:USB-FAKE-1");
    ASSERT_NE(camera, nullptr);
    Sink sink;
    CameraSubscriber* s = camera->Subscribe(Sink::Callback, &sink, 640, 480, 29, 15.0f);
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(camera->GetFps(nullptr), 15.0f, 0.01f);
    ASSERT_EQ(camera->Start(s), 1);
    ASSERT_TRUE(sink.WaitFrames(2));
    // Copied while the stream still runs; 15 frames a second must arrive as an interval of 1/15.
    const FakeV4l2::Told told = fake.told();
    EXPECT_EQ(told.pixelformat, c.pixelformat);
    EXPECT_EQ(told.width, 640u);
    EXPECT_EQ(told.height, 480u);
    EXPECT_EQ(told.interval.numerator, 1u);
    EXPECT_EQ(told.interval.denominator, 15u);
    camera->Unsubscribe(nullptr);
    EXPECT_EQ(sink.nullCalls, 1);
    EXPECT_EQ(fake.told().openNodes, 0);
    EXPECT_GT(sink.Pixel(320, 0)[1], 230);
    // Dark near the left edge and bright near the right, so a mirrored picture fails as well.
    EXPECT_LT(sink.Pixel(10, 200)[1], 40);
    EXPECT_GT(sink.Pixel(630, 200)[1], 215);
  }
}

TEST_F(V4l2Test, UnplugWhileStreamingEndsTheCamera) {
  FakeV4l2 fake({{V4L2_PIX_FMT_YUYV, {{320, 240}}}});
  ASSERT_EQ(list.CameraCount(), 1);
  ICamera* camera = list.GetCamera(u"v4l2:usb-fake-1");
  Sink sink;
  CameraSubscriber* s = nullptr;
  // A fatal failure inside Watch returns only from Watch; the macro ends the test too, before the
  // unplug.
  ASSERT_NO_FATAL_FAILURE(sink.Watch(camera, 320, 240, 29, 0.0f, 1, &s));
  fake.Unplug();
  // Nothing waits after this recount: once it returns, the sink must have had its null call and
  // the node must be closed.
  EXPECT_EQ(list.CameraCount(), 0);
  EXPECT_EQ(sink.nullCalls, 1);
  EXPECT_EQ(fake.told().openNodes, 0);
}

TEST(V4l2RealDevices, EnumerateWhereCaptureNodesExist) {
  glob_t nodes{};
  const bool any = glob("/dev/video*", 0, nullptr, &nodes) == 0 && nodes.gl_pathc > 0;
  globfree(&nodes);
  if (!any)
    GTEST_SKIP() << "no /dev/video* here: this kernel has no media support and no loadable modules, "
                    "so neither a camera nor vivid or v4l2loopback can appear";
  setenv("CASTDESK_CAMERA_MODEL", "v4l2", 1);
  CCameraList& list = CameraListInstance();
  const int count = list.CameraCount();
  // Nodes may exist without a usable camera, so a count of 0 passes.
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(list.GetIdentity(i), nullptr);
    list.GetResolutionCount(i);
  }
  // Restored by hand, as no fixture does it; the EXPECT above cannot return early and skip this.
  setenv("CASTDESK_CAMERA_MODEL", "simulated", 1);
}

}  // namespace
