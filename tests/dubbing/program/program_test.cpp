// castdesk-dubbing as a user runs it: started with a video on its command
// line on an X server of its own, music added through the file dialog,
// converted, the window closed; the result read back with ffprobe. The test
// acts through the X server only: clicks and keys (XTest), window titles and
// the pixels on the screen.
#include <gtest/gtest.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dubbing/support/media_tools.h"
#include "tests/fixtures/base/poll.h"
#include "tests/fixtures/xvfb/x_client.h"
#include "tests/fixtures/xvfb/xvfb_server.h"

extern char** environ;

namespace {

// Polls until the condition holds; false after the limit.
bool WaitUntil(const std::function<bool()>& condition, int limitMs = 30000) {
  return castdesk::test::PollUntil(condition, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(50));
}

// What a user's hands and eyes reach: the windows of one process.
class Desktop : public castdesk::test::XClient {
 public:
  using XClient::XClient;

  // Viewable top-level windows of the process, largest first.
  std::vector<Window> Windows(pid_t pid) {
    std::vector<std::pair<int, Window>> found;
    Window root = DefaultRootWindow(m_display), parent, *children = nullptr;
    unsigned count = 0;
    XSync(m_display, False);
    if (!XQueryTree(m_display, root, &root, &parent, &children, &count)) return {};
    const Atom pidAtom = XInternAtom(m_display, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(m_display, children[i], &a) || a.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long items, rest;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(m_display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &rest, &data) == Success &&
          data && items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid)
        found.emplace_back(a.width * a.height, children[i]);
      if (data) XFree(data);
    }
    if (children) XFree(children);
    std::sort(found.rbegin(), found.rend());
    std::vector<Window> windows;
    for (auto& f : found) windows.push_back(f.second);
    return windows;
  }

  std::string Title(Window w) {
    const Atom name = XInternAtom(m_display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, rest;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(m_display, w, name, 0, 1024, False, utf8, &type, &format, &items, &rest, &data) ==
            Success &&
        data)
      title.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return title;
  }

  // The window's point (x, y) on the screen.
  std::pair<int, int> OnScreen(Window w, int x, int y) {
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), x, y, &rx, &ry, &child);
    return {rx, ry};
  }

  // The window's middle on the screen.
  std::pair<int, int> Centre(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(m_display, w, &a)) return {-1, -1};
    return OnScreen(w, a.width / 2, a.height / 2);
  }

  void Click(Window w, int x, int y) {
    const auto [rx, ry] = OnScreen(w, x, y);
    XTestFakeMotionEvent(m_display, -1, rx, ry, CurrentTime);
    XSync(m_display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
  }

  // Types the text into the window that has the keyboard (ASCII).
  void Type(Window w, const std::string& text) {
    XSetInputFocus(m_display, w, RevertToParent, CurrentTime);
    const KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
    for (char c : text) {
      const KeySym sym = KeySym(static_cast<unsigned char>(c));
      const KeyCode code = XKeysymToKeycode(m_display, sym);
      const bool shifted = XkbKeycodeToKeysym(m_display, code, 0, 0) != sym;
      if (shifted) XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
      XTestFakeKeyEvent(m_display, code, True, CurrentTime);
      XTestFakeKeyEvent(m_display, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
      XSync(m_display, False);
    }
  }

  void Key(Window w, KeySym sym) {
    XSetInputFocus(m_display, w, RevertToParent, CurrentTime);
    const KeyCode code = XKeysymToKeycode(m_display, sym);
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    XSync(m_display, False);
  }

  // What the screen shows at the window's point: 0xRRGGBB.
  uint32_t Pixel(Window w, int x, int y) {
    const auto [rx, ry] = OnScreen(w, x, y);
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), rx, ry, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const uint32_t p = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }

  // The screen as a picture in $CASTDESK_SCREENSHOT_DIR when that is set
  // (binary PPM).
  void Shot(const std::string& name) {
    const char* dir = std::getenv("CASTDESK_SCREENSHOT_DIR");
    if (!dir) return;
    const Window root = DefaultRootWindow(m_display);
    XWindowAttributes a;
    if (!XGetWindowAttributes(m_display, root, &a)) return;
    XImage* image = XGetImage(m_display, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return;
    std::ofstream out(std::string(dir) + "/" + name.substr(0, name.rfind('.')) + ".ppm", std::ios::binary);
    out << "P6\n" << a.width << " " << a.height << "\n255\n";
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const char rgb[3] = {char((p >> 16) & 255), char((p >> 8) & 255), char(p & 255)};
        out.write(rgb, 3);
      }
    XDestroyImage(image);
  }

  // The window manager's close: what the title bar's close button sends.
  void Close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, w, False, NoEventMask, &e);
    XSync(m_display, False);
  }
};

