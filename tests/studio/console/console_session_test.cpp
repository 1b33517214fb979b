// The console's session without a display: what one press of 开始 goes
// through, a stop while the live id is awaited, the deadlines, and the texts
// a refused or failed start shows. Every signal the windows follow is kept
// as one line of a log, so a test reads the whole pass in order.
#include "studio/console/session/console_session.h"

#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "fixtures/qtworld/core_app.h"

#include "studio/console/qt_print.h"
#include "studio/console/recording_calls.h"
#include "studio/console/session_access.h"

namespace console {
namespace {

QCoreApplication& App() { return castdesk::test::CoreApp("console_session_test"); }
using castdesk::test::Pump;

// An account whose getauth requests are only counted; the test answers them.
class FakeAccount : public LiveAccount {
 public:
  int EnsureLogin() override { return signedIn; }
  QByteArray UserValue(const QByteArray& key) const override {
    if (key == "uid") return uid;
    if (key == "anchor") return QByteArray::number(anchor);
    return {};
  }
  int Anchor() const override { return anchor; }
  QString Contact(bool chosen, const char* key) const override {
    return QString::fromLatin1(key) + (chosen ? "-chosen" : "-first");
  }
  void SendGetAuth(const QString&) override { ++getAuths; }
  // The answer read into the record reaches the session as the header's does.
  void Deliver() {
    if (GetListener() && GetListener()->WaitsForAuthority()) GetListener()->OnLiveAuthority();
  }
  void AbortGetAuth() override { ++aborts; }
  void SaveMark(const QString&, const QString&) override {}
  const LiveAuthority& Authority() const override { return authority; }

  int signedIn = 1;
  int anchor = 1;
  QByteArray uid = "7";
  int getAuths = 0;
  int aborts = 0;
  LiveAuthority authority;
};

// The live id request waits until the test lets it go.
class SlowCalls : public RecordingCalls {
 public:
  int RecLive_SetSavePath(const QString& target, const QString& text2, const QString& text3, int index) override {
    if (index == 3) {
      std::unique_lock hold(lock);
      changed.wait_for(hold, std::chrono::seconds(20), [&] { return released; });
    }
    return RecordingCalls::RecLive_SetSavePath(target, text2, text3, index);
  }
  void Release() {
    std::lock_guard hold(lock);
    released = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
};

class FakeHost : public ConsoleSession::Host {
 public:
  StartRequest ApplyStartSettings() override {
    ++applied;
    StartRequest request = settings->Request();
    request.videoDir = videoDir;
    request.now = QDateTime(QDate(2026, 5, 3), QTime(14, 5, 9));
    return request;
  }
  const ConsoleSettings* settings = nullptr;
  QString videoDir;
  int applied = 0;
};

class ConsoleSessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir.isValid());
    host.videoDir = dir.path();
    session = std::make_unique<ConsoleSession>(sdk);
    auto owned = std::make_unique<FakeAccount>();
    account = owned.get();
    session->SetAccount(std::move(owned));
    session->SetHost(&host);
    host.settings = &session->Settings();
    ConsoleSession* s = session.get();
    QObject::connect(s, &ConsoleSession::warning, [this](const QString& title, const QString& text) {
      log << "warning " + title + "|" + text;
    });
    QObject::connect(s, &ConsoleSession::statusText, [this](const QString& text) { log << "status " + text; });
    QObject::connect(s, &ConsoleSession::uiState, [this](int status) { log << QString("ui %1").arg(status); });
    QObject::connect(s, &ConsoleSession::startChecked, [this](bool on) { log << QString("checked %1").arg(on); });
    QObject::connect(s, &ConsoleSession::busyChanged, [this](bool busy) { log << QString("busy %1").arg(busy); });
    QObject::connect(s, &ConsoleSession::titleWanted, [this](bool mini) { log << QString("title %1").arg(mini); });
    QObject::connect(s, &ConsoleSession::titleConfirmed, [this](bool mini) {
      log << QString("confirmed %1").arg(mini);
      session->StartAfterTitle(mini);  // as the window that asked does
    });
    QObject::connect(s, &ConsoleSession::started, [this](bool live) { log << QString("started %1").arg(live); });
    QObject::connect(s, &ConsoleSession::stopped, [this] { log << "stopped"; });
  }
  void TearDown() override {
    sdk.Release();
    session.reset();
  }

