// Game capture: on Linux a game is the top-level X window of a process,
// captured through XComposite so that a covered or moved window still
// gives its own pixels; simulated games beside them. No process is hooked.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/os/tick.h"
#include "platform/plexa/frame_pacer.h"
#include "platform/plexa/plexa.h"
#include "platform/plexa/x11.h"

namespace plexa {
namespace {

// Copies of an entry share one ended flag through the pointer. A running capture keeps its own
// copy, so it still sees the flag after the entry has left g_simGames.
struct SimGame {
  int pid;
  std::string name;
  int width, height;
  int capturable;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Guards g_simGames. StartCapture takes it only after letting go of m_mutex, so the two locks are
// not held together.
std::mutex g_simMutex;
std::vector<SimGame> g_simGames;

// Copies at most 19 of the 20 bytes: the zeroed last byte ends the name, and a longer name is cut.
void SetName(PlexaProcInfo& info, const std::string& name) {
  std::memset(info.name, 0, sizeof(info.name));
  std::memcpy(info.name, name.data(), std::min(name.size(), sizeof(info.name) - 1));
}

// When the process has gone, the file does not open and the name stays empty.
std::string ProcessName(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM also means alive, under
// another user. The pid > 0 test matters because kill treats 0 and negative values as process
// groups.
bool ProcessAlive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The pid of a window's _NET_WM_PID, 0 when it has none.
int WindowPid(Display* d, Window w) {
  // Kept per thread, so the server is asked for the atom once in each thread and the cached value
  // needs no lock.
  static thread_local Atom pidAtom = 0;
  if (!pidAtom) pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  int pid = 0;
  // Xlib returns format 32 items as unsigned longs, even where a long has 64 bits, hence the cast.
  // A missing property, or one of another type, gives no item and leaves the pid at 0.
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    pid = int(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The processes of the top-level windows (and of their direct children,
// which is where clients sit under a window manager's frames).
std::vector<PlexaProcInfo> WindowProcesses(XConnection& x) {
  std::vector<PlexaProcInfo> list;
  if (!x.Ok()) return list;
  Display* d = x.Get();
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, x.Root(), &root, &parent, &children, &count)) return list;
  // Returns true when the window's process is in the list, newly or already. False tells the loop
  // below to look at the window's children instead.
  auto add = [&](Window w) {
    const int pid = WindowPid(d, w);
    if (pid <= 0) return false;
    for (const PlexaProcInfo& p : list) {
      // The first window found for a process stands for it; its later windows add no entry.
      if (p.pid == pid) return true;
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return false;
    PlexaProcInfo info{};
    info.pid = pid;
    SetName(info, ProcessName(pid));
    // An unmapped window is still listed, but StartCapture refuses it.
    info.capturable = a.map_state == IsViewable ? 1 : 0;
    info.window = uint32_t(w);
    info.width = a.width;
    info.height = a.height;
    list.push_back(info);
    return true;
  };
  for (unsigned i = 0; i < count; ++i) {
    if (add(children[i])) continue;
    Window r2, p2, *inner = nullptr;
    unsigned n2 = 0;
    if (XQueryTree(d, children[i], &r2, &p2, &inner, &n2)) {
      for (unsigned k = 0; k < n2; ++k) add(inner[k]);
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  x.SyncHadError();  // windows that vanished meanwhile
  return list;
}

// The moving pattern of a simulated game; frame n in the first pixel's
// blue (low byte) and green (high byte).
void PaintGame(int width, int height, uint64_t n, std::vector<uint8_t>& bgra) {
  bgra.resize(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = bgra.data() + (size_t(y) * width + x) * 4;
      p[0] = uint8_t(x + n);
      p[1] = uint8_t(y + n * 2);
      p[2] = uint8_t((x ^ y) + n);
      p[3] = 0xFF;
    }
  }
  // Overwrites the pattern in the first pixel. For n = 300 blue is 44 and green is 1 (1 x 256 +
  // 44); the number starts again at 0 after 65535.
  bgra[0] = uint8_t(n);
  bgra[1] = uint8_t(n >> 8);
}

class Plexa;

// One running game capture.
struct Capture {
  // Held by shared_ptr in the table, in its own thread and in a waiting Screenshot, so it outlives
  // its removal from the table until the last of them lets go.
  int pid = 0;
  Window window = 0;  // 0 = a simulated game
  SimGame sim;
  // Atomic because Run reads it without a lock, while StartCapture and SetFps store it.
  std::atomic<float> fps{25.0f};
  // Guards stop and shot, and is the mutex both condition variables wait on.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
  // A pending screenshot request of the next frames.
  struct Shot {
    // The capture thread alone changes written and failed. Screenshot reads failed only after it
    // has seen done, which is set under the capture's mutex.
    std::u16string path;
    int count = 0;
    int quality = 0;
    int written = 0;
    bool failed = false;
    bool done = false;
  };
  // One request at a time: while this is set, a further Screenshot gets 0. ServeShot clears it
  // when the request is done, Screenshot when it times out.
  std::shared_ptr<Shot> shot;
  std::condition_variable shotDone;
};

class Plexa final : public IPlexa {
 public:
  // Each capture copies the hooks when its thread starts, so a second Init changes them only for
  // captures started later.
  int Init(PlexaGameEventCb onEvent, PlexaGameStateCb onState, PlexaNoticeCb onNotice, PlexaFrameSizeCb onSize,
           PlexaFrameCb onFrame, void* user) override {
    std::lock_guard lock(m_mutex);
    m_hooks = Hooks{onEvent, onState, onNotice, onSize, onFrame, user};
    m_initialised = true;
    return 1;
  }

  void Uninit() override {
    // The pids are collected first because StopCapture locks m_mutex itself and erases from the
    // table being walked.
    std::vector<int> pids;
    {
      std::lock_guard lock(m_mutex);
      for (auto& [pid, c] : m_captures) pids.push_back(pid);
    }
    for (int pid : pids) StopCapture(pid);
    StopKeys();
    std::lock_guard lock(m_mutex);
    m_initialised = false;
  }

  int StartCapture(int pid, float fps) override {
    std::unique_lock lock(m_mutex);
    if (!m_initialised || pid <= 0) return 0;
    auto old = m_captures.find(pid);
    if (old != m_captures.end()) {
      // A pid already captured counts as success; a positive rate replaces the old one and the
      // capture runs on.
      if (fps > 0.0f) old->second->fps.store(fps);
      return 1;
    }
    // Listing the processes opens an X connection and queries many windows, so other calls are not
    // held up by m_mutex meanwhile.
    lock.unlock();
    PlexaProcInfo info = ProcInfoByPid(pid);
    // An unknown pid comes back as an all-zero entry, whose pid 0 cannot equal the positive pid
    // asked for.
    if (info.pid != pid || !info.capturable) return 0;
    auto capture = std::make_shared<Capture>();
    capture->pid = pid;
    capture->fps.store(fps > 0.0f ? fps : 25.0f);
    capture->window = info.window;
    if (!info.window) {
      std::lock_guard simLock(g_simMutex);
      for (const SimGame& g : g_simGames) {
        if (g.pid == pid) capture->sim = g;
      }
    }
    lock.lock();
    m_captures[pid] = capture;
    // Started while m_mutex is held. Run needs that mutex for its callbacks and again for its
    // clean-up, so it cannot get that far before the table entry and the thread member are set.
    capture->thread = std::thread(&Plexa::Run, this, capture);
    return 1;
  }

  void StopCapture(int pid) override {
    std::shared_ptr<Capture> capture;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_captures.find(pid);
      if (it == m_captures.end()) return;
      capture = it->second;
      // Taken out before the thread is told to stop: Run then finds no entry of its own and leaves
      // the join to this call. m_mutex is released before the join because Run locks it too.
      m_captures.erase(it);
    }
    {
      std::lock_guard lock(capture->mutex);
      // Set under the capture's mutex, so that Run cannot miss it between testing stop and going
      // to sleep.
      capture->stop = true;
      capture->wake.notify_all();
    }
    if (capture->thread.get_id() == std::this_thread::get_id()) {
      capture->thread.detach();  // from its own callback: ends once the callback returns
    } else if (capture->thread.joinable()) {
      capture->thread.join();
    }
  }

  void SetFps(int pid, float fps) override {
    if (fps <= 0.0f) return;
    std::lock_guard lock(m_mutex);
    auto it = m_captures.find(pid);
    // Run picks the rate up after its next frame; a wait already begun keeps its old due time.
    if (it != m_captures.end()) it->second->fps.store(fps);
  }

  int ProcCount() override { return int(Snapshot().size()); }

  // Takes a fresh list on each call, so an index counted with ProcCount may meet another process
  // by now. An index outside the list gives an all-zero entry.
  PlexaProcInfo ProcInfoByInd(int index) override {
    const auto list = Snapshot();
    if (index < 0 || size_t(index) >= list.size()) return PlexaProcInfo{};
    return list[size_t(index)];
  }

  // Simulated games come first in the list, so one of them hides a real process with the same pid.
  PlexaProcInfo ProcInfoByPid(int pid) override {
    for (const PlexaProcInfo& p : Snapshot()) {
      if (p.pid == pid) return p;
    }
    return PlexaProcInfo{};
  }

  int SetInlineUI(int, const char16_t*, int) override { return 0; }
  int SendToInlineUI(int, const char16_t*) override { return 0; }

  int SetShortcutKey(int id, unsigned modifiers, unsigned keysym) override;
  int RemoveShortcutKey(int id) override;
  int SetShortcutKeyCb(PlexaShortcutKeyCb cb, void* user) override {
    std::lock_guard lock(m_keyMutex);
    m_keyCb = cb;
    m_keyUser = user;
    return 1;
  }

  int Screenshot(int pid, int flags, int count, int, int, const char16_t* jpegPath, int quality) override {
    if (flags != 0 || count < 1 || !jpegPath || !*jpegPath) return 0;
    std::shared_ptr<Capture> capture;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_captures.find(pid);
      if (it != m_captures.end()) capture = it->second;
    }
    if (!capture) return 0;  // only a captured game has frames
    auto shot = std::make_shared<Capture::Shot>();
    shot->path = jpegPath;
    shot->count = count;
    shot->quality = quality;
    std::unique_lock lock(capture->mutex);
    if (capture->shot) return 0;
    capture->shot = shot;
    // The limit grows by a second for each picture: 5 pictures get 15 seconds. The wait releases
    // the mutex, which ServeShot needs.
    if (!capture->shotDone.wait_for(lock, std::chrono::seconds(10) + std::chrono::seconds(count),
                                    [&] { return shot->done || capture->stop; })) {
      // Withdraws the request so that later frames do not serve it. ServeShot may still hold its
      // own reference, which keeps the Shot alive.
      capture->shot.reset();
      return 0;
    }
    return shot->done && !shot->failed ? 1 : 0;
  }

 private:
  std::vector<PlexaProcInfo> Snapshot() {
    std::vector<PlexaProcInfo> list;
    {
      std::lock_guard lock(g_simMutex);
      for (const SimGame& g : g_simGames) {
        PlexaProcInfo info{};
        info.pid = g.pid;
        SetName(info, g.name);
        info.capturable = g.capturable;
        info.width = g.width;
        info.height = g.height;
        list.push_back(info);
      }
    }
    // A new connection for each list. Without a display, the simulated games alone are returned.
    XConnection x;
    for (const PlexaProcInfo& p : WindowProcesses(x)) list.push_back(p);
    return list;
  }

  // The callbacks given to Init, with their user pointer.
  struct Hooks {
    PlexaGameEventCb onEvent = nullptr;
    PlexaGameStateCb onState = nullptr;
    PlexaNoticeCb onNotice = nullptr;
    PlexaFrameSizeCb onSize = nullptr;
    PlexaFrameCb onFrame = nullptr;
    void* user = nullptr;
  };

  Hooks Callbacks() {
    // Returns a copy, so callbacks run without m_mutex held and may call StopCapture, which locks
    // it.
    std::lock_guard lock(m_mutex);
    return m_hooks;
  }

  // Serves a pending screenshot with this frame.
  static void ServeShot(Capture& c, const uint8_t* bgra, int width, int height, int stride) {
    std::shared_ptr<Capture::Shot> shot;
    {
      std::lock_guard lock(c.mutex);
      shot = c.shot;
    }
    if (!shot) return;
    ++shot->written;
    if (!WriteJpeg(bgra, width, height, stride, NumberedPath(shot->path, shot->written), shot->quality))
      shot->failed = true;
    // A failed file ends the request at once. With a count of 3 and no failure, three frames are
    // written and the third wakes Screenshot.
    if (shot->written >= shot->count || shot->failed) {
      std::lock_guard lock(c.mutex);
      shot->done = true;
      c.shot.reset();
      c.shotDone.notify_all();
    }
  }

  // The capture's thread: wait for the slot, grab or paint, report a changed size, deliver the
  // frame, serve a screenshot, move on. It leaves the loop when stopped or when the game has
  // ended, and only the second sends end events.
  void Run(std::shared_ptr<Capture> c) {
    os::PreferPromptWakes();
    const Hooks hooks = Callbacks();
    std::unique_ptr<XConnection> x;
    std::unique_ptr<Grabber> grabber;
    Pixmap pixmap = 0;
    int pixmapWidth = 0, pixmapHeight = 0;
    if (c->window) {
      x = std::make_unique<XConnection>();
      grabber = std::make_unique<Grabber>(*x);
      int eventBase, errorBase;
      // Automatic redirection gives the window off-screen storage while the server goes on showing
      // it on the screen.
      if (x->Ok() && XCompositeQueryExtension(x->Get(), &eventBase, &errorBase))
        XCompositeRedirectWindow(x->Get(), c->window, CompositeRedirectAutomatic);
      x->SyncHadError();
    }
    std::vector<uint8_t> painted;
    const auto start = FramePacer::Clock::now();
    FramePacer pacer(start, c->fps.load());
    int lastWidth = -1, lastHeight = -1;
    bool ended = false;
    for (;;) {
      {
        std::unique_lock lock(c->mutex);
        if (c->wake.wait_until(lock, pacer.Due(), [&] { return c->stop; })) break;
      }
      // At 25 fps slot 3 spans 120 to 160 ms. A wake at 205 ms falls in slot 5 (200 to 240 ms), so
      // slots 3 and 4 are given up and the frame gets id 6.
      pacer.Catch(FramePacer::Clock::now());
      const uint64_t frameId = pacer.Slot() + 1;
      int width = 0, height = 0;
      GrabbedFrame frame;
      bool have = false;
      if (!c->window) {
        if (c->sim.ended->load()) {
          ended = true;
          break;
        }
        width = c->sim.width;
        height = c->sim.height;
        PaintGame(width, height, frameId, painted);
        frame.pixels = painted.data();
        frame.stride = width * 4;
        frame.time = FramePacer::Clock::now();
        have = true;
      } else {
        XWindowAttributes a;
        // A broken connection, a dead process or a vanished window all count as the game's end.
        if (!x->Ok() || !ProcessAlive(c->pid) || !XGetWindowAttributes(x->Get(), c->window, &a) ||
            x->HadError()) {
          ended = true;
          break;
        }
        width = a.width;
        height = a.height;
        // A window that is not mapped gives no frame, but the capture goes on; its slots show as a
        // gap in the ids.
        if (a.map_state == IsViewable) {
          // A named pixmap keeps the size the window had when it was named, so a resize needs a
          // new one. When naming failed, it is tried again at each frame and the window itself is
          // grabbed meanwhile.
          if (!pixmap || pixmapWidth != width || pixmapHeight != height) {
            if (pixmap) XFreePixmap(x->Get(), pixmap);
            pixmap = XCompositeNameWindowPixmap(x->Get(), c->window);
            if (x->SyncHadError()) pixmap = 0;
            pixmapWidth = width;
            pixmapHeight = height;
          }
          // The window's own pixels; through its pixmap when redirected.
          have = grabber->Grab(pixmap ? pixmap : c->window, 0, 0, width, height, frame);
          if (have && CursorCaptureOn()) {
            int left = 0, top = 0;
            Window child;
            XTranslateCoordinates(x->Get(), c->window, x->Root(), 0, 0, &left, &top, &child);
            DrawCursor(*x, left, top, width, height, frame.stride, frame.pixels);
          }
        }
      }
      if (have) {
        // The last size starts at -1, so onSize comes before the first frame and then before each
        // frame of a new size.
        if (width != lastWidth || height != lastHeight) {
          lastWidth = width;
          lastHeight = height;
          if (hooks.onSize) hooks.onSize(c->pid, width, height, hooks.user);
        }
        const PlexaFrameInfo info = FrameInfoOf(pacer.Slot(), frame, start, width, height);
        {
          // A stop that arrived during the grab drops the frame. The lock is released before
          // onFrame, so that the callback can call StopCapture.
          std::lock_guard lock(c->mutex);
          if (c->stop) break;
        }
        if (hooks.onFrame) hooks.onFrame(c->pid, &info, frame.pixels, hooks.user);
        ServeShot(*c, frame.pixels, width, height, frame.stride);
      }
      // The rate is set before moving on, so it already counts for the next slot. Going from 25 to
      // 50 fps at slot 10, due at 400 ms, makes slot 11 due at 420 ms; in the other order it would
      // stay at 440 ms.
      pacer.SetRate(c->fps.load());
      pacer.Next();
    }
    if (pixmap && x->Ok()) XFreePixmap(x->Get(), pixmap);
    if (c->window && x->Ok()) {
      XCompositeUnredirectWindow(x->Get(), c->window, CompositeRedirectAutomatic);
      x->SyncHadError();
    }
    {
      std::lock_guard lock(c->mutex);
      // StopCapture wakes only this thread, so a Screenshot still waiting is woken here to see
      // stop.
      c->shotDone.notify_all();
      if (c->stop) return;  // stopped by the host: no end events
    }
    if (ended) {
      if (hooks.onEvent) hooks.onEvent(c->pid, kPlexaEventEnded, hooks.user);
      if (hooks.onState) hooks.onState(c->pid, kPlexaStateEnding, hooks.user);
      if (hooks.onState) hooks.onState(c->pid, kPlexaStateEnded, hooks.user);
    }
    // The capture leaves the table unless the host stopped it meanwhile.
    std::lock_guard lock(m_mutex);
    auto it = m_captures.find(c->pid);
    // The same pid may have been stopped and captured anew meanwhile; that newer entry must stay.
    if (it != m_captures.end() && it->second == c) {
      // No one will join this thread now, and destroying a std::thread that is still joinable
      // would end the program. The parameter c keeps the Capture alive until Run returns.
      it->second->thread.detach();
      m_captures.erase(it);
    }
  }

  void StopKeys();
  void KeyLoop();

  // Guards the three members below. It is not held during callbacks or joins.
  std::mutex m_mutex;
  bool m_initialised = false;
  Hooks m_hooks;
  std::map<int, std::shared_ptr<Capture>> m_captures;

  // Shortcut keys: grabbed on the root by one thread with its own connection.
  struct Key {
    unsigned modifiers;
    unsigned keysym;
  };
  // Guards the shortcut members below, apart from the captures' lock.
  std::mutex m_keyMutex;
  std::map<int, Key> m_keys;
  PlexaShortcutKeyCb m_keyCb = nullptr;
  void* m_keyUser = nullptr;
  std::thread m_keyThread;
  // Wakes KeyLoop from select: k sends it round to look for changed keys, q ends it.
  int m_keyPipe[2] = {-1, -1};
  bool m_keysChanged = false;
  std::condition_variable m_keysApplied;
};

// Lock keys (Caps, Num) must not hide a shortcut: each grab is repeated
// with them.
constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

int Plexa::SetShortcutKey(int id, unsigned modifiers, unsigned keysym) {
  {
    XConnection probe;
    // A keysym that no key produces has keycode 0, which XGrabKey would take as AnyKey and grab
    // the whole keyboard.
    if (!probe.Ok() || XKeysymToKeycode(probe.Get(), keysym) == 0) return 0;
  }
  std::unique_lock lock(m_keyMutex);
  // Keeps the eight modifier bits and drops others, such as mouse buttons. An id already in use
  // gets the new key.
  m_keys[id] = Key{modifiers & 0xFF, keysym};
  m_keysChanged = true;
  if (!m_keyThread.joinable()) {
    if (pipe(m_keyPipe) != 0) return 0;
    m_keyThread = std::thread(&Plexa::KeyLoop, this);
  } else {
    const char wake = 'k';
    if (write(m_keyPipe[1], &wake, 1) != 1) return 0;
  }
  // The key is grabbed when this returns.
  m_keysApplied.wait_for(lock, std::chrono::seconds(5), [&] { return !m_keysChanged; });
  // Still set when KeyLoop did not take up the change within the 5 seconds, for example because it
  // has no X connection.
  return m_keysChanged ? 0 : 1;
}

int Plexa::RemoveShortcutKey(int id) {
  std::lock_guard lock(m_keyMutex);
  if (!m_keys.erase(id)) return 0;
  // Does not wait as SetShortcutKey does: the key is released on KeyLoop's next round.
  m_keysChanged = true;
  if (m_keyPipe[1] >= 0) {
    const char wake = 'k';
    if (write(m_keyPipe[1], &wake, 1) != 1) return 0;
  }
  return 1;
}

void Plexa::StopKeys() {
  std::thread t;
  {
    std::lock_guard lock(m_keyMutex);
    m_keys.clear();
    if (!m_keyThread.joinable()) return;
    const char quit = 'q';
    if (write(m_keyPipe[1], &quit, 1) != 1) return;
    // Moved out so that the join runs without m_keyMutex, which KeyLoop needs in order to reach
    // the pipe.
    t = std::move(m_keyThread);
  }
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
    return;
  }
  t.join();
  std::lock_guard lock(m_keyMutex);
  close(m_keyPipe[0]);
  close(m_keyPipe[1]);
  m_keyPipe[0] = m_keyPipe[1] = -1;
}

void Plexa::KeyLoop() {
  XConnection x;
  if (!x.Ok()) return;
  Display* d = x.Get();
  // What is grabbed now. Kept apart from m_keys so that the old grabs can be released after m_keys
  // has changed.
  std::map<int, Key> grabbed;
  for (;;) {
    {
      std::lock_guard lock(m_keyMutex);
      if (m_keysChanged) {
        for (auto& [id, k] : grabbed) {
          for (unsigned extra : kLockMasks) XUngrabKey(d, XKeysymToKeycode(d, k.keysym), k.modifiers | extra, x.Root());
        }
        grabbed = m_keys;
        for (auto& [id, k] : grabbed) {
          for (unsigned extra : kLockMasks)
            XGrabKey(d, XKeysymToKeycode(d, k.keysym), k.modifiers | extra, x.Root(), True, GrabModeAsync, GrabModeAsync);
        }
        x.SyncHadError();  // a key another client holds stays ungrabbed
        m_keysChanged = false;
        m_keysApplied.notify_all();
      }
    }
    // Emptied before select, because Xlib may already have read events off the socket, and select
    // would not report those.
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != KeyPress) continue;
      // Index 0 is the keysym without Shift: Shift with the A key arrives as the keysym of a, with
      // Shift in the state.
      const KeySym sym = XLookupKeysym(&e.xkey, 0);
      // Control and Shift with Caps and Num on give 1 + 4 + 2 + 16 = 23; without the lock bits 5
      // is left, which matches the registered modifiers.
      const unsigned state = e.xkey.state & ~(LockMask | Mod2Mask) & 0xFF;
      PlexaShortcutKeyCb cb;
      void* user;
      int hit = -1;
      {
        std::lock_guard lock(m_keyMutex);
        cb = m_keyCb;
        user = m_keyUser;
        for (auto& [id, k] : grabbed) {
          if (k.keysym == sym && k.modifiers == state) hit = id;
        }
      }
      // Called without m_keyMutex, so the callback may itself use calls that lock it, such as
      // SetShortcutKeyCb.
      if (hit >= 0 && cb) cb(hit, user);
    }
    if (x.Broken()) return;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    FD_SET(m_keyPipe[0], &fds);
    // Goes round at least once a second, so a broken connection is noticed even when no key is
    // pressed.
    timeval timeout{1, 0};
    if (select(std::max(ConnectionNumber(d), m_keyPipe[0]) + 1, &fds, nullptr, nullptr, &timeout) < 0) continue;
    if (FD_ISSET(m_keyPipe[0], &fds)) {
      char c = 0;
      if (read(m_keyPipe[0], &c, 1) == 1 && c == 'q') return;
    }
  }
}

}  // namespace
}  // namespace plexa

