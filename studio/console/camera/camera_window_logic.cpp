/*
 * Works out where the camera window sits on the screen and turns camera sizes into list texts and
 * back.
 */
#include "studio/console/camera/camera_window_logic.h"

namespace console {

int TaskbarAllowance(QSize screen, QRect workArea) {
  // QRect's right() is inclusive; the work area's width is right - left.
  const int w = workArea.width(), h = workArea.height();
  return w == screen.width() ? screen.height() - h : screen.width() - w;
}

QPoint CameraWindowPosition(QSize screen, QRect workArea, QSize window) {
  const int allowance = TaskbarAllowance(screen, workArea);
  // A 1920x1080 screen with a 1920x1040 work area allows 40, so a 320x240 window goes to (1600,
  // 800).
  return {screen.width() - window.width(), screen.height() - window.height() - allowance};
}

QStringList CameraSizeTexts(const std::vector<std::pair<int, int>>& sizes, bool refresh) {
  QStringList texts;
  for (const auto& [w, h] : sizes) {
    // A refresh also caps the size: 1920x1080 is then left out.
    const bool offered = refresh ? (w >= 320 && w <= 1280 && h <= 720) : w >= 320;
    if (offered) texts << QStringLiteral("%1x%2").arg(w).arg(h);
  }
  return texts;
}

QSize ParseCameraSize(const QString& text) {
  const qsizetype x = text.indexOf(QLatin1Char('x'));
  if (x < 0) return {text.toInt(), 0};
  // Unreadable numbers become 0, so such items never match in IndexOf640x480.
  return {text.left(x).toInt(), text.mid(x + 1).toInt()};
}

int IndexOf640x480(const QStringList& items) {
  for (int i = 0; i < items.size(); ++i) {
    if (ParseCameraSize(items[i]) == QSize(640, 480)) return i;
  }
  return -1;
}

}  // namespace console
