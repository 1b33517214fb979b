// The personal data dialog against the operator-service stand-in, beside
// an account header that holds the login dialog: its checks in
// order, the request, the record, the header's refresh, the accounts file,
// the failure box and what exec() returns.
#include "studio/account/dlg_personal_data.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>

#include "studio/account/account_header.h"
#include "studio/account/dlg_login.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtbox/modal_box.h"
#include "tests/fixtures/qtworld/qt_world.h"
#include "tests/studio/account/account_files.h"
#include "tests/studio/account/login_kit.h"

using castdesk::test::BoxAnswerer;
using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;

namespace {

// Drives DlgPersonalData through its own widgets while a local OperatorService answers the HTTP
// calls. SetUp signs a DlgLogin in and hands the dialog that login's account, so an accepted
// change can be read back both from Inf() and from UsersList.json. Tests first call SetUserInfo to
// give the dialog a token and a record. Those that need the modal loop act from a timer inside
// exec(), because exec() returns only once the dialog has closed.
void App() { castdesk::test::OffscreenApp("dlg_personal_data_test"); }

using accounttest::Pump;
using accounttest::ReadJson;

// Keeps nothing: a save reports failure and a lookup reports no match, so the login dialog has to
// work without a stored secret.
class MemoryStore : public account::SecretStore {
 public:
  bool Store(const QString&, const QString&, const QString&) override { return false; }
  bool Lookup(const QString&, const QString&, QString*) override { return false; }
  void Clear(const QString&, const QString&) override {}
};

// Is a widget, so it can stand in the window tree, and an AccountHeader, so the dialog can call
// back into it. Only RefreshUserInfo leaves a trace, which lets tests check that a change
// refreshes the header once and a failure not at all.
class FakeHeader : public QWidget, public AccountHeader {
 public:
  using QWidget::QWidget;
  void SetCompanyName(const QString&) override {}
  void SetLiveEnabled(bool) override {}
  void OnLogoff() override {}
  void RefreshUserInfo() override { ++refreshes; }
  void SetSignedIn(int) override {}
  void ShowSignInLabel(bool) override {}
  void HideSignInLabels() override {}
  void ShowKeepBackground() override {}
  void HideKeepBackground() override {}
  int refreshes = 0;
};

// Gives "<missing>" for an absent parameter, so a failed comparison tells it apart from one that
// was sent empty.
std::string Param(const castdesk::test::OperatorCall& call, const std::string& key) {
  auto it = call.params.find(key);
  return it == call.params.end() ? "<missing>" : it->second;
}

class PersonalDataTest : public ::testing::Test {
 public:
  PersonalDataTest() : appFirst(), service("key", "secret") {}
  void SetUp() override {
    service.AddAccountRoutes();
    ASSERT_TRUE(service.Start());
    // Both variables are set before DlgLogin is built, so hosts it reads from then on name the
    // local service.
    qputenv("CASTDESK_API_HOST", QByteArray::fromStdString(service.Url("")));
    qputenv("CASTDESK_WEB_HOST", QByteArray::fromStdString(service.Url("")));
    header = new FakeHeader(&mainWindow);
    login = new DlgLogin(header, &store, folder.path());
    // A fatal assertion inside SignIn only returns from SignIn. The wrapper also ends SetUp, and
    // gtest then skips the test body, which would otherwise use a null dialog.
    ASSERT_NO_FATAL_FAILURE(accounttest::SignIn(*login));
    dialog = new DlgPersonalData(header);
    dialog->SetHeader(header);
    dialog->SetAccount(&login->Account());
  }
  // A reference to the live record, not a copy, so a later read shows what the dialog has written.
  Json::Value& Inf() { return login->Account().Inf(); }
  // Runs the dialog modally; `during` runs inside it.
  int Exec(const std::function<void()>& during) {
    // The timer must be set before exec(), which blocks. With a zero delay it fires as soon as the
    // modal loop runs, and naming the dialog as context drops the call if the dialog is gone.
    QTimer::singleShot(0, dialog, during);
    return dialog->exec();
  }

