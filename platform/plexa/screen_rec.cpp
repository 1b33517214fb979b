// Desktop capture objects: an area of the root or a window, on one thread
// with its own X connection, paced on a fixed grid of frame slots.
#include <X11/Xutil.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/plexa/frame_pacer.h"
#include "platform/plexa/plexa.h"
#include "platform/plexa/x11.h"

namespace plexa {
namespace {

class ScreenRecOptions final : public IScreenRecOptions {
 public:
  int GetOption() override { return m_option.load(); }
  int GetCursorCapture() override { return CursorCaptureOn() ? 1 : 0; }
  void Reserved() override {}
  void SetOption(int value) override { m_option.store(value); }

 private:
  std::atomic<int> m_option{0};
};

// Where a window's pixels lie in root coordinates; false once it is gone.
bool WindowRect(XConnection& x, Window window, bool withFrame, int& left, int& top, int& width, int& height) {
  Display* d = x.Get();
  if (withFrame) {
    // The top-level ancestor: the window manager's frame around it.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window w = window;
    while (XQueryTree(d, w, &root, &parent, &children, &count)) {
      if (children) XFree(children);
      if (parent == root || parent == 0) break;
      w = parent;
    }
    if (x.HadError()) return false;
    window = w;
  }
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a) || x.HadError()) return false;
  Window child;
  if (!XTranslateCoordinates(d, window, x.Root(), 0, 0, &left, &top, &child) || x.HadError()) return false;
  width = a.width;
  height = a.height;
  return true;
}

class ScreenRec final : public IScreenRec {
 public:
  ~ScreenRec() {
    Stop();
    if (m_thread.joinable()) m_thread.detach();  // destroyed from its own callback
  }