bool Dark(uint32_t p) { return ((p >> 16) & 255) < 24 && ((p >> 8) & 255) < 24 && (p & 255) < 24; }
bool White(uint32_t p) { return ((p >> 16) & 255) > 240 && ((p >> 8) & 255) > 240 && (p & 255) > 240; }
// The skin's enabled buttons are blue, disabled ones grey.
bool Blue(uint32_t p) { return (p & 255) > 160 && ((p >> 16) & 255) < 100; }

class DubbingProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.Start()) GTEST_SKIP() << "no Xvfb";
    folder = mediatest::MakeTempFolder("program");
    for (const char* sub : {"/home", "/config", "/run"}) std::filesystem::create_directories(folder + sub);
    chmod((folder + "/run").c_str(), 0700);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
  }

  // Starts the program with the arguments; its output goes to a file.
  void Start(const std::vector<std::string>& args) {
    const std::string program = std::string(std::getenv("CASTDESK_BIN_DIR")) + "/castdesk-dubbing";
    std::vector<std::string> env = {"DISPLAY=" + xvfb.Display(), "HOME=" + folder + "/home",
                                    "XDG_CONFIG_HOME=" + folder + "/config", "XDG_RUNTIME_DIR=" + folder + "/run",
                                    "CASTDESK_AUDIO_MODEL=simulated", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    // The X11 platform's D-Bus connection keeps a buffer until exit.
    env.push_back("LSAN_OPTIONS=suppressions=" LSAN_XCB_SUPPRESSIONS);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())}, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = folder + "/program.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  std::string Log() {
    std::ifstream in(folder + "/program.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The exit status once the program ended, -1 when it is still running
  // after the limit.
  int Ended(int limitMs) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limitMs)) return -1;
    pid = 0;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Under the leak checker the program ends with its check; the checker's
    // tracer now and then fails on its own (no leak found, none reported),
    // which says nothing of how the program ended.
    const std::string log = Log();
    if (code == 128 + SIGABRT && log.find("LeakSanitizer has encountered a fatal error") != std::string::npos &&
        log.find("detected memory leaks") == std::string::npos) {
      std::printf("the leak checker failed on its own at the program's exit\n");
      return 0;
    }
    return code;
  }
  // The main window once its title shows the step.
  bool AtStep(Desktop& screen, Window main, int step) {
    const std::string wanted = "第 " + std::to_string(step) + " 步";
    return WaitUntil([&] { return screen.Title(main).find(wanted) != std::string::npos; });
  }
  // The program's first window; 0 when none came.
  Window MainWindow(Desktop& screen) {
    Window main = 0;
    WaitUntil([&] {
      auto windows = screen.Windows(pid);
      main = windows.empty() ? 0 : windows.front();
      return main != 0;
    });
    return main;
  }
  // A window of the program other than the main one (a dialog, a box).
  Window Another(Desktop& screen, Window main, int limitMs = 30000) {
    Window found = 0;
    WaitUntil(
        [&] {
          for (Window w : screen.Windows(pid))
            if (w != main && !found) found = w;
          return found != 0;
        },
        limitMs);
    return found;
  }
  bool Gone(Desktop& screen, Window w) {
    return WaitUntil([&] {
      for (Window x : screen.Windows(pid))
        if (x == w) return false;
      return true;
    });
  }

  castdesk::test::XvfbServer xvfb;
  std::string folder;
  pid_t pid = 0;
};

}  // namespace

