// Desktop capture objects: an area of the root or a window, grabbed on a
// thread with its own X connection, paced on a fixed grid of frame slots, and
// handed to the callbacks on a thread of their own.
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/tick.h"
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

// What the threads of one capture share; held by them as well, so a capture
// object destroyed from its own callback leaves them nothing freed.
struct ScreenCapture {
  struct Target {
    Window window = 0;
    bool withFrame = false;
    int x = 0, y = 0, width = 0, height = 0;
  };

  std::mutex mutex;
  std::condition_variable wake;  // stop, a buffer back, a frame to deliver
  bool stop = false;
  bool stopFromCallback = false;  // the frames still waiting are not handed out
  std::atomic<bool> ended{false};
  std::atomic<float> fps{25.0f};
  Target target;
  std::thread::id grabThread, deliveryThread;

  Target CurrentTarget() {
    std::lock_guard lock(mutex);
    return target;
  }
};

// Where the picture of a target lies on the root; false when it cannot be
// read (the window is gone).
bool Resolve(XConnection& x, const ScreenCapture::Target& t, int& left, int& top, int& width, int& height) {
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

// Pictures grabbed at once, at most: the callbacks (the host's conversion,
// its encoder's queue, a recording's start) may fall this far behind the
// grabs before a slot is given up for want of a place to grab into. A
// buffer is set up only when a backlog first needs it; a large picture gets
// fewer, as many as fit in the bytes below, but never fewer than four.
constexpr int kGrabBuffers = 8;
constexpr int kFewestGrabBuffers = 4;
constexpr int64_t kGrabBytes = int64_t(72) << 20;

int GrabBuffersFor(int width, int height) {
  const int64_t bytes = std::max<int64_t>(int64_t(width) * height * 4, 1);
  return int(std::clamp<int64_t>(kGrabBytes / bytes, kFewestGrabBuffers, kGrabBuffers));
}

// The grabbing thread wakes for each slot at its due time and grabs; the
// frames go to the callbacks on a thread of their own, so neither the
// callbacks' work nor the host's waits ever hold up a grab. The grid starts
// when the capture was started: the first slot is due at once, and each
// buffer is set up by the first grab into it.
void RunCapture(std::shared_ptr<ScreenCapture> c, FramePacer::Clock::time_point start, PlexaFrameSizeCb onSize,
                PlexaFrameCb onFrame, void* user) {
  os::PreferPromptWakes();
  XConnection x;
  std::vector<std::unique_ptr<Grabber>> grabbers;
  for (int i = 0; i < kGrabBuffers; ++i) grabbers.push_back(std::make_unique<Grabber>(x));
  struct Ready {
    int buffer;
    PlexaFrameInfo info;
    uint8_t* pixels;
  };
  std::deque<Ready> ready;   // under c->mutex
  std::vector<int> free;     // under c->mutex; the buffer used last is used again first
  bool grabbing = true;      // under c->mutex: false once the grabs ended
  for (int i = kGrabBuffers - 1; i >= 0; --i) free.push_back(i);
  int allowed = kFewestGrabBuffers;  // buffers the callbacks may hold at once
  int highestUsed = -1;               // buffers are taken up in order
  FramePacer::Clock::duration setUpTook{};  // the last grab into a new buffer
  FramePacer::Clock::duration bandTook{};   // the last step of setting one up ahead, less after each skip

  std::thread delivery([&] {
    int lastWidth = -1, lastHeight = -1;
    std::unique_lock lock(c->mutex);
    c->deliveryThread = std::this_thread::get_id();
    for (;;) {
      c->wake.wait(lock, [&] { return !ready.empty() || !grabbing; });
      if (ready.empty() || c->stopFromCallback) break;
      const Ready r = ready.front();
      ready.pop_front();
      lock.unlock();
      if (r.info.width != lastWidth || r.info.height != lastHeight) {
        lastWidth = r.info.width;
        lastHeight = r.info.height;
        if (onSize) onSize(-1, r.info.width, r.info.height, user);
      }
      if (onFrame) onFrame(-1, &r.info, r.pixels, user);
      lock.lock();
      free.push_back(r.buffer);
      c->wake.notify_all();
    }
  });

  FramePacer pacer(start, c->fps.load());
  bool grabbedAny = false;
  while (x.Ok()) {
    int buffer = -1;
    {
      std::unique_lock lock(c->mutex);
      if (c->wake.wait_until(lock, pacer.Due(), [&] { return c->stop; })) break;
      pacer.Catch(FramePacer::Clock::now());
      // Every buffer still with the callbacks: wait for one. A buffer not
      // yet set up costs the server's first writing of its pages and the
      // callbacks' first reading of them (three or four slots on a busy
      // machine, where a callback mostly takes a few ms): one is set up for
      // the first grab, or when none that is came back in the time setting
      // one up took.
      const auto held = [&] { return int(kGrabBuffers - free.size()); };
      const auto bufferFree = [&] { return held() < allowed; };
      const auto setUpFree = [&] {
        return std::any_of(free.begin(), free.end(), [&](int b) { return grabbers[size_t(b)]->SetUp(); });
      };
      const auto canGrab = [&] { return bufferFree() && (held() == 0 || setUpFree()); };
      const auto until = std::max(pacer.NextDue(), FramePacer::Clock::now() + setUpTook);
      if (!c->wake.wait_until(lock, until, [&] { return c->stop || canGrab(); }) && !bufferFree()) {
        // Given up: the slots gone by while waiting, not the one now due.
        if (pacer.Catch(FramePacer::Clock::now()) == 0) pacer.Next();
        continue;
      }
      pacer.Catch(FramePacer::Clock::now());  // slots gone by while waiting
      if (c->stop) break;
      // Grabbed now and stamped on its slot, the picture would be shown before
      // what it shows was drawn: the slot goes without (reported lost), and
      // the next one is grabbed on time.
      if (grabbedAny && pacer.PastMiddle(FramePacer::Clock::now())) {
        pacer.Next();
        continue;
      }
      // The one used last that is set up, else the next to set up.
      auto pick = std::find_if(free.rbegin(), free.rend(), [&](int b) { return grabbers[size_t(b)]->SetUp(); });
      if (pick == free.rend()) pick = free.rbegin();
      buffer = *pick;
      free.erase(std::next(pick).base());
      highestUsed = std::max(highestUsed, buffer);
    }
    const ScreenCapture::Target t = c->CurrentTarget();
    int left, top, width, height;
    if (!Resolve(x, t, left, top, width, height)) break;  // the window is gone
    GrabbedFrame frame;
    const bool setUp = grabbers[size_t(buffer)]->SetUp();
    const auto grabbing = FramePacer::Clock::now();
    const bool grabbed = grabbers[size_t(buffer)]->Grab(x.Root(), left, top, width, height, frame);
    if (!setUp) setUpTook = FramePacer::Clock::now() - grabbing;
    if (grabbed) {
      if (CursorCaptureOn()) DrawCursor(x, left, top, width, height, frame.stride, frame.pixels);
      const PlexaFrameInfo info = FrameInfoOf(pacer.Slot(), frame, start, width, height);
      // The first grab sets up its buffer, and the server may take its
      // picture well after the slot was due: the grid starts at that
      // picture, so that the grabs after it fall on their frames' moments,
      // not half a frame before them.
      if (!grabbedAny) pacer.StartAt(frame.time);
      grabbedAny = true;
      allowed = GrabBuffersFor(width, height);
      {
        std::lock_guard lock(c->mutex);
        ready.push_back(Ready{buffer, info, frame.pixels});
        c->wake.notify_all();
      }
      // The buffers a backlog would take are set up ahead, a band after each
      // grab that left half its slot and room for a band: their first grabs
      // then cost no slot.
      const int spare = highestUsed + 1;
      const auto now = FramePacer::Clock::now();
      const bool room = spare < allowed && now < pacer.Due() + (pacer.NextDue() - pacer.Due()) / 2;
      if (room && now + bandTook < pacer.NextDue()) {
        if (grabbers[size_t(spare)]->Prepare(x.Root(), left, top, width, height)) highestUsed = spare;
        bandTook = FramePacer::Clock::now() - now;
      } else if (room) {
        // One step slowed by a busy moment (40-80 ms while the encoder
        // starts) left no slot room enough, and no spare was set up for the
        // rest of the recording: its length counts less after each grab.
        bandTook /= 2;
      }
    } else {
      {
        std::lock_guard lock(c->mutex);
        free.push_back(buffer);
      }
      if (x.Broken()) break;
    }
    pacer.SetRate(c->fps.load());
    pacer.Next();
  }
  // The frames grabbed so far still go out, unless a callback asked for the
  // stop; the buffers stay until the last callback returned.
  {
    std::lock_guard lock(c->mutex);
    grabbing = false;
    c->wake.notify_all();
  }
  delivery.join();
  c->ended = true;
}

class ScreenRec final : public IScreenRec {
 public:
  ~ScreenRec() {
    Stop();
    if (m_thread.joinable()) m_thread.detach();  // destroyed from its own callback
  }

  int Start(float fps, PlexaFrameSizeCb onSize, PlexaFrameCb onFrame, void* user) override {
    std::lock_guard lock(m_startLock);
    if (m_thread.joinable() && !m_capture->ended.load()) return 0;
    JoinLocked();
    if (fps <= 0.0f) fps = 25.0f;
    SIZE size = SizeOf(m_capture->CurrentTarget());
    if (size.cx <= 0 || size.cy <= 0) return 0;
    auto capture = std::make_shared<ScreenCapture>();
    capture->target = m_capture->CurrentTarget();
    capture->fps.store(fps);
    m_capture = capture;
    m_thread = std::thread(&RunCapture, capture, FramePacer::Clock::now(), onSize, onFrame, user);
    {
      std::lock_guard state(capture->mutex);
      capture->grabThread = m_thread.get_id();
    }
    return 1;
  }

  void Stop() override {
    std::unique_lock lock(m_startLock);
    const std::shared_ptr<ScreenCapture> c = m_capture;
    bool fromCapture;
    {
      std::lock_guard state(c->mutex);
      c->stop = true;
      fromCapture = std::this_thread::get_id() == c->grabThread || std::this_thread::get_id() == c->deliveryThread;
      if (std::this_thread::get_id() == c->deliveryThread) c->stopFromCallback = true;
      c->wake.notify_all();
    }
    if (!m_thread.joinable()) return;
    if (fromCapture) return;  // from a callback: the threads end by themselves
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
    const std::shared_ptr<ScreenCapture> c = Capture();
    std::lock_guard lock(c->mutex);
    c->target = ScreenCapture::Target{0, false, x, y, width, height};
    return 1;
  }

  int SetWindow(HWND window, int flag) override {
    if (window <= 0 || !IsWindow(window)) return 0;
    const std::shared_ptr<ScreenCapture> c = Capture();
    std::lock_guard lock(c->mutex);
    c->target.window = Window(window);
    c->target.withFrame = flag != 0;
    return 1;
  }

  void SetFps(float fps) override {
    if (fps > 0.0f) Capture()->fps.store(fps);
  }

  SIZE GetSize() override { return SizeOf(Capture()->CurrentTarget()); }

  int Screenshot(int flags, int count, int, int, const char16_t* jpegPath, int quality) override {
    if (flags != 0 || count < 1 || !jpegPath || !*jpegPath) return 0;
    const ScreenCapture::Target t = Capture()->CurrentTarget();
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

  int IsRunning() override {
    std::lock_guard lock(m_startLock);
    return m_thread.joinable() && !m_capture->ended.load() ? 1 : 0;
  }
  IScreenRecOptions* GetOptions() override { return &m_options; }

 private:
  std::shared_ptr<ScreenCapture> Capture() {
    std::lock_guard lock(m_startLock);
    return m_capture;
  }

  static SIZE SizeOf(const ScreenCapture::Target& t) {
    if (!t.window && (t.width || t.height)) return SIZE{t.width, t.height};
    XConnection x;
    if (!x.Ok()) return SIZE{0, 0};
    int left, top, width, height;
    if (!Resolve(x, t, left, top, width, height)) return SIZE{0, 0};
    return SIZE{width, height};
  }

  void JoinLocked() {
    if (!m_thread.joinable()) return;
    const std::thread::id self = std::this_thread::get_id();
    bool fromCapture;
    {
      std::lock_guard state(m_capture->mutex);
      fromCapture = self == m_capture->grabThread || self == m_capture->deliveryThread;
    }
    if (fromCapture) m_thread.detach();
    else m_thread.join();
  }

  std::mutex m_startLock;  // the thread and which capture is the current one
  std::shared_ptr<ScreenCapture> m_capture = std::make_shared<ScreenCapture>();
  std::thread m_thread;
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
