// The main window's side of the relay panels: the sign-in gate of their open
// buttons, the choice of another playing panel when the selected one
// closes, what the live list leaves out and the hover preview.
#include <QScreen>

#include "studio/console/windows/main_window.h"
#include "studio/console/windows/preview_place.h"
#include "studio/console/windows/preview_window.h"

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
  Sources().UseChosen();
  SwitchSource(true);
}

QString DavavuRazu::SignedInUid() const { return QString::fromUtf8(ui.widHeadArea->GetUserValue("uid")); }

bool DavavuRazu::RelayPlays(const QString& url) const {
  for (const CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
    if (panel->Url() == url) return true;
  return false;
}

void DavavuRazu::DrawPreviewFrame(const QImage& frame) { m_pPreviewWindow->DrawFrame(frame); }

void DavavuRazu::ShowPreview(const QString& caption) {
  m_pPreviewWindow->SetCaption(caption);
  m_pPreviewWindow->DrawFrame(QImage());
  // Below the panel row, where the second panel starts; where the screen
  // ends first, above the row.
  QPoint at = ui.rtmpView02->mapTo(this, QPoint(0, 0));
  at = mapToParent(at);
  const QRect row(ui.widget_9->mapToGlobal(QPoint(0, 0)), ui.widget_9->size());
  const QRect area = screen() ? screen()->availableGeometry() : QRect(at, m_pPreviewWindow->size());
  m_pPreviewWindow->MoveTo(
      console::HoverPreviewPosition(QPoint(at.x() - 25, at.y() + 260), row, m_pPreviewWindow->size(), area));
  m_pPreviewWindow->show();
}

void DavavuRazu::HidePreview() { m_pPreviewWindow->hide(); }
