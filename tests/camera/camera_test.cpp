// The SDK's camera classes over simulated cameras of the DirectShow stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/glogger.h"
#include "platform/dshow/camera_model.h"
#include "sdk/camera/camera.h"
#include "tests/fixtures/devices/camera_sink.h"
#include "tests/fixtures/devices/sim_devices.h"

using namespace ds;

namespace {

// The interval is in units of 100 ns, so the default 333333 means about 30 frames a second.
SimCaptureType Type(const GUID& subtype, int w, int h, REFERENCE_TIME interval = 333333) {
  return castdesk::test::CaptureType(subtype, w, h, interval);
}

SimCameraDesc Camera(const std::u16string& id, std::vector<SimCaptureType> types) {
  return castdesk::test::CameraDesc(id, std::move(types));
}

using Sink = castdesk::test::CameraSink;

// Gives each test a simulated camera model with no cameras plugged in. The camera list is one
// shared instance that outlives the tests, so TearDown has to empty it as well as the model, or
// entries would carry over into the next test's counts and indexes.
class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Selects the simulated model before the test makes its first call to the list.
    setenv("CASTDESK_CAMERA_MODEL", "simulated", 1);
    SimClearCameras();
  }
  void TearDown() override {
    SimClearCameras();
    list.CameraCount();  // cameras of this test leave the list
  }
  // Gives -1 for an identity that is not in the list. Indexes can shift after an enumeration, so
  // they are looked up when needed rather than kept.
  int Index(const char16_t* id) { return list.IndexOfIdentity(id); }
  // A camera of one capture type plugged in and found by the list; null
  // when the list does not have it.
  ICamera* Plug(const std::u16string& id, const SimCaptureType& type) {
    SimAddCamera(Camera(id, {type}));
    // Called for its effect, not its result: counting enumerates the devices, and the new camera
    // enters the list that way.
    list.CameraCount();
    return list.GetCamera(id.c_str());
  }
  CCameraList& list = CameraListInstance();
};

TEST_F(CameraTest, ListsDevicesAndOnlyMjpgAndYuy2Sizes) {
  // Four of the five types are MJPG or YUY2, but 640x480 is offered in both, so three sizes are
  // expected, ordered from small to large. The RGB24 type adds none.
  SimAddCamera(Camera(u"cam-sizes", {Type(MEDIASUBTYPE_RGB24, 320, 240), Type(MEDIASUBTYPE_MJPG, 1280, 720),
                                     Type(MEDIASUBTYPE_YUY2, 640, 480), Type(MEDIASUBTYPE_MJPG, 640, 480),
                                     Type(MEDIASUBTYPE_YUY2, 320, 240)}));
  SimAddCamera(Camera(u"cam-rgb-only", {Type(MEDIASUBTYPE_RGB24, 640, 480), Type(MEDIASUBTYPE_RGB32, 320, 240)}));
  SimCameraDesc noBag = Camera(u"cam-no-bag", {Type(MEDIASUBTYPE_MJPG, 640, 480)});
  noBag.noPropertyBag = true;
  SimAddCamera(noBag);
  // A missing name does not drop the device: it is listed and its friendly name is null.
  SimCameraDesc noName = Camera(u"cam-no-name", {Type(MEDIASUBTYPE_MJPG, 640, 480)});
  noName.noName = true;
  SimAddCamera(noName);

  ASSERT_EQ(list.CameraCount(), 3);  // the device without a property bag is not listed
  // The identity was added in lower case, so this lookup also shows that case is ignored.
  const int i = Index(u"CAM-SIZES");
  ASSERT_GE(i, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(GString(list.GetFriendlyName(i)).ToUtf8()), "Camera cam-sizes");
  EXPECT_EQ(list.GetFriendlyName(Index(u"cam-no-name")), nullptr);
  EXPECT_EQ(list.FriendlyNameOfIdentity(u"absent"), nullptr);
  EXPECT_EQ(list.GetIdentity(99), nullptr);
  EXPECT_EQ(list.GetCamera(u"absent"), nullptr);

  // GetResolution does not enumerate by itself. It gives 0 x 0 until GetResolutionCount has
  // collected the sizes of this camera.
  const WidthHeight before = list.GetResolution(i, 0);  // not enumerated yet
  EXPECT_EQ(before.width, 0);
  EXPECT_EQ(before.height, 0);
  ASSERT_EQ(list.GetResolutionCount(i), 3);
  const WidthHeight expected[] = {{320, 240}, {640, 480}, {1280, 720}};
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(list.GetResolution(i, n).width, expected[n].width) << n;
    EXPECT_EQ(list.GetResolution(i, n).height, expected[n].height) << n;
  }
  // Index 3 equals the count and is already out of range, which gives the same 0 x 0.
  EXPECT_EQ(list.GetResolution(i, 3).width, 0);
  EXPECT_EQ(list.GetResolutionCount(Index(u"cam-rgb-only")), 0);
  EXPECT_EQ(list.GetResolutionCount(-1), 0);
}

