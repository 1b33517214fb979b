#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace os {

bool ReadFileBounded(const std::string& path, size_t maxBytes, std::string* out, Links links) {
  out->clear();
  // Non-blocking, so that a FIFO at the path cannot hold the open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  if (uint64_t(st.st_size) > maxBytes) {
    close(fd);
    errno = EFBIG;
    return false;
  }
  std::string text;
  text.resize(size_t(st.st_size));
  size_t done = 0;
  // A file that grows while it is read is still held to the bound.
  for (;;) {
    if (done == text.size()) {
      if (text.size() > maxBytes) break;
      text.resize(std::min(maxBytes + 1, text.size() + 65536));
    }
    const ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  close(fd);
  if (done > maxBytes) {
    errno = EFBIG;
    return false;
  }
  text.resize(done);
  *out = std::move(text);
  return true;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) ok = false, error = errno;
  // rename replaces a link at the path itself, never its target.
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    unlink(temporary.c_str());
    errno = error;
  }
  return ok;
}

mode_t RegularFileMode(const std::string& path, mode_t fallback) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : fallback;
}

mode_t CurrentUmask() {
  // umask() cannot be read without setting it, a race with other threads
  // creating files; the kernel reports it here.
  std::string status;
  if (ReadFileBounded("/proc/self/status", 1 << 16, &status)) {
    const size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      char* end = nullptr;
      const unsigned long mask = strtoul(status.c_str() + at + 7, &end, 8);
      if (end != status.c_str() + at + 7 && mask <= 0777) return mode_t(mask);
    }
  }
  return 022;
}

mode_t ModeForReplacing(const std::string& path, bool privateContent) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return st.st_mode & 07777;
  return privateContent ? 0600 : (0666 & ~CurrentUmask());
}

int OpenForWriting(const std::string& path, int extraFlags, mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extraFlags;
  int fd = open(path.c_str(), flags, mode);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (unlink(path.c_str()) != 0) return -1;
  // Exclusive: a link made again in the meantime is not followed either.
  return open(path.c_str(), flags | O_EXCL, mode);
}

}  // namespace os
