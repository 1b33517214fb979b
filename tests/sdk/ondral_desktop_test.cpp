// Desktop and game sources through libOndral.so's exports, on a private
// Xvfb, with the capture library's companion program and simulated games.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_test_util.h"
#include "platform/plexa/plexa.h"
#include "sdk/api/ondral.h"
#include "sdk_test_util.h"
#include "tests/fixtures/xvfb/painted_root.h"
#include "tests/fixtures/host/host_test.h"
#include "tests/fixtures/devices/sim_devices.h"

namespace fs = std::filesystem;
using sdktest::StatusLog;
using sdktest::Statuses;
using sdktest::U16;

namespace {

using Painter = castdesk::test::PaintedRoot;

using sdktest::ToneLevels;

// Children of this process running the program at path.
std::vector<pid_t> ChildrenRunning(const std::string& path) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).string() != path) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

class OndralDesktop : public castdesk::test::HostTest {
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
    Plexa_SimClearGames();
  }

  // The whole desktop at half size and 30 frames a second into an FLV and
  // an MP4 file named so.
  void HalfDesktopInto(const std::string& name, std::string* flv, std::string* mp4) {
    ASSERT_EQ(VidParam_SetFps(30.0f), 1);
    ASSERT_EQ(VidParam_SetSize(-50, -50), 1);
    ASSERT_EQ(RLGrap_SetSource_Desktop(0, 0, nullptr, 1), 1);
    *flv = temp.File(name + ".flv");
    *mp4 = temp.File(name + ".mp4");
    ASSERT_EQ(RecLive_SetSavePath(U16(*flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(*mp4).c_str(), nullptr, nullptr, 1, nullptr), 1);
  }

  StatusLog log;
};

}  // namespace

TEST_F(OndralDesktop, HalfSizeDesktopIntoFlvAndMp4WithBothTones) {
  Painter painter(xvfb.Display());
  ASSERT_TRUE(painter.Ok());
  ASSERT_EQ(AudParam_Enable(1, 1), 1);
  ASSERT_EQ(AudParam_Enable(0, 1), 1);
  std::string flv, mp4;
  ASSERT_NO_FATAL_FAILURE(HalfDesktopInto("d", &flv, &mp4));
  ASSERT_EQ(RecLive_StartPublish(0x3, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  // The next encoded frame as a JPEG fitted into 600 x 600.
  sdktest::Thumbnail thumb;
  RecLive_GetThumbnailData(600, 600, 1, &sdktest::Thumbnail::Done, &thumb);
  // Three statistics and a second and a half of frames at the asked rate,
  // however long a busy machine takes for them.
  constexpr int kFrames = 45;
  auto enoughFrames = [&] {
    return log.Count(eLiveStatistics) >= 3 && RecLive_GetStatus()->stats.framesEncoded >= kFrames;
  };
  for (int i = 0; i < 12000 && !enoughFrames(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool enough = enoughFrames();
  RecLive_StopPublish();
  EXPECT_TRUE(enough) << RecLive_GetStatus()->stats.framesEncoded << " frames";
  const int64_t encoded = RecLive_GetStatus()->stats.framesEncoded;
  {
    std::lock_guard<std::mutex> lock(thumb.mutex);
    EXPECT_EQ(sdktest::JpegSize(thumb.jpeg), std::make_pair(600, 337));
  }
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  EXPECT_GE(log.Count(eLiveStatistics), 3);

  for (const std::string& file : {flv, mp4}) {
    SCOPED_TRACE(file);
    std::string out;
    RunProgram({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,width,height,avg_frame_rate,nb_read_packets:format=duration", "-of",
                "default=nokey=0:noprint_wrappers=1", file},
               &out);
    EXPECT_EQ(ProbeValue(out, "codec_name"), "h264");
    EXPECT_EQ(ProbeValue(out, "width"), "960");
    EXPECT_EQ(ProbeValue(out, "height"), "540");
    const double duration = std::atof(ProbeValue(out, "duration").c_str());
    EXPECT_GT(duration, 1.5);
    // Every frame the encoder reported is in the file.
    const int64_t frames = std::atoll(ProbeValue(out, "nb_read_packets").c_str());
    EXPECT_GE(frames, std::max<int64_t>(encoded, kFrames)) << out;
    // The FLV declares the asked rate. The MP4's frames are stamped on
    // arrival: its picture lasts as long as its sound, at no rate above the
    // asked one.
    const std::string rate = ProbeValue(out, "avg_frame_rate");
    const double fps = std::atof(rate.c_str()) / std::max(1.0, std::atof(rate.substr(rate.find('/') + 1).c_str()));
    if (file == flv) {
      EXPECT_EQ(rate, "30/1");
    } else {
      auto streamDuration = [&](const char* stream) {
        std::string text;
        RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=duration", "-of",
                    "default=nokey=0:noprint_wrappers=1", file},
                   &text);
        return std::atof(ProbeValue(text, "duration").c_str());
      };
      EXPECT_NEAR(streamDuration("v:0"), streamDuration("a:0"), 0.5);
    }
    EXPECT_LT(fps, 31.0) << rate;
    const auto levels = ToneLevels(file);
    EXPECT_GT(levels.first, 0.1);
    EXPECT_GT(levels.second, 0.1);
  }
  const std::vector<uint8_t> last = sdktest::LastFrame(flv, 960, 540);
  ASSERT_FALSE(last.empty());
  sdktest::ExpectPaintedHalves(last);
}

// The video packets of a 30 fps file, the slots from its first picture to
// its last, and the first picture's slot (frames after the file's 0).
struct Slots {
  int packets = 0;
  int due = 0;
  int first = 0;
};
static Slots PacketsAndDue(const std::string& file) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
              "csv=p=0", file},
             &out);
  std::istringstream lines(out);
  std::string line;
  int packets = 0;
  double first = 0, last = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const double t = std::atof(line.c_str());
    first = packets == 0 ? t : std::min(first, t);
    last = packets == 0 ? t : std::max(last, t);
    ++packets;
  }
  return {packets, packets ? int(std::lround((last - first) * 30.0)) + 1 : 0, int(std::lround(first * 30.0))};
}

