// The console's own camera classes over simulated cameras of the
// DirectShow stand-in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dshow/camera_model.h"
#include "tests/fixtures/devices/sim_devices.h"
#include "studio/console/camera/camera.h"

using namespace console;
using ds::SimCaptureType;

namespace {

// The interval counts units of 100 ns: the default 333333 is about 33 ms or 30 frames a second,
// and the 100000 used in some tests is 10 ms.
SimCaptureType Type(const GUID& subtype, int w, int h, ds::REFERENCE_TIME interval = 333333) {
  return castdesk::test::CaptureType(subtype, w, h, interval);
}

ds::SimCameraDesc Camera(const std::u16string& id, std::vector<SimCaptureType> types) {
  return castdesk::test::CameraDesc(id, std::move(types));
}

// A subscriber that records what the camera sends. A null picture is counted apart from frames, as
// it marks the end of a subscription. Frames come in on another thread while the test reads, hence
// the mutex and the condition.
struct Sink : ICameraCB {
  std::mutex mutex;
  std::condition_variable wake;
  int frames = 0;
  int nullCalls = 0;
  int lastBytes = 0;
  std::vector<uint8_t> last;
  std::function<void(const void*)> onFrame;  // runs inside the call

  void OnCameraFrame(double, const void* pixels, int byteCount) override {
    // Called before the lock is taken, so a slow hook does not hold up the counters. No lock
    // guards the hook either, so it must be set before subscribing.
    if (onFrame) onFrame(pixels);
    std::lock_guard lock(mutex);
    if (!pixels) {
      ++nullCalls;
    } else {
      ++frames;
      lastBytes = byteCount;
      // A copy, because the tests look at the picture after this call has returned.
      last.assign(static_cast<const uint8_t*>(pixels), static_cast<const uint8_t*>(pixels) + byteCount);
    }
    wake.notify_all();
  }
  // Counts from the sink's creation, so callers pass Frames() + n to wait for n more. The time
  // limit turns a stalled camera into a failed check instead of a hang.
  bool WaitFrames(int count) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::seconds(30), [&] { return frames >= count; });
  }
  int Frames() {
    std::lock_guard lock(mutex);
    return frames;
  }
  int Nulls() {
    std::lock_guard lock(mutex);
    return nullCalls;
  }
};

class ConsoleCameraTest : public ::testing::Test {
 protected:
  // The simulated cameras are shared by the whole process, so they are cleared on both sides of a
  // test.
  void SetUp() override { ds::SimClearCameras(); }
  void TearDown() override { ds::SimClearCameras(); }
  // The camera of that name, once the list has counted the devices.
  static CCameraData* Counted(CCameraList& list, const char16_t* id) {
    // CameraCount is what brings the list in line with the devices, so it comes before the lookup;
    // cameras plugged or unplugged later show up at the next count.
    list.CameraCount();
    return static_cast<CCameraData*>(list.GetCamera(id));
  }
};

