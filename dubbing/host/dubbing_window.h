// The main window of castdesk-dubbing: the plug-in's wizard fills it, its
// title follows the wizard's page, closing it asks the plug-in first.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <cstdint>

#include "dubbing/host/tessaro_plugin.h"

namespace tessaro_host {

class DubbingWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit DubbingWindow(TessaroPlugin& plugin, QWidget* parent = nullptr);
  ~DubbingWindow() override;

  // Builds the wizard inside the window; false when the plug-in refused or
  // the window ended meanwhile (Ended()).
  bool CreateWizard();
  bool Ended() const { return m_ending; }
  // Hands the file to the wizard's first page as the desktop hands over a
  // dropped file.
  void AddVideo(const QString& path);
  // Ends the wizard without asking (a running conversion is stopped) and
  // closes the window.
  void EndWizard();
  int32_t Step() const { return m_stepCell; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ShowStep();

  TessaroPlugin& m_plugin;
  QWidget* m_area;
  // The plug-in writes the page into the cell and starts the timer; the
  // tick reads it.
  QTimer m_hostTimer;
  int32_t m_stepCell = 0;
  QString m_title;
  QPointer<QWidget> m_wizard;
  bool m_created = false;
  bool m_ending = false;
};

}  // namespace tessaro_host
