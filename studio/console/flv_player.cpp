#include "studio/console/flv_player.h"

CFlvPlayer::CFlvPlayer(QWidget* parent) : QFrame(parent) {}

bool CFlvPlayer::SetSelected(bool selected) { return !selected; }
