// The relay panel lives with the relay player; the main window's form
// names this header.
#pragma once

#include "studio/relay/flv_player.h"
