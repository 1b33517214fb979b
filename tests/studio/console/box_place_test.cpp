// Where the console's message boxes open, on Qt's X11 platform on an Xvfb of
// the test's own, without a window manager and under openbox (where it is
// installed): over the window the user sees, centred on it, and above every
// window of the program; in mini mode above the mini window, which stays on
// top and raises itself every second. And the file dialog a relay panel
// opens speaks the interface's Chinese. The screen is kept as a picture in
// $CASTDESK_SCREENSHOT_DIR when that is set.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "studio/console/console_main.h"
#include "studio/console/relay/flv_player.h"
#include "studio/console/windows/main_window.h"
#include "tests/fixtures/ondral/fake_ondral.h"
#include "tests/fixtures/qtbox/dialog_answerer.h"
#include "tests/fixtures/qtworld/console_world.h"
#include "tests/studio/console/main_window_access.h"

namespace {
// Before Xlib, which defines None.
constexpr auto kNoSound = castdesk::test::ConsoleWorld::Sound::None;
}  // namespace

// After Qt's headers: Xlib defines names Qt uses.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include "tests/fixtures/xvfb/x_client.h"

namespace {

using castdesk::test::WaitUntil;

const QString kFailed = QStringLiteral("请求直播失败！ 请检查网络是否畅通！");

// The X server as another client sees it.
class Desk : public castdesk::test::XClient {
 public:
  using XClient::XClient;

  // The window's ancestor that is a child of the root: the window itself
  // without a window manager, its frame under one.
  Window Top(Window w) {
    const Window root = DefaultRootWindow(m_display);
    for (;;) {
      Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(m_display, w, &rootReturn, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root || parent == 0) return w;
      w = parent;
    }
  }
  // Its place from the bottom among the root's children; -1 when absent.
  int Level(Window top) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XSync(m_display, False);
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &rootReturn, &parent, &children, &count)) return -1;
    int level = -1;
    for (unsigned i = 0; i < count; ++i)
      if (children[i] == top) level = int(i);
    if (children) XFree(children);
    return level;
  }
  // The window's frame as the server has it, in screen coordinates: what
  // the user sees, where Qt's own idea may still wait for a window
  // manager's report of where it put the window.
  QRect Frame(Window w) {
    const Window top = Top(w);
    XWindowAttributes a;
    if (!top || !XGetWindowAttributes(m_display, top, &a)) return {};
    return QRect(a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width);
  }
  bool Viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(m_display, w, &a) && a.map_state == IsViewable;
  }
  // A window manager answers for the screen.
  bool Managed() {
    const Atom check = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, rest = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(m_display, DefaultRootWindow(m_display), check, 0, 1, False,
                                          XA_WINDOW, &type, &format, &items, &rest, &data) == Success &&
                       items == 1;
    if (data) XFree(data);
    return found;
  }
  QImage Shot() {
    const int width = DisplayWidth(m_display, 0), height = DisplayHeight(m_display, 0);
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return {};
    QImage shot(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) shot.setPixel(x, y, uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return shot;
  }
};

bool Installed(const char* program) {
  for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
  return false;
}

// What the box looked like once it was on the screen.
struct Seen {
  bool answered = false;
  QRect box, over;  // frames, in screen coordinates
  int boxLevel = -1, overLevel = -1;
  bool insideScreen = false;
};

class BoxPlace : public castdesk::test::ConsoleSuite {
 protected:
  static void SetUpTestSuite() {
    castdesk::test::QtWorld::Options more;
    more.folders = {"app/", "videos", "music", "pictures"};
    more.platform = "xcb";
    world = std::make_unique<castdesk::test::ConsoleWorld>("console_box_place_test", true, more,
                                                           kNoSound);
    ASSERT_TRUE(world->Up());
    ASSERT_TRUE(StartService());
  }
  void SetUp() override {
    fakeondral::Reset();
    std::lock_guard guard(fakeondral::Lock());
    const char* dirs[] = {"app/", "videos/", "music/", "pictures/"};
    for (int i = 0; i < 4; ++i) Fake().dirs[i] = world->Home().filePath(dirs[i]).toStdU16String();
  }
  void TearDown() override {
    if (m_wm > 0) {
      kill(m_wm, SIGTERM);
      waitpid(m_wm, nullptr, 0);
    }
  }
  static fakeondral::State& Fake() { return fakeondral::Fake(); }

  // openbox on the test's screen; false when it is not installed.
  bool StartWindowManager(Desk& screen) {
    if (!Installed("openbox")) return false;
    m_wm = os::StartChild({"openbox", "--sm-disable"}, os::ChildOptions{-1, -1, -1, SIGKILL, true});
    return m_wm > 0 && WaitUntil([&] { return screen.Managed(); }, 10000);
  }

