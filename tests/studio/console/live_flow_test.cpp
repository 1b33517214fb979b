// The start flow against the loopback operator service: live authority,
// the title step, publication to nginx, the chat page through the recording
// browser back end, the plan and live-time countdowns and their boxes.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "platform/dshow/camera_model.h"
#include "platform/nitrel/nitrel.h"
#include "sdk/api/ondral.h"
#include "studio/account/http_apis.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/session_access.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/session/live_account.h"
#include "studio/console/windows/title_dialog.h"
#include "studio/console/windows/chat_page.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtbox/modal_box.h"
#include "tests/fixtures/qtworld/console_world.h"
#include "tests/fixtures/qtworld/core_app.h"
#include "tests/fixtures/rtmp/nginx_rtmp_server.h"
#include "studio/console/test_live_account.h"

namespace {

using castdesk::test::BoxAnswerer;
using castdesk::test::NginxRtmpServer;
using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;

// The same key and secret go to the loopback service, to its company account setup and, through
// RecLive_SetCloudService, to the SDK, so change them here and not at one of those places.
const std::string kKey = "key-1";
const std::string kSecret = "secret-longer-than-thirty-two-characters-xyz";
const char kAuthPath[] = "/api/user/getauth";

// Gives back whether the condition came true within the limit. A timeout alone fails nothing, so
// callers wrap the call in ASSERT_TRUE wherever later steps depend on the condition.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  return castdesk::test::WaitUntilDeleting(done, timeoutMs);
}

// Reads the status from the SDK itself and not from the window, so a test can tell what really
// runs from what the controls show. A null status becomes -1, which lets a wait go on polling.
int SdkStatus() {
  const RecLiveStatus* status = RecLive_GetStatus();
  return status ? status->status : -1;
}

// Searches all boxes answered so far, in whatever order they came, and needs title and text to
// match exactly. Tests use it when a box may already have been opened and answered by the time
// they look.
bool Saw(const castdesk::test::BoxAnswerer& answerer, const QString& title, const QString& text) {
  for (const auto& box : answerer.Boxes())
    if (box.title == title && box.text == text) return true;
  return false;
}

// Every debug line, to check that the token never reaches one.
QStringList g_logLines;
// While installed, this handler takes the place of the previous one, so lines are gathered here
// and not passed on.
void KeepLog(QtMsgType, const QMessageLogContext&, const QString& text) { g_logLines.append(text); }

// Returns every recorded browser call in order, not just the opens: the first of each pair is the
// operation, and callers filter by it. The optional lists are appended to without being cleared,
// so pass them empty if their indexes are to match those of the result.
std::vector<std::pair<int, std::u16string>> RecordedOpens(std::vector<RECT>* rects = nullptr,
                                                          std::vector<intptr_t>* windows = nullptr) {
  std::vector<std::pair<int, std::u16string>> out;
  for (int i = 0; i < Nitrel_RecordedCount(); ++i) {
    int op = 0, hasRect = 0;
    char16_t url[1024];
    intptr_t window = 0;
    RECT rect{};
    Nitrel_RecordedCall(i, &op, url, 1024, &window, &rect, &hasRect);
    out.push_back({op, url});
    if (rects) rects->push_back(rect);
    if (windows) windows->push_back(window);
  }
  return out;
}

