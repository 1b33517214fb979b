/*
 * Builds events from a flag, a mutex and a condition variable. The flag outlives the notification,
 * so a Set made before the Wait is not lost.
 */
#include "platform/os/event.h"

#include <chrono>

#include "platform/os/wintypes.h"

namespace os {

void Event::Set() {
  std::lock_guard lock(m_mutex);
  m_signaled = true;
  if (m_manual)
    m_cond.notify_all();
  else
    m_cond.notify_one();
}

void Event::Reset() {
  std::lock_guard lock(m_mutex);
  m_signaled = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(m_mutex);
  return m_signaled;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(m_mutex);
  if (timeoutMs == INFINITE) {
    m_cond.wait(lock, [this] { return m_signaled; });
  } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_signaled; })) {
    return false;
  }
  // Cleared under the lock that saw it, so one Set lets one waiter through.
  if (!m_manual) m_signaled = false;
  return true;
}

}  // namespace os
