// One 1920x1080 Xvfb for a whole benchmark run, with a child process that
// paints a moving rectangle on it 30 times a second, so that captures of it
// see a changing screen.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fixtures/xvfb/xvfb_server.h"

namespace bench {

struct PaintedScreen {
  static constexpr int kFps = 30;
  castdesk::test::XvfbServer xvfb;
  pid_t painter = 0;
  bool ok = false;
  PaintedScreen() {
    if (!xvfb.Start()) return;
    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    painter = fork();
    if (painter == 0) {
      Display* d = XOpenDisplay(nullptr);
      if (!d) _exit(1);
      const Window root = DefaultRootWindow(d);
      GC gc = XCreateGC(d, root, 0, nullptr);
      for (int frame = 0;; ++frame) {
        XSetForeground(d, gc, 0x204060);
        XFillRectangle(d, root, gc, 0, 0, 1920, 1080);
        XSetForeground(d, gc, 0xF0C020);
        XFillRectangle(d, root, gc, (frame * 12) % 1600, 300 + (frame * 5) % 400, 320, 240);
        XSync(d, False);
        usleep(1000000 / kFps);
      }
    }
    ok = painter > 0;
  }
  ~PaintedScreen() {
    if (painter > 0) {
      kill(painter, SIGKILL);
      waitpid(painter, nullptr, 0);
    }
  }
};

inline PaintedScreen& SharedScreen() {
  static PaintedScreen screen;
  return screen;
}

}  // namespace bench
