// Desktop capture of the Plexa stand-in under a private Xvfb.
#include "tests/capture/x_helpers.h"

#include <X11/extensions/XShm.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

using namespace castdesk::test;

namespace {

class DesktopTest : public XTest {
 protected:
  void SetUp() override {
    XTest::SetUp();
    if (IsSkipped()) return;
    EnableCursorCapture(0);
    Put(Root(), 0, 0, 1920, 1080, RootPattern);
    rec = CreateScreenRec();
  }
  void TearDown() override {
    if (rec) DestroyScreenRec(rec);
  }
  // Every pixel of the last frame equals the root pattern shifted by (dx, dy).
  static int Mismatches(const Frames& f, int dx, int dy) {
    int bad = 0;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) bad += At(f, x, y) != RootPattern(x + dx, y + dy);
    return bad;
  }
  IScreenRec* rec = nullptr;
};

TEST_F(DesktopTest, WholeScreenAndOffsetAreaArePixelExact) {
  struct Case {
    int x, y, w, h;
    int expectW, expectH;
  } cases[] = {{0, 0, 0, 0, 1920, 1080}, {301, 77, 640, 360, 640, 360}, {1919, 1079, 1, 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_EQ(rec->SetArea(c.x, c.y, c.w, c.h), 1);
    EXPECT_EQ(rec->GetSize().cx, c.expectW);
    EXPECT_EQ(rec->GetSize().cy, c.expectH);
    Frames f;
    ASSERT_EQ(rec->Start(30.0f, Frames::OnSize, Frames::OnFrame, &f), 1);
    EXPECT_EQ(rec->Start(30.0f, Frames::OnSize, Frames::OnFrame, &f), 0);  // already running
    ASSERT_TRUE(f.WaitMore(3));
    rec->Stop();
    const int frames = f.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.count, frames);  // nothing after Stop returned
    EXPECT_EQ(f.width, c.expectW);
    EXPECT_EQ(f.height, c.expectH);
    EXPECT_EQ(f.sizeCalls, 1);
    EXPECT_TRUE(f.idsRose);
    EXPECT_EQ(Mismatches(f, c.x, c.y), 0);
  }
}

TEST_F(DesktopTest, BadAreasAreRefused) {
  const int bad[][4] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {0, 0, -5, 10}, {0, 0, 10, -5},
                        {1900, 0, 100, 10}, {0, 1000, 10, 100}, {0, 0, 0, 10}, {5, 5, 0, 0}};
  for (const auto& a : bad) EXPECT_EQ(rec->SetArea(a[0], a[1], a[2], a[3]), 0) << a[0] << "," << a[1] << "," << a[2] << "," << a[3];
  EXPECT_EQ(rec->SetArea(0, 0, 1920, 1080), 1);
  EXPECT_EQ(rec->SetWindow(0, 0), 0);
  EXPECT_EQ(rec->SetWindow(0x7FFFFFF0, 0), 0);
  EXPECT_EQ(IsWindow(HWND(Root())), 1);
  EXPECT_EQ(IsWindow(0x7FFFFFF0), 0);
}

TEST_F(DesktopTest, WindowIsFollowedAndEndsWithIt) {
  const Window w = MapOverrideWindow(100, 120, 200, 150, 0);
  auto windowColour = [](int x, int y) { return uint32_t(0x200000 | (x & 255) << 8 | (y & 255)); };
  Put(w, 0, 0, 200, 150, windowColour);
  ASSERT_EQ(rec->SetWindow(HWND(w), 0), 1);
  EXPECT_EQ(rec->GetSize().cx, 200);
  Frames f;
  ASSERT_EQ(rec->Start(30.0f, Frames::OnSize, Frames::OnFrame, &f), 1);
  ASSERT_TRUE(f.WaitMore(2));
  auto matches = [&] {
    std::lock_guard lock(f.mutex);
    if (f.width != 200 || f.height != 150) return false;
    for (int y = 0; y < 150; y += 7)
      for (int x = 0; x < 200; x += 5)
        if (At(f, x, y) != windowColour(x, y)) return false;
    return true;
  };
  EXPECT_TRUE(matches());
  XMoveWindow(display, w, 900, 500);
  XSync(display, False);
  Put(w, 0, 0, 200, 150, windowColour);
  ASSERT_TRUE(f.WaitMore(3));
  EXPECT_TRUE(matches());
  XDestroyWindow(display, w);
  XSync(display, False);
  EXPECT_TRUE(WaitUntil([&] { return rec->IsRunning() == 0; }));
  const int frames = f.count;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.count, frames);
}