TEST_F(ConsoleCameraTest, ListNamesAndSizes) {
  ds::SimAddCamera(Camera(u"cam-a", {Type(ds::MEDIASUBTYPE_RGB24, 1280, 720), Type(ds::MEDIASUBTYPE_RGB24, 640, 480),
                                     Type(ds::MEDIASUBTYPE_YUY2, 640, 480), Type(ds::MEDIASUBTYPE_MJPG, 320, 240),
                                     Type(ds::MEDIASUBTYPE_RGB32, 160, 120)}));
  ds::SimCameraDesc noName = Camera(u"cam-noname", {Type(ds::MEDIASUBTYPE_RGB24, 320, 240)});
  noName.noName = true;
  ds::SimAddCamera(noName);
  ds::SimCameraDesc noBag = Camera(u"cam-nobag", {Type(ds::MEDIASUBTYPE_RGB24, 320, 240)});
  noBag.noPropertyBag = true;
  ds::SimAddCamera(noBag);

  CCameraList list;
  // Three cameras were added but two are counted: the one without a property bag is left out,
  // while the nameless one stays and has a null friendly name.
  ASSERT_EQ(list.CameraCount(), 2);
  EXPECT_EQ(std::u16string(list.GetFriendlyName(0)), u"Camera cam-a");
  EXPECT_EQ(list.GetFriendlyName(1), nullptr);
  EXPECT_EQ(list.GetFriendlyName(2), nullptr);
  EXPECT_EQ(std::u16string(list.GetIdentity(1)), u"cam-noname");
  EXPECT_EQ(list.GetIdentity(-1), nullptr);
  // Identities match regardless of case, here and in GetCamera below.
  EXPECT_EQ(list.IndexOfIdentity(u"CAM-A"), 0);
  EXPECT_EQ(list.IndexOfIdentity(u"cam-nobag"), -1);
  EXPECT_EQ(std::u16string(list.FriendlyNameOfIdentity(u"Cam-A")), u"Camera cam-a");
  // 640 x 480 offered twice appears once; ascending by width.
  ASSERT_EQ(list.GetResolutionCount(0), 4);
  const std::pair<int, int> sizes[] = {{160, 120}, {320, 240}, {640, 480}, {1280, 720}};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(list.GetResolution(0, n), sizes[n]) << n;
  // An index out of range gives a 0 by 0 size or a count of 0.
  EXPECT_EQ(list.GetResolution(0, 4), std::make_pair(0, 0));
  EXPECT_EQ(list.GetResolution(5, 0), std::make_pair(0, 0));
  EXPECT_EQ(list.GetResolutionCount(7), 0);
  EXPECT_EQ(list.GetCamera(u"nobody"), nullptr);
  ICamera* camera = list.GetCamera(u"cam-a");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(list.GetCamera(u"CAM-A"), camera);

  // A camera plugged later is appended; known ones keep their objects.
  ds::SimAddCamera(Camera(u"cam-late", {Type(ds::MEDIASUBTYPE_RGB24, 320, 240)}));
  EXPECT_EQ(list.CameraCount(), 3);
  EXPECT_EQ(std::u16string(list.GetIdentity(2)), u"cam-late");
  // A recount must not replace the object of a camera that is still there, so a pointer to it may
  // be kept across counts.
  EXPECT_EQ(list.GetCamera(u"cam-a"), camera);
}

TEST_F(ConsoleCameraTest, NoCameras) {
  CCameraList list;
  EXPECT_EQ(list.CameraCount(), 0);
  EXPECT_EQ(list.GetCamera(u"cam-a"), nullptr);
}

