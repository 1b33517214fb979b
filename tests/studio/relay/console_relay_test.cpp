// The relay panels inside the main window: the live list against the
// operator-service stand-in, opening a live from it, the hover preview, and
// screenshots of the panels and the list.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "audio/audio_test_util.h"
#include "platform/dshow/camera_model.h"
#include "studio/account/http_apis.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/relay/relay_list_dialog.h"
#include "studio/console/windows/notice_widgets.h"
#include "studio/console/windows/preview_window.h"
#include "studio/console/relay/flv_player.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtbox/dialog_answerer.h"
#include "tests/fixtures/qtworld/console_world.h"

namespace {

using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) { return castdesk::test::WaitUntil(done, timeoutMs); }

using castdesk::test::SaveShot;

class RelayConsole : public castdesk::test::ConsoleSuite {
 protected:
  static void SetUpTestSuite() {
    world = std::make_unique<castdesk::test::ConsoleWorld>("relay_console_tests", true, castdesk::test::QtWorld::Options{},
                                                           castdesk::test::ConsoleWorld::Sound::Speakers);
    ASSERT_TRUE(world->Up());
    service = std::make_unique<OperatorService>("relay-key", "relay-secret");
    service->Route("/api/live/getlist", [](const httplib::Request&) {
      std::lock_guard<std::mutex> guard(listLock);
      return OperatorReply{200, OperatorService::Envelope(200, "ok", listJson)};
    });
    // The account header asks for the company list at once.
    ASSERT_TRUE(castdesk::test::ServeAccounts(*service));
    UseService();
  }
  static void UseService() {
    QString url = QString::fromStdString(service->Url());
    CHttpApis::SetCompany(url.mid(url.indexOf("://") + 3), "relay-key", "relay-secret");
  }
  static void SetList(const std::string& datalist) {
    std::lock_guard<std::mutex> guard(listLock);
    listJson = "{\"datalist\":" + datalist + "}";
  }
  // Runs a list for the window and waits for its answer.
  static bool Answered(LiveList& list) {
    return WaitUntil([&] { return list.ui.label_2->text() != QStringLiteral("正在获取直播列表..."); });
  }

  static std::mutex listLock;
  static std::string listJson;
};
std::mutex RelayConsole::listLock;
std::string RelayConsole::listJson;

// Nobody is signed in: the own uid is empty, so an entry without a uid is
// the user's own live.
TEST_F(RelayConsole, LiveListEntriesAndStatusLine) {
  DavavuRazu window;
  WaitUntil([] { return false; }, 300);
  UseService();
  // A panel that already relays an address (its server is gone: it keeps
  // the address and its text until closed).
  const QString taken = QStringLiteral("rtmp://127.0.0.1:1/live/taken");
  Inside(window).ui.rtmpView02->OpenLive(taken, QStringLiteral("taken"));
  ASSERT_EQ(Inside(window).ui.rtmpView02->Url(), taken);

  struct Case {
    const char* datalist;
    QStringList titles;
    const char16_t* status;
  };
  const Case cases[] = {
      {"[]", {}, u"没有更多的直播！"},
      {R"([{"uid":"","title":"mine","url_rtmp":"rtmp://127.0.0.1/live/me"}])", {}, u"没有其他用户直播！"},
      {R"([{"uid":"","title":"mine","url_rtmp":"rtmp://127.0.0.1/live/me"},
           {"uid":"8","title":"other","url_rtmp":"rtmp://127.0.0.1/live/other"}])",
       {"other"}, u"正在直播："},
      {R"([{"uid":"8","title":"x","url_rtmp":"rtmp://127.0.0.1:1/live/taken"}])", {}, u"没有更多的直播！"},
      // Letter case counts in the comparison with a playing address.
      {R"([{"uid":"8","title":"case","url_rtmp":"rtmp://127.0.0.1:1/LIVE/taken"}])", {"case"}, u"正在直播："},
      // Addresses the player must never be handed are not listed.
      {R"([{"uid":"8","title":"a","url_rtmp":"/etc/passwd"},{"uid":"8","title":"b","url_rtmp":"file:///etc/passwd"},
           {"uid":"8","title":"c","url_rtmp":"http://127.0.0.1/x.flv"},{"uid":"8","title":"d","url_rtmp":"RTMP://127.0.0.1/live/x"},
           {"uid":"8","title":"e","url_rtmp":"rtmp:///live/x"},{"uid":"8","title":"f","url_rtmp":7}])",
       {}, u"没有更多的直播！"},
      // Members of another type read as empty; markup in a title is text.
      {R"([{"uid":"8","title":["t"],"url_rtmp":"rtmp://127.0.0.1/live/n"},
           {"uid":"8","title":"<b>bold</b> & <a href='x'>co</a>","url_rtmp":"rtmp://127.0.0.1/live/h"}])",
       {"", "<b>bold</b> & <a href='x'>co</a>"}, u"正在直播："},
      {R"({"not":"an array"})", {}, u"没有更多的直播！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datalist);
    SetList(c.datalist);
    LiveList list(Inside(window).ui.rtmpView01);
    list.Start(&window);
    ASSERT_TRUE(Answered(list));
    EXPECT_EQ(list.ui.label_2->text(), QString::fromUtf16(c.status));
    QStringList titles;
    for (ListItem* item : list.ui.scrollAreaWidgetContents1->findChildren<ListItem*>()) {
      titles << item->m_Title;
      EXPECT_TRUE(item->ui.labelChannel->text().contains(item->m_Title.toHtmlEscaped()));
      if (item->m_Title.contains('<')) {
        EXPECT_FALSE(item->ui.labelChannel->text().contains(item->m_Title));
      }
    }
    EXPECT_EQ(titles, c.titles);
  }

  // The service's failure shows its message.
  service->Inject("/api/live/getlist", OperatorReply{200, OperatorService::Envelope(500, "列表出错", "null")});
  LiveList failed(Inside(window).ui.rtmpView01);
  failed.Start(&window);
  ASSERT_TRUE(Answered(failed));
  EXPECT_EQ(failed.ui.label_2->text(), QStringLiteral("列表出错"));
  Inside(window).ui.rtmpView02->ClosePlayer();
}

