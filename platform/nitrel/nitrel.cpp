/*
 * Shows a web page in one global view inside a host widget, reloads it and moves it. The three NQ_
 * calls first ask Recording(): in record mode they append a Call to a locked list, which the
 * Nitrel_Recorded functions read back, and touch no widget. Otherwise they act only on the
 * application's thread and return silently elsewhere. NQ_OpenUrl creates the view; refresh and
 * placement do nothing until it exists.
 */
#include "platform/nitrel/nitrel.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

#ifdef NITREL_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace {

// The host test matters because a url can parse as valid http and still name no server.
bool IsWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

// ------------------------------------------------------------ recording

struct Call {
  int op = 0;
  std::u16string url;
  intptr_t window = 0;
  RECT rect{0, 0, 0, 0};
  // Tells a null rect from a given one whose fields are all 0.
  bool hasRect = false;
};

std::mutex g_recordLock;
std::vector<Call> g_calls;

void Record(int op, const char16_t* url, intptr_t window, const RECT* rect) {
  Call call;
  call.op = op;
  if (url) call.url = url;
  call.window = window;
  if (rect) {
    call.rect = *rect;
    call.hasRect = true;
  }
  // Taken only for the append: the entry, with its own copy of the url, is already built.
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_calls.push_back(std::move(call));
}

bool Recording() {
  // Initialised once, so changing the variable after the first call does not switch back ends.
  static const bool recording = [] {
    const char* mode = std::getenv("CASTDESK_NITREL");
    return mode && std::strcmp(mode, "record") == 0;
  }();
  return recording;
}

// ------------------------------------------------------------ WebEngine

// Keeps the page on the web: other schemes and new windows are refused.
class GuardedPage : public QWebEnginePage {
 public:
  GuardedPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  // Ignores the navigation type and the main-frame flag, so links, redirects and subframes all
  // meet the same test as the first url.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return IsWebUrl(url); }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// The host owns the view as its child and may destroy it first; QPointer then reads null instead
// of dangling.
QPointer<QWebEngineView> g_view;

// Qt widgets live on the application's thread only.
bool OnGuiThread() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  return app && QThread::currentThread() == app->thread();
}

// Off the record: nothing of the chat is kept on disk. Made once; it goes
// with the application object, after every page.
QWebEngineProfile* Profile() {
  // Becomes null when the application object deletes the profile, so a later application object
  // gets a new one.
  static QPointer<QWebEngineProfile> profile;
  if (!profile) profile = new QWebEngineProfile(QCoreApplication::instance());
  return profile;
}

// Right and bottom are exclusive: left 20 and right 120 give width 100. Reversed edges give 0,
// sizes are capped at 65536, and a null rect fills the host.
QRect ToRect(const RECT* rect, const QWidget* host) {
  if (!rect) return host->rect();
  const long width = std::max<long>(0, long(rect->right) - rect->left);
  const long height = std::max<long>(0, long(rect->bottom) - rect->top);
  return QRect(rect->left, rect->top, int(std::min<long>(width, 1 << 16)), int(std::min<long>(height, 1 << 16)));
}

void ClosePage() {
  if (g_view) delete g_view.data();
  g_view = nullptr;
}

}  // namespace

NITREL_API void NQ_OpenUrl(const char16_t* url, intptr_t window, const RECT* rect) {
  if (Recording()) {
    Record(kNitrelOpen, url, window, rect);
    return;
  }
  if (!OnGuiThread()) return;
  // Tested before the host lookup, so closing needs no valid window.
  if (!url) {
    ClosePage();
    return;
  }
  QWidget* host = window ? QWidget::find(WId(window)) : nullptr;
  const QUrl address(QString::fromUtf16(url), QUrl::StrictMode);
  // A refused address or unknown window leaves the page already open as it was.
  if (!host || !IsWebUrl(address)) return;
  // A view in another host is deleted and rebuilt; in the same host it is reused and only loads
  // the new address.
  if (g_view && g_view->parentWidget() != host) ClosePage();
  if (!g_view) {
    g_view = new QWebEngineView(host);
    // The view is the page's parent, so ClosePage removes both.
    g_view->setPage(new GuardedPage(Profile(), g_view));
    g_view->setContextMenuPolicy(Qt::NoContextMenu);
  }
  g_view->setGeometry(ToRect(rect, host));
  g_view->show();
  g_view->load(address);
}

NITREL_API void NQ_Refresh() {
  if (Recording()) {
    Record(kNitrelRefresh, nullptr, 0, nullptr);
    return;
  }
  if (OnGuiThread() && g_view) g_view->reload();
}

NITREL_API void NQ_SetRect(const RECT* rect) {
  if (Recording()) {
    Record(kNitrelSetRect, nullptr, 0, rect);
    return;
  }
  if (!rect || !OnGuiThread() || !g_view || !g_view->parentWidget()) return;
  g_view->setGeometry(ToRect(rect, g_view->parentWidget()));
}

NITREL_API void Nitrel_PrepareProcess() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  auto add = [&flags](const char* flag) {
    // Flags already in the environment are kept, and one that is present is not added twice.
    if (flags.contains(flag)) return;
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
  };
  // Chromium refuses to start its sandbox as root; everyone else keeps it.
  if (geteuid() == 0) {
    add("--no-sandbox");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  bool gpu = qgetenv("QT_QPA_PLATFORM") != "offscreen";
#ifdef NITREL_HAVE_X11
  if (gpu && !qEnvironmentVariableIsEmpty("DISPLAY")) {
    // If the display cannot be opened, the GPU stays enabled.
    if (Display* display = XOpenDisplay(nullptr)) {
      int opcode = 0, event = 0, error = 0;
      // Xvfb has no DRI3, so no direct rendering to give Chromium's GPU process.
      gpu = XQueryExtension(display, "DRI3", &opcode, &event, &error);
      XCloseDisplay(display);
    }
  }
#endif
  if (!gpu) add("--disable-gpu");
  if (!flags.isEmpty()) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

NITREL_API int Nitrel_RecordedCount() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  return int(g_calls.size());
}

NITREL_API int Nitrel_RecordedCall(int index, int* op, char16_t* url, int capacity, intptr_t* window, RECT* rect,
                                   int* hasRect) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  if (index < 0 || size_t(index) >= g_calls.size()) return 0;
  const Call& call = g_calls[size_t(index)];
  if (op) *op = call.op;
  if (url && capacity > 0) {
    // One unit is kept for the terminator: capacity 4 turns "hello" into "hel" plus 0, and the
    // call still returns 1.
    const size_t n = std::min(call.url.size(), size_t(capacity - 1));
    std::copy_n(call.url.data(), n, url);
    url[n] = 0;
  }
  if (window) *window = call.window;
  if (rect) *rect = call.rect;
  if (hasRect) *hasRect = call.hasRect ? 1 : 0;
  return 1;
}

NITREL_API void Nitrel_ClearRecord() {
  std::lock_guard<std::mutex> lock(g_recordLock);
  g_calls.clear();
}

// Converted to QWidget* before it becomes void*, so a caller can cast the pointer straight back to
// QWidget*.
NITREL_API void* Nitrel_View() { return OnGuiThread() ? static_cast<QWidget*>(g_view.data()) : nullptr; }