// One console world serves the whole suite, while each test gets its own operator service and
// window. Files written under the home folder therefore outlive a test, and so would recorded
// browser calls if SetUp did not clear them.
class LiveFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    castdesk::test::QtWorld::Options more;
    more.folders = {"videos"};
    // Runs before the application object exists, so both variables are already set when any window
    // code could read them.
    more.beforeApp = [](const castdesk::test::TemporaryHome&) {
      qputenv("CASTDESK_NITREL", "record");
      // The start-up version check goes to a closed loopback port.
      qputenv("CASTDESK_API_HOST", "http://127.0.0.1:9");
    };
    world = std::make_unique<castdesk::test::ConsoleWorld>("live_flow_test", false, more);
    // A borrowed pointer into the world, which is why the teardown clears it before the world
    // goes.
    home = &world->Home();
    // This camera is the picture source the recording tests rely on; with no source open the SDK
    // refuses to start.
    castdesk::test::AddCamera(u"cam-a", {castdesk::test::RgbType(640, 480)}, u"Camera");
  }
  static void TearDownTestSuite() {
    home = nullptr;
    world.reset();
  }

  // The service has to answer before the window is made, since the window's account side may ask
  // it at once. The browser record is emptied first too, so whatever it holds afterwards comes
  // from this test's window.
  void SetUp() override {
    // The fixed host too (company list, version check): the login dialog asks it.
    ASSERT_TRUE(castdesk::test::ServeAccountsAsCompany(service, QString::fromStdString(kKey),
                                                       QString::fromStdString(kSecret)));
    Nitrel_ClearRecord();
    window = std::make_unique<DavavuRazu>();
    // The window takes ownership of the account. The raw pointer kept beside it lets a test change
    // the account's answers later, and is valid only as long as the window holds that account.
    auto owned = std::make_unique<TestLiveAccount>(true);
    account = owned.get();
    window->SetLiveAccount(std::move(owned));
    window->SetLiveEnabled(true);
    // Sets the authority deadline to 10 seconds. The second argument hands back the current live
    // id deadline, so that one stays as it was.
    window->Session().SetDeadlines(10000, window->Session().LiveIdDeadlineMs());
    window->show();
  }
  // Also runs after a failed assertion, so a run may still be going. Releasing the button stops it
  // and the wait lets it reach idle before the session ends and the window is destroyed. The
  // service stops last, so it is still there for anything the window asks on its way out.
  void TearDown() override {
    if (SdkStatus() == eLivePrepare || SdkStatus() == eLiveLiveing) {
      Inside(*window).ui.pbutStartLive->setChecked(false);
      WaitUntil([] { return SdkStatus() == eLiveIdle; });
    }
    window->Session().End();
    window.reset();
    service.Stop();
  }

  // Sets the start up to write a file and publish nothing, so these tests need no RTMP server.
  // Only the dialog's controls are changed; the start takes its targets from there.
  void RecordOnly(const QString& videoDir) {
    Ui::DlgSetting& dlg = FormOf(Inside(*window).m_pSettings);
    dlg.chkSelLive->setChecked(false);
    dlg.chkSelRecord->setChecked(true);
    dlg.editVideoDir->setText(videoDir);
  }
  // Queues answers for the authority request. The 200 is the HTTP status and stays fixed, while
  // code is the operator's own result inside the envelope. The message is fixed as well, and the
  // plan test looks for it in a box. Several calls queue up in order, and once count answers are
  // used the service's ordinary reply returns.
  void Reply(int code, const std::string& data, int delayMs = 0, int count = 1) {
    OperatorReply reply{200, OperatorService::Envelope(code, "计划说明", data), delayMs};
    service.Inject(kAuthPath, reply, count);
  }
  // A click flips the checkable button, so the same call starts an idle window and stops a running
  // one. On a disabled button it does nothing.
  void Press() { Inside(*window).ui.pbutStartLive->click(); }

  static inline std::unique_ptr<castdesk::test::ConsoleWorld> world;
  static inline const castdesk::test::TemporaryHome* home = nullptr;
  OperatorService service{kKey, kSecret};
  std::unique_ptr<DavavuRazu> window;
  TestLiveAccount* account = nullptr;
};