TEST_F(ConsoleCameraTest, SubscribersShareTheFirstRequest) {
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB24, 1280, 720), Type(ds::MEDIASUBTYPE_RGB24, 640, 480),
                                   Type(ds::MEDIASUBTYPE_RGB24, 320, 240)}));
  CCameraList list;
  ASSERT_EQ(list.CameraCount(), 1);
  auto* camera = static_cast<CCameraData*>(list.GetCamera(u"cam"));
  // With no subscriber there is nothing to start, but stopping an idle camera counts as success.
  EXPECT_FALSE(camera->Start());
  EXPECT_TRUE(camera->Stop());

  Sink a, b, c;
  // One bad argument each: no sink, a negative width, a negative rate. Zero is no error for a size
  // or a rate.
  EXPECT_FALSE(camera->Subscribe(nullptr, 0, 0, cpfBGRA32, 15));
  EXPECT_FALSE(camera->Subscribe(&a, -1, 0, cpfBGRA32, 15));
  EXPECT_FALSE(camera->Subscribe(&a, 0, 0, cpfBGRA32, -1));
  // No size: the capture format nearest to 640 x 480.
  ASSERT_TRUE(camera->Subscribe(&a, 0, 0, cpfBGRA32, 15));
  EXPECT_EQ(camera->GetWidth(), 640);
  EXPECT_EQ(camera->GetHeight(), 480);
  // Subscribers get BGRA32 while the device side delivers RGB32, whose fourth byte carries no
  // alpha. That byte is filled in on the way, which the frame check below confirms.
  EXPECT_EQ(camera->GetFormat(), cpfBGRA32);
  EXPECT_TRUE(IsEqualGUID(*camera->GetSubtype(), ds::MEDIASUBTYPE_RGB32));
  EXPECT_EQ(camera->DeviceFormat(), cpfBGRX32);
  ASSERT_NE(camera->GetFormatBlock(), nullptr);
  EXPECT_EQ(camera->GetFormatBlock()->bmiHeader.biWidth, 640);
  EXPECT_EQ(std::u16string(camera->GetIdentity()), u"cam");
  EXPECT_TRUE(camera->Subscribe(&a, 0, 0, cpfBGRA32, 15));  // again: still one entry
  // Another size and format: it gets the first subscriber's.
  ASSERT_TRUE(camera->Subscribe(&b, 320, 240, cpfBGR24, 30));
  EXPECT_EQ(camera->GetWidth(), 640);
  ASSERT_TRUE(camera->Start());
  ASSERT_TRUE(a.WaitFrames(2));
  ASSERT_TRUE(b.WaitFrames(2));
  {
    // Holding the sink's lock keeps the next frame from replacing the picture while it is read.
    std::lock_guard lock(a.mutex);
    ASSERT_EQ(a.lastBytes, 640 * 480 * 4);
    // Bottom-up: the picture's white top row is the buffer's last; alpha 255.
    const uint8_t* top = a.last.data() + 479 * 640 * 4;
    EXPECT_EQ(top[0], 255);
    EXPECT_EQ(top[1], 255);
    EXPECT_EQ(top[2], 255);
    // Steps of 4 * 97 bytes stay on alpha bytes and sample every 97th of the 307200 pixels.
    for (size_t i = 3; i < a.last.size(); i += 4 * 97) EXPECT_EQ(a.last[i], 255) << i;
  }
  // The 320 x 240 picture of 24 bits that b asked for would have 230400 bytes; it gets the shared
  // 1228800.
  EXPECT_EQ(b.lastBytes, 640 * 480 * 4);

  camera->Unsubscribe(&c);  // not subscribed: nobody is called
  EXPECT_EQ(a.Nulls() + b.Nulls() + c.Nulls(), 0);
  camera->Unsubscribe(&a);
  // The leaving subscriber has had its one null call by the time Unsubscribe returns; removing it
  // again further down must not add another.
  EXPECT_EQ(a.Nulls(), 1);
  const int aFrames = a.Frames();
  // Three more frames for b prove that the camera runs on, so the unchanged count of a is no
  // accident of timing.
  ASSERT_TRUE(b.WaitFrames(b.Frames() + 3));
  EXPECT_EQ(a.Frames(), aFrames);
  camera->Unsubscribe(&a);
  EXPECT_EQ(a.Nulls(), 1);
  // Null stands for every subscriber. With none left, the camera has no identity and refuses to
  // start.
  camera->Unsubscribe(nullptr);
  EXPECT_EQ(b.Nulls(), 1);
  EXPECT_EQ(camera->GetIdentity(), nullptr);
  EXPECT_FALSE(camera->Start());
  EXPECT_TRUE(camera->Stop());
}

TEST_F(ConsoleCameraTest, FormatZeroKeepsTheCurrentFormat) {
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB24, 1280, 720), Type(ds::MEDIASUBTYPE_RGB24, 640, 480)}));
  CCameraList list;
  auto* camera = Counted(list, u"cam");
  Sink a;
  // With no format either, nothing steers the size towards 640 x 480, and the 1280 x 720 listed
  // first stays.
  ASSERT_TRUE(camera->Subscribe(&a, 0, 0, 0, 0));
  EXPECT_EQ(camera->GetWidth(), 1280);
  EXPECT_EQ(camera->GetFormat(), cpfBGR24);  // the device's own
  ASSERT_TRUE(camera->Start());
  ASSERT_TRUE(a.WaitFrames(1));
  EXPECT_EQ(a.lastBytes, 1280 * 3 * 720);
  camera->Unsubscribe(nullptr);
}

