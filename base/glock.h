// GLock: the library's one lock kind. Re-entrant, like the critical section
// it stands for: the thread that holds it may enter it again.
#pragma once

#include <mutex>

class GLock {
 public:
  GLock() = default;
  GLock(const GLock&) = delete;
  GLock& operator=(const GLock&) = delete;

  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  bool TryEnter() { return m_mutex.try_lock(); }

  // So that std::lock_guard and std::unique_lock work on it.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a GLock for the life of a scope.
class GAutoLock {
 public:
  explicit GAutoLock(GLock& lock) : m_lock(lock) { m_lock.Enter(); }
  ~GAutoLock() { m_lock.Leave(); }
  GAutoLock(const GAutoLock&) = delete;
  GAutoLock& operator=(const GAutoLock&) = delete;

 private:
  GLock& m_lock;
};
