#include "studio/console/console_main.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <QApplication>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QLocale>
#include <QTranslator>
#include <QSocketNotifier>

#include "platform/os/named_mutex.h"
#include "platform/os/stop_signals.h"
#ifdef CASTDESK_HAVE_NITREL
#include "platform/nitrel/nitrel.h"
#endif
#include "studio/console/windows/main_window.h"
#include "studio/console/session/sdk_call_queue.h"

// A stop signal (the terminal closed, the run script ending) ends every
// event loop, boxes' and dialogs' included; the run then ends in order at
// the outermost level (DavavuRazu::EndRun).
void CatchStopSignals() { os::CatchStopSignalsToPipe(); }

void WatchStopSignals(QObject* parent) {
  const int stopPipe = os::StopPipe();
  if (stopPipe < 0) return;
  auto* notifier = new QSocketNotifier(stopPipe, QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
    os::DrainStopPipe();
    // Unlike quit(), closes no window (the main window would refuse while
    // publishing) and ends nested loops too.
    QCoreApplication::exit(0);
  });
}

bool StopRequested() { return os::StopSignalCaught() != 0; }

namespace {

// The file dialog names a folder's type through a context that Qt's Chinese
// translation lacks ("Folder" stayed English among Chinese texts).
class FileTypeTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0 || !source) return {};
    static const std::pair<const char*, const char*> kTexts[] = {
        {"Folder", "文件夹"}, {"File Folder", "文件夹"}, {"Drive", "驱动器"}, {"Shortcut", "快捷方式"},
        {"Alias", "别名"},    {"Unknown", "未知"}};
    for (const auto& [english, chinese] : kTexts)
      if (qstrcmp(source, english) == 0) return QString::fromUtf8(chinese);
    return {};
  }
  bool isEmpty() const override { return false; }
};

}  // namespace

void InstallQtTranslations(QCoreApplication& app) {
  app.installTranslator(new FileTypeTexts(&app));
  // The interface is Chinese: a Chinese system locale picks its own script,
  // any other locale gets zh_CN.
  const QLocale system = QLocale::system();
  const QLocale locale = system.language() == QLocale::Chinese ? system : QLocale(QLocale::Chinese, QLocale::China);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  for (const QLocale& each : {locale, QLocale(QLocale::Chinese, QLocale::China)}) {
    auto* translator = new QTranslator(&app);
    if (translator->load(each, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
      app.installTranslator(translator);
      return;
    }
    delete translator;
  }
}

void InitConsoleResources() {
  Q_INIT_RESOURCE(castdesk);
  Q_INIT_RESOURCE(mini_window);
}

int RunCastdesk(int argc, char** argv) {
  // Qt would abort without a platform; say what is missing instead, and
  // never fall back to drawing nowhere.
  if (!os::HasDisplay()) {
    std::fputs("Castdesk: no display (set DISPLAY)\n", stderr);
    return 1;
  }
  InitConsoleResources();
  auto guard = std::make_unique<os::NamedMutex>();
  bool alreadyExists = false;
  guard->TryAcquire("VX_DavavuRazu", &alreadyExists);
  if (alreadyExists) return 0;  // a lock file that cannot be made runs unguarded
  // From here on a stop signal ends the run in order, even during start-up.
  CatchStopSignals();

#ifdef CASTDESK_HAVE_NITREL
  Nitrel_PrepareProcess();  // before the application object
#endif
  // Qt's notes on the forms' slot names are for their developer, not for
  // the user's terminal (QT_LOGGING_RULES still overrides).
  QLoggingCategory::setFilterRules(QStringLiteral("qt.core.qmetaobject.connectslotsbyname=false"));
  auto app = std::make_unique<QApplication>(argc, argv);
  InstallQtTranslations(*app);
  WatchStopSignals(app.get());
  auto window = std::make_unique<DavavuRazu>();
  int result = 0;
  if (!StopRequested()) {
    window->show();
    result = app->exec();
  }
  window->EndRun();
  // Released before the window goes, so a new start during the tear-down
  // is not refused.
  guard.reset();
  window.reset();
  if (console::SdkCallQueue::Abandoned() > 0) {
    // A live id request the SDK has not answered would meet the SDK's
    // objects being destroyed at exit; everything is saved, so end here.
    std::fflush(nullptr);
    std::_Exit(result);
  }
  app.reset();
  return result;
}