// Follows one live from the first press to idle: authority, title, publication, chat page, resize,
// refresh and stop. Each stage depends on the state the one before it left.
TEST_F(LiveFlowTest, LiveStartsAfterAuthorityAndTitleAndOpensTheChatPage) {
  std::string why;
  if (!NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
  NginxRtmpServer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  service.AddLiveRoutes("live 42", nginx.Url("live", "sk123"));
  // The account routes answer getliveid first; this reply carries the RTMP URL.
  service.Inject("/api/live/getliveid",
                 OperatorReply{200, OperatorService::Envelope(200, "ok", "{\"liveid\":\"live 42\",\"rtmpurl\":\"" +
                                                                             nginx.Url("live", "sk123") + "\"}")});
  // The SDK asks for the live id itself, so it needs the service's address and keys separately
  // from the window. The temporary string behind the pointer lives until this call returns.
  ASSERT_EQ(RecLive_SetCloudService(reinterpret_cast<const char16_t*>(
                                        QString::fromStdString(service.Url("")).utf16()),
                                    kKey.c_str(), kSecret.c_str()),
            1);
  Ui::DlgSetting& dlg = FormOf(Inside(*window).m_pSettings);
  dlg.chkSelLive->setChecked(true);
  dlg.chkSelRecord->setChecked(false);
  g_logLines.clear();
  QtMessageHandler previous = qInstallMessageHandler(KeepLog);
  // The only box: whether to hide the main window once live.
  BoxAnswerer boxes({QStringLiteral("取消")});

  // Before a live there is no live id: the page stays closed.
  Inside(*window).m_pChatPage->OpenPage(false);
  for (const auto& call : RecordedOpens()) EXPECT_NE(call.first, kNitrelOpen);

  // The first press asks and springs back; 200 presses again and opens the title step.
  Press();
  EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());
  EXPECT_EQ(window->Session().CurrentState(), console::ConsoleSession::kAskingAuthority);
  ASSERT_TRUE(WaitUntil([&] { return Inside(*window).m_pTitleDialog && Inside(*window).m_pTitleDialog->isVisible(); }));
  EXPECT_EQ(service.Calls(kAuthPath), 1);
  // The request must carry the id of the test account, which shows that the injected account is
  // the one being asked about.
  EXPECT_EQ(service.Requests(kAuthPath).front().params.find("uid")->second, "7");
  EXPECT_TRUE(Inside(*window).ui.pbutStartLive->isChecked());
  EXPECT_NE(window->Session().CurrentState(), console::ConsoleSession::kAskingAuthority);
  // The start counts as busy for the whole title step, although the authority question is already
  // over.
  EXPECT_TRUE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
  // A press while the title step is open does nothing.
  window->on_pbutStartLive_toggled(false);
  EXPECT_TRUE(Inside(*window).ui.pbutStartLive->isChecked());

  LiveTitle* title = Inside(*window).m_pTitleDialog;
  ASSERT_NE(title, nullptr);
  title->ui.lineEdit->setText(QStringLiteral("晚间直播"));
  ASSERT_TRUE(WaitUntil([&] { return title->ui.OKButton->isEnabled(); }));  // after the tag list
  title->ui.OKButton->click();
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveLiveing; }, 60000));
  // Live: the window asks whether to hide itself; a stop before the question
  // came would leave it unasked.
  ASSERT_TRUE(WaitUntil([&] { return !boxes.Boxes().empty(); }));
  // Asks nginx as well, because the SDK's status only tells what the SDK believes. The stream key
  // must be the one in the injected RTMP URL.
  EXPECT_TRUE(nginx.WaitForPublisher("live", "sk123", true, 30000));
  EXPECT_EQ(window->Session().Title(), QStringLiteral("晚间直播"));

  // Status 2: the chat page opens in widWeb with the encoded live id and
  // token; the browser's area is the area's own size at 0,0.
  WebPage* page = Inside(*window).m_pChatPage;
  // Finds the newest call of one operation by walking the record backwards, so older calls of the
  // same kind are passed over. The outputs are written only on a match, and null ones are skipped.
  // With three calls the loop looks at indexes 2, 1 and 0 and then ends, without the unsigned
  // index running below zero.
  auto lastOf = [](int op, RECT* rect = nullptr, std::u16string* url = nullptr, intptr_t* win = nullptr) {
    std::vector<RECT> rects;
    std::vector<intptr_t> windows;
    auto calls = RecordedOpens(&rects, &windows);
    for (size_t i = calls.size(); i-- > 0;)
      if (calls[i].first == op) {
        if (rect) *rect = rects[i];
        if (url) *url = calls[i].second;
        if (win) *win = windows[i];
        return true;
      }
    return false;
  };
  // The SDK's status can change before the window has handled the report, so the open call is
  // waited for and not expected at once.
  ASSERT_TRUE(WaitUntil([&] { return lastOf(kNitrelOpen); }));
  RECT rect{};
  std::u16string url;
  intptr_t win = 0;
  // The live id "live 42" becomes live%2042, and the token "tok+en/1=" becomes tok%2Ben%2F1%3D.
  // The slash matters most: left as it is, it would split the token into two path parts.
  lastOf(kNitrelOpen, &rect, &url, &win);
  EXPECT_EQ(QString::fromStdU16String(url),
            CHttpApis::ApiBase() + "/user/live/chatlist/liveid/live%2042/token/tok%2Ben%2F1%3D");
  EXPECT_EQ(win, intptr_t(FormOf(page).widWeb->winId()));
  // Only the browser's area is a native window: the bar with the refresh
  // button and the switch beside it stay painted with the page.
  EXPECT_EQ(FormOf(page).widget->internalWinId(), WId(0));
  EXPECT_EQ(FormOf(page).widget_2->internalWinId(), WId(0));
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_TRUE(page->isVisible());
  page->grab().save(QDir::temp().filePath("castdesk_chat_page.png"));

  // A resize gives the browser the new area at 0,0; refresh is passed on.
  Nitrel_ClearRecord();
  // The record was just cleared, so a rectangle found below can only come from this resize.
  // Processing events lets the layout settle before the sizes are compared.
  page->resize(page->width() + 40, page->height() + 30);
  QApplication::processEvents();
  FormOf(page).RefreshButton->click();
  ASSERT_TRUE(lastOf(kNitrelSetRect, &rect));
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right, FormOf(page).widWeb->width());
  EXPECT_EQ(rect.bottom, FormOf(page).widWeb->height());
  EXPECT_TRUE(lastOf(kNitrelRefresh));

  // Stop: idle closes the page.
  Nitrel_ClearRecord();
  Press();
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveIdle; }, 60000));
  ASSERT_TRUE(WaitUntil([&] { return lastOf(kNitrelOpen); }));
  // Both values are preset to something wrong, so the empty URL and the zero window below must
  // have come from the recorded call. Closing the page shows up in the record as an open with
  // neither.
  url = u"x";
  win = 1;
  ASSERT_TRUE(lastOf(kNitrelOpen, &rect, &url, &win));
  EXPECT_TRUE(url.empty());
  EXPECT_EQ(win, 0);
  EXPECT_FALSE(window->Session().Publishing());
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, QStringLiteral("是否需要隐藏主界面？"));

  qInstallMessageHandler(previous);
  bool chatLogged = false;
  // The token is looked for both plain and encoded. The chat address without its token must turn
  // up at least once; otherwise the search would also pass if nothing about the page had been
  // logged.
  for (const QString& line : g_logLines) {
    EXPECT_FALSE(line.contains("tok+en") || line.contains("tok%2Ben")) << line.toStdString();
    chatLogged = chatLogged || line.contains("chatlist/liveid/live%2042");
  }
  EXPECT_TRUE(chatLogged);
}

