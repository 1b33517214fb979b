// castdesk-dubbing: the dubbing tool as a program of its own. Loads
// libTessaro.so from beside itself and runs its wizard in a main window;
// a file named on the command line is added as the video (one that cannot
// be added gets the first page's box, as a picked one would).
#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dubbing/host/command_line.h"
#include "dubbing/host/dubbing_window.h"
#include "dubbing/host/tessaro_plugin.h"
#include "platform/os/stop_signals.h"

namespace {

constexpr const char* kUsage = "usage: castdesk-dubbing [--] [video file]\n";

// A stop signal becomes an orderly end on the GUI thread: a running
// conversion is stopped and its temporary file removed.
void CatchStopSignals(tessaro_host::DubbingWindow* window) {
  const int stopPipe = os::CatchStopSignalsToPipe();
  if (stopPipe < 0) return;
  auto* notifier = new QSocketNotifier(stopPipe, QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    os::DrainStopPipe();
    window->EndWizard();
    QCoreApplication::quit();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!os::HasDisplay()) {
    std::fputs("castdesk-dubbing: no display (set DISPLAY)\n", stderr);
    return 1;
  }
  // Qt never sees what follows "--": file names, whatever they look like.
  int qtArgc = tessaro_host::OptionsEnd(argc, argv);
  QStringList afterOptions;
  for (int i = qtArgc; i < argc; ++i) afterOptions << QString::fromLocal8Bit(argv[i]);
  QApplication app(qtArgc, argv);
  tessaro_host::InstallQtTranslations(app);
  // Qt has taken its own options (-platform, ...); what is left is ours.
  const tessaro_host::CommandLine line =
      tessaro_host::ParseCommandLine(QApplication::arguments().mid(1) + afterOptions);
  if (!line.valid) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  QString video;
  if (!line.video.isEmpty()) {
    video = QFileInfo(line.video).absoluteFilePath();
    if (!QFileInfo(video).isFile())
      std::fprintf(stderr, "castdesk-dubbing: no such file: %s\n", line.video.toLocal8Bit().constData());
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