TEST_F(RelayConsole, OpeningALiveFromTheListAndTheHoverPreview) {
  DavavuRazu window;
  window.show();
  window.ShowRelayPanels(true);  // as in relay mode: the panels are on screen
  WaitUntil([] { return false; }, 300);
  UseService();
  SetList(R"([{"uid":"8","title":"第一 <i>live</i>","url_rtmp":"rtmp://127.0.0.1:1/live/one"},
              {"uid":"9","title":"second","url_rtmp":"rtmp://127.0.0.1:1/live/two"}])");
  CFlvPlayer* panel = Inside(window).ui.rtmpView03;

  // Record only: the open buttons need no sign-in.
  FormOf(Inside(window).m_pSettings).chkSelLive->setChecked(false);
  FormOf(Inside(window).m_pSettings).chkSelRecord->setChecked(true);

  // Closing the list with Esc: nothing opens.
  {
    castdesk::test::DialogAnswerer escape([&](QWidget* w, int attempt) {
      auto* list = qobject_cast<LiveList*>(w);
      if (!list) return false;
      if (attempt == 0) {
        Answered(*list);
        SaveShot(list, "relay_live_list.png");
      }
      QTest::keyClick(list, Qt::Key_Escape);
      return true;
    });
    panel->on_tbOpenRtmp_clicked();
    EXPECT_EQ(escape.Answered(), 1);
    EXPECT_FALSE(panel->IsOpen());
    EXPECT_TRUE(panel->Url().isEmpty());
  }

  // Clicking the first entry opens it at once.
  castdesk::test::DialogAnswerer pick([&](QWidget* w, int attempt) {
    auto* list = qobject_cast<LiveList*>(w);
    if (!list) return false;
    if (attempt == 0) Answered(*list);
    auto items = list->ui.scrollAreaWidgetContents1->findChildren<ListItem*>();
    EXPECT_EQ(items.size(), 2);
    if (!items.isEmpty()) emit items[0]->ui.labelChannel->linkActivated(QStringLiteral("发送"));
    return true;
  });
  panel->on_tbOpenRtmp_clicked();
  EXPECT_EQ(pick.Answered(), 1);
  EXPECT_EQ(panel->Url(), QStringLiteral("rtmp://127.0.0.1:1/live/one"));
  EXPECT_EQ(panel->Title(), QStringLiteral("第一 <i>live</i>"));
  EXPECT_EQ(panel->FromLiveList(), 1);
  EXPECT_TRUE(panel->IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return panel->StatusText() == QStringLiteral("连接失败!!!"); }));
  // The failure shows on the panel without hovering it, and stays after.
  EXPECT_TRUE(panel->ui.label->isVisible());
  EXPECT_EQ(panel->ui.label->text(), QStringLiteral("连接失败!!!"));

  // Hovering an open panel shows the preview with the title as text.
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QApplication::sendEvent(panel, &enter);
  PreviewUI* preview = Inside(window).m_pPreviewWindow;
  EXPECT_TRUE(preview->isVisible());
  // Wholly on the screen, clear of the panel under the pointer.
  EXPECT_TRUE(window.screen()->availableGeometry().contains(preview->frameGeometry()))
      << preview->frameGeometry().y() << " on a screen " << window.screen()->availableGeometry().height() << " high";
  EXPECT_FALSE(preview->frameGeometry().intersects(QRect(panel->mapToGlobal(QPoint(0, 0)), panel->size())));
  EXPECT_TRUE(panel->ui.CloseButton->isVisible());
  EXPECT_TRUE(preview->ui.widget->ui.label->text().contains(QStringLiteral("第一 &lt;i&gt;live&lt;/i&gt;")));
  SaveShot(preview, "relay_hover_preview.png");
  SaveShot(Inside(window).ui.widget_9, "relay_panels.png");
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(panel, &leave);
  EXPECT_FALSE(preview->isVisible());
  EXPECT_TRUE(panel->ui.label->isVisible());

  // Logging off closes the panels opened from the list; here the close button.
  panel->on_CloseButton_clicked();
  EXPECT_TRUE(panel->Url().isEmpty());
  EXPECT_EQ(panel->FromLiveList(), 0);
  EXPECT_TRUE(panel->ui.tbOpenRtmp->isVisibleTo(panel));
}

}  // namespace
