// The program's entry: one instance per user, the main window, the event
// loop and the tear-down order.
#pragma once

class QCoreApplication;
class QObject;

// 1 without a display, 0 at once when another instance runs, else the
// event loop's result.
int RunCastdesk(int argc, char** argv);

// Registers the pictures and style sheets; the program and tests call it
// once before the first window.
void InitConsoleResources();

// Stop signals (SIGTERM, SIGINT, SIGHUP) are caught from this call on and
// remembered; once watched, one ends every running event loop.
void CatchStopSignals();
void WatchStopSignals(QObject* parent);
bool StopRequested();

// Qt's own texts (file dialog, standard buttons) in Chinese, as the
// interface: the system's locale when Qt has it, else zh_CN.
void InstallQtTranslations(QCoreApplication& app);