// Every slot of the run is a frame in the files or a lost-frame report, also
// when the encoder stalls for longer than the capture may catch up on.
TEST_F(OndralDesktop, EveryFrameReachesTheFilesOrIsReportedLost) {
  Painter painter(xvfb.Display());
  ASSERT_TRUE(painter.Ok());
  AudParam_Enable(1, 0);
  AudParam_Enable(0, 0);
  std::string flv, mp4;
  ASSERT_NO_FATAL_FAILURE(HalfDesktopInto("e", &flv, &mp4));
  // The encode thread sleeps in its first statistics report: its queue fills,
  // the capture waits for it and then gives up the slots it cannot catch up.
  std::atomic<bool> stalled{false};
  std::mutex idsMutex;
  std::set<unsigned> lostIds;
  log.SetHook([&](int code, unsigned value) {
    if (code == eLiveFrameDropped) {
      std::lock_guard<std::mutex> lock(idsMutex);
      lostIds.insert(value);
    }
    if (code == eLiveStatistics && !stalled.exchange(true))
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  ASSERT_EQ(RecLive_StartPublish(0x3, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  for (int i = 0; i < 6000 && log.Count(eLiveStatistics) < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RecLive_StopPublish();
  log.SetHook(nullptr);
  const int lost = log.Count(eLiveFrameDropped);
  EXPECT_GT(lost, 0);
  {
    std::lock_guard<std::mutex> lock(idsMutex);
    EXPECT_EQ(int(lostIds.size()), lost);  // each slot reported once
  }
  for (const std::string& file : {flv, mp4}) {
    SCOPED_TRACE(file);
    const auto [packets, due, first] = PacketsAndDue(file);
    EXPECT_GT(packets, 30);
    // Slots due after the last picture and before the stop (a loaded
    // machine's last grabs that never came) are reported too, in a row.
    std::lock_guard<std::mutex> lock(idsMutex);
    const int within = int(std::count_if(lostIds.begin(), lostIds.end(),
                                         [&](unsigned id) { return int(id) >= first && int(id) < first + due; }));
    EXPECT_EQ(packets + within, due);
    int next = first + due;
    for (auto it = lostIds.lower_bound(unsigned(first + due)); it != lostIds.end(); ++it, ++next)
      EXPECT_EQ(int(*it), next) << "a slot after the last picture reported out of order";
  }
}

// A picture that comes late, or never (the X server stopped from before the
// start), costs the recording none of its sound: each file holds the
// machine's tone from its start to the stop, and a picture that comes
// stands at its own time after it.
TEST_F(OndralDesktop, ALateOrMissingPictureKeepsTheSoundFromTheStart) {
  Painter painter(xvfb.Display());
  ASSERT_TRUE(painter.Ok());
  AudParam_Enable(1, 1);
  AudParam_Enable(0, 0);
  ASSERT_EQ(VidParam_SetFps(30.0f), 1);
  // A size of its own: the start asks the stopped server nothing.
  ASSERT_EQ(VidParam_SetSize(960, 540), 1);
  ASSERT_EQ(RLGrap_SetSource_Desktop(0, 0, nullptr, 1), 1);
  for (const bool resumes : {true, false}) {
    SCOPED_TRACE(resumes ? "late" : "never");
    const std::string name = resumes ? "late" : "never";
    const std::string flv = temp.File(name + ".flv"), mp4 = temp.File(name + ".mp4");
    ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(mp4).c_str(), nullptr, nullptr, 1, nullptr), 1);
    const sdktest::HeldUpRun run = sdktest::RecordWithTheServerStopped(
        xvfb.Pid(), resumes, [] { return RecLive_StartPublish(0x3, 0) == 1; }, [] { RecLive_StopPublish(); });
    ASSERT_TRUE(run.ran);
    for (const std::string& file : {flv, mp4}) sdktest::ExpectSoundFromTheStart(file, run.recorded, run.resumedAt);
  }
}

TEST_F(OndralDesktop, GameIsRecordedAndItsEndStopsTheRun) {
  Plexa_SimAddGame(4321, "simgame", 320, 240, 1);
  ASSERT_EQ(RLGrap_ProcInfoByPid(4321).pid, 4321);
  ASSERT_EQ(RLGrap_SetSource_Game(4321), 1);
  AudParam_Enable(1, 0);
  AudParam_Enable(0, 0);
  ASSERT_EQ(VidParam_SetSize(0, 0), 1);
  const std::string flv = temp.File("g.flv");
  ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  ASSERT_TRUE(log.WaitForCode(eLiveStatistics));
  ASSERT_EQ(Plexa_SimEndGame(4321), 1);
  ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 44}, {0, 0}}));
  EXPECT_TRUE(log.WaitFor(eLiveGameEvent, 0, 1));
  EXPECT_EQ(ProbeValue(sdktest::ProbeStream(flv, "v:0"), "width"), "320");
}