  // The authority's answer as the account side reads it.
  void Answer(int code, int beginTime = 0) {
    account->authority.code = code;
    account->authority.message = "plan";
    account->authority.beginTime = beginTime;
    account->Deliver();
  }
  // The title dialog: opened for the start, OK with a title, closed.
  void ChooseTitle(const QString& title) {
    session->TitleDialogOpened();
    session->TitleChosen(title, false);
    session->TitleDialogClosed(true, true);
  }
  // A press the service allows at once; the log starts after it (a live's
  // title is wanted by then).
  void StartGranted() {
    session->Start(false);
    Answer(200);
    log.clear();
  }
  // Both switches are off here: the start opened the speakers alone for its
  // sound track, and they went off again.
  int DevicesOff() const { return Count("Enable 1 0"); }
  int Count(const QString& prefix) const {
    int n = 0;
    for (const QString& line : sdk.Calls()) n += line.startsWith(prefix);
    return n;
  }

  QTemporaryDir dir;
  SlowCalls sdk;
  FakeHost host;
  FakeAccount* account = nullptr;
  std::unique_ptr<ConsoleSession> session;
  QStringList log;
};

// One press: getauth once, the answer goes on to the title once, OK asks
// the live id once and starts once. Nothing of the press runs again.
TEST_F(ConsoleSessionTest, OnePressGoesThroughTheSequenceOnce) {
  std::vector<ConsoleSession::State> states;
  QObject::connect(session.get(), &ConsoleSession::stateChanged,
                   [&](ConsoleSession::State state) { states.push_back(state); });
  session->Start(false);
  EXPECT_EQ(account->getAuths, 1);
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kAskingAuthority);  // the start waits for the answer
  EXPECT_EQ(log, QStringList({"checked 0"}));  // the control springs back while the service is asked

  Answer(200);
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kChoosingTitle);
  EXPECT_EQ(log, QStringList({"checked 0", "checked 1", "title 0", "status "}));
  EXPECT_TRUE(ConsoleSessionTestAccess::StartBusy(*session));
  // The control checked by the start itself: a press while the title is open does nothing.
  session->Start(false);
  EXPECT_EQ(account->getAuths, 1);

  log.clear();
  ChooseTitle("evening");
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kAskingLiveId);
  sdk.Release();
  ASSERT_TRUE(Pump([&] { return !log.isEmpty() && log.last().startsWith("started"); }));
  EXPECT_EQ(log, QStringList({"confirmed 0", "busy 1", "busy 0", "started 1"}));
  EXPECT_TRUE(session->Publishing());
  EXPECT_FALSE(ConsoleSessionTestAccess::StartBusy(*session));
  EXPECT_EQ(Count("SetSavePath 7|evening|null|3"), 1);
  EXPECT_EQ(Count("StartPublish 8 0"), 1);
  EXPECT_EQ(host.applied, 1);
  EXPECT_EQ(account->getAuths, 1);

  // The recorder's reports carry the state on; the stop goes through the SDK.
  session->OnRecorderStatus(1, 0);
  session->OnRecorderStatus(2, 0);
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kLive);
  sdk.status = 2;
  log.clear();
  session->Stop(false);
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kStopping);
  EXPECT_EQ(log, QStringList({"ui 3", "stopped"}));
  EXPECT_EQ(Count("StopPublish"), 1);
  EXPECT_FALSE(session->Publishing());
  session->OnRecorderStatus(0, 0);
  EXPECT_EQ(states, (std::vector<ConsoleSession::State>{
                        ConsoleSession::kAskingAuthority, ConsoleSession::kChoosingTitle,
                        ConsoleSession::kAskingLiveId, ConsoleSession::kStarting, ConsoleSession::kLive,
                        ConsoleSession::kStopping, ConsoleSession::kIdle}));
}

// A recording alone needs no title and no live id: the answer starts it at once.
TEST_F(ConsoleSessionTest, RecordingStartsWithoutTitle) {
  session->Settings().SetLive(false);
  session->Settings().SetRecord(true);
  session->Start(false);
  Answer(202);
  EXPECT_EQ(log, QStringList({"checked 0", "checked 1", "started 0", "status "}));
  EXPECT_EQ(Count("StartPublish 1 0"), 1);
  EXPECT_EQ(Count("SetSavePath"), 1);
  EXPECT_TRUE(session->Publishing());
  // A later answer (a reconnect's question) while the run shows starts nothing.
  EXPECT_TRUE(ConsoleSessionTestAccess::AsksAuthority(*session));
  ASSERT_TRUE(session->StartShown());
  Answer(200);
  EXPECT_EQ(Count("StartPublish"), 1);
}

