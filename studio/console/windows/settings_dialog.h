// The settings dialog: where a start goes (live, local file), picture type,
// quality, cursor capture, the two folders and the version check switch.
// It shows the console's settings and edits them; it says when a picture
// type is clicked and when it closes, for the windows that follow the mode.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QUrl>

#include "ui_settings_dialog.h"

class CHttpApis;
class QLineEdit;

namespace console {
class ConsoleSettings;
}

// The manual version check's client, made on first use as a child of the
// dialog (it goes with the dialog); no receiver slot.
extern QPointer<CHttpApis> g_pManualVersionApis;
// Set once the movie player for relay mode could be made.
extern bool g_bFlashPlayerFound;

namespace console {
// The Flash Player download page: https://<host>/flashplayer/?loc=cn with
// the host of CASTDESK_FLASH_PAGE_HOST (a host, or an https:// address);
// empty when the setting is missing or names anything but an https host.
QUrl FlashDownloadPage();
// The folder in the text as a file URL; empty unless it is an existing
// folder.
QUrl ExplorableFolder(const QString& text);
}  // namespace console

class DlgSetting : public QDialog {
  Q_OBJECT
 public:
  DlgSetting(console::ConsoleSettings& settings, QWidget* parent);

 signals:
  // A picture type was clicked (the mode is already in the settings).
  void modeClicked(int mode);
  // The dialog closed, the settings as the user left them.
  void closed();

 public slots:
  void on_pbutBrowVideoDir_clicked();
  void on_pbutBrowPictureDir_clicked();
  void on_pbutViewVideoDir_clicked();
  void on_pbutViewPictureDir_clicked();
  void on_pushButton_clicked();
  void on_BroadcastRadioButton_toggled(bool on);
  void on_BroadcastRadioButton_clicked();
  void on_EntertainmentRadioButton_clicked();
  void on_EducationRadioButton_clicked();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  friend struct ConsoleFormAccess;  // tests read the form
  Ui::DlgSetting ui;
  void Explore(QLineEdit* edit);
  // The controls as the settings say.
  void ShowSettings();

  console::ConsoleSettings& m_settings;
};
