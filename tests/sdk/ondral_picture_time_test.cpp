// Pictures keep their capture times through a lost frame: the X server is
// stopped for 100 ms (200 at 15 fps) in the middle of a desktop recording, and every picture
// in the files (FLV and MP4, read back by ffmpeg) before and after the stop
// shows the time its pts says. The desktop shows a clock: the milliseconds
// since the painter began, in Gray code as black and white blocks.
//
// What is judged is what the recording controls: every pts on the frame grid,
// the pictures' times against what they show, and that the frames lost are
// reported. Frames lost away from the stop and single pictures far from the
// others' timing are the machine's (a capture thread or the painter woken
// late on a busy machine): they are told, not judged.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "audio/audio_test_util.h"
#include "sdk/api/ondral.h"
#include "sdk_test_util.h"
#include "tests/fixtures/devices/sim_devices.h"
#include "tests/fixtures/host/host_test.h"
#include "tests/fixtures/rtmp/nginx_rtmp_server.h"
#include "tests/fixtures/xvfb/gray_clock.h"
#include "tests/fixtures/xvfb/painted_root.h"

using sdktest::StatusLog;
using sdktest::U16;

namespace {

constexpr int kBits = 16;
constexpr int kBlock = 96;  // on the 1920 x 1080 root; 48 in the half-size files
constexpr int kUnitMs = 4;

using Clock = std::chrono::steady_clock;

// The clock on the root, painted whenever its value changes.
class PaintedClock {
 public:
  explicit PaintedClock(const std::string& display)
      : m_start(Clock::now()), m_painter(display, 1, [this](Display* d, Window root, GC gc) { Paint(d, root, gc); }) {}
  bool Ok() const { return m_painter.Ok(); }
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
  }

 private:
  void Paint(Display* d, Window root, GC gc) {
    const uint32_t value = uint32_t(NowMs() / kUnitMs);
    if (value == m_shown) return;
    m_shown = value;
    castdesk::test::PaintGrayBlocks(d, root, gc, value, kBits, kBlock);
    XSync(d, False);
  }

  Clock::time_point m_start;
  uint32_t m_shown = ~0u;  // the painter's thread alone
  castdesk::test::RootPainter m_painter;
};

// Each frame of a file in presentation order: its pts and the clock it
// shows, both in ms.
struct ShownFrame {
  double ptsMs;
  int64_t clockMs;
};

std::vector<ShownFrame> ReadClock(const std::string& file) {
  std::string times, pixels;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
              "csv=p=0", file},
             &times);
  const std::string crop = "crop=" + std::to_string(kBits * kBlock / 2) + ":" + std::to_string(kBlock / 2) +
                           ":0:0,scale=" + std::to_string(kBits) + ":1:flags=area";
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vf", crop, "-fps_mode", "passthrough", "-f", "rawvideo",
              "-pix_fmt", "gray", "-"},
             &pixels);
  std::vector<ShownFrame> frames;
  std::istringstream lines(times);
  std::string line;
  for (size_t i = 0; std::getline(lines, line);) {
    if (line.empty()) continue;
    if ((i + 1) * kBits > pixels.size()) break;
    const uint32_t value =
        castdesk::test::ReadGrayBlocks(reinterpret_cast<const uint8_t*>(pixels.data()) + i * kBits, kBits);
    frames.push_back({std::atof(line.c_str()) * 1000.0, int64_t(value) * kUnitMs});
    ++i;
  }
  return frames;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

class OndralPictureTime : public castdesk::test::HostTest {
 protected:
  void SetUp() override {
    if (!StartX()) GTEST_SKIP() << "no Xvfb";
    PrivateRuntime();
    castdesk::test::UseTwoTones();
    ASSERT_EQ(Ondral_Init(u"Acme", u"Studio", &StatusLog::Callback, &log), 1);
  }
  void TearDown() override {
    if (!xvfb.Running()) return;
    EXPECT_EQ(Ondral_Uninit(), 1);
  }
  StatusLog log;
};

}  // namespace

