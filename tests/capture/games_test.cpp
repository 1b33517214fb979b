// Game capture of the Plexa stand-in: simulated games, and "the game" as an
// X client of ours under a private Xvfb.
#include "tests/capture/x_helpers.h"

#include <X11/extensions/XTest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdlib>

// Checks game capture as a host would use it, first with games registered through the Plexa_Sim
// calls, then with a real X client. The GamesTest fixture gives Init the address of its Frames
// collector; callbacks fill it from another thread, and the tests wait on its condition variable
// before they compare. Uninit has to come before the collector is destroyed, because the callbacks
// write through that address.
extern char** environ;

using namespace castdesk::test;

namespace {

TEST(PlexaRecords, ByteLayoutOfTheRecords) {
  EXPECT_EQ(offsetof(PlexaProcInfo, pid), 0u);
  EXPECT_EQ(offsetof(PlexaProcInfo, name), 4u);
  EXPECT_EQ(offsetof(PlexaProcInfo, capturable), 24u);
  EXPECT_EQ(offsetof(PlexaProcInfo, width), 32u);
  EXPECT_EQ(offsetof(PlexaProcInfo, height), 36u);
  EXPECT_EQ(offsetof(PlexaFrameInfo, frameId), 0u);
  EXPECT_EQ(offsetof(PlexaFrameInfo, time), 8u);
  EXPECT_EQ(offsetof(PlexaFrameInfo, width), 16u);
  EXPECT_EQ(offsetof(PlexaFrameInfo, height), 20u);
  EXPECT_EQ(offsetof(PlexaFrameInfo, stride), 24u);
}

class GamesTest : public XTest {
 protected:
  void SetUp() override {
    XTest::SetUp();
    // GTEST_SKIP in the base leaves the base's SetUp alone, so the skip is asked for again here.
    // plexa then stays null, which TearDown allows for.
    if (IsSkipped()) return;
    plexa = PlexaInstance();
    ASSERT_EQ(plexa->Init(Frames::OnEvent, Frames::OnState, nullptr, Frames::OnSize, Frames::OnFrame, &frames), 1);
  }
  void TearDown() override {
    if (plexa) plexa->Uninit();
    Plexa_SimClearGames();
    // TearDown also runs after a failed ASSERT, when the client may still be alive. Without the
    // check, kill with pid 0 would signal the test's own process group.
    if (game > 0) {
      kill(game, SIGKILL);
      waitpid(game, nullptr, 0);
    }
  }
  // Passes size and position as decimal text and gives 0 when the spawn fails. The strings are
  // named locals because argv points into them during posix_spawn.
  pid_t StartGame(int w, int h, int x, int y) {
    const std::string path = std::string(std::getenv("CASTDESK_BIN_DIR")) + "/xgame";
    const std::string ws = std::to_string(w), hs = std::to_string(h), xs = std::to_string(x), ys = std::to_string(y);
    char* argv[] = {const_cast<char*>("xgame"), const_cast<char*>(ws.c_str()),
                    const_cast<char*>(hs.c_str()), const_cast<char*>(xs.c_str()), const_cast<char*>(ys.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
  }
  // Leaves out the size reports, so expected lists hold events and states in order of arrival. It
  // locks frames.mutex, so calling it from a WaitFor condition, which runs with that mutex held,
  // would deadlock.
  std::vector<std::string> Events() {
    std::lock_guard lock(frames.mutex);
    std::vector<std::string> out;
    for (const auto& e : frames.events)
      if (e.rfind("size", 0) != 0) out.push_back(e);
    return out;
  }
  IPlexa* plexa = nullptr;
  Frames frames;
  pid_t game = 0;
};

TEST_F(GamesTest, SimulatedGameRecordFramesAndEndEvents) {
  Plexa_SimAddGame(4242, "simgame", 320, 200, 1);
  Plexa_SimAddGame(4343, "hidden", 640, 480, 0);
  const int count = plexa->ProcCount();
  ASSERT_GE(count, 2);
  const PlexaProcInfo info = plexa->ProcInfoByPid(4242);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  int32_t field;
  std::memcpy(&field, bytes + 0, 4);
  EXPECT_EQ(field, 4242);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4), "simgame");
  std::memcpy(&field, bytes + 24, 4);
  EXPECT_NE(field, 0);
  std::memcpy(&field, bytes + 32, 4);
  EXPECT_EQ(field, 320);
  std::memcpy(&field, bytes + 36, 4);
  EXPECT_EQ(field, 200);
  EXPECT_EQ(plexa->ProcInfoByInd(0).pid, 4242);
  // Indexes run from 0 to count - 1; one past the end, like an unknown pid, gives a record with
  // pid 0.
  EXPECT_EQ(plexa->ProcInfoByInd(count).pid, 0);
  EXPECT_EQ(plexa->ProcInfoByPid(999999).pid, 0);