  // Declared before the other members because they are built in this order, and mainWindow, being
  // a QWidget, needs the application to exist.
  struct AppFirst {
    AppFirst() { App(); }
  } appFirst;
  OperatorService service;
  MemoryStore store;
  QTemporaryDir folder;
  // Owns the header as its parent. Members are destroyed in reverse order, so the header goes
  // while folder, store and service are still there.
  QWidget mainWindow;
  FakeHeader* header = nullptr;
  DlgLogin* login = nullptr;
  DlgPersonalData* dialog = nullptr;
};

TEST_F(PersonalDataTest, NicknameChecksInOrderSendNothing) {
  dialog->SetUserInfo("tok", &Inf());
  // An empty name has its own text, while one character falls below the minimum of 2. 张 takes
  // three bytes in UTF-8 but is one QString unit, so it shows that characters are counted and not
  // bytes.
  struct Case {
    QString nickname, text;
  } cases[] = {
      {"", QStringLiteral("昵称不能为空。")},
      {"a", QStringLiteral("昵称太短。\n昵称必须是2到20个字符长度。")},
      {" ", QStringLiteral("昵称太短。\n昵称必须是2到20个字符长度。")},  // nothing trimmed
      {QStringLiteral("张"), QStringLiteral("昵称太短。\n昵称必须是2到20个字符长度。")},
  };
  for (const Case& c : cases) {
    // A new answerer for each case, so the count of one box covers this case alone.
    BoxAnswerer answerer;
    dialog->liedNickname->setText(c.nickname);
    dialog->on_pbutModify_clicked();
    ASSERT_EQ(answerer.Boxes().size(), 1u) << c.text.toStdString();
    EXPECT_EQ(answerer.Boxes()[0].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.Boxes()[0].text, c.text);
    EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.Boxes()[0].buttons, QStringList{QStringLiteral("确定")});
    EXPECT_TRUE(dialog->isEnabled());
  }
  EXPECT_EQ(service.Calls("/api/user/modifyinfo"), 0);
}

TEST_F(PersonalDataTest, FormFollowsTheRecord) {
  // A copy, so the edits below stay out of the signed-in account.
  Json::Value inf = Inf();
  dialog->SetUserInfo("t", &inf);
  EXPECT_TRUE(dialog->rbutSexBoy->isChecked());  // as built
  inf["sex"] = "2";
  inf["birthday"] = "1990-05-06";
  inf["address"] = "A";
  inf["signature"] = "S";
  dialog->SetUserInfo("t", &inf);
  EXPECT_TRUE(dialog->rbutSexGirl->isChecked());
  EXPECT_EQ(dialog->dateBirthday->date(), QDate(1990, 5, 6));
  EXPECT_EQ(dialog->lineAddress->text(), "A");
  EXPECT_EQ(dialog->liedSignature->text(), "S");
  EXPECT_EQ(dialog->liedNickname->text(), "n");
  // Unknown sex and a date that does not exist leave the form as it was.
  inf["sex"] = "9";
  inf["birthday"] = "1991-02-31";
  dialog->SetUserInfo("t", &inf);
  EXPECT_TRUE(dialog->rbutSexGirl->isChecked());
  EXPECT_EQ(dialog->dateBirthday->date(), QDate(1990, 5, 6));
  // A number reads as its text; missing members as empty text.
  inf = Json::Value(Json::objectValue);
  // Here sex is a JSON integer and not the string "0". It selects radioButton, the same choice
  // that is sent as "0" in the change test below.
  inf["sex"] = 0;
  dialog->SetUserInfo("t", &inf);
  EXPECT_TRUE(dialog->radioButton->isChecked());
  EXPECT_TRUE(dialog->liedNickname->text().isEmpty());
  EXPECT_TRUE(dialog->lineAddress->text().isEmpty());
}

