// The session's clocks for tests that need one running before the step
// they check.
#pragma once

#include <QTimer>

#include "studio/console/session/console_session.h"

namespace console {

struct ConsoleSessionTestAccess {
  static QTimer& LiveTime(ConsoleSession& s) { return s.m_CountdownTimer; }
  static QTimer& PlanCountdown(ConsoleSession& s) { return s.m_BeginCountdownTimer; }
  static QTimer& AuthTimeout(ConsoleSession& s) { return s.m_AuthTimeoutTimer; }
};

}  // namespace console
