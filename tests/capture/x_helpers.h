// Shared by the capture tests: an Xvfb for the test suite, a connection of
// the test's own, and a frame collector.
#pragma once

// gtest first: X11's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/plexa/plexa.h"
#include "tests/fixtures/base/poll.h"
#include "tests/fixtures/xvfb/xvfb_server.h"

namespace castdesk::test {

// Frames of one capture: the last picture and the events in order.
struct Frames {
  std::mutex mutex;
  std::condition_variable wake;
  int count = 0;
  int sizeCalls = 0;
  int width = 0, height = 0;
  uint64_t lastId = 0;
  bool idsRose = true;
  std::vector<uint8_t> last;
  std::vector<std::string> events;

  static void OnSize(int pid, int w, int h, void* user) {
    auto* f = static_cast<Frames*>(user);
    std::lock_guard lock(f->mutex);
    ++f->sizeCalls;
    f->events.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  static void OnFrame(int pid, const PlexaFrameInfo* info, const void* pixels, void* user) {
    auto* f = static_cast<Frames*>(user);
    std::lock_guard lock(f->mutex);
    ++f->count;
    if (info->frameId <= f->lastId) f->idsRose = false;
    f->lastId = info->frameId;
    f->width = info->width;
    f->height = info->height;
    const auto* p = static_cast<const uint8_t*>(pixels);
    f->last.assign(p, p + size_t(info->stride ? info->stride : info->width * 4) * info->height);
    f->wake.notify_all();
  }
  static void OnEvent(int pid, int event, void* user) { Note(user, "event " + std::to_string(event)); }
  static void OnState(int pid, int state, void* user) { Note(user, "state " + std::to_string(state)); }
  static void Note(void* user, const std::string& text) {
    auto* f = static_cast<Frames*>(user);
    std::lock_guard lock(f->mutex);
    f->events.push_back(text);
    f->wake.notify_all();
  }
  // Waits for n more frames than now.
  bool WaitMore(int n, int seconds = 20) {
    std::unique_lock lock(mutex);
    const int target = count + n;
    return wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return count >= target; });
  }
  bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::seconds(seconds), done);
  }
  const uint8_t* Pixel(int x, int y) const { return last.data() + (size_t(y) * width + x) * 4; }
};

inline bool WaitUntil(const std::function<bool()>& done, int seconds = 20) {
  return PollUntil(done, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
}

// One Xvfb for a whole test suite; the library and the test's own
// connection use it.
class XTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer({}); }
  static void StartServer(const std::vector<std::string>& extraArgs) {
    server = new XvfbServer;
    if (!server->Start(15000, extraArgs)) {
      delete server;
      server = nullptr;
      return;
    }
    Plexa_SetDisplay(server->Display().c_str());
    setenv("DISPLAY", server->Display().c_str(), 1);
    display = XOpenDisplay(server->Display().c_str());
  }
  static void TearDownTestSuite() {
    if (display) XCloseDisplay(display);
    display = nullptr;
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server || !display) GTEST_SKIP() << "Xvfb could not be started";
  }
  static Window Root() { return DefaultRootWindow(display); }

  // A window mapped on top that no window manager would move: at x, y of
  // the root, w x h, filled with background.
  static Window MapOverrideWindow(int x, int y, int w, int h, unsigned long background) {
    const Window window = XCreateSimpleWindow(display, Root(), x, y, unsigned(w), unsigned(h), 0, 0, background);
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
  }

  // Puts BGRX pixels on a drawable.
  static void Put(Drawable target, int x, int y, int w, int h, const std::function<uint32_t(int, int)>& colour) {
    std::vector<uint32_t> pixels(size_t(w) * h);
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px) pixels[size_t(py) * w + px] = colour(px, py) & 0xFFFFFF;
    const int screen = DefaultScreen(display);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                 ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), unsigned(w), unsigned(h), 32, w * 4);
    XPutImage(display, target, DefaultGC(display, screen), image, 0, 0, x, y, unsigned(w), unsigned(h));
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display, False);
  }

  static inline XvfbServer* server = nullptr;
  static inline Display* display = nullptr;
};

inline uint32_t RootPattern(int x, int y) {
  return uint32_t((x * 7 + y) & 255) | uint32_t((y * 5) & 255) << 8 | uint32_t((x ^ y) & 255) << 16;
}

inline uint32_t At(const Frames& f, int x, int y) {
  const uint8_t* p = f.Pixel(x, y);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

}  // namespace castdesk::test