// Code 203 with a begintime of 3 means the plan opens in three seconds. The window shows the plan
// box, counts down in the status label and then starts with no second press.
TEST_F(LiveFlowTest, PlanNotYetOpenCountsDownAndStartsAlone) {
  RecordOnly(home->filePath("videos"));
  BoxAnswerer boxes;
  Reply(203, R"({"begintime":3,"spantime":600,"endtime":0})");
  QStringList shown;
  QObject::connect(Inside(*window).ui.labelFps, &QObject::objectNameChanged, [] {});
  QTimer watch;
  // Samples the label every 50 ms and keeps a text only when it differs from the last one kept. A
  // countdown text that stands for a second is seen about twenty times and stored once.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const QString text = Inside(*window).ui.labelFps->text();
    if (!text.isEmpty() && (shown.isEmpty() || shown.last() != text)) shown.append(text);
  });
  watch.start(50);
  Press();
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveLiveing; }, 30000));
  EXPECT_TRUE(Saw(boxes, QStringLiteral("未能开启直播，请查看直播计划"), QStringLiteral("计划说明")));
  EXPECT_TRUE(shown.contains(QStringLiteral("  距离开始直播还有：00:00:02"))) << shown.join('|').toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("  距离开始直播还有：00:00:01")));
  // The start after the countdown relies on the first answer and does not ask for authority again.
  EXPECT_EQ(service.Calls(kAuthPath), 1);
  EXPECT_TRUE(window->Session().LiveTimeLimited());
  EXPECT_TRUE(window->Session().LiveTimeRunning());
  // The spantime of 600 seconds becomes the live's limit; 590 leaves about ten seconds for the
  // start itself.
  EXPECT_GT(window->Session().RemainingSeconds(), 590);
  EXPECT_TRUE(window->Session().Publishing());
}