TEST_F(PersonalDataTest, ChangeIsSentKeptShownAndSaved) {
  // The token and the texts hold +, &, = and %, which have a meaning in form encoding. Sent
  // unescaped, a + would arrive as a space and an & would cut the value short.
  dialog->SetUserInfo("tok+en/1=", &Inf());
  const QString nickname = QStringLiteral("张+&=三");
  const QString address = QStringLiteral("北京市 a+b&c=d 一二三四五六七八九十一二三四五六七八九十");  // over 32
  const QString signature = QStringLiteral("签名 100% <b>x</b>");
  const int result = Exec([&] {
    dialog->liedNickname->setText(nickname);
    dialog->radioButton->setChecked(true);
    dialog->dateBirthday->setDate(QDate(2000, 1, 2));
    dialog->lineAddress->setText(address);
    dialog->liedSignature->setText(signature);
    dialog->pbutModify->click();
    // The reply can only arrive through the event loop, so right after the click the request is
    // still pending and the dialog is locked against a second one.
    EXPECT_FALSE(dialog->isEnabled());
  });
  // Nothing in the lambda closes the dialog. It ends itself with 1 once the reply has been
  // accepted.
  EXPECT_EQ(result, 1);
  auto calls = service.Requests("/api/user/modifyinfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Param(calls[0], "token"), "tok+en/1=");
  EXPECT_EQ(Param(calls[0], "nickname"), nickname.toStdString());
  EXPECT_EQ(Param(calls[0], "sex"), "0");
  EXPECT_EQ(Param(calls[0], "birthday"), "2000-01-02");
  // The address travels under the name citys but is kept in the record as address, so both names
  // are checked.
  EXPECT_EQ(Param(calls[0], "citys"), address.toStdString());
  EXPECT_EQ(Param(calls[0], "signature"), signature.toStdString());
  EXPECT_EQ(calls[0].params.count("address"), 0u);

  const Json::Value& inf = Inf();
  EXPECT_EQ(inf["nickname"].asString(), nickname.toStdString());
  EXPECT_EQ(inf["sex"].asString(), "0");
  EXPECT_EQ(inf["birthday"].asString(), "2000-01-02");
  EXPECT_EQ(inf["address"].asString(), address.toStdString());
  EXPECT_EQ(inf["signature"].asString(), signature.toStdString());
  EXPECT_EQ(inf["uid"].asString(), "7");  // the rest kept
  EXPECT_EQ(header->refreshes, 1);
  const Json::Value doc = ReadJson(folder.filePath("UsersList.json"));
  const Json::Value saved = doc["users"][0]["ListOfUsers"][0]["inf"];
  EXPECT_EQ(saved["address"].asString(), address.toStdString()) << doc.toStyledString();
  EXPECT_EQ(saved["nickname"].asString(), nickname.toStdString());
  // The token must not reach the accounts file, and its first characters are enough to find it.
  EXPECT_EQ(doc.toStyledString().find("tok+en"), std::string::npos);
  EXPECT_TRUE(dialog->isEnabled());
}

TEST_F(PersonalDataTest, FailureKeepsTheDialogOpenAndChangesNothing) {
  // The three replies fail at different levels: a refusal inside a good HTTP answer, a body that
  // does not parse, and an HTTP error.
  struct Case {
    const char* what;
    OperatorReply reply;
  } cases[] = {
      {"code 400", {200, OperatorService::Envelope(400, "bad", "\"\"")}},
      {"not JSON", {200, "<html>oops</html>"}},
      {"HTTP 500", {500, "{}"}},
  };
  const std::string before = Inf().toStyledString();
  // A file that cannot be opened reads as empty bytes here and in the last check, so a file absent
  // both times compares equal.
  const QByteArray fileBefore = [&] {
    QFile f(folder.filePath("UsersList.json"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.Inject("/api/user/modifyinfo", c.reply);
    dialog->SetUserInfo("tok", &Inf());
    // Read the box and its parent, then answer it.
    castdesk::test::ModalBox box;
    bool parentless = false;
    QTimer poll;
    // The box runs its own modal loop, so a timer has to look for it. The cast gives null while
    // the dialog itself is the active modal widget, and box.found stops a second reading.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!shown || box.found) return;
      box = castdesk::test::ReadModalBox();
      // The parent is read before the click, because the box may be gone afterwards.
      parentless = shown->parentWidget() == nullptr;
      castdesk::test::ClickModalBox(QStringLiteral("确定"));
    });
    poll.start(10);
    const int result = Exec([&] {
      dialog->liedNickname->setText(QStringLiteral("新名字"));
      dialog->pbutModify->click();
      // Back in the dialog after the box: open, enabled, the entry kept.
      EXPECT_TRUE(Pump([&] { return box.found && QApplication::activeModalWidget() == dialog; }));
      EXPECT_TRUE(dialog->isVisible());
      EXPECT_TRUE(dialog->isEnabled());
      EXPECT_EQ(dialog->liedNickname->text(), QStringLiteral("新名字"));
      dialog->pbutCancel->click();
    });
    const bool boxSeen = box.found;
    EXPECT_EQ(box.title, QStringLiteral("错误"));
    EXPECT_EQ(box.text, QStringLiteral("个人资料获取失败!"));
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("确定")});
    EXPECT_TRUE(parentless);
    EXPECT_TRUE(boxSeen);
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(Inf().toStyledString(), before);
  EXPECT_EQ(header->refreshes, 0);
  QFile f(folder.filePath("UsersList.json"));
  EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), fileBefore);
}

TEST_F(PersonalDataTest, CancelCloseAndEscapeReturnZero) {
  const std::function<void()> ways[] = {
      [&] { dialog->pbutCancel->click(); },
      [&] { dialog->CloseButton->click(); },
      [&] { QTest::keyClick(dialog, Qt::Key_Escape); },
  };
  for (const auto& way : ways) {
    dialog->SetUserInfo("tok", &Inf());
    // Return could press a default button in a QDialog. Visibility is read before way() runs,
    // since that closes the dialog in any case.
    bool enterIgnored = false;
    EXPECT_EQ(Exec([&] {
                QTest::keyClick(dialog, Qt::Key_Return);
                enterIgnored = dialog->isVisible();
                way();
              }),
              0);
    EXPECT_TRUE(enterIgnored);
  }
  EXPECT_EQ(service.Calls("/api/user/modifyinfo"), 0);
}

// The dialog as its user sees it, for a look by eye (CASTDESK_SHOT=path.png).
TEST_F(PersonalDataTest, Screenshot) {
  dialog->SetUserInfo("tok", &Inf());
  dialog->lineAddress->setText(QStringLiteral("北京市海淀区"));
  dialog->show();
  // Waits until the window is really on screen, so the layout is done before the picture is taken.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  const QPixmap shot = dialog->grab();
  EXPECT_EQ(shot.size(), QSize(425, 286));
  if (!qEnvironmentVariableIsEmpty("CASTDESK_SHOT")) shot.save(qEnvironmentVariable("CASTDESK_SHOT"));
  dialog->hide();
}

}  // namespace
