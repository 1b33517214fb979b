// The session's clocks for tests that need one running before the step
// they check, and the start's marks beside its state, read.
#pragma once

#include <QTimer>

#include "studio/console/session/console_session.h"

namespace console {

struct ConsoleSessionTestAccess {
  static QTimer& LiveTime(ConsoleSession& s) { return s.m_CountdownTimer; }
  static QTimer& PlanCountdown(ConsoleSession& s) { return s.m_BeginCountdownTimer; }
  static QTimer& AuthTimeout(ConsoleSession& s) { return s.m_AuthTimeoutTimer; }
  static bool StartBusy(const ConsoleSession& s) { return s.m_bStartBusy; }
  static bool StartFromMini(const ConsoleSession& s) { return s.m_bStartFromMini; }
  static bool Portrait(const ConsoleSession& s) { return s.m_bPortrait; }
  static bool TitleUnconfirmed(const ConsoleSession& s) { return s.m_bTitleUnconfirmed; }
  static bool AsksAuthority(const ConsoleSession& s) { return s.m_bWaitAuth; }
  static bool StartRequested(const ConsoleSession& s) { return s.m_bStartRequested; }
};

}  // namespace console