TEST(OndralCompanion, RunsFromTheProgramFolderAndEndsWithTheHost) {
  const std::string program = castdesk::test::BinFile("Interface");
  ASSERT_TRUE(fs::exists(program));
  // A host that starts the library and ends without a word.
  TempFolder runtime;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t host = fork();
  if (host == 0) {
    close(ready[0]);
    // A folder of its own for the companion's one-copy lock, so copies that
    // other tests started do not make this one step back.
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const int ok = Ondral_Init(nullptr, nullptr, nullptr, nullptr);
    // Report the companion it started, then vanish.
    std::vector<pid_t> children = ChildrenRunning(fs::canonical(program).string());
    const pid_t child = ok && !children.empty() ? children[0] : 0;
    (void)!write(ready[1], &child, sizeof(child));
    _exit(0);
  }
  close(ready[1]);
  pid_t companion = 0;
  pollfd answer{ready[0], POLLIN, 0};
  const bool answered = poll(&answer, 1, 30000) == 1;
  if (!answered) kill(host, SIGKILL);
  ASSERT_TRUE(answered) << "the host did not report within 30 s";
  ASSERT_EQ(read(ready[0], &companion, sizeof(companion)), ssize_t(sizeof(companion)));
  close(ready[0]);
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(host, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(companion, 0);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = kill(companion, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  if (!gone) kill(companion, SIGKILL);  // it holds our output open
}

TEST_F(OndralDesktop, AreaPickedByTheUserOrCancelled) {
  // The picker answers what was set beside the library the SDK loads it from.
  castdesk::test::AreaPicker trapsel;
  ASSERT_NE(trapsel.library, nullptr);
  auto setAnswer = trapsel.setAnswer;
  ASSERT_NE(setAnswer, nullptr);
  setAnswer(true, 0, nullptr);
  EXPECT_EQ(RLGrap_SetSource_Desktop(-1, 0, nullptr, 1), 0);
  RECT area{100, 50, 740, 410};
  setAnswer(false, 0, &area);
  ASSERT_EQ(RLGrap_SetSource_Desktop(-1, 0, nullptr, 1), 1);
  ASSERT_EQ(VidParam_SetSize(0, 0), 1);
  AudParam_Enable(1, 0);
  AudParam_Enable(0, 0);
  const std::string flv = temp.File("area.flv");
  ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitForCode(eLiveStatistics));
  RecLive_StopPublish();
  const std::string video = sdktest::ProbeStream(flv, "v:0");
  EXPECT_EQ(ProbeValue(video, "width"), "640");
  EXPECT_EQ(ProbeValue(video, "height"), "360");
  trapsel.Close();
}
