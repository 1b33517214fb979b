/*
 * Tells which keys would end a dialog and hands presses on a window's background to the window
 * system as a move.
 */
#include "studio/console/windows/frameless_window.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace console {

bool IsDialogEndKey(int key) { return key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter; }

bool MoveByBackground(QWidget* window, const QMouseEvent* event, std::initializer_list<const QWidget*> background) {
  const QWidget* child = window->childAt(event->position().toPoint());
  const bool onBackground =
      !child || child == window || std::find(background.begin(), background.end(), child) != background.end();
  // There is no window handle before the native window exists; such a press is left to the caller.
  if (event->button() != Qt::LeftButton || !onBackground || !window->windowHandle()) return false;
  window->windowHandle()->startSystemMove();
  return true;
}

}  // namespace console
