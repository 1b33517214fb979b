#include "platform/plexa/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/pages.h"
#include "platform/plexa/plexa.h"

namespace plexa {
namespace {

// Our first reading of a page costs as much again as the server's first
// writing on a virtual machine, even with the page made: a byte of each
// page read once takes it out of the callbacks' way.
void ReadEveryPage(const char* data, size_t bytes) {
  const volatile char* at = data;
  char sum = 0;
  for (size_t i = 0; i < bytes; i += 4096) sum = char(sum + at[i]);
  (void)sum;
}

std::mutex g_mutex;
std::set<Display*> g_broken;        // connections whose server went away
std::set<Display*> g_errored;       // connections that got an X error
std::string g_displayName;
bool g_displayNameSet = false;
std::atomic<int> g_cursor{0};
// Connections opened or closed and shared images set up or freed one at a
// time in the process: a capture that started while another one ended its
// connection corrupted the heap now and then inside the X libraries.
std::mutex g_setupMutex;

int OnXError(Display* display, XErrorEvent*) {
  std::lock_guard lock(g_mutex);
  g_errored.insert(display);
  return 0;
}

int OnIoError(Display* display) {
  std::lock_guard lock(g_mutex);
  g_broken.insert(display);
  return 0;
}

// Returning from here makes the failing Xlib call return instead of exit().
void OnIoErrorExit(Display* display, void*) {
  std::lock_guard lock(g_mutex);
  g_broken.insert(display);
}

}  // namespace

std::string DisplayName() {
  std::lock_guard lock(g_mutex);
  if (g_displayNameSet) return g_displayName;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

bool CursorCaptureOn() { return g_cursor.load() != 0; }

XConnection::XConnection() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    XInitThreads();
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnIoError);
  });
  const std::string name = DisplayName();
  std::lock_guard setup(g_setupMutex);
  m_display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (m_display) XSetIOErrorExitHandler(m_display, OnIoErrorExit, nullptr);
}

XConnection::~XConnection() {
  if (!m_display) return;
  bool broken;
  {
    std::lock_guard lock(g_mutex);
    broken = g_broken.count(m_display) != 0;
    g_broken.erase(m_display);
    g_errored.erase(m_display);
  }
  // A broken connection is only freed: closing it would talk to no server.
  std::lock_guard setup(g_setupMutex);
  if (!broken) XCloseDisplay(m_display);
}

bool XConnection::Broken() const {
  std::lock_guard lock(g_mutex);
  return g_broken.count(m_display) != 0;
}

int XConnection::RootWidth() const { return m_display ? DisplayWidth(m_display, DefaultScreen(m_display)) : 0; }
int XConnection::RootHeight() const { return m_display ? DisplayHeight(m_display, DefaultScreen(m_display)) : 0; }

bool XConnection::SyncHadError() {
  if (!m_display || Broken()) return true;
  XSync(m_display, False);
  return HadError();
}

bool XConnection::HadError() {
  if (!m_display) return true;
  std::lock_guard lock(g_mutex);
  const bool had = g_errored.erase(m_display) != 0;
  return had || g_broken.count(m_display) != 0;
}

