// The main window's side of the floating camera window: its switch, the
// values it keeps in Option.json, the mini window's source switch and the
// chat-only layout.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "studio/console/camera/camera_window_logic.h"
#include "studio/console/windows/camera_window.h"
#include "studio/console/windows/main_window.h"
#include "studio/console/windows/chat_page.h"
#include "studio/console/windows/mini_window.h"
#include "studio/account/account_dialog.h"

void DavavuRazu::MakeCameraWindow() {
  m_pCameraWindow = new CameraAccording(m_pSession->Settings());
  connect(m_pCameraWindow, &CameraAccording::closeClicked, this, [this] { SwitchCameraWindow(false); });
  m_pCameraWindow->raise();
}

void DavavuRazu::EndCameraWindow() {
  if (!m_pCameraWindow) return;
  m_pCameraWindow->EndSubscription();
  delete m_pCameraWindow;
  m_pCameraWindow = nullptr;
}

void DavavuRazu::SwitchCameraWindow(bool on) { ui.CameraWindows->setChecked(on); }

void DavavuRazu::on_CameraWindows_toggled(bool on) {
  if (m_bSyncingCameraWindow) return;
  m_bSyncingCameraWindow = true;
  // Both switches, this one and the mini window's, show the same.
  auto tooltips = [this](const QString& text) {
    ui.CameraWindows->setToolTip(text);
    if (m_pMiniWindow) m_pMiniWindow->FollowCameraWindows(ui.CameraWindows->isChecked(), text);
  };
  CameraAccording* window = m_pCameraWindow;
  if (on) {
    if (window->Activate()) {
      if (!Sources().ScreenChosen()) {
        // The main source must not hold the camera the window opens.
        Sources().SetScreenChosen();
        const QList<QAction*> entries = m_pMenuSources->actions();
        for (QAction* action : entries) {
          if (action->isSeparator()) continue;
          SelectSourceAction(action);
          break;
        }
      }
      window->OpenCamera();
      window->show();
      tooltips(QStringLiteral("关闭摄像头"));
    } else {
      ui.CameraWindows->setChecked(false);
      if (m_pMiniWindow) m_pMiniWindow->FollowCameraWindows(false, ui.CameraWindows->toolTip());
      account::ShowBox(BoxParent(), QMessageBox::Warning, QStringLiteral("摄像头"),
                       QStringLiteral("请检查是否有摄像头设备！"));
      tooltips(QStringLiteral("开启摄像头"));
    }
  } else {
    if (window->HasCameras()) {
      window->EndSubscription();
      window->hide();
    }
    tooltips(QStringLiteral("开启摄像头"));
  }
  m_bSyncingCameraWindow = false;
}

void DavavuRazu::SetSourceOnFromMini(bool on) {
  m_bSwitchFromMain = false;
  SwitchSource(on);
  m_bSwitchFromMain = true;
}

void DavavuRazu::ShowChatOnly(bool chatOnly) {
  if (chatOnly) {
    ui.MaxButton->setChecked(false);
    setMinimumWidth(440);
    resize(width() - ui.verticalWidget->width(), height());
    ui.verticalWidget->hide();
    ui.widget_8->show();
    m_pChatPage->show();
    PlaceChatPage();
    m_pChatPage->ShowChatOnly(true);
    return;
  }
  const RecLiveStatus* status = m_pSession->Record();
  const int code = status ? int(status->status) : 0;
  if (code == 1 || code == 2) {
    setMinimumWidth(ui.verticalWidget->width() + 440);
    ui.widget_8->show();
    m_pChatPage->show();
  } else if (code != 3) {
    ui.MaxButton->setChecked(false);
    return;
  }
  ui.verticalWidget->show();
  ui.MaxButton->setChecked(false);
  PlaceChatPage();
  m_pChatPage->ShowChatOnly(false);
}