TEST_F(DesktopTest, CursorShowsOnlyWithCursorCapture) {
  // A solid 16 x 16 pointer in pure red, hot spot at its top-left corner.
  const Pixmap bits = XCreatePixmap(display, Root(), 16, 16, 1);
  const GC gc = XCreateGC(display, bits, 0, nullptr);
  XSetForeground(display, gc, 1);
  XFillRectangle(display, bits, gc, 0, 0, 16, 16);
  XColor red{}, black{};
  red.red = 0xFFFF;
  red.flags = black.flags = DoRed | DoGreen | DoBlue;
  const Cursor cursor = XCreatePixmapCursor(display, bits, bits, &red, &black, 0, 0);
  XDefineCursor(display, Root(), cursor);
  XWarpPointer(display, None, Root(), 0, 0, 0, 0, 500, 400);
  XSync(display, False);
  ASSERT_EQ(rec->SetArea(400, 300, 300, 200), 1);
  for (int on : {0, 1}) {
    SCOPED_TRACE(on);
    EnableCursorCapture(on);
    EXPECT_EQ(rec->GetOptions()->GetCursorCapture(), on);
    Frames f;
    ASSERT_EQ(rec->Start(30.0f, nullptr, Frames::OnFrame, &f), 1);
    ASSERT_TRUE(f.WaitMore(2));
    rec->Stop();
    // The warped point is (100, 100) in the area.
    if (on) {
      EXPECT_EQ(At(f, 100, 100), 0xFF0000u);
      EXPECT_EQ(At(f, 115, 115), 0xFF0000u);
      EXPECT_EQ(At(f, 117, 117), RootPattern(517, 417));
      EXPECT_EQ(At(f, 99, 99), RootPattern(499, 399));
    } else {
      EXPECT_EQ(At(f, 100, 100), RootPattern(500, 400));
    }
  }
  EnableCursorCapture(0);
  XUndefineCursor(display, Root());
  XFreeCursor(display, cursor);
  XFreeGC(display, gc);
  XFreePixmap(display, bits);
}

TEST_F(DesktopTest, OptionIsKeptAndScreenshotsAreWritten) {
  IScreenRecOptions* options = ScreenRecInstance()->GetOptions();
  options->SetOption(1);
  EXPECT_EQ(options->GetOption(), 1);
  options->SetOption(0);
  ASSERT_EQ(ScreenRecInstance()->SetArea(10, 10, 320, 240), 1);
  const std::string folder = ::testing::TempDir();
  const std::u16string path = std::u16string(folder.begin(), folder.end()) + u"/shot.jpg";
  EXPECT_EQ(ScreenRecInstance()->Screenshot(0, 2, 0, 0, path.c_str(), 80), 1);
  for (const std::string name : {"/shot.jpg", "/shot-2.jpg"}) {
    FILE* file = std::fopen((folder + name).c_str(), "rb");
    ASSERT_NE(file, nullptr) << name;
    unsigned char magic[2] = {};
    EXPECT_EQ(std::fread(magic, 1, 2, file), 2u);
    EXPECT_EQ(magic[0], 0xFF);
    EXPECT_EQ(magic[1], 0xD8);
    std::fclose(file);
  }
  EXPECT_EQ(ScreenRecInstance()->Screenshot(0, 1, 0, 0, u"", 80), 0);
  EXPECT_EQ(ScreenRecInstance()->Screenshot(0, 1, 0, 0, nullptr, 80), 0);
  ScreenRecInstance()->SetArea(0, 0, 0, 0);
}

TEST_F(DesktopTest, StopFromInsideTheCallbackDoesNotHang) {
  struct Ctx {
    IScreenRec* rec;
    std::atomic<int> frames{0};
  } ctx{rec};
  ASSERT_EQ(rec->SetArea(0, 0, 64, 64), 1);
  ASSERT_EQ(rec->Start(
                60.0f, nullptr,
                [](int, const PlexaFrameInfo*, const void*, void* user) {
                  auto* c = static_cast<Ctx*>(user);
                  if (++c->frames == 1) c->rec->Stop();
                },
                &ctx),
            1);
  EXPECT_TRUE(WaitUntil([&] { return rec->IsRunning() == 0; }));
  EXPECT_EQ(ctx.frames.load(), 1);
}