TEST_F(ConsoleCameraTest, IndexedDeviceFormatUsesThePalette) {
  // The odd width matters: a row of an 8-bit Windows bitmap is padded from 321 to 324 bytes, and a
  // conversion that overlooked this would shift each row.
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB8, 321, 240)}));
  CCameraList list;
  auto* camera = Counted(list, u"cam");
  Sink a;
  // The first graph connects RGB8; the next one keeps that subtype.
  ASSERT_TRUE(camera->Subscribe(&a, 321, 240, cpfIndexed8, 0));
  EXPECT_EQ(camera->DeviceFormat(), cpfIndexed8);
  camera->Unsubscribe(&a);
  ASSERT_TRUE(camera->Subscribe(&a, 321, 240, cpfBGRA32, 0));
  // The device goes on delivering indexed pixels although BGRA32 was asked for, so the frames
  // below must have been converted.
  EXPECT_EQ(camera->DeviceFormat(), cpfIndexed8);
  ASSERT_TRUE(camera->Start());
  ASSERT_TRUE(a.WaitFrames(2));
  {
    std::lock_guard lock(a.mutex);
    ASSERT_EQ(a.lastBytes, 321 * 240 * 4);
    const uint8_t* top = a.last.data() + 239 * 321 * 4;
    // Above 600 out of a possible 765, because a palette need not hold pure white.
    EXPECT_GT(top[0] + top[1] + top[2], 3 * 200);  // the white top row, through the palette
    EXPECT_EQ(top[3], 255);
  }
  camera->Unsubscribe(nullptr);
}

TEST_F(ConsoleCameraTest, ShortSamplesAndUnconvertibleFormatsGiveNoFrame) {
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB24, 64, 48)}));
  CCameraList list;
  auto* camera = Counted(list, u"cam");
  Sink a;
  ASSERT_TRUE(camera->Subscribe(&a, 64, 48, cpfBGRA32, 0));
  ASSERT_EQ(camera->DeviceFormat(), cpfBGRX32);
  // Each sample is its own allocation: reading past a short one shows.
  std::vector<uint8_t> full(64 * 4 * 48, 9);
  // One byte less than the full 64 * 4 * 48 = 12288. OnFrame is called by hand, without Start, so
  // that the test decides the exact length; the short sample must be dropped whole.
  std::vector<uint8_t> shortSample(full.size() - 1, 9);
  camera->OnFrame(1.0, shortSample.data(), LONG(shortSample.size()));
  EXPECT_EQ(a.Frames(), 0);
  camera->OnFrame(1.0, full.data(), LONG(full.size()));
  EXPECT_EQ(a.Frames(), 1);
  EXPECT_EQ(a.lastBytes, 64 * 48 * 4);
  camera->Unsubscribe(nullptr);

  // 1555 with alpha is not a target of the converters: no frame at all.
  ds::SimClearCameras();
  ds::SimAddCamera(Camera(u"cam2", {Type(ds::MEDIASUBTYPE_RGB555, 64, 48)}));
  CCameraList list2;
  auto* camera2 = Counted(list2, u"cam2");
  Sink b;
  // Subscribing succeeds even though the conversion is impossible; it shows only in the missing
  // frames.
  ASSERT_TRUE(camera2->Subscribe(&b, 64, 48, cpfARGB1555, 0));
  EXPECT_EQ(camera2->DeviceFormat(), cpfRGB555);
  ASSERT_TRUE(camera2->Start());
  // The sink will never see a frame to wait for, so the test counts the device's deliveries
  // instead. Three more of them prove that frames came and were dropped.
  const uint64_t before = ds::SimFramesDelivered(u"cam2");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ds::SimFramesDelivered(u"cam2") < before + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ds::SimFramesDelivered(u"cam2"), before + 3);
  camera2->Unsubscribe(nullptr);
  EXPECT_EQ(b.Frames(), 0);
  EXPECT_EQ(b.Nulls(), 1);
}