using namespace plexa;

IPlexa* PlexaInstance() {
  static Plexa* instance = new Plexa;  // lives as long as the process
  return instance;
}

void Plexa_SimAddGame(int pid, const char* name, int width, int height, int capturable) {
  // Such an entry is dropped without notice. Every listed size is therefore positive, and
  // PaintGame has a first pixel to write.
  if (pid <= 0 || width <= 0 || height <= 0) return;
  std::lock_guard lock(g_simMutex);
  SimGame g;
  g.pid = pid;
  g.name = name ? name : "";
  g.width = width;
  g.height = height;
  g.capturable = capturable;
  g_simGames.push_back(std::move(g));
}

int Plexa_SimEndGame(int pid) {
  std::lock_guard lock(g_simMutex);
  for (auto it = g_simGames.begin(); it != g_simGames.end(); ++it) {
    if (it->pid == pid) {
      // Reaches a running capture through the shared flag; its thread sees it on its next wake and
      // sends the end events. Only the first entry with this pid is ended.
      it->ended->store(true);
      g_simGames.erase(it);
      return 1;
    }
  }
  return 0;
}

void Plexa_SimClearGames() {
  std::lock_guard lock(g_simMutex);
  // The flags are set before the list is emptied, so running captures of these games end as with
  // Plexa_SimEndGame.
  for (SimGame& g : g_simGames) g.ended->store(true);
  g_simGames.clear();
}
