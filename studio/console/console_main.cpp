#include "studio/console/console_main.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>

#include "platform/os/named_mutex.h"
#include "studio/console/davavurazu.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

void InitConsoleResources() {
  Q_INIT_RESOURCE(castdesk);
  Q_INIT_RESOURCE(smallinterface);
}

int RunCastdesk(int argc, char** argv) {
  // Qt would abort without a platform; say what is missing instead, and
  // never fall back to drawing nowhere.
  if (!HasDisplay()) {
    std::fputs("Castdesk: no display (set DISPLAY)\n", stderr);
    return 1;
  }
  InitConsoleResources();
  auto guard = std::make_unique<os::NamedMutex>();
  bool alreadyExists = false;
  guard->TryAcquire("VX_DavavuRazu", &alreadyExists);
  if (alreadyExists) return 0;  // a lock file that cannot be made runs unguarded

  auto app = std::make_unique<QApplication>(argc, argv);
  auto window = std::make_unique<DavavuRazu>();
  window->show();
  int result = app->exec();
  // Released before the window goes, so a new start during the tear-down
  // is not refused.
  guard.reset();
  window.reset();
  app.reset();
  return result;
}
