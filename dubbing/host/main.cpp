// castdesk-dubbing: the dubbing tool as a program of its own. Loads
// libTessaro.so from beside itself and runs its wizard in a main window;
// a file named on the command line is added as the video.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dubbing/host/dubbing_window.h"
#include "dubbing/host/tessaro_plugin.h"

namespace {

constexpr const char* kUsage = "usage: castdesk-dubbing [video file]\n";

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// A stop signal becomes an orderly end on the GUI thread: a running
// conversion is stopped and its temporary file removed.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  char byte = 1;
  ssize_t ignored = write(g_stopPipe[1], &byte, 1);
  (void)ignored;
}

void CatchStopSignals(tessaro_host::DubbingWindow* window) {
  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char buffer[16];
    while (read(g_stopPipe[0], buffer, sizeof buffer) > 0) {
    }
    window->EndWizard();
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!HasDisplay()) {
    std::fputs("castdesk-dubbing: no display (set DISPLAY)\n", stderr);
    return 1;
  }
  QApplication app(argc, argv);
  // Qt has taken its own options (-platform, ...); what is left is ours.
  const QStringList args = QApplication::arguments().mid(1);
  if (args.size() > 1 || (!args.isEmpty() && args[0].startsWith('-'))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  QString video;
  if (!args.isEmpty()) {
    video = QFileInfo(args[0]).absoluteFilePath();
    if (!QFileInfo(video).isFile()) {
      std::fprintf(stderr, "castdesk-dubbing: no such file: %s\n", args[0].toLocal8Bit().constData());
      video.clear();
    }
  }

  tessaro_host::TessaroPlugin plugin;
  std::string error;
  if (!plugin.Load(tessaro_host::PluginBesideProgram(), &error)) {
    std::fprintf(stderr, "castdesk-dubbing: cannot load the dubbing plug-in: %s\n", error.c_str());
    return 1;
  }
  auto window = std::make_unique<tessaro_host::DubbingWindow>(plugin);
  CatchStopSignals(window.get());
  window->show();
  if (!window->CreateWizard()) {
    if (window->Ended()) return 0;  // stopped while it started
    std::fputs("castdesk-dubbing: the plug-in did not build its wizard\n", stderr);
    return 1;
  }
  if (!video.isEmpty()) {
    QPointer<tessaro_host::DubbingWindow> target(window.get());
    QTimer::singleShot(0, window.get(), [target, video] {
      if (target) target->AddVideo(video);
    });
  }
  const int result = app.exec();
  window.reset();
  return result;
}