TEST_F(LiveFlowTest, TimeLimitedLiveAsksAgainAtSixtySecondsAndStopsAtZero) {
  RecordOnly(home->filePath("videos"));
  BoxAnswerer boxes;
  // With 61 seconds left, the mark of sixty is reached after one second, which brings the second
  // request. Its answer cuts the rest to 2 seconds, so the whole path to the stop runs in a few
  // seconds.
  Reply(202, R"({"begintime":0,"spantime":0,"endtime":61})");
  Reply(202, R"({"begintime":0,"spantime":0,"endtime":2})");
  Press();
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveLiveing; }, 30000));
  EXPECT_TRUE(window->Session().LiveTimeLimited());
  ASSERT_TRUE(WaitUntil([&] { return service.Calls(kAuthPath) == 2; }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return Saw(boxes, QStringLiteral("直播时间"), QStringLiteral("直播时间已到，已停止直播！")); },
                        20000));
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveIdle; }, 30000));
  EXPECT_FALSE(window->Session().Publishing());
  EXPECT_FALSE(window->Session().LiveTimeLimited());
  EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());
  // Still two: the shortened time runs out without a third question.
  EXPECT_EQ(service.Calls(kAuthPath), 2);
}

TEST_F(LiveFlowTest, SilentServerTimesOutAndTheNextPressWorks) {
  RecordOnly(home->filePath("videos"));
  BoxAnswerer boxes;
  // Long enough for the request to reach the service on a busy machine,
  // which then says nothing for longer.
  window->Session().SetDeadlines(1500, window->Session().LiveIdDeadlineMs());
  Reply(200, "{}", 4000);
  Press();
  ASSERT_TRUE(WaitUntil([&] { return service.Calls(kAuthPath) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Saw(boxes, QStringLiteral("获取直播状态超时"), QStringLiteral("请检查网络状态是否良好！")); }));
  EXPECT_NE(window->Session().CurrentState(), console::ConsoleSession::kAskingAuthority);
  EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());
  EXPECT_FALSE(window->Session().AuthTimeoutRunning());
  EXPECT_EQ(SdkStatus(), eLiveIdle);

  // The delayed reply was queued for one request only, so this press gets the service's ordinary
  // answer, now with ten seconds to arrive.
  window->Session().SetDeadlines(10000, window->Session().LiveIdDeadlineMs());
  Press();
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveLiveing; }, 30000));
  EXPECT_EQ(service.Calls(kAuthPath), 2);
  EXPECT_EQ(boxes.Boxes().size(), 1u);
}

TEST_F(LiveFlowTest, NotAnAnchorGetsTheContactBoxAndNothingIsSent) {
  account->anchor = 0;
  BoxAnswerer boxes;
  Press();
  ASSERT_TRUE(WaitUntil([&] { return !boxes.Boxes().empty(); }));
  EXPECT_EQ(boxes.Boxes()[0].title, QStringLiteral("申请主播权限!"));
  EXPECT_EQ(boxes.Boxes()[0].text, QStringLiteral("亲，您不是主播,如需直播请联系后台\n 联系QQ：qq-chosen Tel：tel-first"));
  EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());
  // Gives a request sent by mistake time to reach the service before the count is checked for
  // zero.
  QTest::qWait(200);
  EXPECT_EQ(service.Calls(kAuthPath), 0);
}

