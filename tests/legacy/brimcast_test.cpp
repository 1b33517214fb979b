// A host program that drives libBrimcast.so through its exports alone: a
// private Xvfb, simulated games, cameras and sound, files read back with
// ffprobe/ffmpeg, publications received by the nginx RTMP fixture.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "legacy/brimcast/brimcast.h"
#include "legacy_test_util.h"
#include "platform/coreaudio/sim_model.h"
#include "platform/dshow/camera_model.h"
#include "tests/fixtures/devices/sim_devices.h"
#include "tests/fixtures/host/host_test.h"
#include "tests/fixtures/rtmp/nginx_rtmp_server.h"

using legacytest::WaitUntil;
using sdktest::StatusLog;
using sdktest::Statuses;
using sdktest::U16;

namespace {

// Frames the host's camera callback got, and calls without pixels.
struct CameraFrames {
  std::atomic<int> frames{0};
  std::atomic<int> empty{0};
  // The host's user pointer carries the counter object back in. The counters are atomic so that
  // calls may arrive on a thread other than the test's.
  static void Callback(double, const void* pixels, int, int, void* user) {
    auto* self = static_cast<CameraFrames*>(user);
    if (pixels) ++self->frames;
    else ++self->empty;
  }
};

// Starts the library with a single simulated camera, both sound directions off and full picture
// size, so each test switches on only what it needs. The log is handed to the library as its user
// pointer, so TearDown must have the library idle before the log goes away.
class Brimcast : public castdesk::test::HostTest {
 protected:
  void SetUp() override {
    PrivateRuntime();
    setenv("FERROX_RTMP_RECONNECT_MS", "500", 1);
    // The simulated cameras outlive a single test; one left over would upset the tests that count
    // cameras or take index 0.
    ds::SimClearCameras();
    castdesk::test::AddRgbCamera(u"cam-a", 320, 240);
    castdesk::test::UseTwoTones();
    ASSERT_EQ(REC_Init(u"Acme", u"Studio", &StatusLog::Callback, &log), 1);
    RA_Enable(1, 0);
    RA_Enable(0, 0);
    ASSERT_EQ(RA_SetEncAudioParam(2, 44100, 0, 1, 128), 1);
    RV_SetFps(25.0f);
    // Negative sizes are percentages of the source: -100 keeps its size, while -50 turns a 1920 x
    // 1080 desktop into 960 x 540.
    RV_SetSize(-100, -100);
  }
  void TearDown() override {
    // The hook goes first, because it may refer to local variables of a test body that has already
    // returned, perhaps early through a failed assertion.
    log.SetHook(nullptr);
    REC_Stop();
    EXPECT_EQ(REC_Uninit(), 1);
    // Waits for the run to be over before the cameras and games it may be using are removed.
    EXPECT_TRUE(WaitUntil([] { return REC_GetStatus()->status == 0; }));
    CA_CloseCamera();
    Plexa_SimClearGames();
    ds::SimClearCameras();
  }
  // Counts only reports that arrive after the call. It gives up silently after about 2000 * 10 ms
  // = 20 seconds, so callers learn of a stall only from their later checks.
  void RunUntilStatistics(int count) {
    const int seen = log.Count(eCastStatistics);
    for (int i = 0; i < 2000 && log.Count(eCastStatistics) < seen + count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One FLV run of the chosen sources, stopped after that many statistics.
  void RecordFlv(const std::string& flv, int statistics) {
    // A failed ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_EQ(REC_SetSaveFile(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    // The first argument is a bit mask of output slots: 1 starts slot 0, 0x3 starts slots 0 and 1,
    // and 1 << 4 starts slot 4. The second is a delay in seconds.
    ASSERT_EQ(REC_Start(1, 0), 1);
    ASSERT_TRUE(log.WaitFor(eCastLive, 0));
    RunUntilStatistics(statistics);
    REC_Stop();
    // The file is read by the callers, so the run has to be idle before this returns.
    ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  }

  StatusLog log;
};

}  // namespace

TEST(BrimcastLibrary, ExportsJustItsSet) {
  const std::set<std::string> expected = {
      "CA_CameraCount", "CA_CloseCamera", "CA_GetFriendlyName", "CA_GetIdentity", "CA_GetResolution",
      "CA_GetResolutionCount", "CA_OpenCamera", "CA_SetCameraOverlay", "GA_GameCount", "GA_GameInfoByInd",
      "GA_GameInfoByPid", "GA_GetSelectedGame", "GA_Screenshot", "GA_ScreenshotOnce", "GA_SelectDesktop",
      "GA_SelectGame", "GA_SendToInlineUI", "GA_SetCursorCapture", "GA_SetInlineUI", "RA_Current",
      "RA_DevId", "RA_DevName", "RA_Enable", "RA_IsEnabled", "RA_SetAloneSave", "RA_SetCurrent",
      "RA_SetEncAudioParam", "RA_SetVolume", "RA_Volume", "RA_devCount", "REC_DefaultDir", "REC_GetStatus",
      "REC_GetThumbnailData", "REC_Init", "REC_SetSaveFile", "REC_Start", "REC_Stop", "REC_Uninit",
      "RV_EncoderIsUsable", "RV_GetBitrate", "RV_GetFps", "RV_GetFrameParams", "RV_GetPreset",
      "RV_GetProfile", "RV_GetSelectedEncoder", "RV_GetSize", "RV_SelectEncoder", "RV_SetBitrate",
      "RV_SetFps", "RV_SetFrameParams", "RV_SetPreset", "RV_SetProfile", "RV_SetSize",
      "SK_RemoveShortcutKey", "SK_SetShortcutKey", "SK_SetShortcutKeyCb"};
  // A set silently merges a name listed twice, so the count checks the list itself. The comparison
  // below then catches both missing and additional exports.
  ASSERT_EQ(expected.size(), 56u);
  EXPECT_EQ(legacytest::ExportedNames(castdesk::test::BinFile("libBrimcast.so")), expected);
}

TEST_F(Brimcast, DesktopAtHalfSizeToFlvAndMp4WithTheLoopbackTone) {
  if (!StartX()) GTEST_SKIP() << "no Xvfb";
  legacytest::Painter painter(xvfb.Display());
  ASSERT_TRUE(painter.Ok());
  ASSERT_EQ(RA_Enable(1, 1), 1);
  ASSERT_EQ(RV_SetSize(-50, -50), 1);
  // The height is in the upper 32 bits and the width in the lower. Casting to uint32_t first keeps
  // the sign of the width out of the upper half: -50 twice gives 0xFFFFFFCEFFFFFFCE.
  EXPECT_EQ(RV_GetSize(), int64_t(uint64_t(uint32_t(-50)) << 32 | uint32_t(-50)));
  ASSERT_EQ(GA_SelectDesktop(0, 0, nullptr, 1), 1);
  // A selected desktop reads as -1, a game as its process id, and 0 means that nothing is
  // selected.
  EXPECT_EQ(GA_GetSelectedGame(), -1);
  const std::string flv = temp.File("d.flv"), mp4 = temp.File("d.mp4");
  ASSERT_EQ(REC_SetSaveFile(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(REC_SetSaveFile(U16(mp4).c_str(), nullptr, nullptr, 1, nullptr), 1);
  ASSERT_EQ(REC_Start(0x3, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastLive, 0));
  EXPECT_EQ(REC_Start(0x3, 0), 0);  // one run at a time
  sdktest::Thumbnail thumb;
  // The picture is delivered through a callback, so thumb must stay alive until it has come, and
  // its bytes are read under its mutex.
  REC_GetThumbnailData(600, 600, 1, &sdktest::Thumbnail::Done, &thumb);
  RunUntilStatistics(3);
  EXPECT_GT(REC_GetStatus()->stats.elapsedMs, 0);
  ASSERT_EQ(REC_Stop(), 1);
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  // The pairs are status and detail: 1 is preparing, 2 live, 3 stopping and 0 idle. A single
  // sequence also shows that the refused second start reported nothing.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  EXPECT_EQ(GA_GetSelectedGame(), 0);  // a run ends its selection
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(thumb.mutex);
    return !thumb.jpeg.empty();
  }));
  {
    // The 16:9 desktop fitted into the asked 600 x 600, not squeezed.
    std::lock_guard<std::mutex> lock(thumb.mutex);
    // 600 * 9 / 16 is 337.5, cut down to 337.
    EXPECT_EQ(sdktest::JpegSize(thumb.jpeg), std::make_pair(600, 337));
  }

