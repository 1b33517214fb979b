// The browser stand-in with Qt WebEngine under Xvfb: a page from a loopback
// server loads into the host widget, follows its area, and stays on the web.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>

#include <gtest/gtest.h>

#include "platform/nitrel/nitrel.h"
#include "studio/console/console_main.h"
#include "studio/console/windows/chat_page.h"
#include "tests/studio/console/main_window_access.h"
#include "tests/fixtures/http/test_http_server.h"
#include "tests/fixtures/xvfb/xvfb_server.h"

namespace {

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(20);
  }
  return true;
}

const char16_t* U16(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

TEST(Nitrel, WebEngineLoadsFollowsResizeAndStaysOnTheWeb) {
  castdesk::test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Start());
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.Display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  // The browser's view draws through GL, as it does in the console.
  qunsetenv("QT_XCB_GL_INTEGRATION");
  qunsetenv("CASTDESK_NITREL");

  castdesk::test::HttpTestServer server;
  server.Handlers().Get("/chat", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<html><head><title>chat-ok</title></head><body style='background:#3a7'>"
        "<h1>聊天</h1><a id='bad' href='file:///etc/hostname'>x</a></body></html>",
        "text/html; charset=utf-8");
  });
  ASSERT_TRUE(server.Start());

  Nitrel_PrepareProcess();
  EXPECT_TRUE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--disable-gpu"));
  EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox"), geteuid() == 0);
  int argc = 1;
  char name[] = "nitrel_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));

  // The chat page's own area: the browser draws into widWeb.
  InitConsoleResources();
  WebPage page;
  page.resize(420, 520);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  QWidget* area = FormOf(&page).widWeb;
  const QSize start = area->size();
  // Refused: another scheme, an unknown window.
  const RECT rect{0, 0, start.width(), start.height()};
  NQ_OpenUrl(u"file:///etc/hostname", intptr_t(area->winId()), &rect);
  EXPECT_EQ(Nitrel_View(), nullptr);
  NQ_OpenUrl(U16(QString::fromStdString(server.Url("/chat"))), 12345678, &rect);
  EXPECT_EQ(Nitrel_View(), nullptr);

  NQ_OpenUrl(U16(QString::fromStdString(server.Url("/chat"))), intptr_t(area->winId()), &rect);
  auto* view = static_cast<QWebEngineView*>(static_cast<QWidget*>(Nitrel_View()));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->parentWidget(), area);
  ASSERT_TRUE(WaitUntil([&] { return view->title() == "chat-ok"; }));
  EXPECT_EQ(view->geometry(), QRect(QPoint(0, 0), start));

  // The page window grows: its filter hands widWeb's new area to the browser.
  page.resize(page.width() + 60, page.height() - 80);
  ASSERT_TRUE(WaitUntil([&] { return area->size() != start; }));
  ASSERT_TRUE(WaitUntil([&] { return view->geometry() == QRect(QPoint(0, 0), area->size()); }));

  // A link to another scheme is not followed; the page stays.
  view->page()->runJavaScript("document.getElementById('bad').click(); window.open('http://127.0.0.1:9/');");
  QTest::qWait(500);
  EXPECT_EQ(view->url().scheme(), "http");
  EXPECT_EQ(view->title(), "chat-ok");
  QTest::qWait(300);
  page.grab().save(QDir::temp().filePath("castdesk_nitrel_page.png"));
  EXPECT_EQ(area->width(), page.width() - 11);  // all beside the switch strip

  NQ_Refresh();
  ASSERT_TRUE(WaitUntil([&] { return view->title() == "chat-ok"; }));

  NQ_OpenUrl(nullptr, 0, nullptr);
  EXPECT_EQ(Nitrel_View(), nullptr);
}

}  // namespace
