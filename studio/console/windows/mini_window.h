// The mini window: a small always-on-top control that stands in for the
// minimised main window. It keeps no broadcast state of its own: it shows
// the console's session and the main window's signals, and sends the
// user's start, stop and pause to them.
#pragma once

#include <QDialog>
#include <QTimer>

#include "studio/console/windows/notice_widgets.h"
#include "ui_mini_window.h"

class DavavuRazu;
class LiveTitle;

class SmallInterface : public QDialog {
  Q_OBJECT
 public:
  explicit SmallInterface(DavavuRazu* main);
  ~SmallInterface() override;

  // The company's name drawn as the (hidden) title picture.
  void SetTitle(const QString& text);
  // The camera window's switch is for Education mode only.
  void SetCameraWindowsEnabled(bool enabled) { ui.CameraWindows->setEnabled(enabled); }

  Ui::SmallInterface ui;
  QTimer m_PlacedTop;
  LiveTitle* m_pLiveTitle = nullptr;
  DavavuRazu* m_pMain = nullptr;

 signals:
  void on_OpenCamerLive();

 public slots:
  void OpenCamerLive();
  void on_m_PlacedTop_PlacedTop();
  void on_chkCamera_clicked();
  void on_chkCameraMenu_toggled(bool checked);
  void on_StopPushButton_clicked();
  void on_ChatMessagesButton_clicked();
  void on_ChitchatButton_clicked();
  void on_CameraWindows_toggled(bool checked);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void OpenTitleDialog();
  void FollowUiState(int status, bool liveTicked);
  void FollowStatus(int status);
  void FollowCameraWindows(bool on, const QString& toolTip);
};
