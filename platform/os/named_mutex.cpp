/*
 * Ownership of the mutex is the open, locked descriptor in m_fd, with -1 meaning not held.
 */
#include "platform/os/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/folders.h"

namespace os {

NamedMutex::~NamedMutex() { Release(); }

bool NamedMutex::TryAcquire(const std::string& name, bool* alreadyExists) {
  if (alreadyExists) *alreadyExists = false;
  // Whatever this object held is given up first, even when the new attempt then fails.
  Release();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  std::string folder = UserTempFolder();
  if (folder.empty()) return false;
  std::string path = folder + "/" + name + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (alreadyExists && errno == EWOULDBLOCK) *alreadyExists = true;
    close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

void NamedMutex::Release() {
  if (m_fd >= 0) {
    // Closing drops the lock but leaves the file, so later holders lock the same one.
    close(m_fd);
    m_fd = -1;
  }
}

}  // namespace os
