// Device-change notices: inotify on /dev for V4L2 capture nodes, and the
// simulated plug of SimAddCamera and SimUnplugCamera.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow/camera_model.h"
#include "platform/dshow/device.h"

namespace ds {
namespace {

struct Registration {
  int cookie;
  DeviceChangeCallback callback;
  void* user;
};

struct Notices {
  std::mutex mutex;
  std::vector<Registration> registrations;
  int nextCookie = 1;
  std::thread watcher;
  int stopPipe[2] = {-1, -1};
  std::atomic<bool> closeOwnPipe{false};

  ~Notices() { StopWatcher(); }

  void StartWatcher() {
    if (watcher.joinable()) return;
    if (pipe(stopPipe) != 0) return;
    watcher = std::thread([this, r = stopPipe[0], w = stopPipe[1]] {
      Watch(r);
      // A watcher that was let go from its own callback closes its pipe.
      if (closeOwnPipe.exchange(false)) {
        close(r);
        close(w);
      }
    });
  }
  void StopWatcher() {
    if (!watcher.joinable()) return;
    const char byte = 1;
    // From a notice callback the watcher cannot wait for itself: it reads
    // the byte and ends after the callback.
    if (write(stopPipe[1], &byte, 1) != 1 || watcher.get_id() == std::this_thread::get_id()) {
      closeOwnPipe = true;
      watcher.detach();
      stopPipe[0] = stopPipe[1] = -1;
      return;
    }
    watcher.join();
    close(stopPipe[0]);
    close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
  }
  void Watch(int stopFd) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return;
    if (inotify_add_watch(fd, "/dev", IN_CREATE | IN_DELETE) < 0) {
      close(fd);
      return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      bool camera = false;
      for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          if (e->len && std::strncmp(e->name, "video", 5) == 0) camera = true;
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (camera) NotifyDeviceChange();
    }
    close(fd);
  }
};

Notices& TheNotices() {
  static Notices notices;
  return notices;
}

}  // namespace

void NotifyDeviceChange() {
  std::vector<Registration> copy;
  {
    Notices& n = TheNotices();
    std::lock_guard lock(n.mutex);
    copy = n.registrations;
  }
  for (const Registration& r : copy) r.callback(r.user);
}

int RegisterDeviceChange(DeviceChangeCallback callback, void* user) {
  if (!callback) return 0;
  Notices& n = TheNotices();
  std::lock_guard lock(n.mutex);
  n.StartWatcher();
  const int cookie = n.nextCookie++;
  n.registrations.push_back({cookie, callback, user});
  return cookie;
}

void UnregisterDeviceChange(int cookie) {
  Notices& n = TheNotices();
  std::unique_lock lock(n.mutex);
  for (auto it = n.registrations.begin(); it != n.registrations.end(); ++it) {
    if (it->cookie == cookie) {
      n.registrations.erase(it);
      break;
    }
  }
  if (n.registrations.empty()) {
    lock.unlock();
    n.StopWatcher();
  }
}

}  // namespace ds