void XConnection::MarkServerTime() {
  if (!Ok()) return;
  if (!m_markTried) {
    m_markTried = true;
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    m_markWindow = XCreateWindow(m_display, Root(), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                                 &attributes);
    m_markAtom = XInternAtom(m_display, "_CASTDESK_GRAB_TIME", False);
    if (SyncHadError() || !m_markWindow || !m_markAtom) m_markWindow = 0;
  }
  // Appending nothing changes nothing, but the server still tells of it.
  if (m_markWindow) XChangeProperty(m_display, m_markWindow, m_markAtom, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
}

std::chrono::steady_clock::time_point XConnection::ServerTimeOfMark(std::chrono::steady_clock::time_point sent,
                                                                    std::chrono::steady_clock::time_point answered) {
  using namespace std::chrono;
  if (!m_markWindow || !Ok()) return answered;
  // The event came before the answer; the last one is this request's.
  bool marked = false;
  Time serverMs = 0;
  XEvent event;
  while (XCheckTypedWindowEvent(m_display, m_markWindow, PropertyNotify, &event)) {
    marked = true;
    serverMs = event.xproperty.time;
  }
  if (!marked) return answered;
  // The server's time is its monotonic clock's milliseconds in 32 bits.
  const int64_t sentMs = duration_cast<milliseconds>(sent.time_since_epoch()).count();
  const int64_t answeredMs = duration_cast<milliseconds>(answered.time_since_epoch()).count();
  const int64_t atMs = sentMs + int64_t(int32_t(uint32_t(serverMs) - uint32_t(sentMs)));
  if (atMs < sentMs - 1 || atMs > answeredMs + 1) return answered;
  const steady_clock::time_point at{microseconds(atMs * 1000 + 500)};
  return std::clamp(at, sent, answered);
}

Grabber::~Grabber() {
  FreeShm();
  FreeOwnImage();
}

void Grabber::FreeShm() {
  m_bands = 0;
  m_warm = false;
  if (!m_image) return;
  std::lock_guard setup(g_setupMutex);
  if (m_x.Ok()) XShmDetach(m_x.Get(), &m_shm);
  m_image->data = nullptr;
  XDestroyImage(m_image);
  shmdt(m_shm.shmaddr);
  m_image = nullptr;
}

void Grabber::FreeOwnImage() {
  if (m_ownImage) XDestroyImage(m_ownImage);
  m_ownImage = nullptr;
}

bool Grabber::CreateShm(int width, int height, bool makePages) {
  Display* d = m_x.Get();
  bool attached;
  {
    std::lock_guard setup(g_setupMutex);
    const int screen = DefaultScreen(d);
    m_image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, nullptr,
                              &m_shm, unsigned(width), unsigned(height));
    if (!m_image) return false;
    m_shm.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * height, IPC_CREAT | 0600);
    m_shm.shmaddr = m_image->data =
        m_shm.shmid >= 0 ? static_cast<char*>(shmat(m_shm.shmid, nullptr, 0)) : nullptr;
    m_shm.readOnly = False;
    if (m_shm.shmaddr == reinterpret_cast<char*>(-1)) m_shm.shmaddr = m_image->data = nullptr;
    attached = m_shm.shmaddr && XShmAttach(d, &m_shm);
    if (m_shm.shmid >= 0) shmctl(m_shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
  }
  // The server's answer outside the lock: a busy server holds up no other
  // capture's start.
  if (attached && !m_x.SyncHadError()) {
    // The pages made in one call: read page by page, a frame's first read
    // by the callbacks took as long as three slots on a busy machine. Older
    // kernels refuse, and the pages come as they are read.
    if (makePages) os::MakePages(m_shm.shmaddr, size_t(m_image->bytes_per_line) * height);
    return true;
  }
  std::lock_guard setup(g_setupMutex);
  if (m_shm.shmaddr) shmdt(m_shm.shmaddr);
  m_image->data = nullptr;
  XDestroyImage(m_image);
  m_image = nullptr;
  return false;
}

bool Grabber::EnsureImage(int width, int height, bool makePages) {
  if (!m_shmTried) {
    m_shmTried = true;
    std::lock_guard setup(g_setupMutex);
    m_shmOk = XShmQueryExtension(m_x.Get()) == True;
  }
  if (!m_shmOk || (m_image && m_width == width && m_height == height)) return false;
  FreeShm();
  if (!CreateShm(width, height, makePages)) m_shmOk = false;  // e.g. a server on another machine
  m_width = width;
  m_height = height;
  return m_shmOk;
}