TEST_F(ConsoleCameraTest, NoCallAfterUnsubscribeAndNoOverlap) {
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB24, 32, 24, 100000)}));
  CCameraList list;
  auto* camera = Counted(list, u"cam");
  // The keeper stays subscribed throughout, so the camera runs on while b comes and goes, and its
  // frames measure the time after b has left.
  Sink keeper, b;
  std::atomic<bool> removed{false};
  std::atomic<int> inFrame{0}, violations{0};
  b.onFrame = [&](const void* pixels) {
    // The flag is raised only after Unsubscribe has returned, so the null call made by Unsubscribe
    // itself does not count as a violation.
    if (removed) ++violations;
    if (!pixels) {
      // The null call must not arrive while a frame is still being handled. The sleep below
      // stretches each frame to make such an overlap likelier.
      if (inFrame.load()) ++violations;
      return;
    }
    ++inFrame;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inFrame;
  };
  ASSERT_TRUE(camera->Subscribe(&keeper, 32, 24, cpfBGRA32, 0));
  ASSERT_TRUE(camera->Start());
  for (int round = 0; round < 15; ++round) {
    // All zeros take over the size and format the keeper has set.
    ASSERT_TRUE(camera->Subscribe(&b, 0, 0, 0, 0));
    ASSERT_TRUE(b.WaitFrames(b.Frames() + 1));
    camera->Unsubscribe(&b);
    removed = true;
    ASSERT_TRUE(keeper.WaitFrames(keeper.Frames() + 2));
    // Lowered again before the next round, or b's first new frame would count as a violation.
    removed = false;
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(b.Nulls(), 15);
  camera->Unsubscribe(nullptr);
}

TEST_F(ConsoleCameraTest, UnplugDuringFrames) {
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB24, 64, 48, 100000)}));
  ds::SimAddCamera(Camera(u"other", {Type(ds::MEDIASUBTYPE_RGB24, 64, 48)}));
  CCameraList list;
  ASSERT_EQ(list.CameraCount(), 2);
  auto* camera = list.GetCamera(u"cam");
  Sink a, b;
  ASSERT_TRUE(camera->Subscribe(&a, 64, 48, cpfBGRA32, 0));
  ASSERT_TRUE(camera->Subscribe(&b, 64, 48, cpfBGRA32, 0));
  ASSERT_TRUE(camera->Start());
  ASSERT_TRUE(a.WaitFrames(3));
  ASSERT_TRUE(ds::SimUnplugCamera(u"cam"));
  // Gone from the list at the next count; each subscriber hears one null frame.
  ASSERT_EQ(list.CameraCount(), 1);
  // The remaining camera moves up to index 0, so an index holds only until the next count. The old
  // camera pointer is not used again from here on.
  EXPECT_EQ(std::u16string(list.GetIdentity(0)), u"other");
  EXPECT_EQ(a.Nulls(), 1);
  EXPECT_EQ(b.Nulls(), 1);
  EXPECT_EQ(list.GetCamera(u"cam"), nullptr);
}

TEST_F(ConsoleCameraTest, SubscribeToAnUnpluggedCameraFails) {
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB24, 64, 48)}));
  CCameraList list;
  list.CameraCount();
  auto* camera = list.GetCamera(u"cam");
  ASSERT_TRUE(ds::SimUnplugCamera(u"cam"));
  Sink a;
  // There was no recount since the unplugging, so the list still holds the object and the refusal
  // has to come from Subscribe itself.
  EXPECT_FALSE(camera->Subscribe(&a, 64, 48, cpfBGRA32, 0));
  EXPECT_EQ(camera->GetIdentity(), nullptr);
  EXPECT_FALSE(camera->Start());
}

