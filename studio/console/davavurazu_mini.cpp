// The main window's side of the title dialog and of the mini window.
#include <QGuiApplication>
#include <QScreen>

#include "studio/console/davavurazu.h"
#include "studio/console/dlgsetting.h"
#include "studio/console/livetitle.h"
#include "studio/console/smallinterface.h"

void DavavuRazu::OpenTitleDialog() {
  // Deleting a null pointer does nothing, so the first opening needs no check. The new dialog
  // starts from the last title.
  delete m_pTitleDialog;
  m_pTitleDialog = new LiveTitle(m_strLiveTitle, this, true);
  SetLiveUiState(eLivePrepare);
  m_pTitleDialog->RequestMarks();
  m_pTitleDialog->show();
}

void DavavuRazu::CreateMiniWindow() {
  m_pMiniWindow = new SmallInterface(this);
  QScreen* screen = QGuiApplication::primaryScreen();
  int screenWidth = screen ? screen->geometry().width() : 0;
  // Puts the window at the top right: a screen 1920 wide and a window 400 wide give x = 1520.
  m_pMiniWindow->move(screenWidth - m_pMiniWindow->width(), 0);
  // No start before sign-in; the camera window belongs to Education only.
  m_pMiniWindow->ui.chkCamera->setEnabled(false);
  m_pMiniWindow->ui.CameraWindows->setEnabled(m_pSettings->ui.EducationRadioButton->isChecked());
  m_pMiniCameraWindows = m_pMiniWindow->ui.CameraWindows;
}

void DavavuRazu::DeleteCompanionWindows() {
  delete m_pTitleDialog;
  // Set to null because the other methods take a non-null pointer for a living window.
  m_pTitleDialog = nullptr;
  delete m_pMiniWindow;
  m_pMiniWindow = nullptr;
}

void DavavuRazu::MiniFollowUiState(ERecStatus status) {
  if (!m_pMiniWindow) return;
  // Preparing and stopping leave the chat button as it is, and so does going live with a recording
  // alone.
  if (status == eLiveIdle)
    m_pMiniWindow->ui.ChitchatButton->setEnabled(false);
  else if (status == eLiveLiveing && m_pSettings->ui.chkSelLive->isChecked())
    m_pMiniWindow->ui.ChitchatButton->setEnabled(true);
}

void DavavuRazu::MiniFollowStatus(ERecStatus status) {
  if (!m_pMiniWindow) return;
  Ui::SmallInterface& mini = m_pMiniWindow->ui;
  // chkCameraMenu and chkCamera take turns, the first while live and the second when idle, so both
  // branches must switch both.
  if (status == eLiveIdle) {
    mini.chkCameraMenu->Stop();
    mini.StopPushButton->setEnabled(false);
    mini.chkCameraMenu->hide();
    mini.chkCamera->show();
  } else if (status == eLiveLiveing) {
    mini.StopPushButton->setEnabled(true);
    mini.chkCameraMenu->Start();
    mini.chkCameraMenu->show();
    mini.chkCamera->hide();
  }
}
