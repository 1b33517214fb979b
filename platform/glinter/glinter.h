// The keyboard hook's calls, as an application-wide Qt event filter on the
// GUI thread. It hears keys only while a window of this process has the
// keyboard focus (there is no system-wide hook on Linux). Virtual-key codes
// 112..123 are F1..F12; other codes capture nothing.
//
// A press of the captured key posts a GlinterMessage (type QEvent::User +
// message, wParam the key code) to the window; a window already destroyed
// gets nothing. Key repeats while the key is held are not reported.
#pragma once

#include <QEvent>
#include <cstdint>

class QObject;

namespace glinter {

constexpr int32_t VK_F1 = 112;
constexpr int32_t VK_F12 = 123;

class GlinterMessage : public QEvent {
 public:
  GlinterMessage(int32_t message, intptr_t wParam)
      : QEvent(QEvent::Type(QEvent::User + message)), message(message), wParam(wParam) {}
  const int32_t message;
  const intptr_t wParam;
};

// The virtual-key code of a Qt key, 0 for keys outside F1..F12.
int32_t VirtualKeyOf(int qtKey);

}  // namespace glinter

// Installs the filter (once; later calls do nothing). False without a
// QApplication.
bool InstallHookKeyboard();
// Removes the filter and forgets the capture.
void UninstallHookKeyboard();
// From now on the key posts the message to the window (one capture at a
// time; a new call replaces it; it may come before InstallHookKeyboard). A null window or a code outside F1..F12
// clears the capture. False when nothing is captured after the call.
bool SetHotKeyCapture(QObject* window, int32_t virtualKey, int32_t message);
