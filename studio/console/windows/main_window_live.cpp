// The main window as a view of the session's start and stop: the 开始
// control sends the press, the session's signals come back as the status
// line, the controls' state, message boxes and the title dialog.
#include <QDebug>
#include <QMessageBox>
#include <QPushButton>

#include "studio/console/windows/main_window.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/session/live_account.h"
#include "studio/console/windows/title_dialog.h"
#include "studio/account/account_dialog.h"

void DavavuRazu::InitLiveFlow() {
  console::ConsoleSession* session = m_pSession.get();
  session->SetHost(this);
  session->SetAccount(ui.widHeadArea->MakeLiveAccount());
  connect(this, &DavavuRazu::on_OpenCamerLive, this, &DavavuRazu::OpenCamerLive);
  connect(session, &console::ConsoleSession::warning, this,
          [this](const QString& title, const QString& text) {
            account::ShowBox(BoxParent(), QMessageBox::Warning, title, text);
          });
  connect(session, &console::ConsoleSession::statusText, ui.labelFps, &QLabel::setText);
  connect(session, &console::ConsoleSession::uiState, this,
          [this](int status) { SetLiveUiState(ERecStatus(status)); });
  connect(session, &console::ConsoleSession::startChecked, this, &DavavuRazu::ShowStartChecked);
  connect(session, &console::ConsoleSession::busyChanged, this, &DavavuRazu::ShowStartBusy);
  connect(session, &console::ConsoleSession::titleWanted, this, [this](bool fromMini) {
    if (!fromMini) {
      OpenTitleDialog();
      return;
    }
    // The mini window opens its own dialog; the source goes on here.
    if (!Sources().SwitchedOn()) SwitchSource(true);
    SetLiveUiState(eLivePrepare);
  });
  connect(session, &console::ConsoleSession::titleConfirmed, this, [this](bool fromMini) {
    if (!fromMini) emit on_OpenCamerLive();
  });
  connect(session, &console::ConsoleSession::started, this, [this](bool askHideMain) {
    if (!Sources().Active()) {
      ui.widCameraView->SetImage(Sources().StillPicture());
      ui.widCameraView->repaint();
    }
    if (askHideMain && !m_bMiniMode) m_HideMainPromptTimer.start(100);
  });
  connect(session, &console::ConsoleSession::stopped, this, [this] {
    if (!Sources().Active()) {
      ui.widCameraView->SetImage(QImage(QStringLiteral(":/DavavuRazu/Resources/PureBlack.png")));
      ui.widCameraView->repaint();
    }
    ui.labelFps->setText(QString());
    if (!Sources().SwitchedOn()) SwitchSource(true);
  });
  connect(session, &console::ConsoleSession::liveTimeUp, this, [this] { SetLiveUiState(eLiveIdle); });
}

void DavavuRazu::SetLiveAccount(std::unique_ptr<console::LiveAccount> account) {
  m_pSession->SetAccount(std::move(account));
}

void DavavuRazu::ShowStartChecked(bool on) {
  QSignalBlocker block(ui.pbutStartLive);
  ui.pbutStartLive->setChecked(on);
}

void DavavuRazu::ShowStartBusy(bool busy) {
  ui.labelFps->setText(busy ? QStringLiteral("正在申请直播，请稍候…") : QString());
  if (busy) {
    setCursor(Qt::BusyCursor);
    // The start button stops the wait.
    ui.pbutStartLive->setEnabled(true);
    ShowStartChecked(true);
  } else {
    unsetCursor();
  }
}

// The user's press (the session's own display of the control is blocked).
void DavavuRazu::on_pbutStartLive_toggled(bool on) {
  if (on)
    m_pSession->Start(false);
  else
    m_pSession->Stop(false);
}

void DavavuRazu::OpenCamerLive() { m_pSession->StartAfterTitle(false); }
