#include "studio/account/window_placement.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include <X11/Xlib.h>

namespace {

QScreen* ScreenOf(QWidget* window, QWidget* parent) {
  if (parent && parent->screen()) return parent->screen();
  if (QScreen* at = QGuiApplication::screenAt(window->frameGeometry().center())) return at;
  return window->screen() ? window->screen() : QGuiApplication::primaryScreen();
}

// The frame moved wholly onto the area; right and bottom first, so the top
// left corner (title and moving) stays reachable.
QPoint OnArea(QRect frame, const QRect& area) {
  if (frame.right() > area.right()) frame.moveRight(area.right());
  if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
  if (frame.left() < area.left()) frame.moveLeft(area.left());
  if (frame.top() < area.top()) frame.moveTop(area.top());
  return frame.topLeft();
}

// Where the window's frame stands on the screen. On X the server is asked:
// a window manager that placed the window elsewhere than the program asked
// (openbox on a busy machine) may leave Qt's own idea of it behind.
QRect FrameOnScreen(QWidget* window) {
  QRect frame = window->frameGeometry();
  if (QGuiApplication::platformName() != QLatin1String("xcb") || !window->testAttribute(Qt::WA_WState_Created))
    return frame;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return frame;
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(display, ::Window(window->winId()), DefaultRootWindow(display), 0, 0, &x, &y, &child))
    return frame;
  // The client area's corner as the server has it, the frame around it as Qt
  // knows it.
  frame.moveTopLeft(QPoint(x, y) - (window->geometry().topLeft() - window->frameGeometry().topLeft()));
  return frame;
}

QWidget* ParentWindow(QWidget* window) {
  QWidget* parent = window->parentWidget();
  return parent ? parent->window() : nullptr;
}

class Placement : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Show && !event->spontaneous()) {
      CentreOnParent(window);
      m_placedAt = window->pos();
    } else if (event->type() == QEvent::Resize && !event->spontaneous() && window->isVisible()) {
      // Still where it was put (a layout settling, a part shown): centred
      // again; moved by the user: only kept on the screen. The window
      // system's own resizes are left alone: the user's drag, or a window
      // manager's late report of a size the window had before it was laid
      // out, which would centre it by a size it no longer has.
      if (window->pos() == m_placedAt) {
        CentreOnParent(window);
        m_placedAt = window->pos();
      } else if (QScreen* screen = ScreenOf(window, ParentWindow(window))) {
        const QPoint at = OnArea(window->frameGeometry(), screen->availableGeometry());
        if (at != window->pos()) window->move(at);
      }
    }
    return false;
  }

 private:
  QPoint m_placedAt;
};

}  // namespace

void CentreOnParent(QWidget* window) {
  if (!window) return;
  QWidget* parent = ParentWindow(window);
  QScreen* screen = ScreenOf(window, parent);
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QRect frame(QPoint(), window->frameGeometry().size());
  // A parent that is minimised or not yet shown has no useful place.
  const bool onParent = parent && parent->isVisible() && !parent->isMinimized();
  frame.moveCenter(onParent ? FrameOnScreen(parent).center() : area.center());
  window->move(OnArea(frame, area));
}

void CentreWhenShown(QWidget* window) {
  if (window) window->installEventFilter(new Placement(window));
}

void PlaceBox(QWidget* box) {
  if (!box) return;
  CentreWhenShown(box);
  // Over a window that stays on top (the mini window, the camera window) a
  // box must stay on top as well, or it opens under it.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window != box && window->isVisible() && (window->windowFlags() & Qt::WindowStaysOnTopHint)) {
      box->setWindowFlag(Qt::WindowStaysOnTopHint);
      break;
    }
  }
}
