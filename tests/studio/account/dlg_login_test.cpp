// The login dialog against the operator-service stand-in: checks and boxes
// in order, sign-in end to end, cancel, network texts, and the live-authority
// answers it hands to the console through the header.
#include "studio/account/dlg_login.h"
#include "tests/studio/account/account_files.h"
#include "tests/studio/account/login_kit.h"
#include "tests/studio/account/memory_store.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <map>

#include "studio/account/account_header.h"
#include "studio/account/dlg_chg_pw.h"
#include "studio/account/dlg_regist_user.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/http/operator_standin.h"
#include "tests/fixtures/qtbox/modal_box.h"
#include "tests/fixtures/qtworld/qt_world.h"

using castdesk::test::BoxAnswerer;
using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;

namespace {

using namespace accounttest;

// A QApplication has to exist before any QWidget is built. Both the fixture's first member and
// SetUp call this.
QApplication& App() { return castdesk::test::OffscreenApp("dlg_login_test"); }

// The account header as the login dialog sees it, recording every call.
class FakeHeader : public QWidget, public AccountHeader {
 public:
  void SetCompanyName(const QString& name) override { calls << "company:" + name; }
  // The bool goes through arg() as an integer, so the entries read "live:1" and "live:0"; tests
  // compare against that exact text.
  void SetLiveEnabled(bool on) override { calls << QString("live:%1").arg(on); }
  void OnLogoff() override { calls << "logoff"; }
  void RefreshUserInfo() override { calls << "refresh"; }
  // Kept as a value instead of an entry in calls, so clearing the list does not lose it. Tests set
  // it back to 0 before a further sign-in, since a 1 left from the last one would end their wait
  // at once.
  void SetSignedIn(int on) override { signedIn = on; }
  void ShowSignInLabel(bool shown) override { calls << QString("signin-label:%1").arg(shown); }
  void HideSignInLabels() override { calls << "hide-labels"; }
  void ShowKeepBackground() override {}
  void HideKeepBackground() override {}
  QStringList calls;
  int signedIn = 0;
};

// Each test gets its own service, store and folder, while dialogs are locals of the test body.
// They hold pointers to header and store, so they must be gone before the fixture is. A second
// dialog opened within one test finds what the first left in the folder and the store, which is
// how a restart is played.
class LoginTest : public ::testing::Test {
 public:
  LoginTest() : service(kKey, kSecret) {}
  // (the application exists before the header widget)
  void SetUp() override {
    App();
    // The routes are in place before the service starts. If the start fails, the fatal assertion
    // in SetUp keeps the test body from running.
    service.AddAccountRoutes();
    ASSERT_TRUE(service.Start());
    host = QString::fromStdString(service.Url(""));
    // The environment belongs to the whole process and outlives a test, so both hosts are set
    // again for each new service. A test that wants another host changes it after this and before
    // it makes a dialog.
    qputenv("CASTDESK_API_HOST", host.toUtf8());
    qputenv("CASTDESK_WEB_HOST", host.toUtf8());
  }
  // A dialog whose company list has arrived.
  std::unique_ptr<DlgLogin> Open() {
    // Answers any box raised while the dialog opens, so a modal one cannot block the test. The
    // wait below also ends on a box, which then shows up by its text and not as a bare timeout.
    // The checks are EXPECT because gtest's ASSERT macros need a function returning void.
    BoxAnswerer unexpected;
    auto dialog = std::make_unique<DlgLogin>(&header, &store, folder.path());
    EXPECT_TRUE(Pump([&] { return dialog->Account().CompanyList().size() > 0 || !unexpected.Boxes().empty(); }));
    EXPECT_TRUE(unexpected.Texts().isEmpty()) << unexpected.Texts().join(",").toStdString();
    return dialog;
  }
  // Types the three fields only. The check boxes keep their state and nothing is sent until the
  // test clicks.
  void Fill(DlgLogin& d, const QString& company, const QString& account, const QString& password) {
    LoginForm(d).lineEdit->setText(company);
    LoginForm(d).combUsers->setEditText(account);
    LoginForm(d).liedPassword->setText(password);
  }
  // Members are built in declaration order and all of them before SetUp, so the application has to
  // be created by a member standing above header. Moving this below header, or leaving it to
  // SetUp, would build a QWidget without an application.
  struct AppFirst {
    AppFirst() { App(); }
  } appFirst;
  OperatorService service;
  QString host;
  FakeHeader header;
  // Takes the place of the system's secret storage. Entries are keyed "appname/id", such as
  // "acme/u1".
  MemoryStore store;
  QTemporaryDir folder;
};

// The first rows each fill one field more than the last, so the single box tells which check ran
// first: "acme" with neither account nor password gets only the account box. The company is looked
// up only when all three fields hold text.
TEST_F(LoginTest, ChecksInOrderAndTheCompanyMatch) {
  auto d = Open();
  struct Case {
    QString company, account, password, box;
  } cases[] = {
      {"", "", "", "请写入公司ID！"},
      {"acme", "", "", "请填写账号！"},
      {"acme", "u", "", "请填写密码！"},
      {"ACME", "u", "p", "请写入正确的公司ID！"},  // case-sensitive
      {"nobody", "u", "p", "请写入正确的公司ID！"},
  };
  for (const Case& c : cases) {
    // A new answerer for each row, so the count of boxes starts from none.
    BoxAnswerer answerer;
    Fill(*d, c.company, c.account, c.password);
    d->on_pbutLogin_clicked();
    // Nothing is pumped between the click and this line: the box is shown and answered inside the
    // slot itself.
    ASSERT_EQ(answerer.Boxes().size(), 1u) << c.box.toStdString();
    EXPECT_EQ(answerer.Boxes()[0].title, QStringLiteral("提示"));
    EXPECT_EQ(answerer.Boxes()[0].text, c.box);
    EXPECT_EQ(answerer.Boxes()[0].buttons, QStringList{QStringLiteral("确定")});
  }
  // None of the five refused inputs reached the service.
  EXPECT_EQ(service.Calls("/api/verify/login"), 0);
  // The companyname is a company ID too.
  Fill(*d, "Acme", "u", "p");
  d->on_pbutLogin_clicked();
  EXPECT_FALSE(LoginForm(*d).pbutLogin->isVisible() && !LoginForm(*d).CancelpbutLogin->isHidden());
  // Looked at before the event loop runs again, so the request is still under way and the company
  // field must be locked.
  EXPECT_FALSE(LoginForm(*d).lineEdit->isEnabled());
  EXPECT_TRUE(Pump([&] { return header.signedIn == 1; }));
}

// An injected reply is used up by one request; the next one gets the regular route's answer. Here
// the first list is empty and the second holds one company.
TEST_F(LoginTest, BeforeTheListArrivesAskForItAgainWithoutABox) {
  service.Inject("/api/open/getcompanylist", OperatorReply{200, OperatorService::Envelope(200, "", "[]")});
  // Open() cannot be used here, since it waits for a list with entries.
  auto d = std::make_unique<DlgLogin>(&header, &store, folder.path());  // an empty list is not kept
  ASSERT_TRUE(Pump([&] { return service.Calls("/api/open/getcompanylist") == 1; }))
      << service.Calls("/api/open/getcompanylist") << " " << service.Refused();
  // The service counts a call when the request reaches it, before the dialog has the reply. This
  // wait, whose condition is never met, gives the dialog time to take in the empty list before the
  // click.
  Pump([] { return false; }, 200);
  BoxAnswerer answerer;
  Fill(*d, "acme", "u", "p");
  // With all fields filled but no list to search, the click sends a second list request instead of
  // reporting a wrong company ID.
  d->on_pbutLogin_clicked();
  EXPECT_TRUE(Pump([&] { return service.Calls("/api/open/getcompanylist") == 2; }));
  EXPECT_TRUE(answerer.Boxes().empty());
  ASSERT_TRUE(Pump([&] { return d->Account().CompanyList().size() == 1; }));
}

// The first dialog lives in an inner scope, so the second can learn the account only from
// UsersList.json and the store.
TEST_F(LoginTest, SignInStoresTheAccountAndTheNextStartSignsInAgain) {
  {
    auto d = Open();
    QSignalSpy done(d.get(), &DlgLogin::LoginDone);
    LoginForm(*d).chkAutoLogin->setChecked(true);
    EXPECT_TRUE(LoginForm(*d).chkSavePasswrod->isChecked());
    // The characters are chosen for the encoding: in form data a bare + reads back as a space, and
    // a bare & or = would split the value. The account name adds text outside ASCII.
    Fill(*d, "acme", QStringLiteral("张三"), "p+w&=");
    d->on_pbutLogin_clicked();
    // A complete sign-in reports 0, 1 and 2 in that order. The last comes with the avatar, so
    // waiting for three also means the cached picture checked below has been written.
    ASSERT_TRUE(Pump([&] { return done.count() >= 3; }));
    EXPECT_EQ(done[0][0].toInt(), 0);
    EXPECT_EQ(done[1][0].toInt(), 1);
    EXPECT_EQ(done[2][0].toInt(), 2);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->Account().Token(), QByteArray("tok+en/1="));
    EXPECT_EQ(d->Account().LoginAnchor(), 0);  // "anchor" came as a number
    EXPECT_TRUE(header.calls.contains("company:Acme"));
    EXPECT_TRUE(header.calls.contains("live:1"));
    EXPECT_EQ(header.signedIn, 1);
    // The password went out as its SHA-1, every value encoded.
    auto login = service.Requests("/api/verify/login");
    ASSERT_EQ(login.size(), 1u);
    // The digest is taken over the password's bytes and compared as lowercase hex, the form
    // toHex() gives.
    EXPECT_EQ(login[0].params.find("password")->second,
              QCryptographicHash::hash("p+w&=", QCryptographicHash::Sha1).toHex().toStdString());
    EXPECT_EQ(login[0].params.find("accounts")->second, "张三");
    EXPECT_EQ(service.Requests("/api/verify/checktoken")[0].params.find("token")->second, "tok+en/1=");
    EXPECT_TRUE(QFile::exists(d->avatarCachePath(d->Account().Inf())));
  }
  const QString file = folder.filePath("UsersList.json");
  struct stat st {};
  ASSERT_EQ(stat(file.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QFile raw(file);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const QByteArray text = raw.readAll();
  // The file may name the account but must hold neither the password nor the token in readable
  // form; the password itself is looked for in the store below.
  EXPECT_FALSE(text.contains("p+w&=")) << text.toStdString();
  EXPECT_FALSE(text.contains("tok+en")) << text.toStdString();
  EXPECT_EQ(store.secrets[QStringLiteral("acme/张三")], QStringLiteral("p+w&="));
  Json::Value doc = ReadJson(file);
  EXPECT_EQ(doc["last"].asString(), "张三");
  EXPECT_EQ(doc["lastAppname"].asString(), "acme");
  EXPECT_TRUE(doc["autologin"].asBool());

  // The next start: row, company ID and password restored, signed in at once.
  header.signedIn = 0;
  // Nothing is filled in or clicked for this dialog: autologin in the file alone must start the
  // sign-in.
  auto again = std::make_unique<DlgLogin>(&header, &store, folder.path());
  ASSERT_TRUE(Pump([&] { return header.signedIn == 1; }));
  EXPECT_EQ(LoginForm(*again).lineEdit->text(), QStringLiteral("acme"));
  EXPECT_EQ(LoginForm(*again).combUsers->currentText(), QStringLiteral("张三"));
  EXPECT_EQ(LoginForm(*again).liedPassword->text(), QStringLiteral("p+w&="));
  EXPECT_EQ(LoginForm(*again).m_pAccountList->count(), 1);
  // One request for each dialog, which shows that the second start really signed in with the
  // service.
  EXPECT_EQ(service.Calls("/api/verify/login"), 2);
}

// The stand-in that scripts/run starts speaks the service's types: its demo
// account signs in as an anchor, and the user info keeps it one.
TEST_F(LoginTest, LocalStandInsDemoAccountIsAnAnchor) {
  // A second service with its own key, beside the fixture's. Only the API host is pointed at it,
  // and that before Open(), so the company list already comes from here.
  OperatorService local("local-key", "local-secret");
  castdesk::test::AddStandInRoutes(local, "local-key", "local-secret", "rtmp://127.0.0.1:1/live/castdesk");
  ASSERT_TRUE(local.Start());
  qputenv("CASTDESK_API_HOST", QByteArray::fromStdString(local.Url("")));
  auto d = Open();
  BoxAnswerer answerer;
  Fill(*d, "Castdesk Local", castdesk::test::kStandInAccount, castdesk::test::kStandInPassword);
  d->on_pbutLogin_clicked();
  ASSERT_TRUE(Pump([&] { return header.signedIn == 1; }));
  EXPECT_TRUE(answerer.Boxes().empty());
  // Two separate readings: LoginAnchor() comes from the login reply, Anchor() from the user
  // record. Both must be 1.
  EXPECT_EQ(d->Account().LoginAnchor(), 1);
  EXPECT_EQ(d->Account().Anchor(), 1);
  const Json::Value& inf = d->Account().Inf();
  // The types matter as much as the values: the session refuses user info whose uid is a number,
  // and a login reply's anchor sent as a number counts as 0.
  for (const char* key : {"uid", "nickname", "sex", "birthday", "address", "signature", "avatar", "anchor"})
    EXPECT_TRUE(inf[key].isString()) << key;

  // A copy of the record, changed and put back so that Anchor() is 0. The 1 expected further down
  // can then come only from the reply to GetUserInfo, not from the sign-in.
  Json::Value notAnchor = d->Account().Inf();
  notAnchor["anchor"] = "0";
  ASSERT_TRUE(d->Account().TakeUserInfo(notAnchor, "Castdesk Local"));
  ASSERT_EQ(d->Account().Anchor(), 0);
  // Cleared so that the "refresh" waited for belongs to this request and not to the sign-in before
  // it.
  header.calls.clear();
  ASSERT_TRUE(LoginForm(*d).m_pHttpApis->GetUserInfo("7"));
  ASSERT_TRUE(Pump([&] { return header.calls.contains("refresh"); }));
  EXPECT_EQ(d->Account().Anchor(), 1);
  // gtest evaluates the streamed part only when the check fails, so front() is not called on an
  // empty list of refusals.
  EXPECT_EQ(local.Refused(), 0) << local.Refusals().front();
}

// Signing in still has to work; only the remembering falls away. Automatic sign-in is ticked by
// the user yet written as false, because without a stored password the next start could not carry
// it out.
TEST_F(LoginTest, WithoutASecretServiceNothingIsRememberedAndNoBox) {
  store.available = false;
  {
    auto d = Open();
    LoginForm(*d).chkAutoLogin->setChecked(true);
    Fill(*d, "acme", "u", "pw");
    BoxAnswerer answerer;
    d->on_pbutLogin_clicked();
    ASSERT_TRUE(Pump([&] { return header.signedIn == 1; }));
    EXPECT_TRUE(answerer.Boxes().empty());
  }
  Json::Value doc = ReadJson(folder.filePath("UsersList.json"));
  EXPECT_FALSE(doc["autologin"].asBool());
  EXPECT_FALSE(doc["users"][0]["ListOfUsers"][0]["spw"].asBool());
  // The password is not put in the file as a substitute for the store: the field stays empty.
  EXPECT_EQ(doc["users"][0]["ListOfUsers"][0]["pw"].asString(), "");
  header.signedIn = 0;
  auto again = Open();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // The one call is the first dialog's. A second would mean that the new start tried to sign in by
  // itself.
  EXPECT_EQ(service.Calls("/api/verify/login"), 1);
  EXPECT_TRUE(LoginForm(*again).liedPassword->text().isEmpty());
}

// Automatic sign-in kept from a session with a Secret Service, started
// without one: no parentless box before any window, the dialog asks.
TEST_F(LoginTest, AutomaticSignInWithoutAPasswordShowsTheDialogInstead) {
  store.available = false;
  // Written by hand, because a dialog without a store would save autologin and spw as false. The
  // row claims a saved password that the store cannot supply.
  QFile file(folder.filePath("UsersList.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"last":"u","autologin":true,"lastAppname":"acme","users":[{"companyname":"Acme",)"
             R"("appname":"acme","ListOfUsers":[{"id":"u","spw":true,"pw":"","inf":{}}]}]})");
  // Closing flushes the text to disk; the dialog made below has to find the whole file.
  file.close();
  BoxAnswerer answerer;
  auto d = std::make_unique<DlgLogin>(&header, &store, folder.path());
  ASSERT_TRUE(Pump([&] { return d->isVisible() || !answerer.Boxes().empty(); }));
  EXPECT_TRUE(answerer.Texts().isEmpty()) << answerer.Texts().join(",").toStdString();
  // The test does not call show(), so a visible dialog is one that showed itself.
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(LoginForm(*d).combUsers->currentText(), "u");
  EXPECT_EQ(service.Calls("/api/verify/login"), 0);
}

// Signed in, only the avatar cannot be fetched: no box, the default picture
// stays.
TEST_F(LoginTest, AnAvatarThatCannotBeFetchedShowsNoBox) {
  // Listening makes the system pick a free port. The number is read while the socket is open,
  // since serverPort() is 0 after close(), and closing it makes later connections fail.
  QTcpServer gone;  // a loopback port that refuses
  ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
  const std::string avatar = "http://127.0.0.1:" + std::to_string(gone.serverPort()) + "/a.png";
  gone.close();
  service.Inject("/api/verify/checktoken",
                 OperatorReply{200, OperatorService::Envelope(200, "", "{\"uid\":\"7\",\"avatar\":\"" + avatar + "\"}")});
  auto d = Open();
  QSignalSpy done(d.get(), &DlgLogin::LoginDone);
  // A failed picture gives no LoginDone, so the end of the download is watched on the HTTP client
  // instead. The first argument of Done is the kind of request.
  QSignalSpy replies(LoginForm(*d).m_pHttpApis, &CHttpApis::Done);
  BoxAnswerer answerer;
  Fill(*d, "acme", "u", "p");
  d->on_pbutLogin_clicked();
  ASSERT_TRUE(Pump([&] {
    for (const QList<QVariant>& reply : replies)
      if (reply[0].toInt() == eApiDownload) return true;
    return false;
  }));
  EXPECT_TRUE(answerer.Boxes().empty()) << answerer.Texts().join(",").toStdString();
  EXPECT_EQ(header.signedIn, 1);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  // A sign-in with its picture reports three times; the missing third is the only trace of the
  // failed download.
  ASSERT_EQ(done.count(), 2);  // signed in; no picture came
  EXPECT_FALSE(QFile::exists(d->avatarCachePath(d->Account().Inf())));
}

TEST_F(LoginTest, FailuresShowTheirBoxesAndCancelShowsNone) {
  // Set before the dialog is made. The reply held back for 3000 ms below then runs past the
  // one-second limit and becomes the network text.
  qputenv("CASTDESK_API_TIMEOUT_S", "1");
  auto d = Open();
  struct Case {
    std::string path;
    OperatorReply reply;
    QString box;
  } cases[] = {
      {"/api/verify/login", {200, OperatorService::Envelope(500, "密码错误", "{}")}, QStringLiteral("密码错误")},
      {"/api/verify/login", {200, OperatorService::Envelope(200, "", "{}"), 3000}, QStringLiteral("请检查网络是否畅通！")},
      {"/api/verify/login", {500, "<html>oops</html>"}, QStringLiteral("返回数据格式错误")},
      {"/api/verify/checktoken", {200, "not json"}, QStringLiteral("返回数据格式错误")},
  };
  // One dialog serves all rows, so each failure must also leave the form ready for the next try.
  // The rows cover a refusal by the service, a timeout, an HTTP error with an HTML body, and a
  // broken reply at the token check, after the login itself went through.
  for (const Case& c : cases) {
    service.Inject(c.path, c.reply);
    // Otherwise the "signin-label:1" of an earlier row would satisfy the check at the end of this
    // one.
    header.calls.clear();
    BoxAnswerer answerer;
    Fill(*d, "acme", "u", "p");
    d->on_pbutLogin_clicked();
    // Unlike the checks on the input, these boxes come with the reply, after the click has
    // returned, so they have to be waited for.
    ASSERT_TRUE(answerer.WaitForBoxes(1)) << c.box.toStdString();
    EXPECT_EQ(answerer.Boxes()[0].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.Boxes()[0].text, c.box);
    EXPECT_TRUE(LoginForm(*d).lineEdit->isEnabled());
    EXPECT_TRUE(LoginForm(*d).CancelpbutLogin->isHidden());
    if (c.path == "/api/verify/login") {
      EXPECT_TRUE(header.calls.contains("signin-label:1"));
    }
  }
  // Cancel: no box, now or when the dropped request would have failed.
  service.Inject("/api/verify/login", OperatorReply{500, "", 1500});
  header.calls.clear();
  BoxAnswerer answerer;
  Fill(*d, "acme", "u", "p");
  d->on_pbutLogin_clicked();
  // Called straight after the click with no events run in between, so the request cannot have been
  // answered yet.
  d->on_CancelpbutLogin_clicked();
  EXPECT_TRUE(header.calls.contains("logoff"));
  EXPECT_TRUE(LoginForm(*d).lineEdit->isEnabled());
  for (int i = 0; i < 100; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(answerer.Boxes().empty());
  EXPECT_TRUE(d->Account().Token().isEmpty());
}

// The live's authority is the account session's own: its client asks, the
// answer is read once into the record (the plan only when the console waits
// for it) and reported; the sign-in dialog sees none of it.
TEST_F(LoginTest, LiveAuthorityIsAskedByTheAccountSession) {
  auto d = Open();
  QSignalSpy done(d.get(), &DlgLogin::LoginDone);
  Fill(*d, "acme", "u", "p");
  d->on_pbutLogin_clicked();
  // All three reports must be in before the spy below is set up, or the avatar's reply could be
  // counted as one the dialog saw for the live.
  ASSERT_TRUE(Pump([&] { return done.count() >= 3; }));  // avatar fetched too
  QSignalSpy dialogReplies(LoginForm(*d).m_pHttpApis, &CHttpApis::Done);
  bool waits = true;
  QStringList answers;
  // The first callable is asked whether the console waits for the plan; the second receives the
  // result. Both refer to locals of this test.
  d->Account().SetLiveRequests({[&] { return waits; }, [&](int kind, bool ok, bool waited, const QString& message) {
                                  answers << QString("%1 %2 %3 %4").arg(kind).arg(ok).arg(waited).arg(message);
                                }});
  // Sets up one reply and the waiting state, drops earlier answers, then sends. True means that
  // the request went out and an answer was reported within the limit.
  auto ask = [&](int code, int begin, bool wait) {
    service.Inject("/api/user/getauth",
                   OperatorReply{200, OperatorService::Envelope(code, "m" + std::to_string(code),
                                                                "{\"begintime\":" + std::to_string(begin) +
                                                                    ",\"spantime\":60,\"endtime\":90}")});
    waits = wait;
    answers.clear();
    return d->Account().SendGetAuth("7") && Pump([&] { return !answers.isEmpty(); }, 5000);
  };
  // All three codes count as success. The expected text ends in a space because the message is
  // passed on empty, although the service sent "m202" and the like.
  for (int code : {202, 203, 200}) {
    ASSERT_TRUE(ask(code, 5, true));
    EXPECT_EQ(answers, QStringList{QString("%1 1 1 ").arg(eApiGetAuth)});
    EXPECT_EQ(d->Account().Authority().code, code);
    EXPECT_EQ(d->Account().Authority().beginTime, 5);
  }
  // Not waited for: code and message kept, the plan left as it was.
  ASSERT_TRUE(ask(203, 7, false));
  // The reply carried a begin time of 7, but waited is 0, so the 5 from the loop above must still
  // stand while the message becomes "m203".
  EXPECT_EQ(answers, QStringList{QString("%1 1 0 ").arg(eApiGetAuth)});
  EXPECT_EQ(d->Account().Authority().message, QStringLiteral("m203"));
  EXPECT_EQ(d->Account().Authority().beginTime, 5);
  // Refused: a failure with the service's text.
  ASSERT_TRUE(ask(404, 5, true));
  EXPECT_EQ(answers, QStringList{QString("%1 0 1 m404").arg(eApiGetAuth)});
  // The code is recorded for a refused request too, not only reported as a failure.
  EXPECT_EQ(d->Account().Authority().code, 404);
  EXPECT_EQ(dialogReplies.count(), 0);
  // waits and answers are declared after the dialog and so are destroyed before it. Taking the
  // callables out here keeps the session from holding references to dead locals.
  d->Account().SetLiveRequests({});
}

TEST_F(LoginTest, SavedRowsShowAndRemoveAccounts) {
  {
    auto d = Open();
    for (const char* id : {"a", "b"}) {
      // Both accounts go through the same dialog; without the reset the second wait would end on
      // the first sign-in.
      header.signedIn = 0;
      Fill(*d, "acme", id, "p");
      d->on_pbutLogin_clicked();
      ASSERT_TRUE(Pump([&] { return header.signedIn == 1; }));
    }
  }
  auto d = Open();
  ASSERT_EQ(LoginForm(*d).m_pAccountList->count(), 2);
  auto* row = qobject_cast<Qacount*>(LoginForm(*d).m_pAccountList->itemWidget(LoginForm(*d).m_pAccountList->item(0)));
  ASSERT_NE(row, nullptr);
  // Emptied so that the "acme" checked below must have been put there by the row.
  LoginForm(*d).lineEdit->clear();
  // Signals are public in Qt, so the test can emit the row's own signal in place of a mouse click.
  emit row->ShowAccount("a", "acme");
  EXPECT_EQ(LoginForm(*d).combUsers->currentText(), QStringLiteral("a"));
  EXPECT_EQ(LoginForm(*d).lineEdit->text(), QStringLiteral("acme"));
  d->removeAccount("a", "acme");
  EXPECT_EQ(LoginForm(*d).m_pAccountList->count(), 1);
  // The removed account was the one on show, so its name must leave the input as well as the list.
  EXPECT_TRUE(LoginForm(*d).combUsers->currentText().isEmpty());
  Json::Value doc = ReadJson(folder.filePath("UsersList.json"));
  ASSERT_EQ(doc["users"][0]["ListOfUsers"].size(), 1u);
  EXPECT_EQ(doc["users"][0]["ListOfUsers"][0]["id"].asString(), "b");
}

TEST_F(LoginTest, LooksRight) {
  auto d = Open();
  d->show();
  QImage shot = d->grab().toImage();
  EXPECT_EQ(shot.size(), QSize(335, 230));
  for (QWidget* w : d->findChildren<QWidget*>()) {
    // geometry() is given in the parent's coordinates, so only direct children of widget_2 are
    // compared.
    if (!w->isVisible() || w->parentWidget() != LoginForm(*d).widget_2) continue;
    EXPECT_TRUE(d->rect().contains(w->geometry())) << w->objectName().toStdString();
  }
  castdesk::test::SaveShot(shot, "dlg_login.png");
}

TEST_F(LoginTest, RegistrationChecksInOrderThenSignsIn) {
  // Company A points back at this service with its key, so the registration below arrives here.
  // The third entry has no companyname and ends the list: D, after it, is not offered.
  service.Inject("/api/open/getcompanylist",
                 OperatorReply{200, OperatorService::Envelope(200, "", "[{\"companyname\":\"A\",\"appname\":\"a\",\"domain\":\"127.0.0.1:" +
                                                                       std::to_string(service.Server().Port()) +
                                                                       "\",\"appkey\":\"" + kKey + "\",\"appsecret\":\"" + kSecret +
                                                                       "\"},{\"companyname\":\"B\"},{\"x\":1},{\"companyname\":\"D\"}]")});
  DlgRegistUser dialog(nullptr);
  // Before the list: no company can be chosen.
  {
    BoxAnswerer answerer;
    // No events have run since the dialog was made, so the list cannot have arrived.
    dialog.on_pbutRegister_clicked();
    EXPECT_EQ(answerer.Texts(), QStringList{QStringLiteral("请选择注册账号的公司ID！")});
  }
  ASSERT_TRUE(Pump([&] { return dialog.CompanyComboBox->count() > 0; }));
  QStringList names;
  for (int i = 0; i < dialog.CompanyComboBox->count(); ++i) names << dialog.CompanyComboBox->itemText(i);
  EXPECT_EQ(names, (QStringList{"A", "B", QStringLiteral("无")}));
  // The entry for no company comes last and is preselected, which makes choosing a company a
  // deliberate step.
  EXPECT_EQ(dialog.CompanyComboBox->currentIndex(), 2);
  // Each row gets past the checks of the rows above it and fails the next: "n" is one character
  // where two are needed, "12345" five where six are needed, and "abcdeF" differs from "abcdef"
  // only in case.
  struct Case {
    int company;
    QString account, nick, pw, pw2, box;
  } cases[] = {
      {2, "u", "nn", "123456", "123456", QStringLiteral("请选择注册账号的公司ID！")},
      {0, "", "nn", "", "", QStringLiteral("用户名和昵称不能为空")},
      {0, "u", "n", "", "", QStringLiteral("昵称太短。\n昵称必须是2到20个字符长度")},
      {0, "u", "nn", "", "", QStringLiteral("密码不能为空")},
      {0, "u", "nn", "12345", "12345", QStringLiteral("密码太短。\n密码必须是6到16个字符长度")},
      {0, "u", "nn", "abcdeF", "abcdef", QStringLiteral("两次输入密码不同")},
  };
  for (const Case& c : cases) {
    dialog.CompanyComboBox->setCurrentIndex(c.company);
    dialog.liedUserName->setText(c.account);
    dialog.liedNikeName->setText(c.nick);
    dialog.liedPassword->setText(c.pw);
    dialog.liedPassword_3->setText(c.pw2);
    BoxAnswerer answerer;
    dialog.on_pbutRegister_clicked();
    EXPECT_EQ(answerer.Texts(), QStringList{c.box});
  }
  EXPECT_EQ(service.Calls("/api/verify/register"), 0);
  // The field cuts 25 characters to 20, so a nickname over the limit cannot be entered and needs
  // no box.
  dialog.liedNikeName->setText(QString(25, 'n'));
  EXPECT_EQ(dialog.liedNikeName->text().size(), 20);
  dialog.chkViewPW->setChecked(true);
  EXPECT_EQ(dialog.liedPassword->echoMode(), QLineEdit::Normal);
  dialog.chkViewPW->setChecked(false);
  EXPECT_EQ(dialog.liedPassword->echoMode(), QLineEdit::Password);

  // Refused by the server: the box, inputs kept.
  service.Inject("/api/verify/register", OperatorReply{200, OperatorService::Envelope(500, "taken", "{}")});
  // The last row left two different passwords. Both are set alike so that the request is sent;
  // company 0 and account "u" are still in place.
  dialog.liedPassword->setText("abcdef");
  dialog.liedPassword_3->setText("abcdef");
  {
    BoxAnswerer answerer;
    dialog.on_pbutRegister_clicked();
    ASSERT_TRUE(answerer.WaitForBoxes(1));
    EXPECT_EQ(answerer.Boxes()[0].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.Boxes()[0].text, QStringLiteral("注册失败！"));
    EXPECT_TRUE(dialog.isEnabled());
    EXPECT_EQ(dialog.liedUserName->text(), QStringLiteral("u"));
  }
  dialog.show();
  castdesk::test::SaveShot(&dialog, "dlg_regist.png");
  // The injected refusal is used up, so the same inputs now meet the regular route and are
  // accepted.
  dialog.on_pbutRegister_clicked();
  ASSERT_TRUE(Pump([&] { return dialog.result() == QDialog::Accepted; }));
  auto sent = service.Requests("/api/verify/register");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].params.find("accounts")->second, "u");
  // Registration sends the password as typed, whereas the login sends its SHA-1.
  EXPECT_EQ(sent[1].params.find("password")->second, "abcdef");

  // From the login dialog: registered, then signed in with what was typed.
  auto login = Open();
  // on_labRegist_linkActivated returns only when the registration dialog has closed, so the steps
  // are queued first and run in that dialog's own event loop. It is found as a child of header.
  // More than one entry means that the list is in: a company at index 0 and the entry for none.
  QTimer::singleShot(0, [&] {
    DlgRegistUser* reg = nullptr;
    Pump([&] { return (reg = header.findChild<DlgRegistUser*>()) && reg->CompanyComboBox->count() > 1; });
    reg->CompanyComboBox->setCurrentIndex(0);
    reg->liedUserName->setText("new");
    reg->liedNikeName->setText("nick");
    reg->liedPassword->setText("secret1");
    reg->liedPassword_3->setText("secret1");
    reg->on_pbutRegister_clicked();
  });
  header.signedIn = 0;
  LoginForm(*login).lineEdit->setText("acme");
  login->on_labRegist_linkActivated("#reg");
  EXPECT_EQ(LoginForm(*login).combUsers->currentText(), QStringLiteral("new"));
  EXPECT_EQ(LoginForm(*login).liedPassword->text(), QStringLiteral("secret1"));
  // No click on the login button: a completed registration starts the sign-in by itself.
  ASSERT_TRUE(Pump([&] { return header.signedIn == 1; }));
}

TEST_F(LoginTest, PasswordChangeChecksSendsAndReports) {
  qputenv("CASTDESK_API_TIMEOUT_S", "1");
  // No login dialog runs here to choose a company, so the address and the key pair for the
  // requests are set directly.
  CHttpApis::SetCompany(QString::fromStdString("127.0.0.1:" + std::to_string(service.Server().Port())),
                        QString::fromStdString(kKey), QString::fromStdString(kSecret));
  struct Case {
    QString first, second;
    std::string path;  // injected failure ("" none)
    OperatorReply reply;
    QStringList boxes;
    bool closed;
  } cases[] = {
      {"Abc", "abc", "", {}, {QStringLiteral("两次输入不相同！")}, false},
      {"", "", "", {}, {QStringLiteral("密码修改成功，下一次登录请重新输入密码！")}, true},  // sent empty
      {"n+w&=", "n+w&=", "", {}, {QStringLiteral("密码修改成功，下一次登录请重新输入密码！")}, true},
      {"x", "x", "/api/user/modifypwd", {200, OperatorService::Envelope(500, "secret text", "{}")},
       {QStringLiteral("修改密码失败！")}, false},
      {"x", "x", "/api/user/modifypwd", {200, "{}", 3000}, {QStringLiteral("修改密码失败！")}, false},
  };
  for (const Case& c : cases) {
    if (!c.path.empty()) service.Inject(c.path, c.reply);
    // Calls add up over the rows, so each row compares with the count before it.
    const int before = service.Calls("/api/user/modifypwd");
    DlgChgPW dialog("tok+en", nullptr);
    dialog.liedPassword->setText(c.first);
    dialog.liedPassword_2->setText(c.second);
    BoxAnswerer answerer;
    // Both timers are queued before exec() and fire in its loop, the click first. While the
    // click's box is open, the second can already run in the box's loop, so it waits for the
    // answer before looking at the dialog.
    QTimer::singleShot(0, &dialog, [&] { dialog.pbutOK->click(); });
    QTimer::singleShot(0, &dialog, [&] {
      // Failures and mismatches leave it open: close it once the box was answered.
      Pump([&] { return !answerer.Boxes().empty(); });
      // The dialog is disabled while its request runs. Enabled again means that it failed and
      // stays open; no longer visible means that it succeeded.
      Pump([&] { return dialog.isEnabled() || !dialog.isVisible(); });
      if (dialog.isVisible()) {
        EXPECT_FALSE(c.closed);
        EXPECT_EQ(dialog.liedPassword->text(), c.first);
        dialog.close();
      }
    });
    // The result is 0 even after a successful change, so a caller cannot tell success from it.
    EXPECT_EQ(dialog.exec(), 0);
    EXPECT_EQ(answerer.Texts(), c.boxes) << c.first.toStdString();
    const auto sent = service.Requests("/api/user/modifypwd");
    if (c.first == c.second) {
      ASSERT_GT(sent.size(), size_t(before)) << c.first.toStdString();
      EXPECT_EQ(sent.back().params.find("password")->second, c.first.toStdString());
      EXPECT_EQ(sent.back().params.find("token")->second, "tok+en");
    } else {
      EXPECT_EQ(service.Calls("/api/user/modifypwd"), before);
    }
  }
  DlgChgPW dialog("t", nullptr);
  dialog.show();
  castdesk::test::SaveShot(&dialog, "dlg_chgpw.png");
  // Enter does nothing; Escape closes.
  QTest::keyClick(&dialog, Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
