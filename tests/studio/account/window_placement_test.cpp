// Where dialogs open: centred on the window that opened them and wholly on
// its screen, also when they grow while shown; one the user moved is only
// kept on the screen.
#include "studio/account/window_placement.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "tests/fixtures/qtworld/qt_world.h"

namespace {

QRect Screen() {
  castdesk::test::OffscreenApp("window_placement_test");
  return QGuiApplication::primaryScreen()->availableGeometry();
}

TEST(WindowPlacement, CentredOnTheParentAndWhollyOnTheScreen) {
  const QRect screen = Screen();
  const struct {
    const char* what;
    QRect parent;
    QSize dialog;
  } cases[] = {
      {"room all round", QRect(100, 80, 590, 576), QSize(335, 230)},
      {"parent at the right edge", QRect(screen.right() - 300, 50, 590, 400), QSize(323, 244)},
      {"parent at the bottom right", QRect(screen.right() - 100, screen.bottom() - 60, 590, 576), QSize(335, 230)},
      {"parent half off the top left", QRect(-400, -300, 590, 576), QSize(335, 230)},
      {"dialog larger than the screen", QRect(100, 80, 590, 576), screen.size() + QSize(100, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget parent;
    parent.setGeometry(c.parent);
    parent.show();
    QDialog dialog(&parent);
    dialog.resize(c.dialog);
    CentreWhenShown(&dialog);
    dialog.show();
    const QRect placed = dialog.frameGeometry();
    if (c.dialog.width() <= screen.width() && c.dialog.height() <= screen.height()) {
      EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y();
      // Centred wherever the screen leaves room.
      const QPoint off = placed.center() - parent.frameGeometry().center();
      if (placed.left() > screen.left() && placed.right() < screen.right()) {
        EXPECT_LE(std::abs(off.x()), 1);
      }
      if (placed.top() > screen.top() && placed.bottom() < screen.bottom()) {
        EXPECT_LE(std::abs(off.y()), 1);
      }
    } else {
      EXPECT_EQ(placed.topLeft(), screen.topLeft());  // its title stays reachable
    }
  }
}

TEST(WindowPlacement, GrowingWhileShown) {
  const QRect screen = Screen();
  QWidget parent;
  parent.setGeometry(100, 80, 590, 576);
  parent.show();
  QDialog dialog(&parent);
  dialog.resize(323, 138);
  CentreWhenShown(&dialog);
  dialog.show();
  // Where it was put: still centred after growing.
  dialog.resize(323, 244);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.frameGeometry().center(), parent.frameGeometry().center());
  // Moved by the user to the bottom right, then grown: kept on the screen
  // only, not brought back.
  dialog.move(screen.right() - 323, screen.bottom() - 244);
  dialog.resize(323, 400);
  QCoreApplication::processEvents();
  EXPECT_TRUE(screen.contains(dialog.frameGeometry()));
  EXPECT_EQ(dialog.frameGeometry().bottomRight(), screen.bottomRight());
  // Shown again: centred again.
  dialog.hide();
  dialog.show();
  EXPECT_EQ(dialog.frameGeometry().center(), parent.frameGeometry().center());
}

// A window manager's late report of the size the box had before it was laid
// out comes as the window system's own resize: the box stays where it was
// put, not centred by that size.
TEST(WindowPlacement, TheWindowSystemsResizeLeavesItInPlace) {
  Screen();
  QWidget parent;
  parent.setGeometry(100, 80, 590, 576);
  parent.show();
  QDialog dialog(&parent);
  dialog.resize(281, 84);
  CentreWhenShown(&dialog);
  dialog.show();
  const QPoint placed = dialog.pos();
  dialog.windowHandle()->resize(100, 30);
  QCoreApplication::processEvents();
  ASSERT_EQ(dialog.size(), QSize(100, 30));  // it came through as the window system's
  EXPECT_EQ(dialog.pos(), placed);
}

TEST(WindowPlacement, WithoutAParentOnTheScreensMiddle) {
  const QRect screen = Screen();
  QWidget window;
  window.resize(590, 576);
  CentreOnParent(&window);
  EXPECT_EQ(window.frameGeometry().center(), screen.center());
}

}  // namespace
