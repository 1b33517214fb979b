#include "studio/console/console_main.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "platform/os/named_mutex.h"
#ifdef CASTDESK_HAVE_NITREL
#include "platform/nitrel/nitrel.h"
#endif
#include "studio/console/davavurazu.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// A stop signal (the terminal closed, the run script ending) becomes an
// orderly end on the GUI thread: the SDK finishes a running recording.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  char byte = 1;
  ssize_t ignored = write(g_stopPipe[1], &byte, 1);
  (void)ignored;
}

void CatchStopSignals(DavavuRazu* window) {
  if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char buffer[16];
    while (read(g_stopPipe[0], buffer, sizeof buffer) > 0) {
    }
    // Closing while publishing would ask the user; the window's destructor
    // stops publishing then.
    if (!window->m_bPublishing) window->close();
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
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

#ifdef CASTDESK_HAVE_NITREL
  Nitrel_PrepareProcess();  // before the application object
#endif
  auto app = std::make_unique<QApplication>(argc, argv);
  auto window = std::make_unique<DavavuRazu>();
  window->show();
  CatchStopSignals(window.get());
  int result = app->exec();
  // Released before the window goes, so a new start during the tear-down
  // is not refused.
  guard.reset();
  window.reset();
  app.reset();
  return result;
}