// A whole-screen capture at 30 frames a second, each frame handed to work
// in the callback, until slot 120: the slots missed in each of its four
// seconds (ids 1-30, 31-60, ...), and those that were due before the first
// picture came (`beforeFirst`).
std::array<int, 4> MissedPerSecond(IScreenRec* rec, void (*work)(const PlexaFrameInfo*, const void*),
                                   int* beforeFirst = nullptr) {
  struct Slots {
    void (*work)(const PlexaFrameInfo*, const void*);
    std::mutex mutex;
    std::vector<uint64_t> ids;
    std::chrono::steady_clock::time_point first;
  } slots{work, {}, {}, {}};
  std::array<int, 4> missed{};
  EXPECT_EQ(rec->SetArea(0, 0, 0, 0), 1);
  const auto started = std::chrono::steady_clock::now();
  if (rec->Start(
          30.0f, nullptr,
          [](int, const PlexaFrameInfo* info, const void* pixels, void* user) {
            auto* s = static_cast<Slots*>(user);
            s->work(info, pixels);
            std::lock_guard lock(s->mutex);
            if (s->ids.empty()) s->first = std::chrono::steady_clock::now();
            s->ids.push_back(info->frameId);
          },
          &slots) != 1) {
    ADD_FAILURE() << "the capture did not start";
    return missed;
  }
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(slots.mutex);
    return !slots.ids.empty() && slots.ids.back() > 120;
  }));
  rec->Stop();
  for (size_t i = 0; i < slots.ids.size(); ++i) {
    const uint64_t previous = i == 0 ? 0 : slots.ids[i - 1];
    for (uint64_t id = previous + 1; id < slots.ids[i]; ++id)
      if (id <= 120) ++missed[(id - 1) / 30];
  }
  const int due = int(std::chrono::duration<double>(slots.first - started).count() * 30.0);
  if (beforeFirst) *beforeFirst = due;
  std::printf("missed slots per second: %d %d %d %d; %d due before the first picture came\n", missed[0], missed[1],
              missed[2], missed[3], due);
  return missed;
}

// The first grab of a capture sets up its shared image, and the server maps
// the image's pages as it first writes them (several slots on a busy
// machine): the slots due meanwhile are that first grab's. Beyond them the
// start may cost nothing: a frame's first read finds its pages made, and a
// grab waits for a buffer already set up rather than setting up another.
// A busy machine misses slots anywhere, so the first second is held to the
// worst of the later ones.
TEST_F(DesktopTest, FirstSecondMissesNoMoreSlotsThanTheLaterOnes) {
  int beforeFirst = 0;
  const std::array<int, 4> missed = MissedPerSecond(rec, [](const PlexaFrameInfo* info, const void* pixels) {
    // Read as the encoder's converter does, in the callback.
    static volatile uint32_t sum = 0;
    const auto* p = static_cast<const uint8_t*>(pixels);
    const size_t bytes = size_t(info->stride) * size_t(info->height);
    for (size_t at = 0; at < bytes; at += 64) sum = sum + p[at];
  }, &beforeFirst);
  EXPECT_LE(missed[0], beforeFirst + std::max({missed[1], missed[2], missed[3]}));
}

// The callbacks (a host's encoder catching its breath) stall for as long as
// six frames take: the grabs go on into buffers of their own meanwhile, and
// that second misses no more slots than the others.
TEST_F(DesktopTest, ACallbackStalledForSixFramesCostsNoExtraSlot) {
  const std::array<int, 4> missed = MissedPerSecond(rec, [](const PlexaFrameInfo* info, const void*) {
    if (info->frameId == 45) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_LE(missed[1], std::max({missed[0], missed[2], missed[3]}));
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each frame's grab time, first pixel and when it came.
struct Stamped {
  struct Frame {
    int64_t grabUs;
    uint32_t first;
    int64_t cameUs;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Frame> frames;
  static void OnFrame(int, const PlexaFrameInfo* info, const void* pixels, void* user) {
    auto* s = static_cast<Stamped*>(user);
    const auto* p = static_cast<const uint8_t*>(pixels);
    std::lock_guard lock(s->mutex);
    s->frames.push_back({info->grabUs, uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16, NowUs()});
    s->wake.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<Frame>&)>& done) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::seconds(20), [&] { return done(frames); });
  }
};

// How long a plain client of the server, a process begun now, takes from its
// start to its first picture of the whole screen; 0 when it failed.
int64_t PlainClientsFirstPictureUs(const std::string& display) {
  const std::string path = std::string(std::getenv("CASTDESK_BIN_DIR")) + "/capture_plain_grab";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>("capture_plain_grab"), const_cast<char*>(display.c_str()), nullptr};
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char text[32] = {};
  size_t got = 0;
  pollfd p{out[0], POLLIN, 0};
  while (spawned && got < sizeof text - 1 && poll(&p, 1, 20000) == 1) {
    const ssize_t n = read(out[0], text + got, sizeof text - 1 - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(out[0]);
  if (!spawned) return 0;
  kill(pid, SIGKILL);  // still running only when it hung
  int status = 0;
  waitpid(pid, &status, 0);
  return std::atoll(text);
}

// The first grab owes nothing the size of the screen to what came before
// it: it comes within a frame of when a plain client of the same server,
// begun as the capture started, read the whole screen once into a shared
// image of its own.
TEST_F(DesktopTest, FirstGrabComesWithinAFrameOfAPlainClientsFirstPicture) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Stamped stamped;
    ASSERT_EQ(rec->SetArea(0, 0, 0, 0), 1);
    const int64_t startUs = NowUs();
    ASSERT_EQ(rec->Start(30.0f, nullptr, Stamped::OnFrame, &stamped), 1);
    const int64_t witnessUs = PlainClientsFirstPictureUs(server->Display());
    ASSERT_GT(witnessUs, 0);
    ASSERT_TRUE(stamped.WaitFor([](const auto& frames) { return !frames.empty(); }));
    rec->Stop();
    const int64_t firstUs = stamped.frames.front().grabUs;
    std::printf("first grab %.1f ms after the start, the plain client's picture %.1f ms after its own\n",
                double(firstUs - startUs) / 1000.0, double(witnessUs) / 1000.0);
    EXPECT_LT(firstUs - startUs, witnessUs + 33333);
  }
}