TEST_F(OndralPictureTime, AStoppedXServerLeavesLaterPicturesOnTheirCaptureTimes) {
  PaintedClock painted(xvfb.Display());
  ASSERT_TRUE(painted.Ok());
  AudParam_Enable(1, 0);
  AudParam_Enable(0, 0);
  for (const float fps : {30.0f, 15.0f}) {
    SCOPED_TRACE(fps);
    const std::string name = "t" + std::to_string(int(fps));
    const std::string flv = temp.File(name + ".flv"), mp4 = temp.File(name + ".mp4");
    ASSERT_EQ(VidParam_SetFps(fps), 1);
    ASSERT_EQ(VidParam_SetSize(-50, -50), 1);
    ASSERT_EQ(RLGrap_SetSource_Desktop(0, 0, nullptr, 1), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(mp4).c_str(), nullptr, nullptr, 1, nullptr), 1);
    log.Clear();
    ASSERT_EQ(RecLive_StartPublish(0x3, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t stoppedAtMs = painted.NowMs();
    // A grab may begin late in a stop and end with it, so a slot whose span
    // no grab could begin in comes whatever the phase only after three
    // frames: 100 ms at 30 fps, 200 at 15.
    const int stopMs = fps > 20.0f ? 100 : 200;
    ASSERT_EQ(kill(xvfb.Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(stopMs));
    kill(xvfb.Pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    RecLive_StopPublish();
    // The final count is in the record as the stop returns.
    const int64_t encoded = RecLive_GetStatus()->stats.framesEncoded;
    const int lost = log.Count(eLiveFrameDropped);
    EXPECT_GT(lost, 0);

    for (const std::string& file : {flv, mp4}) {
      SCOPED_TRACE(file);
      const std::vector<ShownFrame> frames = ReadClock(file);
      EXPECT_EQ(int64_t(frames.size()), encoded);
      // The clock shown less the pts: the grab's delay, the same before and
      // after the stop; a shift by a frame would be 33 or 67 ms.
      std::vector<double> before, after;
      for (const ShownFrame& f : frames) {
        if (f.clockMs < stoppedAtMs - 100) before.push_back(double(f.clockMs) - f.ptsMs);
        else if (f.clockMs > stoppedAtMs + 400) after.push_back(double(f.clockMs) - f.ptsMs);
      }
      ASSERT_GT(before.size(), size_t(fps / 2));
      ASSERT_GT(after.size(), size_t(fps / 2));
      const double early = Median(before), late = Median(after);
      std::printf("%s at %.0f fps: %zu frames (%lld encoded, %d lost), clock - pts %.1f ms before, %.1f after\n",
                  file.substr(file.rfind('.')).c_str(), double(fps), frames.size(), static_cast<long long>(encoded),
                  lost, early, late);
      EXPECT_NEAR(late, early, 10.0);
      // On the grid: each pts a whole number of frames (FLV keeps ms).
      const double frameMs = 1000.0 / double(fps);
      for (const ShownFrame& f : frames) {
        const double onGrid = std::round(f.ptsMs / frameMs) * frameMs;
        EXPECT_NEAR(f.ptsMs, onGrid, 1.0) << "pts " << f.ptsMs;
      }
      // Single pictures off the others' timing by more than half a frame.
      std::vector<double> offsets;
      for (const ShownFrame& f : frames) offsets.push_back(double(f.clockMs) - f.ptsMs);
      const double typical = Median(offsets);
      int far = 0;
      double farthest = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        const double off = offsets[i] - typical;
        if (std::fabs(off) > std::fabs(farthest)) farthest = off;
        if (std::fabs(off) > frameMs / 2) {
          ++far;
          std::printf("  picture at pts %.0f ms shows %+.0f ms from the others' timing\n", frames[i].ptsMs, off);
        }
      }
      std::printf("  %d of %zu pictures more than half a frame off, the farthest %+.1f ms\n", far, frames.size(),
                  farthest);
    }
    // Frames lost away from the stop: the capture thread woke more than a
    // frame late there.
    const std::vector<unsigned> lostIds = log.Values(eLiveFrameDropped);
    std::string machine;
    for (const unsigned id : lostIds) {
      const double atMs = double(id) * 1000.0 / double(fps);
      if (atMs < 1400.0 || atMs > 1700.0 + double(stopMs))
        machine += " " + std::to_string(id);
    }
    if (!machine.empty()) std::printf("  frames the machine took (ids):%s\n", machine.c_str());
  }
}

// A host slow to take the run's start (or sound devices slow to open) holds
// up no picture: the file's first second has no gap.
TEST_F(OndralPictureTime, PicturesAtTheStartDoNotWaitForTheHost) {
  PaintedClock painted(xvfb.Display());
  ASSERT_TRUE(painted.Ok());
  AudParam_Enable(1, 0);
  AudParam_Enable(0, 0);
  const std::string flv = temp.File("start.flv");
  ASSERT_EQ(VidParam_SetFps(30.0f), 1);
  ASSERT_EQ(VidParam_SetSize(-50, -50), 1);
  ASSERT_EQ(RLGrap_SetSource_Desktop(0, 0, nullptr, 1), 1);
  ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
  log.SetHook([](int code, unsigned) {
    if (code == eLiveLiveing) std::this_thread::sleep_for(std::chrono::milliseconds(800));
  });
  ASSERT_EQ(RecLive_StartPublish(0x1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  RecLive_StopPublish();
  log.SetHook(nullptr);
  const std::vector<ShownFrame> frames = ReadClock(flv);
  ASSERT_GT(frames.size(), size_t(10));
  double largestGapMs = 0;
  for (size_t i = 1; i < frames.size() && frames[i].ptsMs < 1000.0; ++i)
    largestGapMs = std::max(largestGapMs, frames[i].ptsMs - frames[i - 1].ptsMs);
  std::printf("first second: largest gap %.0f ms, %zu frames in all\n", largestGapMs, frames.size());
  EXPECT_LT(largestGapMs, 500.0);
}

// A stop while the encoder stands still: the pictures grabbed before
// the stop still come out of the capture after it, as fast as the encoder
// takes them. Every frame due from the first picture to the stop is in the
// file or reported lost, and the sound ends with the last picture: into
// files (the capture waits for the encoder and gives up the slots it has
// no room for) and live (the encoder drops what it cannot take and reports
// it), the live as the test's nginx received it.
TEST_F(OndralPictureTime, AStopKeepsOrReportsEveryFrameDueBeforeIt) {
  std::string why;
  if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
  castdesk::test::NginxRtmpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  PaintedClock painted(xvfb.Display());
  ASSERT_TRUE(painted.Ok());
  AudParam_Enable(1, 1);
  AudParam_Enable(0, 0);
  ASSERT_EQ(VidParam_SetFps(30.0f), 1);
  ASSERT_EQ(VidParam_SetSize(-50, -50), 1);
  ASSERT_EQ(RLGrap_SetSource_Desktop(0, 0, nullptr, 1), 1);
  // Armed (1), the encode thread held in its statistics report (2), done (3).
  std::atomic<int> stall{0};
  log.SetHook([&](int code, unsigned) {
    int armed = 1;
    if (code != eLiveStatistics || !stall.compare_exchange_strong(armed, 2)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stall = 3;
  });
  struct Run {
    const char* what;
    int mask;
  } runs[] = {{"files", 0x3}, {"live", 0x11}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    const std::string name = run.what;
    const std::string flv = temp.File(name + ".flv"), mp4 = temp.File(name + ".mp4");
    ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(mp4).c_str(), nullptr, nullptr, 1, nullptr), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(server.Url("live", name)).c_str(), nullptr, nullptr, 4, nullptr), 1);
    log.Clear();
    stall = 0;
    ASSERT_EQ(RecLive_StartPublish(run.mask, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stall = 1;
    for (int i = 0; i < 300 && stall.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stall.load(), 2);
    // More than the capture's buffers and the encoder's queue hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const int64_t stopMs = painted.NowMs();
    RecLive_StopPublish();
    const std::vector<unsigned> lostIds = log.Values(eLiveFrameDropped);
    const int lost = int(lostIds.size());
    std::vector<std::string> files = {flv};
    if (run.mask & 0x2) files.push_back(mp4);
    if (run.mask & 0x10) {
      ASSERT_TRUE(server.WaitForPublisher("live", name, false, 10000));
      const std::vector<std::string> recordings = server.Recordings("live");
      ASSERT_FALSE(recordings.empty());
      files.push_back(recordings.back());
    }
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      const std::vector<ShownFrame> frames = ReadClock(file);
      ASSERT_GT(frames.size(), size_t(30));
      const double due = double(stopMs - frames.front().clockMs) * 30.0 / 1000.0;
      const double video = sdktest::SpanOf(file, "v:0").end, audio = sdktest::SpanOf(file, "a:0").end;
      std::printf("%s, %s: %zu frames and %d reported lost of %.1f due; the last shows %lld ms before the stop; "
                  "picture ends at %.3f s, sound at %.3f s\n",
                  run.what, file.substr(file.rfind('/') + 1).c_str(), frames.size(), lost, due,
                  static_cast<long long>(stopMs - frames.back().clockMs), video, audio);
      EXPECT_NEAR(double(frames.size() + size_t(lost)), due, 3.0);
      // The sound ends with the last picture, give or take the codec's last
      // frames; sound already encoded when the stop was asked may run on
      // over frames lost after that picture.
      const double lastId = std::round(frames.back().ptsMs * 30.0 / 1000.0);
      const double lostAfter =
          double(std::count_if(lostIds.begin(), lostIds.end(), [&](unsigned id) { return id > lastId; }));
      EXPECT_GT(audio, video - 0.05);
      EXPECT_LT(audio, video + 0.1 + lostAfter / 30.0);
    }
  }
  log.SetHook(nullptr);
}
