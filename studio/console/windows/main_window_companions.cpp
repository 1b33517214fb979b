// The main window's side of the title dialog and of the mini window.
#include <QGuiApplication>
#include <QScreen>

#include "studio/console/windows/main_window.h"
#include "studio/console/windows/title_dialog.h"
#include "studio/console/windows/mini_window.h"
#include "studio/console/windows/chat_page.h"

void DavavuRazu::OpenTitleDialog() {
  delete m_pTitleDialog;
  m_pTitleDialog = new LiveTitle(m_pSession->Title(), m_pSession.get(), m_bRelayAvailable, this, true);
  SetLiveUiState(eLivePrepare);
  m_pTitleDialog->RequestMarks();
  m_pTitleDialog->show();
}

void DavavuRazu::CreateMiniWindow() {
  m_pMiniWindow = new SmallInterface(m_pSession.get(), this);
  // The window goes to the top right corner by its own width: on a primary screen 1920 wide, a 300
  // wide window gets x = 1620.
  QScreen* screen = QGuiApplication::primaryScreen();
  int screenWidth = screen ? screen->geometry().width() : 0;
  m_pMiniWindow->move(screenWidth - m_pMiniWindow->width(), 0);
  m_pMiniWindow->SetCameraWindowsEnabled(m_pSession->Settings().Mode() == console::kEducation);
}

// Both pointers must go back to null: ShowCameraWindowSwitch tests m_pMiniWindow before using it,
// and OpenTitleDialog deletes whatever m_pTitleDialog holds.
void DavavuRazu::DeleteCompanionWindows() {
  delete m_pTitleDialog;
  m_pTitleDialog = nullptr;
  delete m_pMiniWindow;
  m_pMiniWindow = nullptr;
}

void DavavuRazu::ShowChatFromMini(bool chatOnly) {
  showNormal();
  if (!chatOnly) {
    // With no record, or a status other than 1, 2 or 3, this only unchecks MaxButton and leaves
    // the layout alone.
    ShowChatOnly(false);
    return;
  }
  ui.MaxButton->hide();
  ShowChatOnly(true);
  ui.MaxButton->show();
}
