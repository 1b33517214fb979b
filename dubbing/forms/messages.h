// Window messages of the dubbing tool as posted Qt events carrying wParam and lParam.
#pragma once

#include <QEvent>
#include <cstdint>

namespace tessaro {

constexpr int WM_CONVERT_STARTED = 0x439;
constexpr int WM_CONVERT_DONE = 0x43B;
constexpr int WM_CONVERT_PROGRESS = 0x45D;
constexpr int WM_RECORD_HOTKEY = 0x5FD;

class WindowMessage : public QEvent {
 public:
  static QEvent::Type TypeOf(int message) { return QEvent::Type(QEvent::User + message); }
  WindowMessage(int message, intptr_t wParam, intptr_t lParam)
      : QEvent(TypeOf(message)), message(message), wParam(wParam), lParam(lParam) {}
  const int message;
  const intptr_t wParam;
  const intptr_t lParam;
};

}  // namespace tessaro