  for (const std::string& file : {flv, mp4}) {
    SCOPED_TRACE(file);
    const std::string video = sdktest::ProbeStream(file, "v:0");
    EXPECT_EQ(ProbeValue(video, "codec_name"), "h264");
    EXPECT_EQ(ProbeValue(video, "width"), "960");
    EXPECT_EQ(ProbeValue(video, "height"), "540");
    const std::string audio = sdktest::ProbeStream(file, "a:0");
    EXPECT_EQ(ProbeValue(audio, "codec_name"), "aac");
    EXPECT_EQ(ProbeValue(audio, "sample_rate"), "44100");
    const auto levels = legacytest::ToneLevels(file);
    EXPECT_GT(levels.first, 0.1);
    EXPECT_LT(levels.second, 0.05);
    const std::vector<uint8_t> last = legacytest::LastFrame(file, 960, 540);
    ASSERT_FALSE(last.empty());
    sdktest::ExpectPaintedHalves(last);
  }
}

// A picture that comes late, or never (the X server stopped from before the
// start, which holds the capture up), costs the recording none of its
// sound: each file holds the machine's tone from its start to the stop, and
// a picture that comes stands at its own time after it.
TEST_F(Brimcast, ALateOrMissingPictureKeepsTheSoundFromTheStart) {
  if (!StartX()) GTEST_SKIP() << "no Xvfb";
  legacytest::Painter painter(xvfb.Display());
  ASSERT_TRUE(painter.Ok());
  ASSERT_EQ(RA_Enable(1, 1), 1);
  // A size of its own: the start asks the stopped server nothing.
  ASSERT_EQ(RV_SetSize(960, 540), 1);
  for (const bool resumes : {true, false}) {
    SCOPED_TRACE(resumes ? "late" : "never");
    const std::string name = resumes ? "late" : "never";
    // Without this the second round would be satisfied by the reports of the first.
    log.Clear();
    // The selection has to be made again in each round, since a finished run clears it.
    ASSERT_EQ(GA_SelectDesktop(0, 0, nullptr, 1), 1);
    const std::string flv = temp.File(name + ".flv"), mp4 = temp.File(name + ".mp4");
    ASSERT_EQ(REC_SetSaveFile(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(REC_SetSaveFile(U16(mp4).c_str(), nullptr, nullptr, 1, nullptr), 1);
    // The start callback succeeds only once the run is live, so going live must not depend on a
    // first picture from the stopped server.
    const sdktest::HeldUpRun run = sdktest::RecordWithTheServerStopped(
        xvfb.Pid(), resumes, [&] { return REC_Start(0x3, 0) == 1 && log.WaitFor(eCastLive, 0); }, [] { REC_Stop(); });
    ASSERT_TRUE(run.ran);
    ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
    for (const std::string& file : {flv, mp4}) sdktest::ExpectSoundFromTheStart(file, run.recorded, run.resumedAt);
  }
}

TEST_F(Brimcast, StartDelayAndAStopInIt) {
  Plexa_SimAddGame(4400, "simgame", 160, 120, 1);
  ASSERT_EQ(GA_SelectGame(4400), 1);
  REC_SetSaveFile(U16(temp.File("delay.flv")).c_str(), nullptr, nullptr, 0, nullptr);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(REC_Start(1, 1), 1);
  // The last argument leaves practically no time to wait: preparing must already have been
  // reported when REC_Start returns.
  EXPECT_TRUE(log.WaitFor(eCastPreparing, 0, 1));
  ASSERT_TRUE(log.WaitFor(eCastLive, 0));
  // The delay is one second; the 50 ms below that allow for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
  REC_Stop();
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  log.Clear();

  // A stop during the delay: (3, 0), then (0, 37); a negative delay is none.
  ASSERT_EQ(GA_SelectGame(4400), 1);
  // An hour's delay makes sure that the run cannot go live before the stop arrives.
  ASSERT_EQ(REC_Start(1, 3600), 1);
  ASSERT_TRUE(log.WaitFor(eCastPreparing, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  REC_Stop();
  ASSERT_TRUE(log.WaitFor(eCastIdle, 37, 5000));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {3, 0}, {0, 37}}));
  log.Clear();
  ASSERT_EQ(GA_SelectGame(4400), 1);
  ASSERT_EQ(REC_Start(1, -5), 1);
  // The run is left going on purpose; TearDown stops it.
  ASSERT_TRUE(log.WaitFor(eCastLive, 0, 5000));
}

TEST_F(Brimcast, NothingSelectedReportsOneThenZero) {
  EXPECT_EQ(REC_Start(1, 0), 0);
  // There is no wait before this check, so both reports have to arrive before REC_Start returns
  // its 0.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {0, 0}}));
  EXPECT_EQ(REC_GetStatus()->status, 0);
}

TEST_F(Brimcast, GameRecordedUntilItEnds) {
  Plexa_SimAddGame(4321, "simgame", 320, 240, 1);
  PlexaProcInfo info{};
  EXPECT_EQ(GA_GameInfoByPid(nullptr, 4321), nullptr);
  EXPECT_EQ(GA_GameInfoByInd(nullptr, 0), nullptr);
  ASSERT_EQ(GA_GameInfoByPid(&info, 4321), &info);
  EXPECT_EQ(info.pid, 4321);
  EXPECT_GE(GA_GameCount(), 1);
  EXPECT_EQ(GA_SelectGame(999999), 0);
  ASSERT_EQ(GA_SelectGame(4321), 1);
  EXPECT_EQ(GA_GetSelectedGame(), 4321);
  const std::string flv = temp.File("g.flv");
  ASSERT_EQ(REC_SetSaveFile(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(REC_Start(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastLive, 0));
  RunUntilStatistics(1);
  ASSERT_EQ(Plexa_SimEndGame(4321), 1);
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  // Nobody calls REC_Stop here. The end of the game stops the run, and detail 44 on the stopping
  // report tells it apart from a requested stop, which has 0.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 44}, {0, 0}}));
  EXPECT_GE(log.Count(eCastGameEvent), 1);
  EXPECT_EQ(ProbeValue(sdktest::ProbeStream(flv, "v:0"), "width"), "320");
}

TEST_F(Brimcast, RtmpOutputDroppedAndReconnected) {
  std::string why;
  if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
  castdesk::test::NginxRtmpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  Plexa_SimAddGame(4500, "simgame", 160, 120, 1);
  ASSERT_EQ(GA_SelectGame(4500), 1);
  // Slot 4 is an RTMP output, and the library numbers those separately: its reports carry 1 and
  // its state is in rtmp[1].
  ASSERT_EQ(REC_SetSaveFile(U16(server.Url("live", "castDrop")).c_str(), nullptr, nullptr, 4, nullptr), 1);
  ASSERT_EQ(REC_Start(1 << 4, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastLive, 0));
  // The publication must have reached the server before it can be dropped.
  ASSERT_TRUE(server.WaitForPublisher("live", "castDrop", true, 10000));
  ASSERT_TRUE(server.DropPublisher("live", "castDrop"));
  ASSERT_TRUE(log.WaitFor(eCastRtmpReconnected, 1, 30000));
  // Reconnecting is the last of the three steps, so the loss and the attempt must already be in
  // the log and need no real wait.
  EXPECT_TRUE(log.WaitFor(eCastRtmpLost, 1, 1));
  EXPECT_TRUE(log.WaitFor(eCastRtmpReconnecting, 1, 1));
  // Cleared right after the report of 28 returns.
  EXPECT_TRUE(WaitUntil([] { return REC_GetStatus()->rtmp[1].attempt == 0; }, 5000));
  REC_Stop();
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  // The lost connection leaves no trace in the run statuses: the run stays live while the output
  // reconnects.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}

TEST_F(Brimcast, Mp4OnAFullDiskStopsWithItsOutputIndex) {
  Plexa_SimAddGame(4600, "simgame", 320, 240, 1);
  ASSERT_EQ(GA_SelectGame(4600), 1);
  // On Linux /dev/full can be opened, but writes to it fail with a full-disk error, so the failure
  // comes from writing and not from opening.
  ASSERT_EQ(REC_SetSaveFile(u"/dev/full", nullptr, nullptr, 1, nullptr), 1);
  ASSERT_EQ(REC_Start(1 << 1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0, 30000));
  // The detail of the stopping report is the slot that failed, here 1.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 1}, {0, 0}}));
}

TEST_F(Brimcast, StopsFromHostCallbacksAndConcurrentStops) {
  Plexa_SimAddGame(4700, "simgame", 160, 120, 1);
  REC_SetSaveFile(U16(temp.File("s.flv")).c_str(), nullptr, nullptr, 0, nullptr);
  // A stop from the report of 1: the start ends and cleans up.
  log.SetHook([](int code, unsigned) {
    if (code == eCastPreparing) REC_Stop();
  });
  ASSERT_EQ(GA_SelectGame(4700), 1);
  // The stop comes before the run is live, so the start itself fails and status 2 is missing from
  // the list below.
  EXPECT_EQ(REC_Start(1, 0), 0);
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {3, 0}, {0, 0}}));
  log.Clear();

  // A stop from the report of 2, on the library's own thread.
  log.SetHook([](int code, unsigned) {
    // A stop that waited here for the reporting thread to finish would wait for itself, so it has
    // to return first and let the run wind down afterwards.
    if (code == eCastLive) REC_Stop();
  });
  ASSERT_EQ(GA_SelectGame(4700), 1);
  ASSERT_EQ(REC_Start(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  // The hook would otherwise stop the next run as soon as it went live, ahead of the threads
  // below.
  log.SetHook(nullptr);
  log.Clear();

  // Many stops at once: one reports.
  ASSERT_EQ(GA_SelectGame(4700), 1);
  ASSERT_EQ(REC_Start(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastLive, 0));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([] { REC_Stop(); });
  for (auto& t : stoppers) t.join();
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  // Eight stops must still give one stopping and one idle report.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}

TEST_F(Brimcast, AreaPickerAndRefusedSelections) {
  castdesk::test::AreaPicker trapsel;
  ASSERT_NE(trapsel.library, nullptr);
  auto setAnswer = trapsel.setAnswer;
  ASSERT_NE(setAnswer, nullptr);
  Plexa_SimAddGame(4800, "simgame", 160, 120, 1);
  ASSERT_EQ(GA_SelectGame(4800), 1);
  // Cancelled, and a window that does not exist: nothing changes.
  setAnswer(true, 0, nullptr);
  // The values are markers: a refused selection must leave the caller's rectangle untouched.
  RECT area{1, 2, 3, 4};
  // A window of -1 asks the area picker, which has been told to answer as cancelled.
  EXPECT_EQ(GA_SelectDesktop(-1, 0, &area, 0), 0);
  EXPECT_EQ(GA_SelectDesktop(HWND(0x7ffffff0), 0, &area, 0), 0);
  EXPECT_EQ(GA_GetSelectedGame(), 4800);
  EXPECT_EQ(area.left, 1);
  // A picked area with no area of the caller's, then with one.
  RECT picked{100, 50, 740, 410};
  setAnswer(false, 0, &picked);
  EXPECT_EQ(GA_SelectDesktop(-1, 0, nullptr, 0), 1);
  EXPECT_EQ(GA_GetSelectedGame(), -1);
  // The picked area is also written back to the caller's rectangle when one is passed.
  EXPECT_EQ(GA_SelectDesktop(-1, 0, &area, 0), 1);
  EXPECT_EQ(area.left, 100);
  EXPECT_EQ(area.bottom, 410);
  trapsel.Close();
  EXPECT_EQ(GA_Screenshot(-1, 0, 1, 0, 0, u"/nonexistent/x.jpg", 90), 0);
}

TEST_F(Brimcast, ShortcutKeyCallsBackUntilRemoved) {
  if (!StartX()) GTEST_SKIP() << "no Xvfb";
  Display* display = XOpenDisplay(xvfb.Display().c_str());
  ASSERT_NE(display, nullptr);
  // Static because the callback is a plain function pointer, so its lambda cannot capture a local.
  // It is reset below in case the test is repeated in one process.
  static std::atomic<int> hits{0};
  hits = 0;
  ASSERT_EQ(SK_SetShortcutKeyCb([](int id, void*) { hits += id == 7; }, nullptr), 1);
  ASSERT_EQ(SK_SetShortcutKey(7, ControlMask, XK_F9), 1);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L), f9 = XKeysymToKeycode(display, XK_F9);
  // Control is held down around F9, as a user would do it, and XSync makes sure that the server
  // has processed the events before the lambda returns.
  auto press = [&] {
    XTestFakeKeyEvent(display, control, True, 0);
    XTestFakeKeyEvent(display, f9, True, 0);
    XTestFakeKeyEvent(display, f9, False, 0);
    XTestFakeKeyEvent(display, control, False, 0);
    XSync(display, False);
  };
  press();
  EXPECT_TRUE(WaitUntil([] { return hits.load() > 0; }, 10000));
  EXPECT_EQ(SK_RemoveShortcutKey(7), 1);
  const int before = hits.load();
  press();
  // Gives a callback that is wrongly still registered time to arrive before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hits.load(), before);
  SK_SetShortcutKeyCb(nullptr, nullptr);
  XCloseDisplay(display);
}

TEST_F(Brimcast, SoundDevicesAndTheEncodedRate) {
  EXPECT_EQ(RA_devCount(1), 1);
  EXPECT_EQ(std::u16string(RA_DevName(1, 0)), u"Speakers");
  EXPECT_EQ(RA_devCount(0), 1);
  ASSERT_EQ(RA_SetVolume(1, 0.5f), 1);
  EXPECT_NEAR(RA_Volume(1), 0.5f, 0.01f);
  ASSERT_EQ(RA_SetCurrent(1, RA_DevId(1, 0)), 1);
  EXPECT_EQ(std::u16string(RA_Current(1)), std::u16string(RA_DevId(1, 0)));
  ASSERT_EQ(RA_Enable(1, 1), 1);
  EXPECT_EQ(RA_IsEnabled(1), 1);
  ASSERT_EQ(RA_Enable(0, 0), 1);
  EXPECT_EQ(RA_IsEnabled(0), 0);
  // Replaces the 44100 Hz from SetUp, so finding 22050 in the file shows that the setting reached
  // the encoder.
  ASSERT_EQ(RA_SetEncAudioParam(2, 22050, 0, 0, 64), 1);
  Plexa_SimAddGame(4900, "simgame", 160, 120, 1);
  ASSERT_EQ(GA_SelectGame(4900), 1);
  const std::string flv = temp.File("a.flv");
  ASSERT_NO_FATAL_FAILURE(RecordFlv(flv, 2));
  EXPECT_EQ(ProbeValue(sdktest::ProbeStream(flv, "a:0"), "sample_rate"), "22050");
}

TEST_F(Brimcast, CameraAsThePictureAndAsAnOverlay) {
  EXPECT_EQ(CA_CameraCount(), 1);
  EXPECT_EQ(std::u16string(CA_GetIdentity(0)), u"cam-a");
  EXPECT_EQ(CA_GetResolutionCount(0), 1);
  EXPECT_EQ(CA_GetResolution(0, 0), int64_t(240) << 32 | 320);
  EXPECT_EQ(CA_OpenCamera(u"no-such", 320, 240, nullptr, nullptr), 0);
  EXPECT_EQ(CA_OpenCamera(u"cam-a", -1, 240, nullptr, nullptr), 0);
  CameraFrames frames;
  // Identities match without regard to case: the camera was added as cam-a.
  ASSERT_EQ(CA_OpenCamera(u"CAM-A", 320, 240, &CameraFrames::Callback, &frames), 1);
  EXPECT_EQ(CA_OpenCamera(u"cam-a", 320, 240, nullptr, nullptr), 0);  // one at a time
  const std::string picture = temp.File("cam.flv");
  // No game or desktop is selected, so the open camera itself becomes the picture.
  ASSERT_NO_FATAL_FAILURE(RecordFlv(picture, 3));
  EXPECT_GT(frames.frames.load(), 3);
  EXPECT_EQ(frames.empty.load(), 0);  // the unsubscribing call is no frame
  const std::string video = sdktest::ProbeStream(picture, "v:0");
  EXPECT_EQ(ProbeValue(video, "width"), "320");
  EXPECT_EQ(ProbeValue(video, "height"), "240");
  log.Clear();

  // Over a 640 x 480 game, laid into (10, 10, 330, 250). A run leaves the
  // size it used as the encoder's setting.
  EXPECT_EQ(RV_GetSize(), int64_t(240) << 32 | 320);
  // Back to full size; otherwise the game would be recorded at the camera's 320 x 240.
  ASSERT_EQ(RV_SetSize(-100, -100), 1);
  Plexa_SimAddGame(5000, "simgame", 640, 480, 1);
  ASSERT_EQ(GA_SelectGame(5000), 1);
  // Only one camera can be open, so this succeeds because the finished run has released the first
  // one.
  ASSERT_EQ(CA_OpenCamera(u"cam-a", 320, 240, nullptr, nullptr), 1);
  // Zero width and height take the camera's own size: 10 + 320 = 330 and 10 + 240 = 250.
  ASSERT_EQ(CA_SetCameraOverlay(10, 10, 0, 0), 1);
  const std::string overlay = temp.File("overlay.flv");
  ASSERT_NO_FATAL_FAILURE(RecordFlv(overlay, 3));
  const std::vector<uint8_t> last = legacytest::LastFrame(overlay, 640, 480);
  ASSERT_FALSE(last.empty());
  // A pixel takes four bytes with red in the third, so (16, 130) is at (130 * 640 + 16) * 4 + 2 =
  // 332866.
  auto red = [&](int x, int y) { return int(last[(size_t(y) * 640 + x) * 4 + 2]); };
  // The camera's red rises left to right inside the rectangle.
  EXPECT_LT(red(16, 130), 80);
  // The two points lie 6 and 8 pixels inside the left and right edges, and the wide limits leave
  // room for compression losses.
  EXPECT_GT(red(322, 130), 180);
}

TEST_F(Brimcast, CameraBesideAGameIsNotThePictureAndClosesWhileFramesFlow) {
  Plexa_SimAddGame(5100, "simgame", 320, 240, 1);
  ASSERT_EQ(GA_SelectGame(5100), 1);
  ASSERT_EQ(CA_OpenCamera(u"cam-a", 320, 240, nullptr, nullptr), 1);
  const std::string flv = temp.File("beside.flv");
  ASSERT_EQ(REC_SetSaveFile(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(REC_Start(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastLive, 0));
  RunUntilStatistics(2);
  // Overlay on and off while frames flow: the encoder never reads a freed picture.
  for (int i = 0; i < 5; ++i) {
    CA_SetCameraOverlay(0, 0, 80, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    CA_CloseCamera();
    // Opening succeeds only if the close just before has already given the camera back, even in
    // the middle of a run.
    ASSERT_EQ(CA_OpenCamera(u"cam-a", 320, 240, nullptr, nullptr), 1);
    ds::SimFramesDelivered(u"cam-a");
  }
  REC_Stop();
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  // The game's pictures only: the camera's gradient (dark left, bright right
  // red) is not the frame.
  const std::vector<uint8_t> last = legacytest::LastFrame(flv, 320, 240);
  ASSERT_FALSE(last.empty());
  auto red = [&](int x, int y) { return int(last[(size_t(y) * 320 + x) * 4 + 2]); };
  // Only both conditions together would show the camera's gradient; the game's picture may happen
  // to meet one of them.
  EXPECT_FALSE(red(5, 200) < 80 && red(315, 200) > 180);
}

TEST_F(Brimcast, UninitFromTheEncodersOwnReport) {
  Plexa_SimAddGame(5200, "simgame", 160, 120, 1);
  ASSERT_EQ(GA_SelectGame(5200), 1);
  REC_SetSaveFile(U16(temp.File("u.flv")).c_str(), nullptr, nullptr, 0, nullptr);
  std::atomic<int> calls{0};
  log.SetHook([&](int code, unsigned) {
    // The counter lets only the first statistics report shut the library down. The call comes from
    // the encoder's own report, so it must not wait for that report to return.
    if (code == eCastStatistics && calls++ == 0) REC_Uninit();
  });
  ASSERT_EQ(REC_Start(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  // The hook refers to the local counter and must not be called once this test has returned.
  log.SetHook(nullptr);
  // The library starts again.
  ASSERT_EQ(REC_Init(u"Acme", u"Studio", &StatusLog::Callback, &log), 1);
  ASSERT_EQ(GA_SelectGame(5200), 1);
  ASSERT_EQ(REC_Start(1, 0), 1);
  EXPECT_TRUE(log.WaitFor(eCastLive, 0));
}

TEST_F(Brimcast, RefusedDesktopCaptureEndsTheStartWithTwentyOne) {
  if (!StartX()) GTEST_SKIP() << "no Xvfb";
  // Another user holds the desktop capture object.
  IScreenRec* screen = ScreenRecInstance();
  // The shared capture object is kept busy, so the library's own attempt to capture the desktop is
  // turned down.
  ASSERT_NO_FATAL_FAILURE(legacytest::HoldDesktopCapture(screen));
  RECT area{0, 0, 320, 240};
  ASSERT_EQ(GA_SelectDesktop(0, 0, &area, 0), 1);
  ASSERT_EQ(REC_SetSaveFile(U16(temp.File("r.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  // The start still returns 1; the refusal arrives later, as a report.
  ASSERT_EQ(REC_Start(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eCastIdle, 21));
  // The refusal comes after the live report and goes straight to idle with 21, without a stopping
  // report in between.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {0, 21}}));
  // Frees the capture object, which the second run needs.
  screen->Stop();
  // The encoder stopped with the refusal: the next run starts.
  ASSERT_EQ(GA_SelectDesktop(0, 0, &area, 0), 1);
  ASSERT_EQ(REC_Start(1, 0), 1);
  EXPECT_TRUE(log.WaitFor(eCastLive, 0));
  EXPECT_TRUE(log.WaitForCode(eCastStatistics));
}
