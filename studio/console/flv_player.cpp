#include "studio/console/flv_player.h"

CFlvPlayer::CFlvPlayer(QWidget* parent) : QFrame(parent) {}

bool CFlvPlayer::SetSelected(bool selected) {
  if (selected) return false;  // no video size known yet
  m_selected = false;
  return true;
}
