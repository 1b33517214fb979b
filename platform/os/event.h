// Event objects with the semantics of the Windows ones: manual or automatic
// reset, waits with a time-out in milliseconds (INFINITE waits for ever).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace os {

class Event {
 public:
  explicit Event(bool manualReset = false, bool initialState = false)
      : m_manual(manualReset), m_signaled(initialState) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was signalled within the time; an automatic event is
  // reset by the wait that sees it.
  bool Wait(uint32_t timeoutMs);
  bool IsSet() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  const bool m_manual;
  bool m_signaled;
};

}  // namespace os