// A grab the server answers late is of the screen as it was when the
// server came to it: a picture drawn while the grab waited is stamped after
// it was drawn, never at the request, and no later than it came.
TEST_F(DesktopTest, AGrabAnsweredLateIsStampedNoEarlierThanWhatItShows) {
  auto fill = [](unsigned long colour) {
    XSetForeground(display, DefaultGC(display, DefaultScreen(display)), colour);
    XFillRectangle(display, Root(), DefaultGC(display, DefaultScreen(display)), 0, 0, 64, 64);
    XSync(display, False);
  };
  fill(0x102030);
  Stamped stamped;
  ASSERT_EQ(rec->SetArea(0, 0, 64, 64), 1);
  ASSERT_EQ(rec->Start(30.0f, nullptr, Stamped::OnFrame, &stamped), 1);
  ASSERT_TRUE(stamped.WaitFor([](const auto& frames) { return frames.size() >= 3; }));
  // While this client holds the server, the capture's next grab waits in
  // its queue; what this client draws meanwhile is on the screen when the
  // server comes to that grab.
  XGrabServer(display);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  fill(0xA0B0C0);
  const int64_t drawnUs = NowUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  XUngrabServer(display);
  XSync(display, False);
  ASSERT_TRUE(stamped.WaitFor([](const auto& frames) { return frames.back().first == 0xA0B0C0; }));
  rec->Stop();
  for (const Stamped::Frame& f : stamped.frames) {
    if (f.first != 0xA0B0C0) continue;
    EXPECT_GE(f.grabUs, drawnUs) << "stamped " << (drawnUs - f.grabUs) / 1000 << " ms before it was drawn";
    EXPECT_LE(f.grabUs, f.cameUs);
  }
}

// A server without MIT-SHM: frames come through XGetImage, just as exact.
class NoShmDesktopTest : public DesktopTest {
 protected:
  static void SetUpTestSuite() { StartServer({"-extension", "MIT-SHM"}); }
};

TEST_F(NoShmDesktopTest, AreaIsPixelExactWithoutShm) {
  int major, minor;
  Bool pixmaps;
  ASSERT_FALSE(XShmQueryVersion(display, &major, &minor, &pixmaps));
  ASSERT_EQ(rec->SetArea(123, 45, 500, 300), 1);
  Frames f;
  ASSERT_EQ(rec->Start(30.0f, nullptr, Frames::OnFrame, &f), 1);
  ASSERT_TRUE(f.WaitMore(2));
  rec->Stop();
  EXPECT_EQ(f.width, 500);
  EXPECT_EQ(Mismatches(f, 123, 45), 0);
}

// Last: the server goes away under a running capture; the host lives on.
TEST_F(DesktopTest, ZzServerKilledMidCaptureLeavesTheHostAlive) {
  ASSERT_EQ(rec->SetArea(0, 0, 320, 240), 1);
  Frames f;
  ASSERT_EQ(rec->Start(30.0f, nullptr, Frames::OnFrame, &f), 1);
  ASSERT_TRUE(f.WaitMore(2));
  XCloseDisplay(display);
  display = nullptr;
  server->Stop(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return rec->IsRunning() == 0; }));
  DestroyScreenRec(rec);
  rec = nullptr;
  // (The display number may already serve another test's server: nothing
  // more is asked of it here.)
}

}  // namespace
