/*
 * Puts C calls around one process-wide playback engine. Until MRQ_InitPlayerCtrl has matched a
 * live widget, the calls that need the engine return 0.
 */
#include "platform/mivaro/mivaro.h"

#include <QApplication>
#include <QString>
#include <QWidget>
#include <memory>

#include "platform/lumaro/playback_core.h"

namespace mivaro {
namespace {
std::unique_ptr<lumaro::PlaybackCore> g_control;
}
lumaro::PlaybackCore* CurrentControl() { return g_control.get(); }
}  // namespace mivaro

using mivaro::g_control;

extern "C" {

intptr_t MRQ_InitPlayerCtrl(intptr_t, intptr_t panelWindow) {
  QWidget* panel = nullptr;
  // The handle is only compared with the addresses of existing widgets, so a value that matches
  // none gives 0 without being dereferenced.
  for (QWidget* w : QApplication::allWidgets())
    if (reinterpret_cast<intptr_t>(w) == panelWindow) panel = w;
  if (!panel) return 0;
  // The new engine is constructed before the assignment destroys the previous one.
  g_control = std::make_unique<lumaro::PlaybackCore>(panel);
  return reinterpret_cast<intptr_t>(g_control.get());
}

int32_t MRQ_SetPosAndSize(int32_t left, int32_t top, int32_t width, int32_t height) {
  if (!g_control || !g_control->Panel()) return 0;
  g_control->Panel()->setGeometry(left, top, width, height);
  return 1;
}

int32_t MRQ_SetPlayFile(const char16_t* path) {
  if (!g_control || !path) return 0;
  std::string utf8 = QString::fromUtf16(path).toStdString();
  return g_control->Open(utf8) && g_control->Play(0) ? 1 : 0;
}

int32_t MRQ_ClosePlayFile() {
  if (!g_control) return 0;
  g_control->Close();
  return 1;
}

// Returns 1 even when no engine exists.
int32_t MRQ_DestoryPlayerCtrl() {
  g_control.reset();
  return 1;
}

}  // extern "C"
