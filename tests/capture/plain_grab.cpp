// A plain client of an X server, apart from the capture under test: it
// reads the whole screen once into a shared image of its own and prints
// how long that took from its own start, in microseconds. A process of its
// own, since Xlib's set-up of a connection in another thread of the test
// could race the capture's own.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

static int64_t NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  const int64_t began = NowUs();
  if (argc != 2) return 2;
  Display* d = XOpenDisplay(argv[1]);
  if (!d) return 1;
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, nullptr,
                                  &shm, unsigned(width), unsigned(height));
  if (!image) return 1;
  shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shmctl(shm.shmid, IPC_RMID, nullptr);
  if (shm.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(d, &shm)) return 1;
  XSync(d, False);
  const bool grabbed = XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
  const int64_t tookUs = NowUs() - began;
  XShmDetach(d, &shm);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  if (!grabbed) return 1;
  std::printf("%lld\n", static_cast<long long>(tookUs));
  return 0;
}