// An answer nobody asked for (idle) starts nothing; one a run asked for (a
// reconnect's question) that finds the plan closed stops the run, also
// after an earlier answer in the run allowed it, and another refusal leaves
// the run showing.
TEST_F(ConsoleSessionTest, OnlyAnswersAskedForAreTaken) {
  Answer(200);
  EXPECT_TRUE(log.isEmpty()) << log.join(" / ").toStdString();
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kIdle);

  session->Settings().SetLive(false);
  session->Settings().SetRecord(true);
  StartGranted();
  for (int status : {eLivePrepare, eLiveLiveing}) session->OnRecorderStatus(status, 0);
  sdk.status = eLiveLiveing;
  const int asked = account->getAuths;
  session->OnRecorderStatus(eLiveRtmpReconnecting, 1);
  EXPECT_EQ(account->getAuths, asked + 1);
  Answer(202);
  EXPECT_TRUE(session->Publishing());
  // A refusal of another kind leaves the run as it is.
  session->OnRecorderStatus(eLiveRtmpReconnecting, 1);
  Answer(500);
  EXPECT_TRUE(session->Publishing());
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kLive);
  log.clear();
  session->OnRecorderStatus(eLiveRtmpReconnecting, 1);
  Answer(203, 90);
  EXPECT_FALSE(session->Publishing());
  EXPECT_EQ(Count("StopPublish"), 1);
  EXPECT_EQ(log.filter("stopped").size(), 1) << log.join(" / ").toStdString();
  session->End();
}

// A run the recorder ends by itself (its stop, then idle) is over for the
// session: nothing publishes any more, so the window may close.
TEST_F(ConsoleSessionTest, ARunTheRecorderEndsIsOver) {
  session->Settings().SetLive(false);
  session->Settings().SetRecord(true);
  StartGranted();
  for (int status : {1, 2}) session->OnRecorderStatus(status, 0);
  ASSERT_TRUE(session->Publishing());
  for (int status : {3, 0}) session->OnRecorderStatus(status, 0);
  EXPECT_FALSE(session->Publishing());
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kIdle);
}

// The stop while the live id is awaited: no start comes of it, the devices
// switched on for it go off, the controls go back to idle.
TEST_F(ConsoleSessionTest, StopWhileAskingCancels) {
  StartGranted();
  ChooseTitle("t");
  ASSERT_TRUE(session->StartWaiting());
  log.clear();
  session->Stop(false);
  EXPECT_FALSE(session->StartWaiting());
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kIdle);
  EXPECT_EQ(log, QStringList({"busy 0", "ui 0", "stopped"}));
  EXPECT_EQ(DevicesOff(), 1);
  EXPECT_EQ(Count("Enable 0 1"), 0);  // the microphone, switched off, never went on
  EXPECT_FALSE(ConsoleSessionTestAccess::StartBusy(*session));
  sdk.Release();
  QDeadlineTimer settle(300);
  while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(Count("StartPublish"), 0);
  EXPECT_EQ(log.filter("started").size(), 0);
  // The next press starts afresh: it asks again.
  log.clear();
  const int asked = account->getAuths;
  session->Start(false);
  EXPECT_EQ(log, QStringList({"checked 0"}));
  EXPECT_EQ(account->getAuths, asked + 1);
}

// The deadlines: no getauth answer within its time, no live id within its.
TEST_F(ConsoleSessionTest, Deadlines) {
  session->SetDeadlines(50, session->LiveIdDeadlineMs());
  session->Start(false);
  ASSERT_TRUE(Pump([&] { return log.size() >= 3; }));
  EXPECT_EQ(log, QStringList({"checked 0", "checked 0",
                              "warning 获取直播状态超时|请检查网络状态是否良好！"}));
  EXPECT_EQ(account->aborts, 1);
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kIdle);

  session->SetDeadlines(10000, 100);
  StartGranted();
  ChooseTitle("t");
  ASSERT_TRUE(Pump([&] { return log.filter("warning").size() == 1; }));
  EXPECT_EQ(log, QStringList({"confirmed 0", "busy 1", "busy 0", "ui 0",
                              "warning 直播|请求直播失败！ 请检查网络是否畅通！"}));
  EXPECT_EQ(session->CurrentState(), ConsoleSession::kIdle);
  EXPECT_EQ(DevicesOff(), 1);
  EXPECT_FALSE(session->Publishing());
}

