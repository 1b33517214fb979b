#include "sdk/recorder/companion.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

bool CompanionProcess::Start(const std::string& path) {
  if (m_running.load()) return true;
  if (m_waiter.joinable()) m_waiter.join();  // the previous one has ended
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Only the standard descriptors go along; the program gets its own session
  // like the new console it would have had.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Our pid goes along, so the program knows whom to outlive even when we end
  // before it reads its parent.
  std::string self = std::to_string(getpid());
  char* argv[] = {const_cast<char*>(path.c_str()), self.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  m_pid = pid;
  m_running.store(true);
  m_waiter = std::thread([this, pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_running.store(false);
  });
  return true;
}

CompanionProcess::~CompanionProcess() {
  // The program ends with its host; ending the library ends it too.
  if (m_running.load() && m_pid > 0) kill(m_pid, SIGTERM);
  if (m_waiter.joinable()) m_waiter.join();
}
