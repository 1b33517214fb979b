#include "platform/glinter/glinter.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace glinter {

int32_t VirtualKeyOf(int qtKey) {
  if (qtKey < Qt::Key_F1 || qtKey > Qt::Key_F12) return 0;
  return VK_F1 + (qtKey - Qt::Key_F1);
}

namespace {

// The capture, kept apart from the hook so it may be set before installing.
QPointer<QObject> CaptureWindow;  // cleared by Qt when the window dies
int32_t CaptureKey = 0;
int32_t CaptureMessage = 0;

class KeyHook : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return QObject::eventFilter(watched, e);
    auto* key = static_cast<QKeyEvent*>(e);
    // A press goes from the window to the focus widget and, unaccepted, up
    // its parents, passing here once per receiver: report it once.
    const bool passedOn = key == m_lastEvent && PassedOn(m_lastReceiver, watched);
    m_lastEvent = key;
    m_lastReceiver = watched;
    if (passedOn) return false;
    if (key->isAutoRepeat() || !CaptureWindow || CaptureKey == 0 || VirtualKeyOf(key->key()) != CaptureKey)
      return false;
    QCoreApplication::postEvent(CaptureWindow.data(), new GlinterMessage(CaptureMessage, CaptureKey));
    return false;
  }


 private:
  // Whether now is a later receiver of the delivery that reached last.
  static bool PassedOn(const QPointer<QObject>& last, QObject* now) {
    if (!last || !now || last == now || !now->isWidgetType()) return false;
    auto* nowWidget = static_cast<QWidget*>(now);
    if (last->isWindowType()) return nowWidget->window()->windowHandle() == last;
    if (!last->isWidgetType()) return false;
    for (QWidget* w = static_cast<QWidget*>(last.data())->parentWidget(); w; w = w->parentWidget())
      if (w == nowWidget) return true;
    return false;
  }

  const QKeyEvent* m_lastEvent = nullptr;
  QPointer<QObject> m_lastReceiver;
};

QPointer<KeyHook> TheHook;

}  // namespace

}  // namespace glinter

bool InstallHookKeyboard() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (glinter::TheHook) return true;
  // Owned by the application: it goes with it even when never uninstalled.
  glinter::TheHook = new glinter::KeyHook();
  glinter::TheHook->setParent(app);
  app->installEventFilter(glinter::TheHook);
  return true;
}

void UninstallHookKeyboard() {
  if (!glinter::TheHook) return;
  glinter::KeyHook* hook = glinter::TheHook.data();
  glinter::TheHook = nullptr;
  glinter::CaptureWindow = nullptr;
  glinter::CaptureKey = 0;
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(hook);
  delete hook;
}

bool SetHotKeyCapture(QObject* window, int32_t virtualKey, int32_t message) {
  const bool valid = window && virtualKey >= glinter::VK_F1 && virtualKey <= glinter::VK_F12;
  glinter::CaptureWindow = valid ? window : nullptr;
  glinter::CaptureKey = valid ? virtualKey : 0;
  glinter::CaptureMessage = message;
  return valid;
}