TEST_F(DubbingProgram, AVideoFromTheCommandLineMusicAndAConversion) {
  const std::string video = folder + "/wide clip.mp4", music = folder + "/tone.wav";
  const std::string output = folder + "/dubbed.mp4";
  ASSERT_TRUE(mediatest::MakeVideo(video, 3, 440, "640x360"));
  ASSERT_TRUE(mediatest::MakeTone(music, 1.0, 1000, 0.4));
  Desktop screen(xvfb.Display());
  ASSERT_TRUE(screen.Ok());
  Start({video});
  Window main = MainWindow(screen);
  ASSERT_NE(main, Window(0)) << Log();
  ASSERT_TRUE(AtStep(screen, main, 1)) << screen.Title(main);

  // Page 1 of a 986 x 600 wizard. The video was added: the page's Next turns
  // blue, and the small preview (400 x 374 at 561, 123) shows it in its own
  // aspect, black above and below.
  ASSERT_TRUE(WaitUntil([&] { return Blue(screen.Pixel(main, 906, 574)); })) << Log();
  ASSERT_TRUE(WaitUntil([&] { return !Dark(screen.Pixel(main, 761, 310)); }));
  for (int y : {125, 190, 432, 495}) EXPECT_TRUE(Dark(screen.Pixel(main, 761, y))) << y;
  screen.Click(main, 906, 574);
  ASSERT_TRUE(AtStep(screen, main, 2));

  // The edit page: white around the preview (413 x 310 at 286, 22), the
  // video's first frame in it in its own aspect.
  EXPECT_TRUE(White(screen.Pixel(main, 100, 100)));
  EXPECT_TRUE(White(screen.Pixel(main, 850, 200)));
  ASSERT_TRUE(WaitUntil([&] { return !Dark(screen.Pixel(main, 492, 176)); }));
  for (int y : {26, 55, 300, 328}) EXPECT_TRUE(Dark(screen.Pixel(main, 492, y))) << y;

  // Music at the start: 添加音乐, the file typed into the dialog.
  screen.Click(main, 55, 558);
  const Window open = Another(screen, main);
  ASSERT_NE(open, 0u);
  screen.Type(open, music);
  screen.Key(open, XK_Return);
  ASSERT_TRUE(Gone(screen, open));
  ASSERT_TRUE(WaitUntil([&] { return Blue(screen.Pixel(main, 910, 560)); }));
  screen.Click(main, 910, 560);
  ASSERT_TRUE(AtStep(screen, main, 3));

  // The output: Next asks for a file, which is typed; then the conversion
  // and its result box.
  screen.Click(main, 926, 569);
  const Window save = Another(screen, main);
  ASSERT_NE(save, 0u);
  screen.Type(save, output);
  screen.Key(save, XK_Return);
  ASSERT_TRUE(AtStep(screen, main, 4));
  const Window box = Another(screen, main, 120000);
  ASSERT_NE(box, 0u);
  ASSERT_TRUE(std::filesystem::exists(output));
  screen.Click(box, 211, 144);
  ASSERT_TRUE(Gone(screen, box));

  // The source's picture as it was (its format kept), with the music mixed in
  // for its second at the start.
  EXPECT_EQ(mediatest::Probe(output, "stream=codec_name", "v:0"), "h264");
  EXPECT_EQ(mediatest::Probe(output, "stream=width", "v:0"), "640");
  EXPECT_EQ(mediatest::Probe(output, "stream=height", "v:0"), "360");
  EXPECT_NEAR(std::stod(mediatest::Probe(output, "format=duration")), 3.0, 0.2);
  const auto sound = mediatest::DecodeAudio(output);
  EXPECT_GT(mediatest::ToneLevel(sound, 8000, 1000, 0.1, 0.9), 0.05);
  EXPECT_LT(mediatest::ToneLevel(sound, 8000, 1000, 1.3, 2.8), 0.01);
  EXPECT_GT(mediatest::ToneLevel(sound, 8000, 440, 0.1, 2.8), 0.05);

  // Closing the window ends the program.
  screen.Close(main);
  EXPECT_EQ(Ended(20000), 0) << Log();
}

// A name that is no file: the first page's box that says so, centred on the
// window, which waits for a video; a line on standard error too.
TEST_F(DubbingProgram, AMissingFileIsNamed) {
  Desktop screen(xvfb.Display());
  ASSERT_TRUE(screen.Ok());
  Start({folder + "/none.mp4"});
  Window main = MainWindow(screen);
  ASSERT_NE(main, Window(0)) << Log();
  ASSERT_TRUE(AtStep(screen, main, 1));
  const Window box = Another(screen, main);
  ASSERT_NE(box, 0u) << Log();
  EXPECT_EQ(screen.Title(box), "视频配音");
  const auto [boxX, boxY] = screen.Centre(box);
  const auto [mainX, mainY] = screen.Centre(main);
  EXPECT_LE(std::abs(boxX - mainX), 1) << boxX << " " << mainX;
  EXPECT_LE(std::abs(boxY - mainY), 1) << boxY << " " << mainY;
  screen.Shot("dubbing_missing_file.png");
  EXPECT_NE(Log().find("no such file: " + folder + "/none.mp4"), std::string::npos) << Log();
  screen.Key(box, XK_Return);
  ASSERT_TRUE(Gone(screen, box));
  EXPECT_FALSE(Blue(screen.Pixel(main, 906, 574)));  // Next waits for a video
  kill(pid, SIGTERM);
  EXPECT_EQ(Ended(20000), 0) << Log();
}

// After "--" every name is a file, even one that looks like an option (Qt's
// own -reverse among them): said missing, not taken for an option; a stop
// signal ends the program with its box open.
TEST_F(DubbingProgram, AfterDoubleDashEveryNameIsAFile) {
  Desktop screen(xvfb.Display());
  ASSERT_TRUE(screen.Ok());
  Start({"--", "-reverse"});
  Window main = MainWindow(screen);
  ASSERT_NE(main, Window(0)) << Log();
  ASSERT_TRUE(AtStep(screen, main, 1));
  ASSERT_NE(Another(screen, main), 0u) << Log();
  EXPECT_NE(Log().find("no such file: -reverse"), std::string::npos) << Log();
  kill(pid, SIGTERM);
  EXPECT_EQ(Ended(20000), 0) << Log();
}
