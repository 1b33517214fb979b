// The main window's side of the relay panels: the sign-in gate of their open
// buttons and the choice of another playing panel when the selected one
// closes.
#include "studio/console/windows/main_window.h"

bool DavavuRazu::RelayNeedsSignIn() {
  if (!m_pSession->Settings().Live()) return false;
  if (ui.widHeadArea->EnsureLogin() == 1) return false;
  SetLiveUiState(ERecStatus(0));
  return true;
}

void DavavuRazu::SelectPlayingRelay() {
  for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04}) {
    int status = panel->PlayerStatus();
    if (status == ePlayerPlaying || status == ePlayerBuffering || status == ePlayerBuffered) {
      on_rtmp_playerSelected(panel);
      return;
    }
  }
  m_bCameraSource = true;
  on_chkCamera_toggled(true);
}
