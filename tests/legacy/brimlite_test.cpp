// A host program that drives libBrimlite.so through its exports alone, on a
// private Xvfb with simulated games and sound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "legacy/brimlite/brimlite.h"
#include "legacy_test_util.h"
#include "platform/coreaudio/sim_model.h"
#include "tests/audio/wave_format.h"
#include "tests/fixtures/devices/sim_devices.h"
#include "tests/fixtures/host/host_test.h"

using legacytest::WaitUntil;
using sdktest::StatusLog;
using sdktest::Statuses;
using sdktest::U16;

namespace {

// This edition's run statuses (0 to 4) in order, beside the shared log.
struct RunLog {
  // Guards runs, which Callback appends to while the test thread copies it out through Get.
  std::mutex mutex;
  Statuses runs;
  StatusLog* log = nullptr;
  static void Callback(int code, unsigned value, void* user) {
    auto* self = static_cast<RunLog*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // Codes above 4, such as the 20 that the sound device test listens for, go to the shared log
      // only, so a test can compare runs as an exact list.
      if (code >= 0 && code <= 4) self->runs.emplace_back(code, value);
    }
    // Passed on after the lock is released: a hook in the shared log may call back into the
    // library, as REC_Uninit does in the last test, and the status that follows enters Callback
    // again.
    StatusLog::Callback(code, value, self->log);
  }
  Statuses Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
};

class Brimlite : public castdesk::test::HostTest {
 protected:
  void SetUp() override {
    PrivateRuntime();
    PrivateHome();
    castdesk::test::UseTwoTones();
    // Has to be set before REC_Init, since Callback hands this pointer on with the first status it
    // gets.
    runLog.log = &log;
    ASSERT_EQ(REC_Init(nullptr, nullptr, &RunLog::Callback, &runLog), 1);
    ASSERT_EQ(RA_SetSample(0x800), 1);
    RV_SetFps(25.0f);
  }
  void TearDown() override {
    // The result is not checked, because some tests arrive here with no run or with one that has
    // already ended.
    REC_Stop();
    // Expected to give 1 even after UninitFromTheSoundDevicesReport, where the hook has already
    // called it once.
    EXPECT_EQ(REC_Uninit(), 1);
    Plexa_SimClearGames();
  }
  StatusLog log;
  RunLog runLog;
};

}  // namespace

TEST(BrimliteLibrary, ExportsJustItsSet) {
  const std::set<std::string> expected = {
      "GA_GameCount", "GA_GameInfoByInd", "GA_GameInfoByPid", "GA_GetSelectedGame", "GA_ScreenshotOnce",
      "GA_SelectDesktop", "GA_SelectGame", "GA_SetCursorCapture", "RA_Current", "RA_DevCount", "RA_DevId",
      "RA_DevName", "RA_Enable", "RA_GetBitrate", "RA_GetSample", "RA_IsEnabled", "RA_SetAloneSave",
      "RA_SetBitrate", "RA_SetCurrent", "RA_SetSample", "RA_SetSampleEx", "RA_SetVolume", "RA_Volume",
      "REC_DefaultDir", "REC_GetStatus", "REC_Init", "REC_Start", "REC_StartLive", "REC_Stop", "REC_Uninit",
      "RV_GetBitrate", "RV_GetFps", "RV_GetFrameParams", "RV_GetPreset", "RV_SetBitrate", "RV_SetFps",
      "RV_SetFrameParams", "RV_SetLiveUrl", "RV_SetPreset", "RV_SetSaveFile", "SK_RemoveShortcutKey",
      "SK_SetShortcutKey", "SK_SetShortcutKeyCb"};
  // A set drops repeats, so a name typed twice in place of another would show here as 42.
  ASSERT_EQ(expected.size(), 43u);
  EXPECT_EQ(legacytest::ExportedNames(castdesk::test::BinFile("libBrimlite.so")), expected);
}