  EXPECT_EQ(plexa->StartCapture(4343, 30.0f), 0);  // not capturable
  EXPECT_EQ(plexa->StartCapture(999999, 30.0f), 0);
  ASSERT_EQ(plexa->StartCapture(4242, 30.0f), 1);
  ASSERT_TRUE(frames.WaitMore(3));
  {
    std::lock_guard lock(frames.mutex);
    EXPECT_EQ(frames.width, 320);
    EXPECT_EQ(frames.height, 200);
    EXPECT_TRUE(frames.idsRose);
    // The frame number sits in the first pixel.
    EXPECT_EQ(uint64_t(frames.last[0] | frames.last[1] << 8), frames.lastId);
  }
  const std::string folder = ::testing::TempDir();
  const std::u16string shot = std::u16string(folder.begin(), folder.end()) + u"/game.jpg";
  EXPECT_EQ(plexa->Screenshot(4242, 0, 1, 0, 0, shot.c_str(), 90), 1);
  EXPECT_EQ(plexa->Screenshot(4343, 0, 1, 0, 0, shot.c_str(), 90), 0);

  ASSERT_EQ(Plexa_SimEndGame(4242), 1);
  ASSERT_TRUE(frames.WaitFor([&] { return frames.events.size() >= 4; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{"event 0", "state 3", "state 0"}));
  EXPECT_EQ(plexa->ProcInfoByPid(4242).pid, 0);
}

TEST_F(GamesTest, NoCallbackAfterStopCapture) {
  Plexa_SimAddGame(5151, "stopme", 64, 64, 1);
  ASSERT_EQ(plexa->StartCapture(5151, 100.0f), 1);
  ASSERT_TRUE(frames.WaitMore(3));
  plexa->SetFps(5151, 60.0f);
  plexa->StopCapture(5151);
  // Read without the mutex, since no callback may still be running once StopCapture has returned.
  // At 60 frames a second the 150 ms below would fit about 9 more.
  const int count = frames.count;
  Plexa_SimEndGame(5151);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(frames.count, count);
  EXPECT_TRUE(Events().empty());  // a capture the host stopped raises no end
  plexa->StopCapture(5151);       // a second stop changes nothing
}

// The stop is made inside the frame callback, where waiting for that callback to finish would mean
// waiting for itself. The counter is static because a lambda used as a plain function pointer
// cannot capture.
TEST_F(GamesTest, StopCaptureFromItsOwnCallbackDoesNotHang) {
  Plexa_SimAddGame(6161, "selfstop", 32, 32, 1);
  static std::atomic<int> calls{0};
  calls = 0;
  ASSERT_EQ(plexa->Init(nullptr, nullptr, nullptr, nullptr,
                        [](int pid, const PlexaFrameInfo*, const void*, void*) {
                          if (++calls == 1) PlexaInstance()->StopCapture(pid);
                        },
                        nullptr),
            1);
  ASSERT_EQ(plexa->StartCapture(6161, 100.0f), 1);
  EXPECT_TRUE(WaitUntil([] { return calls.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
  plexa->Uninit();
}

TEST_F(GamesTest, InlineUiAnswersZero) {
  EXPECT_EQ(plexa->SetInlineUI(1, u"page", 0), 0);
  EXPECT_EQ(plexa->SendToInlineUI(1, u"message"), 0);
}

TEST_F(GamesTest, XGameIsListedAndCapturedThroughComposite) {
  game = StartGame(240, 160, 50, 60);
  ASSERT_GT(game, 0);
  ASSERT_TRUE(WaitUntil([&] { return plexa->ProcInfoByPid(game).capturable != 0; }));
  const PlexaProcInfo info = plexa->ProcInfoByPid(game);
  EXPECT_STREQ(info.name, "xgame");
  EXPECT_EQ(info.width, 240);
  EXPECT_EQ(info.height, 160);
  // Another window covers the game: its capture still gives its own pixels.
  const Window cover = MapOverrideWindow(0, 0, 600, 400, 0xFF00FF);
  ASSERT_EQ(plexa->StartCapture(game, 30.0f), 1);
  ASSERT_TRUE(frames.WaitMore(3));
  {
    std::lock_guard lock(frames.mutex);
    ASSERT_EQ(frames.width, 240);
    ASSERT_EQ(frames.height, 160);
    ASSERT_EQ(frames.Pixel(0, 0)[2], 0x77);
    // The first pixel carries a number n, low byte first, that shifts the blue ramp: with n = 300,
    // x = 10 gives 310 - 256 = 54. Mismatches are counted, so a wrong picture gives one failure
    // instead of up to 38240.
    const unsigned n = frames.Pixel(0, 0)[0] | frames.Pixel(0, 0)[1] << 8;
    int bad = 0;
    for (int y = 0; y < 160; ++y)
      for (int x = 1; x < 240; ++x) {
        const uint8_t* p = frames.Pixel(x, y);
        bad += p[0] != uint8_t(x + n) || p[1] != uint8_t(y) || p[2] != 0x40;
      }
    EXPECT_EQ(bad, 0);
  }
  kill(game, SIGKILL);
  waitpid(game, nullptr, 0);
  // The pid is reaped and may be given to another process, so TearDown must not signal it.
  game = 0;
  ASSERT_TRUE(frames.WaitFor([&] { return frames.events.size() >= 4; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{"event 0", "state 3", "state 0"}));
  XDestroyWindow(display, cover);
  XSync(display, False);
}

TEST_F(GamesTest, ShortcutKeyGrabbedOnTheRoot) {
  static std::atomic<int> hits{0};
  static std::atomic<int> lastId{0};
  plexa->SetShortcutKeyCb(
      [](int id, void*) {
        // Stored before hits goes up, so a test that sees the hit also sees its id.
        lastId = id;
        ++hits;
      },
      nullptr);
  ASSERT_EQ(plexa->SetShortcutKey(7, ControlMask, XK_F9), 1);
  // A real key press through XTEST, which only a grab lets us see.
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L), f9 = XKeysymToKeycode(display, XK_F9);
  // Control goes down first so that F9 arrives with ControlMask set; both are released, as the
  // suite shares one X server.
  XTestFakeKeyEvent(display, control, True, 0);
  XTestFakeKeyEvent(display, f9, True, 0);
  XTestFakeKeyEvent(display, f9, False, 0);
  XTestFakeKeyEvent(display, control, False, 0);
  XSync(display, False);
  EXPECT_TRUE(WaitUntil([&] { return hits.load() > 0; }, 10));
  EXPECT_EQ(lastId.load(), 7);
  EXPECT_EQ(plexa->RemoveShortcutKey(7), 1);
  EXPECT_EQ(plexa->RemoveShortcutKey(7), 0);
}

}  // namespace
