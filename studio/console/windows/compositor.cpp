#include "studio/console/windows/compositor.h"

#include <string>

#include <QGuiApplication>

#include <X11/Xlib.h>

namespace console {

bool ScreenComposites() {
  // Only windows on the X screen itself (the offscreen platform may hold an
  // X connection too).
  if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return true;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != None;
}

}  // namespace console