TEST_F(ConsoleCameraTest, DebugOutputNamesTheConnection) {
  ds::SimAddCamera(Camera(u"cam", {Type(ds::MEDIASUBTYPE_RGB24, 64, 48)}));
  std::string said;
  SetCameraDebugOutput([&](const std::string& text) { said += text; });
  CCameraList list;
  list.CameraCount();
  Sink a;
  ASSERT_TRUE(list.GetCamera(u"cam")->Subscribe(&a, 64, 48, cpfBGRA32, 0));
  // Taken away before the string goes out of scope, as the callback refers to it.
  SetCameraDebugOutput(nullptr);
  // The text is gathered by appending, so a second message would fail this too. It names RGB32,
  // the type connected for BGRA32, and not the RGB24 the camera offers.
  EXPECT_EQ(said, "Camera MediaSubType=MEDIASUBTYPE_RGB32, Width=64, Height=48");
  list.GetCamera(u"cam")->Unsubscribe(nullptr);
}

}  // namespace

#include "studio/console/camera/camera_window_logic.h"

namespace {

TEST(CameraWindowLogic, PlacementFromScreenAndWorkArea) {
  // The window is that of a 320 x 240 picture. x is 1920 - 330 = 1590, and y is 1080 - 277 = 803
  // less the task bar's thickness: 763 for 40, 743 for 60.
  const QSize screen(1920, 1080), window(330, 277);
  struct Case {
    QRect work;
    QPoint expected;
  } cases[] = {
      {QRect(0, 0, 1920, 1040), QPoint(1590, 763)},   // task bar at the bottom, 40 high
      {QRect(0, 40, 1920, 1040), QPoint(1590, 763)},  // at the top: lifted all the same
      {QRect(0, 0, 1860, 1080), QPoint(1590, 743)},   // at the right, 60 wide: lifted, not moved left
      {QRect(60, 0, 1860, 1080), QPoint(1590, 743)},  // at the left
      {QRect(0, 0, 1920, 1080), QPoint(1590, 803)},   // none
  };
  for (const Case& c : cases) EXPECT_EQ(CameraWindowPosition(screen, c.work, window), c.expected) << c.work.x();
  EXPECT_EQ(TaskbarAllowance(screen, QRect(0, 0, 1920, 1040)), 40);
}

TEST(CameraWindowLogic, SizeListsAndParsing) {
  const std::vector<std::pair<int, int>> sizes = {{160, 120}, {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  // The flag sets an upper limit: 1280x720 passes, while 1920x1080 and the taller 1280x960 do not.
  // 160x120 is left out either way.
  EXPECT_EQ(CameraSizeTexts(sizes, true), QStringList({"320x240", "640x480", "1280x720"}));
  EXPECT_EQ(CameraSizeTexts(sizes, false), QStringList({"320x240", "640x480", "1280x720", "1920x1080"}));
  EXPECT_EQ(CameraSizeTexts({{1280, 960}}, true), QStringList());
  EXPECT_EQ(ParseCameraSize("640x480"), QSize(640, 480));
  // Text that is no size gives 0 x 0, which CameraWindowSize still accepts.
  EXPECT_EQ(ParseCameraSize("junk"), QSize(0, 0));
  EXPECT_EQ(IndexOf640x480({"320x240", "640x480"}), 1);
  EXPECT_EQ(IndexOf640x480({"320x240"}), -1);
  // The window adds a fixed 10 by 37 to the picture: 640 + 10 = 650 and 480 + 37 = 517.
  EXPECT_EQ(CameraWindowSize(QSize(640, 480)), QSize(650, 517));
  EXPECT_EQ(CameraWindowSize(QSize(0, 0)), QSize(10, 37));
}

}  // namespace