  int Start(float fps, PlexaFrameSizeCb onSize, PlexaFrameCb onFrame, void* user) override {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable() && !m_ended.load()) return 0;
    JoinLocked();
    if (fps <= 0.0f) fps = 25.0f;
    SIZE size = SizeLocked();
    if (size.cx <= 0 || size.cy <= 0) return 0;
    m_fps.store(fps);
    m_stop = false;
    m_ended = false;
    m_thread = std::thread(&ScreenRec::Run, this, onSize, onFrame, user);
    m_threadId = m_thread.get_id();
    return 1;
  }

  void Stop() override {
    std::unique_lock lock(m_mutex);
    m_stop = true;
    m_wake.notify_all();
    if (!m_thread.joinable()) return;
    if (std::this_thread::get_id() == m_threadId) return;  // from a callback: the thread ends by itself
    std::thread t = std::move(m_thread);
    lock.unlock();
    t.join();
  }

  int SetArea(int x, int y, int width, int height) override {
    if (width < 0 || height < 0 || x < 0 || y < 0) return 0;
    const bool whole = x == 0 && y == 0 && width == 0 && height == 0;
    if (!whole) {
      if (width == 0 || height == 0) return 0;
      XConnection c;
      if (!c.Ok()) return 0;
      if (int64_t(x) + width > c.RootWidth() || int64_t(y) + height > c.RootHeight()) return 0;
    }
    std::lock_guard lock(m_mutex);
    m_window = 0;
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    return 1;
  }

  int SetWindow(HWND window, int flag) override {
    if (window <= 0 || !IsWindow(window)) return 0;
    std::lock_guard lock(m_mutex);
    m_window = Window(window);
    m_withFrame = flag != 0;
    return 1;
  }

  void SetFps(float fps) override {
    if (fps > 0.0f) m_fps.store(fps);
  }

  SIZE GetSize() override {
    std::lock_guard lock(m_mutex);
    return SizeLocked();
  }

  int Screenshot(int flags, int count, int, int, const char16_t* jpegPath, int quality) override {
    if (flags != 0 || count < 1 || !jpegPath || !*jpegPath) return 0;
    Target t = CurrentTarget();
    XConnection x;
    if (!x.Ok()) return 0;
    Grabber grabber(x);
    GrabbedFrame frame;
    for (int n = 1; n <= count; ++n) {
      int left, top, width, height;
      if (!Resolve(x, t, left, top, width, height)) return 0;
      if (!grabber.Grab(x.Root(), left, top, width, height, frame)) return 0;
      if (CursorCaptureOn()) DrawCursor(x, left, top, width, height, frame.stride, frame.pixels);
      if (!WriteJpeg(frame.pixels, width, height, frame.stride, NumberedPath(jpegPath, n), quality)) return 0;
    }
    return 1;
  }

  int IsRunning() override { return m_thread.joinable() && !m_ended.load() ? 1 : 0; }
  IScreenRecOptions* GetOptions() override { return &m_options; }

 private:
  struct Target {
    Window window = 0;
    bool withFrame = false;
    int x = 0, y = 0, width = 0, height = 0;
  };

  Target CurrentTarget() {
    std::lock_guard lock(m_mutex);
    return Target{m_window, m_withFrame, m_x, m_y, m_width, m_height};
  }

  static bool Resolve(XConnection& x, const Target& t, int& left, int& top, int& width, int& height) {
    if (t.window) {
      if (!WindowRect(x, t.window, t.withFrame, left, top, width, height)) return false;
      // Only what lies on the root can be read from it.
      const int right = std::min(left + width, x.RootWidth()), bottom = std::min(top + height, x.RootHeight());
      left = std::max(left, 0);
      top = std::max(top, 0);
      width = right - left;
      height = bottom - top;
      return width > 0 && height > 0;
    }
    if (t.width == 0 && t.height == 0) {
      left = top = 0;
      width = x.RootWidth();
      height = x.RootHeight();
    } else {
      left = t.x;
      top = t.y;
      width = t.width;
      height = t.height;
    }
    return width > 0 && height > 0;
  }

  SIZE SizeLocked() {
    if (!m_window && (m_width || m_height)) return SIZE{m_width, m_height};
    XConnection x;
    if (!x.Ok()) return SIZE{0, 0};
    int left, top, width, height;
    if (!Resolve(x, Target{m_window, m_withFrame, m_x, m_y, m_width, m_height}, left, top, width, height))
      return SIZE{0, 0};
    return SIZE{width, height};
  }

  void JoinLocked() {
    if (m_thread.joinable() && std::this_thread::get_id() != m_threadId) m_thread.join();
    if (m_thread.joinable()) m_thread.detach();
  }

  // Each slot of the grid gets one grab; the frame id is the slot's number
  // from 1, so a slot that got no picture shows as a gap in the ids.
  void Run(PlexaFrameSizeCb onSize, PlexaFrameCb onFrame, void* user) {
    XConnection x;
    Grabber grabber(x);
    GrabbedFrame frame;
    {
      // The first grab sets up the shared image, longer than a frame takes:
      // done before the grid starts, so that the first slots are not missed.
      int left, top, width, height;
      if (Resolve(x, CurrentTarget(), left, top, width, height))
        grabber.Grab(x.Root(), left, top, width, height, frame);
    }
    const auto start = FramePacer::Clock::now();
    FramePacer pacer(start, m_fps.load());
    int lastWidth = -1, lastHeight = -1;
    while (x.Ok()) {
      {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_until(lock, pacer.Due(), [&] { return m_stop; })) break;
      }
      const Target t = CurrentTarget();
      int left, top, width, height;
      if (!Resolve(x, t, left, top, width, height)) break;  // the window is gone
      if (!grabber.Grab(x.Root(), left, top, width, height, frame)) {
        if (x.Broken()) break;
      } else {
        if (CursorCaptureOn()) DrawCursor(x, left, top, width, height, frame.stride, frame.pixels);
        if (width != lastWidth || height != lastHeight) {
          lastWidth = width;
          lastHeight = height;
          if (onSize) onSize(-1, width, height, user);
        }
        PlexaFrameInfo info{};
        info.frameId = pacer.Slot() + 1;
        info.time = std::chrono::duration<double>(frame.time - start).count();
        info.width = width;
        info.height = height;
        info.stride = frame.stride;
        info.pixelFormat = 29;
        if (onFrame) onFrame(-1, &info, frame.pixels, user);
      }
      pacer.SetRate(m_fps.load());
      pacer.Advance(FramePacer::Clock::now());
    }
    m_ended = true;
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
  std::thread::id m_threadId;
  std::atomic<float> m_fps{25.0f};
  Window m_window = 0;
  bool m_withFrame = false;
  int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
  ScreenRecOptions m_options;
};

}  // namespace
}  // namespace plexa

using namespace plexa;

IScreenRec* ScreenRecInstance() {
  static ScreenRec* instance = new ScreenRec;  // lives as long as the process
  return instance;
}

IScreenRec* CreateScreenRec() { return new ScreenRec; }

void DestroyScreenRec(IScreenRec* object) {
  if (!object) return;
  object->Stop();
  delete static_cast<ScreenRec*>(object);
}
