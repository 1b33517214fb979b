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
  // A camera chosen as the source takes it from the camera window.
  connect(&Sources(), &console::SourceModel::cameraWindowClosed, this, [this] {
    HideCameraWindow();
    ShowCameraWindowSwitch(false);
  });
  m_pCameraWindow->raise();
}

void DavavuRazu::EndCameraWindow() {
  if (!m_pCameraWindow) return;
  m_pCameraWindow->EndSubscription();
  delete m_pCameraWindow;
  m_pCameraWindow = nullptr;
}

void DavavuRazu::RestoreCameraWindow(bool stored) {
  if (!stored) return;
  if (m_pCameraWindow->Activate()) {
    SwitchCameraWindow(true);
    return;
  }
  // No camera now: the switch stays off, and the box waits for this window
  // to be on the screen rather than stand there alone.
  m_bCameraBoxPending = true;
}

void DavavuRazu::SwitchCameraWindow(bool on) {
  if (!on) {
    Sources().CloseCameraWindow();
    HideCameraWindow();
    ShowCameraWindowSwitch(false);
    return;
  }
  if (!m_pCameraWindow->Activate()) {
    ShowCameraWindowSwitch(false);
    account::ShowBox(BoxParent(), QMessageBox::Warning, QStringLiteral("摄像头"),
                     QStringLiteral("请检查是否有摄像头设备！"));
    return;
  }
  // The source gives up the camera the window opens.
  if (Sources().OpenCameraWindow()) {
    ShowSourceChoice();
    RestartSource();
  }
  m_pCameraWindow->OpenCamera();
  m_pCameraWindow->show();
  ShowCameraWindowSwitch(true);
}

void DavavuRazu::HideCameraWindow() {
  if (!m_pCameraWindow->HasCameras()) return;
  m_pCameraWindow->EndSubscription();
  m_pCameraWindow->hide();
}

void DavavuRazu::ShowCameraWindowSwitch(bool on) {
  const QString tip = on ? QStringLiteral("关闭摄像头") : QStringLiteral("开启摄像头");
  {
    QSignalBlocker block(ui.CameraWindows);
    ui.CameraWindows->setChecked(on);
  }
  ui.CameraWindows->setToolTip(tip);
  if (m_pMiniWindow) m_pMiniWindow->FollowCameraWindows(on, tip);
}

// The user's click on the switch.
void DavavuRazu::on_CameraWindows_toggled(bool on) { SwitchCameraWindow(on); }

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
