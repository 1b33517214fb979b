// The settings dialog: where a start goes (live, local file), picture type,
// quality, cursor capture, the two folders and the version check switch.
// The main window fills and reads its controls; the dialog acts on its own
// when it closes and when a picture type is clicked.
#pragma once

#include <QDialog>

#include "ui_dlgsetting.h"

class DavavuRazu;

class DlgSetting : public QDialog {
  Q_OBJECT
 public:
  explicit DlgSetting(DavavuRazu* mainWindow);

  Ui::DlgSetting ui;
  DavavuRazu* m_pMainWindow = nullptr;

 public slots:
  void on_pbutBrowVideoDir_clicked();
  void on_pbutBrowPictureDir_clicked();
  void on_pbutViewVideoDir_clicked();
  void on_pbutViewPictureDir_clicked();
  void on_BroadcastRadioButton_toggled(bool on);
  void on_BroadcastRadioButton_clicked();
  void on_EntertainmentRadioButton_clicked();
  void on_EducationRadioButton_clicked();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};
