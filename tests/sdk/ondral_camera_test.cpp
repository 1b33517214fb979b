// Camera and overlay-camera sources driven through libOndral.so's exports,
// over simulated cameras.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/dshow/camera_model.h"
#include "platform/coreaudio/sim_model.h"
#include "sdk/api/ondral.h"
#include "sdk_test_util.h"
#include "tests/fixtures/devices/sim_devices.h"
#include "tests/fixtures/host/host_test.h"

using sdktest::StatusLog;
using sdktest::Statuses;
using sdktest::U16;

namespace {

// The last preview of each source.
struct Previews {
  // Previews arrive while the test's thread sleeps in WaitFrames, so Callback's writes and the
  // reads in Count and Pixel all go through this lock.
  std::mutex mutex;
  std::vector<uint8_t> last[5];
  int width[5] = {};
  int count[5] = {};
  static void Callback(int source, int width, int height, const void* pixels, int stride, void* user) {
    auto* self = static_cast<Previews*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    // The arrays have five slots, so a source outside 0 to 4 is dropped before it can index them.
    if (source < 0 || source > 4) return;
    const auto* p = static_cast<const uint8_t*>(pixels);
    // Whole rows are copied, stride bytes each, so Pixel can read the picture after the callback
    // has returned.
    self->last[source].assign(p, p + size_t(stride) * height);
    self->width[source] = width;
    ++self->count[source];
  }
  int Count(int source) {
    std::lock_guard<std::mutex> lock(mutex);
    return count[source];
  }
  // Waits for new previews, counted from the moment of the call, so those already delivered do not
  // satisfy it. Gives up with false after 2000 sleeps of 5 ms, about 10 s. Count releases the
  // mutex before each sleep, which lets Callback in.
  bool WaitFrames(int source, int frames) {
    const int start = Count(source);
    for (int i = 0; i < 2000; ++i) {
      if (Count(source) >= start + frames) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // BGRA of one preview pixel.
  std::array<uint8_t, 4> Pixel(int source, int x, int y) {
    std::lock_guard<std::mutex> lock(mutex);
    // Rows are taken as width * 4 bytes with no padding, and a preview of this source must have
    // arrived, as the buffer starts empty. In a 320-wide picture, (160, 0) is at byte 640.
    const uint8_t* p = &last[source][(size_t(y) * width[source] + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

class OndralCamera : public castdesk::test::HostTest {
 protected:
  // The simulated model is chosen and filled before Ondral_Init. The order of adding matters: the
  // tests expect cam-a at index 0 and cam-b at index 1.
  void SetUp() override {
    setenv("CASTDESK_CAMERA_MODEL", "simulated", 1);
    PrivateRuntime();
    ds::SimClearCameras();
    ca::SimulatedModel().Clear();
    castdesk::test::AddRgbCamera(u"cam-a", 320, 240);
    castdesk::test::AddRgbCamera(u"cam-b", 160, 120);
    ASSERT_EQ(Ondral_Init(nullptr, nullptr, &StatusLog::Callback, &log), 1);
    ASSERT_EQ(RLCam_CameraCount(), 2);
    AudParam_Enable(1, 0);
    AudParam_Enable(0, 0);
  }
  void TearDown() override {
    // The library holds pointers to log and previews, which are destroyed after TearDown, so it is
    // shut down and its preview callback cleared here.
    Ondral_Uninit();
    RLGrap_SetPreviewCbInfo(0, 0, nullptr, nullptr);
    ds::SimClearCameras();
  }

  StatusLog log;
  Previews previews;
};

}  // namespace

TEST_F(OndralCamera, ListAndRefusals) {
  EXPECT_EQ(std::u16string(RLCam_GetIdentity(0)), u"cam-a");
  EXPECT_EQ(std::u16string(RLCam_GetFriendlyName(1)), u"Camera cam-b");
  // Two cameras are listed, so index 2 is the first one past the end.
  EXPECT_EQ(RLCam_GetIdentity(2), nullptr);
  EXPECT_EQ(RLGrap_SetSource_Camera(u"absent", 320, 240), 0);
  EXPECT_EQ(RLGrap_SetSource_Camera(nullptr, 320, 240), 0);
  EXPECT_EQ(RLGrap_SetSource_Camera(u"cam-a", 0, 240), 0);
  EXPECT_EQ(RLCam_SetEffect(0, 100), 0);  // no camera open
  RECT target{0, 0, 10, 10};
  EXPECT_EQ(RLGrap_SetSource_OverlayCamera(u"cam-b", 160, 120, nullptr), 0);
  ASSERT_EQ(RLGrap_SetSource_Camera(u"cam-a", 320, 240), 1);
  EXPECT_EQ(RLGrap_SetSource_Camera(u"cam-a", 320, 240), 1);  // already open: kept
  // The same device cannot be the overlay at once.
  EXPECT_EQ(RLGrap_SetSource_OverlayCamera(u"cam-a", 320, 240, &target), 0);
  // Accepted now that cam-a is open; the same function returned 0 above without a camera.
  EXPECT_EQ(RLCam_SetEffect(1, 50), 1);
  EXPECT_EQ(RLGrap_SwitchToSource(3), 0);
}

TEST_F(OndralCamera, CropEffectOverlayAndRecording) {
  // The preview has the camera's own size, so the coordinates given to Pixel are camera
  // coordinates.
  RLGrap_SetPreviewCbInfo(320, 240, &Previews::Callback, &previews);
  ASSERT_EQ(RLGrap_SetSource_Camera(u"cam-a", 320, 240), 1);
  ASSERT_TRUE(previews.WaitFrames(eSourceCamera, 2));
  // The simulated camera's top row is white until the crop takes it away.
  auto top = previews.Pixel(eSourceCamera, 160, 0);
  EXPECT_GT(top[0], 240);
  EXPECT_GT(top[1], 240);
  EXPECT_EQ(top[3], 255);
  ASSERT_EQ(RLCam_SetEffect(0, 100), 1);
  // A preview already under way may still show the uncropped picture, so a few more must arrive
  // before the row is read again.
  ASSERT_TRUE(previews.WaitFrames(eSourceCamera, 3));
  top = previews.Pixel(eSourceCamera, 160, 0);
  EXPECT_LT(top[1], 200);

  // 100 x 75, the same 4:3 shape as the 160 x 120 overlay camera.
  RECT target{200, 10, 300, 85};
  ASSERT_EQ(RLGrap_SetSource_OverlayCamera(u"cam-b", 160, 120, &target), 1);
  ASSERT_EQ(VidParam_SetSize(0, 0), 1);  // the camera's own size
  const std::string file = temp.File("cam.flv");
  ASSERT_EQ(RecLive_SetSavePath(U16(file).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  ASSERT_TRUE(log.WaitForCode(eLiveStatistics));
  // Gives the overlay time to be in the recording, since only the file's last frame is examined
  // below.
  ASSERT_TRUE(previews.WaitFrames(eSourceCamera, 10));
  RecLive_StopPublish();
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));

  const std::string video = sdktest::ProbeStream(file, "v:0");
  EXPECT_EQ(ProbeValue(video, "width"), "320");
  EXPECT_EQ(ProbeValue(video, "height"), "240");
  std::string decoded;
  // Decodes the file to raw BGRA frames laid end to end, so the last 320 * 240 * 4 = 307200 bytes
  // are the final picture.
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "bgra", "-"}, &decoded);
  const size_t frameBytes = 320 * 240 * 4;
  ASSERT_GE(decoded.size(), frameBytes);
  const uint8_t* last = reinterpret_cast<const uint8_t*>(decoded.data() + decoded.size() - frameBytes);
  // Red is the third byte of a BGRA pixel, hence the + 2.
  auto red = [&](int x, int y) { return int(last[(size_t(y) * 320 + x) * 4 + 2]); };
  // Red rises left to right across each picture: inside the overlay's
  // rectangle it starts again from dark.
  EXPECT_LT(red(206, 60), 80);
  EXPECT_GT(red(195, 60), 120);
  EXPECT_GT(red(200 + 95, 60), 180);
  EXPECT_GT(red(195, 150), 120);
}

// A camera that delivers more pictures than the encoder's rate: the extra
// pictures have no frame of their own, and the file lasts as long as the run.
TEST_F(OndralCamera, ACameraFasterThanTheEncoderKeepsRealTime) {
  RLGrap_SetPreviewCbInfo(64, 48, &Previews::Callback, &previews);
  ASSERT_EQ(RLGrap_SetSource_Camera(u"cam-a", 320, 240), 1);
  ASSERT_EQ(VidParam_SetSize(0, 0), 1);
  ASSERT_EQ(VidParam_SetFps(10.0f), 1);
  const std::string file = temp.File("fast.flv");
  ASSERT_EQ(RecLive_SetSavePath(U16(file).c_str(), nullptr, nullptr, 0, nullptr), 1);
  // Taken before the start, and the end is read after the stop returns, so the measured time
  // covers the whole recording.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  // If each of 60 pictures took a frame of its own at 10 fps, the file would last about 6 s,
  // however quickly they came.
  ASSERT_TRUE(previews.WaitFrames(eSourceCamera, 60));
  RecLive_StopPublish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::string packets;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
              "csv=p=0", file},
             &packets);
  double lastPts = 0;
  // At the end of the text the extraction fails before it writes to lastPts, so the last packet's
  // time stays in it.
  for (std::istringstream in(packets); in >> lastPts;) {
  }
  // Without this lower bound, a file with no packets would leave 0 and pass the check below.
  EXPECT_GT(lastPts, 0.5);
  // A picture takes the frame nearest its capture time, which may lie up to
  // half a frame (0.05 s at 10 fps) after it; FLV stamps are whole ms.
  EXPECT_LE(lastPts, wall + 0.05 + 0.001) << "run of " << wall << " s";
}

// Opens and closes both cameras repeatedly during one recording, then unplugs the overlay camera.
// The run must go through the same statuses as an undisturbed one and leave a readable file.
TEST_F(OndralCamera, OpeningClosingAndUnplugWhileFramesFlow) {
  RLGrap_SetPreviewCbInfo(64, 48, &Previews::Callback, &previews);
  auto image = std::vector<uint8_t>(320 * 240 * 4, 90);
  // The image stays open throughout, so the run still has a source whenever both cameras are
  // closed.
  ASSERT_EQ(RLGrap_SetSource_Image(320, 240, image.data(), 320 * 4), 1);
  // A fixed size keeps the output at 320 x 240 whichever source is current.
  ASSERT_EQ(VidParam_SetSize(320, 240), 1);
  ASSERT_EQ(RecLive_SetSavePath(U16(temp.File("loop.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  RECT target{10, 10, 90, 70};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(RLGrap_SetSource_Camera(u"cam-a", 320, 240), 1);
    ASSERT_EQ(RLGrap_SwitchToSource(eSourceCamera), 1);
    ASSERT_EQ(RLGrap_SetSource_OverlayCamera(u"cam-b", 160, 120, &target), 1);
    // The sources are then closed with overlay pictures arriving. A timeout here does not end the
    // test.
    previews.WaitFrames(eSourceOverlayCamera, 2);
    RLGrap_CloseSource(eSourceCamera);
    RLGrap_CloseSource(eSourceOverlayCamera);
  }
  // The overlay camera goes away mid-run; re-enumeration frees its subscriber.
  ASSERT_EQ(RLGrap_SetSource_Camera(u"cam-a", 320, 240), 1);
  ASSERT_EQ(RLGrap_SetSource_OverlayCamera(u"cam-b", 160, 120, &target), 1);
  ASSERT_TRUE(previews.WaitFrames(eSourceOverlayCamera, 3));
  ASSERT_TRUE(ds::SimUnplugCamera(u"cam-b"));
  EXPECT_EQ(RLCam_CameraCount(), 1);
  // WaitFrames counts from here, so these five previews show that cam-a still delivers after cam-b
  // has gone.
  ASSERT_TRUE(previews.WaitFrames(eSourceCamera, 5));
  EXPECT_EQ(RLGrap_CloseSource(eSourceOverlayCamera), 1);  // nothing left to close; others remain
  RecLive_StopPublish();
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  EXPECT_EQ(ProbeValue(sdktest::ProbeStream(temp.File("loop.flv"), "v:0"), "width"), "320");
}