// A refused or failed start shows the texts the console always showed.
TEST_F(ConsoleSessionTest, RefusalsAndFailuresShowTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(ConsoleSessionTest&)> arrange;
    QString warning;
  } cases[] = {
      {"not an anchor", [](ConsoleSessionTest& t) { t.account->anchor = 0; },
       "申请主播权限!|亲，您不是主播,如需直播请联系后台\n 联系QQ：qq-chosen Tel：tel-first"},
      {"plan not open",
       [](ConsoleSessionTest& t) {
         // An earlier press's answer: the plan opens in 90 s.
         t.session->Start(false);
         t.Answer(203, 90);
         t.log.clear();
       },
       "未能开启直播，请查看直播计划|plan"},
      {"not signed in", [](ConsoleSessionTest& t) { t.account->uid.clear(); }, "直播|还没有登录！"},
      {"service's text", [](ConsoleSessionTest& t) {
         t.sdk.liveResult = 0;
         t.sdk.cloudError = "配额已满";
       }, "直播|配额已满"},
      {"no text", [](ConsoleSessionTest& t) { t.sdk.liveResult = 0; }, "直播|请求直播失败！ 请检查网络是否畅通！"},
      {"file path", [](ConsoleSessionTest& t) {
         t.session->Settings().SetRecord(true);
         t.sdk.fileResult = 0;
       }, "直播|设置文件存储路径出错！"},
      {"publish", [](ConsoleSessionTest& t) { t.sdk.startResult = 0; }, "直播|开始直播或保存失败!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    sdk.liveResult = sdk.fileResult = sdk.startResult = 1;
    sdk.cloudError.clear();
    sdk.ClearCalls();
    sdk.status = 0;
    log.clear();
    sdk.released = false;
    host = FakeHost();
    SetUp();
    c.arrange(*this);
    session->Start(false);
    // A start the account allows is granted at once.
    if (session->CurrentState() == ConsoleSession::kAskingAuthority) Answer(200);
    if (session->CurrentState() == ConsoleSession::kChoosingTitle) {
      sdk.Release();
      ChooseTitle("t");
    }
    ASSERT_TRUE(Pump([&] { return log.filter("warning").size() == 1; }));
    EXPECT_EQ(log.filter("warning").first(), "warning " + c.warning);
    EXPECT_EQ(session->CurrentState(), ConsoleSession::kIdle);
    EXPECT_FALSE(session->Publishing());
    EXPECT_EQ(Count("StartPublish"), c.warning.endsWith("保存失败!") ? 1 : 0);
  }
}

// Answers that end a start waiting for the authority: the start goes back
// to idle, and one that allows it still goes through the press's checks.
TEST_F(ConsoleSessionTest, AnswersThatEndTheWaitLeaveTheStartIdle) {
  const struct {
    const char* name;
    int anchor;  // the account's flag when the answer comes
    int code;
    bool warned;
  } cases[] = {{"refused", 1, 500, false}, {"no anchor, refused", 0, 500, true}, {"no anchor, allowed", 0, 200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    log.clear();
    sdk.ClearCalls();
    host = FakeHost();
    SetUp();
    session->Start(false);
    ASSERT_EQ(session->CurrentState(), ConsoleSession::kAskingAuthority);
    account->anchor = c.anchor;
    Answer(c.code);
    EXPECT_EQ(session->CurrentState(), ConsoleSession::kIdle);
    EXPECT_EQ(log.filter("warning 申请主播权限!").size(), c.warned ? 1 : 0) << log.join(" / ").toStdString();
    EXPECT_EQ(log.filter("title").size(), 0);
    EXPECT_EQ(Count("StartPublish"), 0);
  }
}

// The plan countdown: 203 counts down in the status line and, at zero,
// the start goes on by itself, once.
TEST_F(ConsoleSessionTest, PlanCountdownStartsOnce) {
  session->Settings().SetLive(false);
  session->Settings().SetRecord(true);
  session->Start(false);
  Answer(203, 1);
  EXPECT_EQ(log, QStringList({"checked 0", "checked 0", "status   距离开始直播还有：00:00:01",
                              "warning 未能开启直播，请查看直播计划|plan", "status "}));
  log.clear();
  ASSERT_TRUE(Pump([&] { return !log.filter("started").isEmpty(); }, 10000));
  EXPECT_EQ(log, QStringList({"status   距离开始直播还有：00:00:00", "checked 1", "started 0"}));
  EXPECT_EQ(Count("StartPublish"), 1);
  EXPECT_TRUE(session->LiveTimeLimited());
  EXPECT_TRUE(session->LiveTimeRunning());
  session->End();
}

// The answer sets the session's clock: a limited live counts down from the
// plan's end, a planned one from its span; an unlimited one sets nothing.
TEST_F(ConsoleSessionTest, AnswerSetsTheLiveClock) {
  const struct {
    int code;
    int remain;
    bool limited;
  } cases[] = {{202, 90, true}, {203, 60, false}, {200, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TearDown();
    log.clear();
    host = FakeHost();
    SetUp();
    session->Start(false);
    account->authority.spanTime = 60;
    account->authority.endTime = 90;
    Answer(c.code);
    EXPECT_EQ(session->RemainingSeconds(), c.remain);
    EXPECT_EQ(session->LiveTimeLimited(), c.limited);
    EXPECT_EQ(session->LiveTimeRunning(), c.limited);
    session->End();
  }
}

}  // namespace
}  // namespace console