TEST_F(Brimlite, DesktopAreaToFlvWithStatisticsAndOnlyTheMachinesSound) {
  if (!StartX()) GTEST_SKIP() << "no Xvfb";
  legacytest::Painter painter(xvfb.Display());
  ASSERT_TRUE(painter.Ok());
  EXPECT_EQ(RA_DevCount(), 1);  // switches the microphone side off
  EXPECT_EQ(std::u16string(RA_DevName(0)), u"Speakers");
  ASSERT_EQ(RA_Enable(1), 1);
  EXPECT_EQ(RA_IsEnabled(), 1);
  ASSERT_EQ(RA_SetBitrate(96), 1);
  EXPECT_EQ(RA_GetBitrate(), 96);
  ASSERT_EQ(RA_SetAloneSave(1, u"/tmp/x.aac"), 1);
  EXPECT_EQ(std::u16string(REC_DefaultDir(7)), u"");
  const std::u16string videos = REC_DefaultDir(1);
  // The suffix has 7 characters; a path shorter than that would make the position wrap and substr
  // throw.
  EXPECT_EQ(videos.substr(videos.size() - 7), u"/Kavlo/");
  // Live output is refused at both entry points, the start and the address, and the file recording
  // below still works afterwards.
  EXPECT_EQ(REC_StartLive(1), 0);
  EXPECT_EQ(RV_SetLiveUrl(u"rtmp://127.0.0.1/live/x", nullptr, nullptr), 0);
  EXPECT_EQ(GA_SelectDesktop(-1, 0, nullptr), 0);
  // 1200 - 880 gives 320 and 540 - 300 gives 240, the size the finished file is probed for.
  RECT area{880, 300, 1200, 540};  // across the colours' border
  ASSERT_EQ(GA_SelectDesktop(0, 0, &area), 1);
  const std::string flv = temp.File("lite.flv");
  ASSERT_EQ(RV_SetSaveFile(U16(flv).c_str(), nullptr, nullptr, 0), 1);
  ASSERT_EQ(REC_Start(), 1);
  // A second start during a run is refused without a status of its own: the list checked after the
  // stop holds a single {1, 0}.
  EXPECT_EQ(REC_Start(), 0);
  // At the 25 frames a second set in SetUp, 40 frames take about 1.6 s, so the checks on more than
  // half a second of run time have room.
  ASSERT_TRUE(WaitUntil([] { return REC_GetStatus()->framesPushed >= 40; }));
  const BrimliteStatus* record = REC_GetStatus();
  EXPECT_EQ(record->status, 3);
  EXPECT_GT(record->frameRate, 5.0f);
  EXPECT_LT(record->frameRate, 40.0f);
  EXPECT_GT(record->time, 0.5f);
  EXPECT_GT(record->elapsedMs, 500);
  EXPECT_GT(record->lastFrameId, 0);
  EXPECT_EQ(record->dropValue, 0.0f);
  EXPECT_EQ(record->notifyValue, 0.0f);
  ASSERT_EQ(REC_Stop(), 1);
  // Read without waiting, so status 4 must have been reported by the time REC_Stop returns.
  EXPECT_EQ(runLog.Get(), (Statuses{{1, 0}, {3, 0}, {4, 0}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log.Count(0), 0);  // the encoder's stop of our own stop is not reported
  EXPECT_EQ(REC_GetStatus()->status, 4);

  const std::string video = sdktest::ProbeStream(flv, "v:0");
  EXPECT_EQ(ProbeValue(video, "width"), "320");
  EXPECT_EQ(ProbeValue(video, "height"), "240");
  const auto levels = legacytest::ToneLevels(flv);
  // The first level is the loopback tone, which must be there; the second is the microphone's,
  // which must be missing because RA_DevCount switched that side off.
  EXPECT_GT(levels.first, 0.1);
  EXPECT_LT(levels.second, 0.05);
  const std::vector<uint8_t> last = legacytest::LastFrame(flv, 320, 240);
  ASSERT_FALSE(last.empty());
  // Four bytes a pixel with blue first and red third: row 20, column 20 has its red at (20 * 320 +
  // 20) * 4 + 2 = 25682.
  EXPECT_GT(last[(size_t(20) * 320 + 20) * 4 + 2], 150);   // red left of the border
  EXPECT_GT(last[(size_t(20) * 320 + 300) * 4 + 0], 150);  // blue right of it
}

TEST_F(Brimlite, GameEndsTheRecording) {
  Plexa_SimAddGame(6100, "simgame", 320, 240, 1);
  PlexaProcInfo info{};
  EXPECT_EQ(GA_GameInfoByPid(nullptr, 6100), nullptr);
  ASSERT_EQ(GA_GameInfoByPid(&info, 6100), &info);
  ASSERT_EQ(GA_SelectGame(6100), 1);
  EXPECT_EQ(GA_GetSelectedGame(), 6100);
  ASSERT_EQ(RV_SetSaveFile(U16(temp.File("g.flv")).c_str(), nullptr, nullptr, 0), 1);
  ASSERT_EQ(REC_Start(), 1);
  // Frames must have arrived before the game is ended, so that the stop seen below is that of a
  // working recording.
  ASSERT_TRUE(WaitUntil([] { return REC_GetStatus()->framesPushed >= 5; }));
  ASSERT_EQ(Plexa_SimEndGame(6100), 1);
  // Nobody calls REC_Stop here; the value 43 tells this end from the caller's own stop, which
  // reports {4, 0}.
  ASSERT_TRUE(log.WaitFor(4, 43));
  EXPECT_EQ(runLog.Get(), (Statuses{{1, 0}, {3, 0}, {4, 43}}));
}

TEST_F(Brimlite, FullDiskStopsWithFiftyTwo) {
  Plexa_SimAddGame(6200, "simgame", 320, 240, 1);
  ASSERT_EQ(GA_SelectGame(6200), 1);
  // On Linux this device opens normally and fails writes with a full-disk error, so the start
  // succeeds and the fault appears during the run.
  ASSERT_EQ(RV_SetSaveFile(u"/dev/full", nullptr, nullptr, 0), 1);
  ASSERT_EQ(REC_Start(), 1);
  ASSERT_TRUE(log.WaitFor(4, 52, 30000));
  EXPECT_EQ(runLog.Get(), (Statuses{{1, 0}, {3, 0}, {4, 52}}));
  // The run's clock stopped with it.
  const int32_t elapsed = REC_GetStatus()->elapsedMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(REC_GetStatus()->elapsedMs, elapsed);
  // Still gives 1 although the run has already ended by itself.
  EXPECT_EQ(REC_Stop(), 1);
  // The next start is accepted.
  ASSERT_EQ(RV_SetSaveFile(U16(temp.File("after.flv")).c_str(), nullptr, nullptr, 0), 1);
  ASSERT_EQ(GA_SelectGame(6200), 1);
  EXPECT_EQ(REC_Start(), 1);
}

TEST_F(Brimlite, EightBitSoundIsRefusedAndTheEncoderDoesNotRun) {
  Plexa_SimAddGame(6300, "simgame", 160, 120, 1);
  ASSERT_EQ(GA_SelectGame(6300), 1);
  WAVEFORMATEX eight = PlainFormat(WAVE_FORMAT_PCM, 1, 22050, 8);
  // The setter takes the format and RA_GetSample returns it; the refusal comes only with
  // REC_Start.
  ASSERT_EQ(RA_SetSampleEx(&eight), 1);
  EXPECT_EQ(RA_GetSample()->wBitsPerSample, 8);
  ASSERT_EQ(RV_SetSaveFile(U16(temp.File("e.flv")).c_str(), nullptr, nullptr, 0), 1);
  EXPECT_EQ(REC_Start(), 0);
  // Status 3 is missing between the two entries, which shows that the run failed before the
  // encoder started.
  EXPECT_EQ(runLog.Get(), (Statuses{{1, 0}, {0, 37}}));
  ASSERT_EQ(RA_SetSample(0x40), 1);
  EXPECT_EQ(REC_Start(), 1);
}

TEST_F(Brimlite, RefusedCaptureStopsTheEncoderAndReports) {
  if (!StartX()) GTEST_SKIP() << "no Xvfb";
  // Another user holds the desktop capture object: the start is refused.
  IScreenRec* screen = ScreenRecInstance();
  // An ASSERT inside a helper leaves only the helper, so this wrapper is needed to end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(legacytest::HoldDesktopCapture(screen));
  ASSERT_EQ(screen->IsRunning(), 1);
  RECT area{0, 0, 320, 240};
  ASSERT_EQ(GA_SelectDesktop(0, 0, &area), 1);
  ASSERT_EQ(RV_SetSaveFile(U16(temp.File("r.flv")).c_str(), nullptr, nullptr, 0), 1);
  EXPECT_EQ(REC_Start(), 0);
  // Status 3 comes before the failure: the encoder was already running when the capture was
  // refused.
  EXPECT_EQ(runLog.Get(), (Statuses{{1, 0}, {3, 0}, {0, 21}}));
  EXPECT_EQ(REC_GetStatus()->status, 0);
  screen->Stop();
  // The encoder was stopped with the refusal: the next start runs.
  EXPECT_EQ(REC_Start(), 1);
  ASSERT_TRUE(WaitUntil([] { return REC_GetStatus()->framesPushed >= 3; }));
}

TEST_F(Brimlite, UninitFromTheSoundDevicesReport) {
  Plexa_SimAddGame(6400, "simgame", 160, 120, 1);
  ASSERT_EQ(GA_SelectGame(6400), 1);
  ASSERT_EQ(RV_SetSaveFile(U16(temp.File("u.flv")).c_str(), nullptr, nullptr, 0), 1);
  ASSERT_EQ(REC_Start(), 1);
  ASSERT_TRUE(WaitUntil([] { return REC_GetStatus()->framesPushed >= 3; }));
  log.SetHook([](int code, unsigned) {
    // Runs inside the status callback, on the thread that brought the report, so REC_Uninit must
    // not wait for that thread to finish.
    if (code == 20) REC_Uninit();
  });
  // A device plugged in: the report comes on the audio front's thread.
  ca::SimulatedModel().AddDevice(audiotest::Device(ca::eRender, u"spk2", u"Speakers 2", ca::Speakers, 660.0));
  // An uninit during a run ends it like the caller's own stop, with value 0.
  ASSERT_TRUE(log.WaitFor(4, 0));
  log.SetHook(nullptr);
  EXPECT_EQ(runLog.Get(), (Statuses{{1, 0}, {3, 0}, {4, 0}}));
}
