// A named mutex that guards one instance per user: an exclusive flock on a
// lock file in the user's temporary folder. Released when the object goes
// or the process ends.
#pragma once

#include <string>

namespace os {

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // True when this process now holds the mutex; false when another holds it
  // (alreadyExists set) or the lock file cannot be made.
  bool TryAcquire(const std::string& name, bool* alreadyExists = nullptr);
  void Release();

 private:
  int m_fd = -1;
};

}  // namespace os