// Each of the three devices fails in a different way when its sizes are collected. The result is
// an empty size list, not a missing camera, and a subscriber can still receive frames from it.
TEST_F(CameraTest, FaultyDevicesListNoSizes) {
  SimCameraDesc noConfig = Camera(u"cam-no-config", {Type(MEDIASUBTYPE_MJPG, 640, 480)});
  noConfig.noStreamConfig = true;
  SimCameraDesc wrongCaps = Camera(u"cam-wrong-caps", {Type(MEDIASUBTYPE_MJPG, 640, 480)});
  wrongCaps.wrongCapsSize = true;
  SimCameraDesc preview = Camera(u"cam-preview", {Type(MEDIASUBTYPE_MJPG, 640, 480)});
  preview.previewPinOnly = true;
  for (const auto& d : {noConfig, wrongCaps, preview}) SimAddCamera(d);
  ASSERT_EQ(list.CameraCount(), 3);
  for (const char16_t* id : {u"cam-no-config", u"cam-wrong-caps", u"cam-preview"}) {
    EXPECT_EQ(list.GetResolutionCount(Index(id)), 0);
    // Still capturable, in the camera's own format.
    ICamera* camera = list.GetCamera(id);
    ASSERT_NE(camera, nullptr);
    Sink sink;
    // The subscriber asks for 160 x 120, but the camera stays at its own 640 x 480, which
    // GetWidth(nullptr) reports below.
    CameraSubscriber* s = camera->Subscribe(Sink::Callback, &sink, 160, 120, 29, 0.0f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(camera->GetWidth(nullptr), 640);
    EXPECT_EQ(camera->Start(s), 1);
    EXPECT_TRUE(sink.WaitFrames(2));
    // A null argument releases every subscriber of the camera. Each one gets a last callback
    // without pixels, which the sink counts in nullCalls.
    camera->Unsubscribe(nullptr);
    EXPECT_EQ(sink.nullCalls, 1);
  }
}

TEST_F(CameraTest, ChoosesTheNearestTypeByTheRulesDistances) {
  SimAddCamera(Camera(u"cam-choose", {Type(MEDIASUBTYPE_YUY2, 640, 480), Type(MEDIASUBTYPE_MJPG, 1280, 720),
                                      Type(MEDIASUBTYPE_MJPG, 800, 600), Type(MEDIASUBTYPE_YUY2, 320, 240)}));
  SimAddCamera(Camera(u"cam-yuy2", {Type(MEDIASUBTYPE_YUY2, 640, 480), Type(MEDIASUBTYPE_YUY2, 1280, 720)}));
  list.CameraCount();
  // The subtype is matched before the size. In the first row cam-choose has an exact 640x480 in
  // YUY2, yet 800x600 wins because MJPG was asked for. In the fourth row no MJPG exists, so the
  // YUY2 sizes compete: 1280x720 is 280 and 20 away from 1000x700, while 640x480 is 360 and 220
  // away.
  struct Case {
    const char16_t* id;
    GUID wanted;
    int w, h, bits;
    int expectW, expectH;
    const GUID* expectSubtype;
  } cases[] = {
      {u"cam-choose", MEDIASUBTYPE_MJPG, 0, 0, 32, 800, 600, &MEDIASUBTYPE_MJPG},     // 0 x 0 = 640 x 480
      {u"cam-choose", MEDIASUBTYPE_MJPG, 1280, 700, 32, 1280, 720, &MEDIASUBTYPE_MJPG},
      {u"cam-choose", MEDIASUBTYPE_YUY2, 300, 200, 24, 320, 240, &MEDIASUBTYPE_YUY2},
      {u"cam-yuy2", MEDIASUBTYPE_MJPG, 1000, 700, 16, 1280, 720, &MEDIASUBTYPE_YUY2},  // no MJPG: all types
      {u"cam-yuy2", MEDIASUBTYPE_MJPG, 0, 0, 0, 640, 480, &MEDIASUBTYPE_YUY2},
  };
  for (const Case& c : cases) {
    // The returned type owns its format block, so each round has to end with FreeMediaType.
    AM_MEDIA_TYPE t = list.ChooseMediaType(c.wanted, c.id, c.w, c.h, c.bits);
    ASSERT_NE(t.pbFormat, nullptr);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(t.pbFormat);
    EXPECT_EQ(vih->bmiHeader.biWidth, c.expectW) << c.w << "x" << c.h;
    // The sign of biHeight only tells the row order, so the size is compared without it.
    EXPECT_EQ(std::abs(vih->bmiHeader.biHeight), c.expectH) << c.w << "x" << c.h;
    EXPECT_TRUE(IsEqualGUID(t.subtype, *c.expectSubtype));
    FreeMediaType(t);
  }
  // An unknown identity gives a type without a format block, which leaves nothing to free.
  AM_MEDIA_TYPE none = list.ChooseMediaType(MEDIASUBTYPE_MJPG, u"absent", 640, 480, 24);
  EXPECT_EQ(none.pbFormat, nullptr);
}

// Every subtype the camera can give ends upright in the subscriber's image:
// the white row on top, red rising to the right, green downwards.
TEST_F(CameraTest, FramesArriveUprightFromEverySubtype) {
  struct Case {
    const char* name;
    GUID subtype;
    int format;
    // The allowed error for the middle green value differs by subtype: MJPG is lossy, YUY2 goes
    // through a colour conversion, and the 16-bit types keep just five or six bits per colour.
    int tolerance;
  } cases[] = {
      {"MJPG", MEDIASUBTYPE_MJPG, 29, 30},   {"YUY2", MEDIASUBTYPE_YUY2, 29, 20},
      {"RGB24", MEDIASUBTYPE_RGB24, 29, 8},  {"RGB32", MEDIASUBTYPE_RGB32, 25, 8},
      {"RGB565", MEDIASUBTYPE_RGB565, 29, 16}, {"RGB555", MEDIASUBTYPE_RGB555, 29, 16},
      {"MJPG->RGB24", MEDIASUBTYPE_MJPG, 23, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the camera of the previous case, so that one camera at a time is plugged in.
    SimClearCameras();
    const std::u16string id = u"cam-upright-" + GString::FromUtf8(c.name).ToU16();
    ICamera* camera = Plug(id, Type(c.subtype, 320, 240));
    ASSERT_NE(camera, nullptr);
    Sink sink;
    CameraSubscriber* s = nullptr;
    // A fatal failure inside a helper returns from the helper alone. This macro ends the test as
    // well, so the code below never runs without a picture.
    ASSERT_NO_FATAL_FAILURE(sink.Watch(camera, 320, 240, c.format, 30.0f, 2, &s));
    // Unsubscribing comes before the checks, because they read the sink's last picture without
    // taking its lock.
    camera->Unsubscribe(s);
    ASSERT_EQ(sink.width, 320);
    ASSERT_EQ(sink.height, 240);
    // Format 23 has three bytes per pixel and the others used here have four. In both, the bytes
    // are in the order blue, green, red.
    const int bpp = c.format == 23 ? 3 : 4;
    auto at = [&](int x, int y) { return sink.last.data() + size_t(y) * sink.stride + size_t(x) * bpp; };
    // Rows flipped upright: the marked white row comes first.
    EXPECT_GT(at(160, 0)[1], 200);
    // Blue must be high too. Green alone would not tell the white row from the gradient below it.
    EXPECT_GT(at(160, 0)[0], 200);
    // Green rises downwards, red to the right.
    EXPECT_NEAR(at(160, 120)[1], 128, c.tolerance);
    EXPECT_LT(at(160, 40)[1], at(160, 220)[1]);
    EXPECT_LT(at(20, 120)[2], at(300, 120)[2]);
  }
}

// The palette of an indexed subtype comes from the connected format block.
TEST_F(CameraTest, IndexedSubtypeUsesThePaletteOfTheFormatBlock) {
  ICamera* camera = Plug(u"cam-rgb8", Type(MEDIASUBTYPE_RGB8, 64, 48));
  ASSERT_NE(camera, nullptr);
  Sink first, second;
  // The first subscriber takes the indexed pixels as they are, so the camera is connected as RGB8,
  // as the subtype check confirms.
  CameraSubscriber* indexed = camera->Subscribe(Sink::Callback, &first, 64, 48, 4, 0.0f);
  ASSERT_NE(indexed, nullptr);
  EXPECT_TRUE(IsEqualGUID(*camera->GetSubtype(), MEDIASUBTYPE_RGB8));
  ASSERT_NE(camera->GetFormatBlock(), nullptr);
  CameraSubscriber* bgrx = nullptr;
  // The second subscriber joins a camera that is already connected as RGB8. Its 32-bit picture can
  // have the right colours only if the indexes go through the palette.
  ASSERT_NO_FATAL_FAILURE(second.Watch(camera, 64, 48, 29, 0.0f, 2, &bgrx));
  camera->Unsubscribe(nullptr);
  EXPECT_EQ(first.nullCalls, 1);
  EXPECT_EQ(second.nullCalls, 1);
  const uint8_t* top = second.Pixel(32, 0);
  EXPECT_EQ(top[0], 255);
  EXPECT_EQ(top[1], 255);
  EXPECT_EQ(top[2], 255);
  // The last pixel of the last row, where both gradients reach their highest value.
  const uint8_t* right = second.Pixel(63, 47);
  EXPECT_GT(right[2], 200);  // red at the right edge
  EXPECT_GT(right[1], 200);  // green at the bottom
}

TEST_F(CameraTest, CropRatioGivesTheCentredBandStretched) {
  ICamera* camera = Plug(u"cam-crop", Type(MEDIASUBTYPE_RGB24, 640, 480));
  ASSERT_NE(camera, nullptr);
  Sink sink;
  CameraSubscriber* s = camera->Subscribe(Sink::Callback, &sink, 320, 240, 29, 0.0f);
  ASSERT_NE(s, nullptr);
  // The ratio applies to the height: 480 * 0.8 = 384 rows stay, and half of the remaining 96,
  // which is 48, is cut at the top and the bottom. It is set before Start so that the first frames
  // are already cropped.
  camera->SetCropRatio(s, 0.8f);
  ASSERT_EQ(camera->Start(s), 1);
  ASSERT_TRUE(sink.WaitFrames(2));
  camera->Unsubscribe(s);
  // Rows 48..431 of the 480 fill the 240: the white top row is cut away and
  // green starts near 48 * 255 / 479 and ends near 431 * 255 / 479.
  EXPECT_NEAR(sink.Pixel(160, 0)[1], 48 * 255 / 479, 4);
  // The expected greens are 25 at the top and 229 at the bottom. An uncropped picture would be
  // white at the top and near 255 at the bottom.
  EXPECT_NEAR(sink.Pixel(160, 239)[1], 431 * 255 / 479, 4);
  EXPECT_LT(sink.Pixel(160, 0)[0], 200);  // not the white row
  EXPECT_NEAR(sink.Pixel(0, 120)[2], 0, 4);      // the whole width stays
  EXPECT_NEAR(sink.Pixel(319, 120)[2], 255, 4);
}

TEST_F(CameraTest, TwoSubscribersAndASecondStart) {
  ICamera* camera = Plug(u"cam-two", Type(MEDIASUBTYPE_MJPG, 640, 480));
  ASSERT_NE(camera, nullptr);
  Sink a, b;
  // The first subscriber's 25 frames a second replace the camera's default of about 30, and the
  // second, which passes 0, leaves that rate alone.
  CameraSubscriber* sa = camera->Subscribe(Sink::Callback, &a, 320, 240, 29, 25.0f);
  CameraSubscriber* sb = camera->Subscribe(Sink::Callback, &b, 64, 64, 29, 0.0f);
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(list.FindCameraBySubscriber(sb), camera);
  // With a subscriber, GetWidth gives the width of that subscriber's picture. With null it gives
  // the camera's own width.
  EXPECT_EQ(camera->GetWidth(sb), 64);
  EXPECT_EQ(camera->GetWidth(nullptr), 640);
  EXPECT_NEAR(camera->GetFps(nullptr), 25.0f, 0.01f);
  // Start returns 1 when it sets the graph running and 0 when it was running already. Stop mirrors
  // this: it returns 1 once no active subscriber is left.
  EXPECT_EQ(camera->Start(sa), 1);
  EXPECT_EQ(camera->Start(sb), 0);  // the graph runs already
  ASSERT_TRUE(a.WaitFrames(3));
  ASSERT_TRUE(b.WaitFrames(3));
  EXPECT_EQ(b.width, 64);
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(camera->Stop(sa), 0);  // b is still active
  EXPECT_EQ(camera->Stop(sb), 1);
  // Releasing one subscriber sends the final null callback to that one alone. The camera keeps its
  // graph, and so its identity, while the other remains.
  camera->Unsubscribe(sa);
  EXPECT_EQ(a.nullCalls, 1);
  EXPECT_EQ(b.nullCalls, 0);
  EXPECT_NE(camera->GetIdentity(), nullptr);
  camera->Unsubscribe(nullptr);
  EXPECT_EQ(b.nullCalls, 1);
  // With the last subscriber gone the camera holds no graph, so its identity and format block are
  // null, and the lookup by subscriber no longer finds it.
  EXPECT_EQ(camera->GetIdentity(), nullptr);
  EXPECT_EQ(camera->GetFormatBlock(), nullptr);
  EXPECT_EQ(list.FindCameraBySubscriber(sb), nullptr);
  // Without a graph nothing can be started, but Stop still reports 1 because nothing is running.
  EXPECT_EQ(camera->Start(nullptr), 0);
  EXPECT_EQ(camera->Stop(nullptr), 1);
}

TEST_F(CameraTest, RefusalsLeaveNoGraph) {
  ICamera* camera = Plug(u"cam-refuse", Type(MEDIASUBTYPE_ARGB4444, 64, 48));
  ASSERT_NE(camera, nullptr);
  Sink sink;
  // A negative size and a negative rate are refused, whereas zero is a valid request in both
  // places.
  EXPECT_EQ(camera->Subscribe(Sink::Callback, &sink, -1, 0, 29, 0.0f), nullptr);
  EXPECT_EQ(camera->Subscribe(Sink::Callback, &sink, 0, 0, 29, -1.0f), nullptr);
  // No decoder gives RGB32 from this subtype: the graph cannot be built.
  EXPECT_EQ(camera->Subscribe(Sink::Callback, &sink, 64, 48, 29, 0.0f), nullptr);
  // A null identity shows that the failed attempt left nothing connected.
  EXPECT_EQ(camera->GetIdentity(), nullptr);
}

TEST_F(CameraTest, FrameRateOfACameraWithoutIntervalIsZero) {
  ICamera* camera = Plug(u"cam-no-interval", Type(MEDIASUBTYPE_MJPG, 320, 240, 0));
  ASSERT_NE(camera, nullptr);
  Sink sink;
  // A rate of 0 requests no change, so the camera's interval stays 0. GetFps then has to answer 0
  // instead of dividing by it.
  CameraSubscriber* s = camera->Subscribe(Sink::Callback, &sink, 0, 0, 29, 0.0f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(camera->GetFps(nullptr), 0.0f);
  camera->Unsubscribe(nullptr);
}

TEST_F(CameraTest, ShortSampleIsSkipped) {
  // The concrete class is needed to call OnFrame directly. The graph is never started, so the two
  // calls below are the only source of frames and the counts are exact.
  auto* camera = static_cast<CCameraData*>(Plug(u"cam-short", Type(MEDIASUBTYPE_RGB24, 64, 48)));
  ASSERT_NE(camera, nullptr);
  Sink sink;
  CameraSubscriber* s = camera->Subscribe(Sink::Callback, &sink, 32, 24, 23, 0.0f);
  ASSERT_NE(s, nullptr);
  // Rows are padded to a multiple of four bytes. Here 64 pixels of 24 bits are 1536 bits, which
  // gives 48 words or 192 bytes, and 48 rows make 9216 bytes.
  const int stride = (24 * 64 + 31) / 32 * 4;
  std::vector<uint8_t> frame(size_t(stride) * 48, 0x40);
  // One byte less than a full picture is enough for the sample to be dropped without a callback.
  camera->OnFrame(frame.data(), int32_t(frame.size()) - 1, 0.5);
  EXPECT_EQ(sink.frames, 0);
  camera->OnFrame(frame.data(), int32_t(frame.size()), 0.5);
  EXPECT_EQ(sink.frames, 1);
  EXPECT_EQ(sink.lastTime, 0.5);
  camera->Unsubscribe(nullptr);
}

TEST_F(CameraTest, UnpluggedCameraLeavesTheListAndTellsItsSubscribers) {
  SimAddCamera(Camera(u"cam-unplug", {Type(MEDIASUBTYPE_YUY2, 320, 240)}));
  SimAddCamera(Camera(u"cam-stays", {Type(MEDIASUBTYPE_YUY2, 320, 240)}));
  ASSERT_EQ(list.CameraCount(), 2);
  ICamera* camera = list.GetCamera(u"cam-unplug");
  // Kept to compare later: an enumeration must leave the object of a camera that is still plugged
  // in where it is.
  ICamera* staying = list.GetCamera(u"cam-stays");
  Sink sink;
  CameraSubscriber* s = nullptr;
  ASSERT_NO_FATAL_FAILURE(sink.Watch(camera, 160, 120, 29, 0.0f, 1, &s));
  ASSERT_TRUE(SimUnplugCamera(u"cam-unplug"));
  // Plugged in before the next enumeration, so one pass sees a camera go and another arrive. The
  // count stays 2, and the identities below have to show the change.
  SimAddCamera(Camera(u"cam-new", {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
  ASSERT_EQ(list.CameraCount(), 2);
  // The final callback has been made by the time the enumeration returns.
  EXPECT_EQ(sink.nullCalls, 1);
  EXPECT_EQ(Index(u"cam-unplug"), -1);
  EXPECT_EQ(Index(u"cam-stays"), 0);  // kept in place, with its camera
  EXPECT_EQ(Index(u"cam-new"), 1);
  EXPECT_EQ(list.GetCamera(u"cam-stays"), staying);
}

TEST_F(CameraTest, UnsubscribeFromInsideTheCallback) {
  SimAddCamera(Camera(u"cam-self", {Type(MEDIASUBTYPE_RGB24, 64, 48)}));
  list.CameraCount();
  ICamera* camera = list.GetCamera(u"cam-self");
  // The counters are atomic because the callbacks run while this thread polls them.
  struct Self {
    ICamera* camera;
    std::atomic<int> frames{0};
    std::atomic<int> nulls{0};
  } self{camera};
  auto cb = [](CameraSubscriber* s, double, void* pixels, int, int, void* user) {
    auto* me = static_cast<Self*>(user);
    // Null pixels mark the final call. It is counted apart from the frames and must not
    // unsubscribe again.
    if (!pixels) {
      ++me->nulls;
      return;
    }
    // This runs inside the delivery of a frame, so Unsubscribe cannot wait for that delivery to
    // finish without blocking itself.
    if (++me->frames == 1) me->camera->Unsubscribe(s);
  };
  CameraSubscriber* s = camera->Subscribe(cb, &self, 64, 48, 29, 0.0f);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(camera->Start(s), 1);
  // Polls for up to 400 * 25 ms = 10 s and ends as soon as the final call has come.
  for (int i = 0; i < 400 && self.nulls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(self.nulls.load(), 1);
  // At about 30 frames a second some six more frames would fall into this pause if the subscriber
  // were still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(self.frames.load(), 1);
  EXPECT_EQ(camera->GetIdentity(), nullptr);
}

TEST_F(CameraTest, ListIsSafeFromSeveralThreads) {
  for (int i = 0; i < 4; ++i)
    SimAddCamera(Camera(u"cam-thread-" + std::u16string(1, char16_t(u'0' + i)), {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
  list.CameraCount();
  std::atomic<bool> stop{false};
  // The reader runs against the enumerations of the main thread. It goes up to index 4, one past
  // the four cameras, so out-of-range calls are part of the mix.
  std::thread reader([&] {
    while (!stop.load()) {
      // Returned texts belong to the list and may go with the next
      // enumeration: only the calls themselves are exercised here.
      for (int i = 0; i < 5; ++i) {
        (void)list.GetIdentity(i);
        (void)list.IndexOfIdentity(u"cam-thread-2");
        (void)list.GetResolutionCount(i);
        (void)list.GetResolution(i, 0);
      }
    }
  });
  for (int round = 0; round < 40; ++round) {
    const std::u16string id = u"cam-thread-" + std::u16string(1, char16_t(u'0' + round % 4));
    // Enumerating after the unplug and again after the plug makes the list drop and add an entry
    // in each round. Forty rounds give every identity ten turns.
    SimUnplugCamera(id);
    list.CameraCount();
    SimAddCamera(Camera(id, {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
    list.CameraCount();
  }
  stop = true;
  reader.join();
  // Each round plugs its camera back in, so all four are present at the end.
  EXPECT_EQ(list.CameraCount(), 4);
}

TEST_F(CameraTest, PropertyPagesNeedAPresenter) {
  SimAddCamera(Camera(u"cam-pages", {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
  SimCameraDesc noPages = Camera(u"cam-no-pages", {Type(MEDIASUBTYPE_MJPG, 320, 240)});
  noPages.propertyPages = false;
  SimAddCamera(noPages);
  list.CameraCount();
  // No presenter is set yet, so there is nothing to show the pages and the call gives 0.
  EXPECT_EQ(list.PopupProperty(0, u"cam-pages"), 0);
  // Static, because the presenter is a lambda without captures and could not reach local
  // variables.
  static int shown = 0;
  static ULONG pageCount = 0;
  SetPropertyFramePresenter(
      [](HWND, LPCWSTR, ULONG objects, IUnknown**, ULONG pages, const GUID*, void*) -> HRESULT {
        ++shown;
        pageCount = pages;
        return objects == 1 ? S_OK : E_FAIL;
      },
      nullptr);
  EXPECT_EQ(list.PopupProperty(0, u"cam-pages"), 1);
  EXPECT_EQ(shown, 1);
  EXPECT_GE(pageCount, 1u);
  EXPECT_EQ(list.PopupProperty(0, u"cam-no-pages"), 0);
  EXPECT_EQ(list.PopupProperty(0, u"absent"), 0);
  // The presenter is not tied to this test's list calls, so it is removed before the test ends.
  SetPropertyFramePresenter(nullptr, nullptr);
}

TEST_F(CameraTest, CapabilityDescriptionOnlyUnderTheDebuggerSwitch) {
  setenv("CASTDESK_DEBUG_OUTPUT", "1", 1);
  GLogger logger;
  logger.m_debugger = 0;
  list.SetLogger(&logger);
  SimAddCamera(Camera(u"cam-quiet", {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
  // The second half uses a camera whose sizes have not been collected yet, since the description
  // comes out while they are being collected.
  SimAddCamera(Camera(u"cam-loud", {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
  list.CameraCount();
  testing::internal::CaptureStderr();
  list.GetResolutionCount(Index(u"cam-quiet"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  logger.m_debugger = 1;
  testing::internal::CaptureStderr();
  list.GetResolutionCount(Index(u"cam-loud"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MEDIASUBTYPE_MJPG"), std::string::npos);
  // The logger is a local object and the list outlives it, so the list has to let go of it first.
  list.SetLogger(nullptr);
}

TEST(CameraNotice, SimulatedPlugRaisesTheDeviceChangeNotice) {
  // Static for the same reason as above: the callback captures nothing.
  static std::atomic<int> changes{0};
  const int cookie = RegisterDeviceChange([](void*) { ++changes; }, nullptr);
  ASSERT_NE(cookie, 0);
  SimAddCamera(Camera(u"cam-plug", {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
  SimUnplugCamera(u"cam-plug");
  // Plugging and unplugging raise one notice each, and both have arrived when the calls return, so
  // no wait is needed.
  EXPECT_EQ(changes.load(), 2);
  UnregisterDeviceChange(cookie);
  SimAddCamera(Camera(u"cam-plug", {Type(MEDIASUBTYPE_MJPG, 320, 240)}));
  EXPECT_EQ(changes.load(), 2);
  // This test does not use the fixture and has to remove its camera itself.
  SimClearCameras();
}

// Right end of the white bar in the middle row of a 320x240 frame, -1
// without one (it enters from the left).
int BarEnd(Sink& sink) {
  // Frames may still be arriving, and the lock keeps the row from changing while it is read.
  std::lock_guard lock(sink.mutex);
  int end = -1;
  for (int x = 0; x < 320; ++x) {
    const uint8_t* p = sink.Pixel(x, 120);
    // The loop does not stop at the first match, so the result is the rightmost white pixel. All
    // three colours must be high, since the gradients alone can make red and green bright.
    if (p[0] > 220 && p[1] > 220 && p[2] > 220) end = x;
  }
  return end;
}

// A host that defines no simulated camera gets one with a moving picture;
// the first camera it defines replaces that one. Needs a process in which
// no simulated camera was ever defined: it runs itself again.
TEST(SimulatedModel, OffersOneMovingCameraUntilTheHostDefinesItsOwn) {
  // The variable tells the two runs apart. Without it this is the parent, which starts the child,
  // judges its exit status and returns. With it, the checks further down run.
  if (!std::getenv("CAMERA_BUILT_IN_CHILD")) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Restricts the child to this one test, so that no other test can define a camera first.
    std::string filter = "--gtest_filter=SimulatedModel.OffersOneMovingCameraUntilTheHostDefinesItsOwn";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    // Set before the spawn because the child receives a copy of this environment, and removed
    // right after so that the parent does not keep it.
    setenv("CAMERA_BUILT_IN_CHILD", "1", 1);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    unsetenv("CAMERA_BUILT_IN_CHILD");
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG makes waitpid return 0 while the child is still running, which allows the 60 second
    // limit to be checked between polls.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        kill(pid, SIGKILL);
        // The killed child still has to be collected, or it would remain as a zombie process.
        waitpid(pid, &status, 0);
        FAIL() << "the child run did not end";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child must have ended by itself with status 0. A crash ends it by a signal and fails the
    // first condition.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return;
  }
  // No fixture runs here, so the child selects the simulated model itself.
  setenv("CASTDESK_CAMERA_MODEL", "simulated", 1);
  CCameraList& list = CameraListInstance();
  ASSERT_EQ(list.CameraCount(), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(GString(list.GetFriendlyName(0)).ToUtf8()), "Castdesk Test Camera");
  ASSERT_EQ(list.GetResolutionCount(0), 2);
  ICamera* camera = list.GetCamera(list.GetIdentity(0));
  ASSERT_NE(camera, nullptr);
  Sink sink;
  CameraSubscriber* s = nullptr;
  ASSERT_NO_FATAL_FAILURE(sink.Watch(camera, 320, 240, 29, 30.0f, 2, &s));
  const int first = BarEnd(sink);
  int seen;
  {
    // The frame count is written by the callback, so it is read under the sink's lock.
    std::lock_guard lock(sink.mutex);
    seen = sink.frames;
  }
  // WaitFrames takes a total, so five more than the count just seen guarantees a newer picture
  // than the first one measured.
  ASSERT_TRUE(sink.WaitFrames(seen + 5));
  const int later = BarEnd(sink);
  camera->Unsubscribe(s);
  EXPECT_NE(first, later);  // the picture moves

  SimAddCamera(Camera(u"cam-own", {Type(MEDIASUBTYPE_YUY2, 320, 240)}));
  // The count is 1 and not 2, because the host's camera takes the place of the built-in one.
  ASSERT_EQ(list.CameraCount(), 1);
  EXPECT_EQ(list.IndexOfIdentity(u"cam-own"), 0);
  SimClearCameras();
  // Clearing does not bring the built-in camera back once the host has defined one of its own.
  EXPECT_EQ(list.CameraCount(), 0);
}

}  // namespace
