// The session's clocks for tests that need one running before the step
// they check, and the start's marks, read.
#pragma once

#include <QTimer>

#include "studio/console/session/console_session.h"

namespace console {

struct ConsoleSessionTestAccess {
  static QTimer& LiveTime(ConsoleSession& s) { return s.m_CountdownTimer; }
  static QTimer& PlanCountdown(ConsoleSession& s) { return s.m_BeginCountdownTimer; }
  static QTimer& AuthTimeout(ConsoleSession& s) { return s.m_AuthTimeoutTimer; }
  // A start under way while its title is chosen: presses are ignored.
  static bool StartBusy(const ConsoleSession& s) { return s.m_state == ConsoleSession::kChoosingTitle; }
  static bool StartFromMini(const ConsoleSession& s) { return s.m_bStartFromMini; }
  static bool Portrait(const ConsoleSession& s) { return s.m_bPortrait; }
  static bool TitleUnconfirmed(const ConsoleSession& s) { return s.m_bTitleUnconfirmed; }
  // An authority answer now is taken.
  static bool AsksAuthority(const ConsoleSession& s) { return s.WaitsForAuthority(); }
  static bool StartRequested(const ConsoleSession& s) { return s.m_bStartRequested; }
};

}  // namespace console
