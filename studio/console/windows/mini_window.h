// The mini window: a small always-on-top control that stands in for the
// minimised main window. It keeps no broadcast state of its own: it shows
// the console's session and what its host tells it, and sends the user's
// start, stop and pause to them.
#pragma once

#include <QDialog>
#include <QTimer>

#include "studio/console/windows/mini_window_host.h"
#include "studio/console/windows/notice_widgets.h"
#include "ui_mini_window.h"

class LiveTitle;
namespace console {
class ConsoleSession;
}

class SmallInterface : public QDialog {
  Q_OBJECT
 public:
  // Without a session and a host the window shows only itself.
  SmallInterface(console::ConsoleSession* session, MiniWindowHost* host);
  ~SmallInterface() override;

  // The company's name drawn as the (hidden) title picture.
  void SetTitle(const QString& text);
  // The camera window's switch is for Education mode only.
  void SetCameraWindowsEnabled(bool enabled) { ui.CameraWindows->setEnabled(enabled); }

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

  // What its host shows, followed here: the controls as for that status
  // (liveTicked: the settings' live box), the start allowed, the camera
  // window's switch, the source switch and its tool tip ("暂停" or "继续").
  void FollowUiState(int status, bool liveTicked);
  void FollowStartEnabled(bool enabled);
  void FollowCameraWindows(bool on, const QString& toolTip);
  void FollowCameraWindowsAvailable(bool available);
  void FollowSourceSwitch(bool on);
  void FollowSourceToolTip(const QString& toolTip);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  friend struct ConsoleFormAccess;  // tests read the form and the title dialog
  Ui::SmallInterface ui;
  QTimer m_PlacedTop;
  LiveTitle* m_pLiveTitle = nullptr;
  console::ConsoleSession* m_pSession = nullptr;
  MiniWindowHost* m_pHost = nullptr;

  void OpenTitleDialog();
  void FollowStatus(int status);
};
