// The console's side of the account: what the login dialog's live-authority
// answers do to the start of a live.
#include "studio/account/dlg_login.h"
#include "studio/console/davavurazu.h"

void DavavuRazu::OnLiveAuthority() {
  m_AuthTimeoutTimer.stop();
  DlgLogin* login = ui.widHeadArea->Login();
  const int code = login->m_Authority.code;
  if (code == 200 || code == 202) {
    m_bWaitAuth = 0;
    // The start flow goes on from m_bStartPending when it waits for this answer.
  } else if (code == 203 && login->m_nAnchor) {
    m_bWaitAuth = 1;
    ui.pbutStartLive->setChecked(false);
    m_BeginCountdownTimer.start(1000);
  }
}
