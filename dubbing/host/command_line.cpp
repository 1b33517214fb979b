/*
 * Sorts the arguments into at most one video name and a validity flag, finds the point in argv up
 * to which Qt may read, and loads Qt's Chinese texts.
 */
#include "dubbing/host/command_line.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstring>

namespace tessaro_host {

CommandLine ParseCommandLine(const QStringList& args) {
  CommandLine line;
  QStringList files;
  bool options = true;
  for (const QString& arg : args) {
    // Only the first "--" is a separator; a second one counts as a file name.
    if (options && arg == QLatin1String("--")) {
      options = false;
    } else if (options && arg.startsWith('-')) {
      line.valid = false;  // no options of our own
    } else {
      files << arg;
    }
  }
  if (files.size() > 1) line.valid = false;
  if (line.valid && !files.isEmpty()) line.video = files.front();
  return line;
}

int OptionsEnd(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) return i;
  return argc;
}

bool InstallQtTranslations(QCoreApplication& app) {
  // The application owns the translator once it is installed; after a failed load it is deleted at
  // once instead.
  auto* translator = new QTranslator(&app);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  app.installTranslator(translator);
  return true;
}

}  // namespace tessaro_host
