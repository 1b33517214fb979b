// The shade behind dialogs is shown only where the X screen composites: a
// client owns _NET_WM_CM_S0. Under a private Xvfb, on Qt's X11 platform.
#include <QGuiApplication>
#include <gtest/gtest.h>

// After Qt's headers: Xlib defines names Qt uses.
#include <X11/Xlib.h>
#include <unistd.h>

#include "studio/console/windows/compositor.h"
#include "tests/fixtures/xvfb/xvfb_server.h"

namespace {

TEST(Compositor, OwnerOfTheSelectionDecides) {
  castdesk::test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Start());
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.Display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "compositor_test";
  char* argv[] = {name, nullptr};
  {
    QGuiApplication app(argc, argv);
    EXPECT_FALSE(console::ScreenComposites());

    // A compositor of our own: a client that takes the selection.
    Display* other = XOpenDisplay(xvfb.Display().c_str());
    ASSERT_NE(other, nullptr);
    Window owner = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(other, XInternAtom(other, "_NET_WM_CM_S0", False), owner, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(console::ScreenComposites());
    XCloseDisplay(other);  // the selection goes with its owner, once the server sees it
    bool composites = true;
    for (int i = 0; i < 500 && composites; ++i) {
      composites = console::ScreenComposites();
      if (composites) usleep(10000);
    }
    EXPECT_FALSE(composites);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  {
    QGuiApplication app(argc, argv);
    EXPECT_TRUE(console::ScreenComposites());
  }
}

}  // namespace