TEST_F(LiveFlowTest, FailedRecordOnlyStartLeavesTheButtonUsable) {
  // No source open: the SDK refuses the start.
  RecordOnly(home->filePath("videos"));
  RLGrap_CloseSource(eSourceAll);
  BoxAnswerer boxes;
  Press();
  ASSERT_TRUE(WaitUntil([&] { return !boxes.Boxes().empty(); }));
  EXPECT_EQ(boxes.Boxes()[0].title, QStringLiteral("直播"));
  EXPECT_FALSE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
  EXPECT_FALSE(window->Session().Publishing());
  EXPECT_TRUE(Inside(*window).ui.pbutStartLive->isEnabled());
  EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());

  EXPECT_EQ(boxes.Boxes()[0].text, QStringLiteral("开始直播或保存失败!"));

  // Calling the slot directly opens the source again even if the box is still ticked, when
  // setChecked(true) would emit nothing.
  window->on_chkCamera_toggled(true);
  Press();
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveLiveing; }, 30000));
  // Two presses, two questions: a refused start does not keep the authority it was granted.
  EXPECT_EQ(service.Calls(kAuthPath), 2);
}

// A live id request the service is slow to answer: the window keeps
// working and shows that it waits; the wait ends at the deadline, at the
// start button or when the window closes, and the late answer starts
// nothing.
TEST_F(LiveFlowTest, SlowLiveServiceNeverFreezesTheWindow) {
  // Three times the live id deadline of 1000 ms set below, so the deadline always comes before the
  // answer.
  constexpr int kReplyDelayMs = 3000;
  ASSERT_EQ(RecLive_SetCloudService(reinterpret_cast<const char16_t*>(
                                        QString::fromStdString(service.Url("")).utf16()),
                                    kKey.c_str(), kSecret.c_str()),
            1);
  enum Ending { kDeadline, kStopButton, kClose };
  // All three endings share one window and one service. Closing comes last because the passes
  // before it need the window open, and the position of each ending is also used for the request
  // count below.
  for (Ending ending : {kDeadline, kStopButton, kClose}) {
    SCOPED_TRACE(int(ending));
    Ui::DlgSetting& dlg = FormOf(Inside(*window).m_pSettings);
    dlg.chkSelLive->setChecked(true);
    dlg.chkSelRecord->setChecked(false);
    window->Session().SetDeadlines(window->Session().AuthTimeoutMs(), 1000);
    service.Inject("/api/live/getliveid",
                   OperatorReply{200, OperatorService::Envelope(200, "ok", R"({"liveid":"9","rtmpurl":"rtmp://127.0.0.1:1/live/late"})"),
                                 kReplyDelayMs});
    BoxAnswerer boxes;
    Press();
    ASSERT_TRUE(WaitUntil([&] { return Inside(*window).m_pTitleDialog && Inside(*window).m_pTitleDialog->isVisible(); }));
    LiveTitle* title = Inside(*window).m_pTitleDialog;
    title->ui.lineEdit->setText(QStringLiteral("慢"));
    ASSERT_TRUE(WaitUntil([&] { return title->ui.OKButton->isEnabled(); }));
    castdesk::test::LoopTicks ticks(20);
    QElapsedTimer elapsed;
    elapsed.start();
    title->ui.OKButton->click();
    // Under the 1000 ms deadline and the 3000 ms reply, so the click can have waited for neither.
    EXPECT_LT(elapsed.elapsed(), 1000);
    EXPECT_TRUE(window->Session().StartWaiting());
    EXPECT_EQ(Inside(*window).ui.labelFps->text(), QStringLiteral("正在申请直播，请稍候…"));
    EXPECT_TRUE(Inside(*window).ui.pbutStartLive->isEnabled());
    EXPECT_TRUE(Inside(*window).ui.pbutStartLive->isChecked());
    QTest::qWait(500);
    EXPECT_GT(ticks.Count(), 10);  // the loop turns while the SDK waits

    if (ending == kDeadline) {
      ASSERT_TRUE(WaitUntil([&] { return Saw(boxes, QStringLiteral("直播"), QStringLiteral("请求直播失败！ 请检查网络是否畅通！")); }));
      // The box came before the service could answer, so the deadline raised it and not the reply.
      EXPECT_LT(elapsed.elapsed(), kReplyDelayMs);
    } else if (ending == kStopButton) {
      // The button is still checked during the wait, so this click releases it. The user ended the
      // wait, hence no box.
      Inside(*window).ui.pbutStartLive->click();
      EXPECT_TRUE(boxes.Boxes().empty());
    } else {
      // Restarted so that only the close is timed, without the half second spent above.
      elapsed.restart();
      EXPECT_TRUE(window->close());
      EXPECT_LT(elapsed.elapsed(), 1000);
      EXPECT_TRUE(boxes.Boxes().empty());
    }
    EXPECT_FALSE(window->Session().StartWaiting());
    EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());
    EXPECT_TRUE(Inside(*window).ui.labelFps->text().isEmpty());
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);

    // The service answers later: nothing starts.
    QTest::qWait(kReplyDelayMs);
    // Calls are counted over all passes, so the expected totals are 1, 2 and 3: one request for
    // each ending and no retry.
    ASSERT_TRUE(WaitUntil([&] { return service.Calls("/api/live/getliveid") == int(ending) + 1; }));
    // Leaves time for a start set off by the late answer to show itself before idle is checked.
    QTest::qWait(500);
    EXPECT_EQ(SdkStatus(), eLiveIdle);
    EXPECT_FALSE(window->Session().Publishing());
  }
}