  // The session's failed live, as the user meets it: its box answered once
  // it is on the screen, after the mini window's raise when asked.
  Seen ShowFailure(DavavuRazu& window, Desk& screen, QWidget* over, SmallInterface* mini, const QString& shot) {
    Seen seen;
    castdesk::test::DialogAnswerer answerer([&](QWidget* modal, int) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      if (!box || box->text() != kFailed) return false;
      if (!screen.Viewable(Window(box->winId()))) return false;  // not on the screen yet
      if (mini) {
        mini->on_m_PlacedTop_PlacedTop();
        // What the server sees once Qt's requests went out (Qt sends them
        // with its next exchange with the server, whatever comes first).
        if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) xcb_flush(x11->connection());
        QTest::qWait(300);  // a window manager restacks in its own time
      }
      QCoreApplication::processEvents();
      seen.box = screen.Frame(Window(box->winId()));
      seen.over = screen.Frame(Window(over->winId()));
      seen.boxLevel = screen.Level(screen.Top(Window(box->winId())));
      seen.overLevel = screen.Level(screen.Top(Window(over->winId())));
      seen.insideScreen = box->screen()->geometry().contains(seen.box);
      castdesk::test::SaveShot(screen.Shot(), shot);
      box->button(QMessageBox::Ok)->click();
      seen.answered = true;
      return true;
    });
    emit window.Session().warning(QStringLiteral("直播"), kFailed);
    return seen;
  }

  // Over the main window, then over the mini window in mini mode.
  void Check(Desk& screen, const char* name) {
    DavavuRazu window;
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bLayoutDone && screen.Viewable(Window(window.winId())); }));
    QTest::qWait(200);

    const Seen main = ShowFailure(window, screen, &window, nullptr, QStringLiteral("box_over_main_%1.png").arg(name));
    ASSERT_TRUE(main.answered);
    // Centred on it; the box's frame, where a window manager adds one, may
    // stand higher by half its title.
    EXPECT_LE(std::abs(main.box.center().x() - main.over.center().x()), 2) << main.box.x() << " " << main.over.x();
    EXPECT_LE(std::abs(main.box.center().y() - main.over.center().y()), screen.Managed() ? 16 : 2)
        << main.box.y() << " " << main.over.y();
    EXPECT_GT(main.boxLevel, main.overLevel);

    window.showMinimized();
    SmallInterface* mini = Inside(window).m_pMiniWindow;
    ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bMiniMode == 1 && screen.Viewable(Window(mini->winId())); }));
    QTest::qWait(200);
    const Seen small = ShowFailure(window, screen, mini, mini, QStringLiteral("box_in_mini_mode_%1.png").arg(name));
    ASSERT_TRUE(small.answered);
    // On the mini window at the screen's top right, wholly on the screen,
    // and above it after it raised itself: every word and the button show.
    EXPECT_TRUE(small.insideScreen) << small.box.x() << "," << small.box.y();
    EXPECT_TRUE(small.box.intersects(small.over));
    EXPECT_GT(small.boxLevel, small.overLevel);
    window.showNormal();
    WaitUntil([&] { return Inside(window).m_bMiniMode == 0; });
  }

  pid_t m_wm = 0;
};

}  // namespace

TEST_F(BoxPlace, WithoutAWindowManager) {
  Desk screen(world->Qt().Xvfb().Display());
  ASSERT_TRUE(screen.Ok());
  ASSERT_FALSE(screen.Managed());
  Check(screen, "plain");
}

TEST_F(BoxPlace, UnderOpenbox) {
  Desk screen(world->Qt().Xvfb().Display());
  ASSERT_TRUE(screen.Ok());
  if (!StartWindowManager(screen)) GTEST_SKIP() << "no openbox";
  Check(screen, "openbox");
}

// The relay panel's file dialog: its filter and a folder's type in Chinese.
TEST_F(BoxPlace, TheRelayFileDialogSpeaksChinese) {
  Desk screen(world->Qt().Xvfb().Display());
  ASSERT_TRUE(screen.Ok());
  InstallQtTranslations(world->Qt().App());  // the test's locale is not Chinese
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("clips")));
  QFile clip(dir.filePath(QStringLiteral("a.mp4")));
  ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
  clip.close();
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));  // where the dialog opens without a file of the panel's
  CFlvPlayer panel;
  panel.resize(140, 105);
  panel.show();
  QString filter, folderType;
  castdesk::test::DialogAnswerer answerer([&](QWidget* modal, int attempt) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) return false;
    auto* model = dialog->findChild<QFileSystemModel*>();
    const QModelIndex folder = model ? model->index(dir.filePath(QStringLiteral("clips"))) : QModelIndex();
    // Its folder is read in the background: answered once it shows.
    if (attempt == 0 && (!folder.isValid() || !screen.Viewable(Window(dialog->winId())))) return false;
    if (auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) filter = types->currentText();
    if (folder.isValid()) folderType = folder.sibling(folder.row(), 2).data().toString();
    QTest::qWait(200);
    castdesk::test::SaveShot(screen.Shot(), QStringLiteral("relay_file_dialog.png"));
    dialog->reject();
    return true;
  });
  QMetaObject::invokeMethod(&panel, "on_tbOpenFlv_clicked");
  QDir::setCurrent(before);
  EXPECT_EQ(filter, QStringLiteral("视频文件 (*.flv *.mp4)"));
  EXPECT_EQ(folderType, QStringLiteral("文件夹"));
}
