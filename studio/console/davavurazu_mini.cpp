// The main window's side of the title dialog and of the mini window.
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "studio/console/davavurazu.h"
#include "studio/console/dlgsetting.h"
#include "studio/console/livetitle.h"
#include "studio/console/smallinterface.h"

void DavavuRazu::OpenTitleDialog() {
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
  m_pMiniWindow->move(screenWidth - m_pMiniWindow->width(), 0);
  // No start before sign-in; the camera window belongs to Education only.
  m_pMiniWindow->ui.chkCamera->setEnabled(false);
  m_pMiniWindow->ui.CameraWindows->setEnabled(m_pSettings->ui.EducationRadioButton->isChecked());
  connect(&m_HideMainPromptTimer, &QTimer::timeout, this, &DavavuRazu::on_m_bIsHideMinInterface_Prompt);
}

void DavavuRazu::DeleteCompanionWindows() {
  delete m_pTitleDialog;
  m_pTitleDialog = nullptr;
  delete m_pMiniWindow;
  m_pMiniWindow = nullptr;
}

void DavavuRazu::MiniFollowUiState(ERecStatus status) {
  if (!m_pMiniWindow) return;
  if (status == eLiveIdle)
    m_pMiniWindow->ui.ChitchatButton->setEnabled(false);
  else if (status == eLiveLiveing && m_pSettings->ui.chkSelLive->isChecked())
    m_pMiniWindow->ui.ChitchatButton->setEnabled(true);
}

void DavavuRazu::MiniFollowStatus(ERecStatus status) {
  if (!m_pMiniWindow) return;
  Ui::SmallInterface& mini = m_pMiniWindow->ui;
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

void DavavuRazu::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && m_pMiniWindow) {
    if (windowState() & Qt::WindowMinimized) {
      m_bMiniMode = 1;
      m_pMiniWindow->show();
      FillCameraMenu();
    } else if (m_bMiniMode) {
      m_pMiniWindow->hide();
      FillCameraMenu();
      m_bMiniMode = 0;
    }
  }
  QDialog::changeEvent(event);
}

void DavavuRazu::on_m_bIsHideMinInterface_Prompt() {
  m_HideMainPromptTimer.stop();
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"), QStringLiteral("是否需要隐藏主界面？"),
                  QMessageBox::Ok | QMessageBox::No);
  box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确 定"));
  box.button(QMessageBox::No)->setText(QStringLiteral("取 消"));
  if (box.exec() == QMessageBox::Ok) showMinimized();
}