// A stop signal while recording, with a box open: every loop ends, and the
// run ends in order: the recording finished, Option.json saved.
TEST_F(LiveFlowTest, StopSignalEndsARecordingInOrder) {
  RecordOnly(home->filePath("videos"));
  // The folder is shared by the suite, and earlier tests record into it. Emptying it makes the
  // single file found at the end this test's own.
  QDir(home->filePath("videos")).removeRecursively();
  QDir(home->path()).mkpath("videos");
  Press();
  ASSERT_TRUE(WaitUntil([] { return SdkStatus() == eLiveLiveing; }, 30000));
  // Gives the recording enough length for the check of more than half a second at the end.
  QTest::qWait(1500);
  // Must come before the signal is raised, since the default action of SIGTERM ends the whole
  // process.
  CatchStopSignals();
  WatchStopSignals(&world->Qt().App());
  // A box of the window's own is open when the signal comes.
  QTimer::singleShot(200, window.get(), [] { raise(SIGTERM); });
  QTimer::singleShot(0, window.get(), [this] { window->close(); });  // refused while recording: a box
  QTimer guard;
  guard.setSingleShot(true);
  // If the stop does not end the loops, this leaves with 99 after thirty seconds, so a hang turns
  // into a failed comparison with 0.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(30000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  guard.stop();
  EXPECT_TRUE(StopRequested());
  // Finishes the recording, so the close below is not refused as the first one was.
  window->EndRun();
  EXPECT_EQ(SdkStatus(), eLiveIdle);
  EXPECT_FALSE(window->Session().Publishing());
  EXPECT_TRUE(window->close());
  const QStringList files = QDir(home->filePath("videos")).entryList({"*.flv"}, QDir::Files);
  ASSERT_EQ(files.size(), 1);
  QProcess probe;
  // The options make ffprobe print the bare duration. Empty output converts to 0, so an unreadable
  // file fails the check too.
  probe.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                          home->filePath("videos/" + files[0])});
  ASSERT_TRUE(probe.waitForFinished(60000));
  EXPECT_GT(probe.readAllStandardOutput().trimmed().toDouble(), 0.5);
  EXPECT_TRUE(QFile::exists(window->OptionPath()));
}

}  // namespace
