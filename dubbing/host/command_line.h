// What castdesk-dubbing takes from its command line, and the Qt texts of its
// dialogs.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace tessaro_host {

struct CommandLine {
  bool valid = true;  // false: print the usage
  QString video;      // as given; empty when none
};

// The arguments after the program's name, Qt's own options already taken.
// "--" ends the options: what follows is a file name even if it starts with
// '-'. At most one video.
CommandLine ParseCommandLine(const QStringList& args);

// Where "--" stands in argv (argc when it is absent): Qt must not read the
// file names after it as its options.
int OptionsEnd(int argc, char** argv);

// Qt's own texts (file dialogs, standard buttons) in the tool's Simplified
// Chinese; false when Qt's translation is not installed.
bool InstallQtTranslations(QCoreApplication& app);

}  // namespace tessaro_host