bool Grabber::Grab(Drawable drawable, int x, int y, int width, int height, GrabbedFrame& frame) {
  if (!m_x.Ok() || width <= 0 || height <= 0) return false;
  Display* d = m_x.Get();
  FreeOwnImage();
  XImage* image = nullptr;
  // An image partly set up in bands has the rest of its pages made here.
  if (!EnsureImage(width, height, true) && m_image && !m_warm)
    os::MakePages(m_image->data, size_t(m_image->bytes_per_line) * size_t(m_image->height));
  // A request may wait in the server's queue (a busy server serves its
  // other clients first, their drawing included) and its answer in ours:
  // the picture is of the moment the server came to it, which it tells.
  const auto sent = std::chrono::steady_clock::now();
  m_x.MarkServerTime();
  if (m_image) {
    // A new image's pages are read while the server writes them: read by the
    // callbacks, they held the image from the next grabs for 25 ms and more.
    std::thread reader;
    if (!m_warm && m_bands == 0)
      reader = std::thread(ReadEveryPage, m_image->data, size_t(m_image->bytes_per_line) * size_t(m_image->height));
    const Status ok = XShmGetImage(d, drawable, m_image, x, y, AllPlanes);
    if (reader.joinable()) reader.join();
    if (m_x.HadError() || !ok) return false;
    m_warm = true;
    image = m_image;
  } else {
    image = XGetImage(d, drawable, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    m_x.HadError();
    if (!image) return false;
    m_ownImage = image;
  }
  frame.time = m_x.ServerTimeOfMark(sent, std::chrono::steady_clock::now());
  if (image->bits_per_pixel == 32) {
    frame.pixels = reinterpret_cast<uint8_t*>(image->data);
    frame.stride = image->bytes_per_line;
    return true;
  }
  // A 15-, 16- or 24-bit server: its pixels through Xlib's own reader.
  m_converted.resize(size_t(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      uint8_t* dst = m_converted.data() + (size_t(row) * width + col) * 4;
      dst[0] = uint8_t(p);
      dst[1] = uint8_t(p >> 8);
      dst[2] = uint8_t(p >> 16);
      dst[3] = 0xFF;
    }
  }
  frame.pixels = m_converted.data();
  frame.stride = width * 4;
  return true;
}

bool Grabber::Prepare(Drawable drawable, int x, int y, int width, int height) {
  if (SetUp()) return true;
  if (!m_x.Ok() || width <= 0 || height <= 0) return false;
  Display* d = m_x.Get();
  // Made, the image is a step of its own, and its pages are made a band at
  // a time: all at once, they took a busy machine up to 60 ms.
  const bool made = EnsureImage(width, height, false);
  if (!m_shmOk || !m_image) return true;  // Xlib's own images cost nothing to set up
  if (made) return false;
  // The next band, read into its own rows of the image.
  const int first = height * m_bands / kBands;
  const int last = height * (m_bands + 1) / kBands;
  char* const data = m_image->data;
  os::MakePages(data + size_t(m_image->bytes_per_line) * size_t(first),
                size_t(m_image->bytes_per_line) * size_t(last - first));
  const int wholeHeight = m_image->height;
  m_image->data = data + size_t(m_image->bytes_per_line) * size_t(first);
  m_image->height = last - first;
  const Status ok = last > first ? XShmGetImage(d, drawable, m_image, x, y + first, AllPlanes) : True;
  m_image->data = data;
  m_image->height = wholeHeight;
  if (m_x.HadError() || !ok) return false;
  const size_t rowBytes = size_t(m_image->bytes_per_line);
  ReadEveryPage(data + rowBytes * size_t(first), rowBytes * size_t(last - first));
  if (++m_bands == kBands) m_warm = true;
  return m_warm;
}

PlexaFrameInfo FrameInfoOf(uint64_t slot, const GrabbedFrame& frame, std::chrono::steady_clock::time_point start,
                           int width, int height) {
  PlexaFrameInfo info{};
  info.frameId = slot + 1;
  info.time = std::chrono::duration<double>(frame.time - start).count();
  info.width = width;
  info.height = height;
  info.stride = frame.stride;
  info.pixelFormat = 29;
  info.grabUs = std::chrono::duration_cast<std::chrono::microseconds>(frame.time.time_since_epoch()).count();
  return info;
}

void DrawCursor(XConnection& x, int originX, int originY, int width, int height, int stride, uint8_t* bgra) {
  if (!x.Ok()) return;
  int eventBase, errorBase;
  if (!XFixesQueryExtension(x.Get(), &eventBase, &errorBase)) return;
  XFixesCursorImage* cursor = XFixesGetCursorImage(x.Get());
  if (!cursor) return;
  const int left = cursor->x - cursor->xhot - originX;
  const int top = cursor->y - cursor->yhot - originY;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int px = left + cx;
      if (px < 0 || px >= width) continue;
      // The pixels are unsigned long (64 bits here) holding 32-bit
      // premultiplied ARGB.
      const uint32_t argb = uint32_t(cursor->pixels[size_t(cy) * cursor->width + cx]);
      const uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* dst = bgra + size_t(y) * stride + size_t(px) * 4;
      for (int c = 0; c < 3; ++c) {
        const uint32_t s = (argb >> (8 * c)) & 0xFF;
        dst[c] = uint8_t(std::min<uint32_t>(255, s + dst[c] * (255 - a) / 255));
      }
    }
  }
  XFree(cursor);
}

std::string Utf8(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; text[i]; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool EncodeJpeg(const uint8_t* bgra, int width, int height, int stride, int quality, std::vector<uint8_t>& out) {
  tjhandle tj = tjInitCompress();
  if (!tj) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int q = quality <= 0 || quality > 100 ? 90 : quality;
  const bool ok = tjCompress2(tj, bgra, width, stride, height, TJPF_BGRX, &jpeg, &size, TJSAMP_420, q, 0) == 0;
  if (ok) out.assign(jpeg, jpeg + size);
  if (jpeg) tjFree(jpeg);
  tjDestroy(tj);
  return ok;
}

std::string NumberedPath(const std::u16string& path, int n) {
  const std::string base = Utf8(path.c_str());
  if (n <= 1) return base;
  const size_t slash = base.rfind('/');
  const size_t dot = base.rfind('.');
  const std::string suffix = "-" + std::to_string(n);
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return base.substr(0, dot) + suffix + base.substr(dot);
  return base + suffix;
}

bool WriteJpeg(const uint8_t* bgra, int width, int height, int stride, const std::string& name, int quality) {
  std::vector<uint8_t> jpeg;
  if (name.empty() || !EncodeJpeg(bgra, width, height, stride, quality, jpeg)) return false;
  const int fd = os::OpenForWriting(name, O_TRUNC, 0644);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return false;
  }
  const bool ok = std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace plexa

using namespace plexa;

void EnableCursorCapture(int on) { g_cursor.store(on != 0); }

void Plexa_SetDisplay(const char* displayName) {
  std::lock_guard lock(g_mutex);
  g_displayNameSet = displayName != nullptr;
  g_displayName = displayName ? displayName : "";
}

int IsWindow(HWND window) {
  if (window <= 0 || window > 0xFFFFFFFF) return 0;
  XConnection x;
  if (!x.Ok()) return 0;
  XWindowAttributes attributes;
  const Status ok = XGetWindowAttributes(x.Get(), Window(window), &attributes);
  return !x.SyncHadError() && ok ? 1 : 0;
}
