// The account header inside the main window, signed in against the
// operator-service stand-in: user values, the account menu, the user-info
// refresh on the avatar, sign-out and what it resets in the console.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <functional>
#include <QTest>
#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "platform/dshow/camera_model.h"
#include "sdk/api/ondral.h"
#include "studio/account/dlg_login.h"
#include "studio/account/dlg_personal_data.h"
#include "studio/account/dlg_up_head_img.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/windows/account_strip.h"
#include "studio/console/qt_print.h"
#include "studio/console/session_access.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtbox/modal_box.h"
#include "tests/fixtures/qtworld/console_world.h"
#include "tests/studio/account/login_kit.h"

namespace {

bool Pump(const std::function<bool()>& done, int ms = 30000) { return castdesk::test::WaitUntil(done, ms); }

RecLiveStatus g_status{};
const RecLiveStatus* FakeStatus() { return &g_status; }

class AccountHeaderTest : public castdesk::test::ConsoleSuite {
 protected:
  static void SetUpTestSuite() {
    castdesk::test::QtWorld::Options more;
    more.beforeApp = [](const castdesk::test::TemporaryHome& home) {
      // No Secret Service here: nothing is remembered.
      qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("run/none").toUtf8());
    };
    world = std::make_unique<castdesk::test::ConsoleWorld>("console_account_test", true, more);
    ASSERT_TRUE(world->Up());
    ASSERT_TRUE(StartService());
    qputenv("CASTDESK_WEB_HOST", "http://web.example.invalid");
  }
  void SetUp() override { g_status = RecLiveStatus{}; }

  // Signs in through the header's login dialog.
  static void SignIn(DavavuRazu& window) { accounttest::SignIn(*Inside(window).ui.widHeadArea->Login(), 30000); }
  static void Release(QWidget* widget, Qt::MouseButton button) {
    QMouseEvent event(QEvent::MouseButtonRelease, QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)), button,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
  }
};

TEST_F(AccountHeaderTest, SignedOutThenSignedIn) {
  DavavuRazu window;
  CHeadViewArea* head = Inside(window).ui.widHeadArea;
  EXPECT_EQ(head->GetUserValue("anchor"), QByteArray("0"));
  EXPECT_TRUE(head->GetUserValue("token").isEmpty());
  EXPECT_TRUE(head->GetUserValue("uid").isEmpty());
  EXPECT_FALSE(head->labHead->pixmap().isNull());  // the default picture
  EXPECT_TRUE(head->labReg->isHidden());

  // Signed out, EnsureLogin runs the dialog modally; closing it gives 0.
  ASSERT_TRUE(Pump([&] { return head->Login()->Account().CompanyList().size() > 0; }));
  castdesk::test::DialogAnswerer closer([&](QWidget* w, int) {
    if (w != head->Login()) return false;
    head->Login()->reject();
    return true;
  });
  EXPECT_EQ(head->EnsureLogin(), 0);
  EXPECT_EQ(closer.Answered(), 1);

  SignIn(window);
  EXPECT_EQ(head->GetUserValue("token"), QByteArray("tok+en/1="));
  EXPECT_EQ(head->GetUserValue("uid"), QByteArray("7"));
  EXPECT_EQ(head->GetUserValue("nickname"), QByteArray("n"));
  EXPECT_EQ(head->labelName->text(), QStringLiteral("n"));
  EXPECT_TRUE(head->labName->isHidden());
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Acme"));
  EXPECT_TRUE(Inside(window).ui.pbutStartLive->isEnabled());
  EXPECT_EQ(head->m_bSignedIn, 1);
  EXPECT_EQ(head->labHead->pixmap().size(), QSize(48, 48));
  // Signed in: at once, and a request of the login client is dropped.
  LoginForm(*head->Login()).m_pHttpApis->GetMarkList();
  EXPECT_EQ(head->EnsureLogin(), 1);
  EXPECT_TRUE(LoginForm(*head->Login()).m_pHttpApis->GetMarkList());  // nothing in flight any more
  LoginForm(*head->Login()).m_pHttpApis->Abort();

  QImage shot = window.grab().toImage();
  const QString dir = qEnvironmentVariable("CASTDESK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    shot.save(dir + "/castdesk_signed_in.png");
    head->grab().save(dir + "/account_header.png");
  }
}

TEST_F(AccountHeaderTest, MenuRefreshAndSignOut) {
  DavavuRazu window;
  window.show();
  CHeadViewArea* head = Inside(window).ui.widHeadArea;
  head->m_pGetStatus = FakeStatus;
  SignIn(window);

  // The menu opens on a left click on the nickname; a right click does nothing.
  QStringList shown;
  QTimer::singleShot(200, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* a : menu->actions()) shown << (a->isSeparator() ? QString("-") : a->data().toString());
      menu->close();
    }
  });
  Release(head->labelName, Qt::LeftButton);
  EXPECT_EQ(shown, (QStringList{"open", "openManagement", "-", "modify", "uphead", "chgpw", "-", "logoff"}));
  bool opened = false;
  QTimer::singleShot(200, [&] {
    opened = QApplication::activePopupWidget() != nullptr;
    if (opened) QApplication::activePopupWidget()->close();
  });
  Release(head->labelName, Qt::RightButton);
  Pump([] { return false; }, 400);
  EXPECT_FALSE(opened);

  // Two clicks on the avatar within 20 s: one user-info request.
  const int before = service->Calls("/api/user//getuserinfo");
  for (int i = 0; i < 2; ++i) {
    QTimer::singleShot(100, [] {
      if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
    Release(head->labHead, Qt::LeftButton);
    ASSERT_TRUE(Pump([&] { return service->Calls("/api/user//getuserinfo") == before + 1; }));
  }
  Pump([] { return false; }, 300);
  EXPECT_EQ(service->Calls("/api/user//getuserinfo"), before + 1);

  // The two pages, values encoded.
  QList<QUrl> urls;
  {
    castdesk::test::UrlRecorder sink({"http"});
    head->RunMenuAction("open");
    head->RunMenuAction("openManagement");
    urls = sink.opened;
  }
  ASSERT_EQ(urls.size(), 2);
  EXPECT_EQ(urls[0].toString(QUrl::FullyEncoded), QStringLiteral("http://web.example.invalid/jwplayer/live.html?liveid="));
  EXPECT_TRUE(urls[1].toString(QUrl::FullyEncoded).endsWith("/anchor/verify/login?token=tok%2Ben%2F1%3D"))
      << urls[1].toString().toStdString();

  // Sign-out refused while preparing, recording or live.
  for (int status : {1, 2, 3}) {
    g_status.status = status;
    castdesk::test::BoxAnswerer answerer;
    head->RunMenuAction("logoff");
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    EXPECT_EQ(answerer.Boxes()[0].title, QStringLiteral("注销"));
    EXPECT_EQ(answerer.Boxes()[0].text, QStringLiteral("正在录制或直播，不能注销登录！"));
    EXPECT_FALSE(head->GetUserValue("token").isEmpty());
  }
  g_status.status = 0;
  // A limited live's answer while a run shows: the authority granted, no
  // start asked for, the live's clock running.
  service->Inject("/api/user/getauth",
                  castdesk::test::OperatorReply{200, castdesk::test::OperatorService::Envelope(
                                                         202, "ok", "{\"begintime\":0,\"spantime\":0,\"endtime\":30}")});
  window.Session().OnRecorderStatus(eLiveLiveing, 0);
  ASSERT_TRUE(head->Account().SendGetAuth("7"));
  ASSERT_TRUE(Pump([&] { return window.Session().LiveTimeLimited(); }));
  window.Session().OnRecorderStatus(eLiveIdle, 0);
  ASSERT_FALSE(console::ConsoleSessionTestAccess::AsksAuthority(window.Session()));
  ASSERT_FALSE(console::ConsoleSessionTestAccess::StartRequested(window.Session()));
  ASSERT_TRUE(window.Session().LiveTimeRunning());
  console::ConsoleSessionTestAccess::PlanCountdown(window.Session()).start(1000);
  Inside(window).ui.labelFps->setText("x");
  head->RunMenuAction("logoff");
  EXPECT_TRUE(head->GetUserValue("token").isEmpty());
  EXPECT_EQ(head->GetUserValue("anchor"), QByteArray("0"));
  EXPECT_EQ(head->m_bSignedIn, 0);
  EXPECT_FALSE(head->labName->isHidden());
  EXPECT_TRUE(head->labelName->text().isEmpty());
  EXPECT_FALSE(Inside(window).ui.pbutStartLive->isEnabled());
  EXPECT_TRUE(Inside(window).ui.labelFps->text().isEmpty());
  EXPECT_FALSE(window.Session().LiveTimeRunning());
  EXPECT_FALSE(window.Session().PlanCountdownRunning());
  EXPECT_TRUE(console::ConsoleSessionTestAccess::StartRequested(window.Session()));
  EXPECT_EQ(window.Session().CurrentState(), console::ConsoleSession::kIdle);
  EXPECT_FALSE(window.Session().LiveTimeLimited());
  // Nothing waits for an answer: the next press asks, as every press does.
  EXPECT_FALSE(console::ConsoleSessionTestAccess::AsksAuthority(window.Session()));
  ASSERT_TRUE(Pump([&] { return service->Calls("/api/verify/logout") >= 1; }));
}

TEST_F(AccountHeaderTest, AvatarUploadFromTheMenu) {
  DavavuRazu window;
  CHeadViewArea* head = Inside(window).ui.widHeadArea;
  SignIn(window);
  DlgUpHeadImg* dialog = head->m_pUpHead;
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parentWidget(), head);
  // The cached avatar is the picture to crop; OK uploads it.
  bool loaded = false;
  QTimer::singleShot(0, dialog, [&] {
    loaded = dialog->pbutOK->isEnabled();
    if (loaded) dialog->pbutOK->click();
    else dialog->reject();
  });
  head->RunMenuAction("uphead");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->m_strToken, QStringLiteral("tok+en/1="));
  EXPECT_EQ(head->GetUserValue("avatar"), QByteArray("http://example.invalid/new.jpg"));
  const QImage expected = FramedAvatar(QImage::fromData(dialog->m_JpegBytes), QSize(48, 48));
  EXPECT_EQ(head->labHead->pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
            expected.convertToFormat(QImage::Format_ARGB32));
  QFile cached(head->Login()->avatarCachePath(head->Login()->Account().Inf()));
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  EXPECT_EQ(cached.readAll(), dialog->m_JpegBytes);
}

TEST_F(AccountHeaderTest, LiveAuthorityReachesTheConsole) {
  DavavuRazu window;
  CHeadViewArea* head = Inside(window).ui.widHeadArea;
  // An anchor, who may press 开始.
  service->Inject("/api/verify/login", castdesk::test::OperatorReply{200, castdesk::test::OperatorService::Envelope(
                                                                          200, "ok", "{\"logintoken\":\"tok+en/1=\",\"anchor\":\"1\"}")});
  SignIn(window);
  ASSERT_EQ(head->Account().Anchor(), 1);
  DlgLogin* login = head->Login();
  service->Inject("/api/user/getauth",
                  castdesk::test::OperatorReply{200, castdesk::test::OperatorService::Envelope(
                                                         202, "ok", "{\"begintime\":1,\"spantime\":2,\"endtime\":30}")});
  // Idle, nothing asked for: an answer is only recorded.
  ASSERT_FALSE(console::ConsoleSessionTestAccess::AsksAuthority(window.Session()));
  // The press asks; 202 continues the start (what the start then shows is
  // the live-flow test's).
  castdesk::test::BoxAnswerer answerer;
  window.Session().Start(false);
  ASSERT_TRUE(console::ConsoleSessionTestAccess::AsksAuthority(window.Session()));
  ASSERT_TRUE(Pump([&] { return login->Account().Authority().code == 202 && !console::ConsoleSessionTestAccess::StartRequested(window.Session()); }));
  EXPECT_EQ(window.Session().CurrentState(), console::ConsoleSession::kChoosingTitle);
  EXPECT_EQ(window.Session().RemainingSeconds(), 30);
  EXPECT_TRUE(window.Session().LiveTimeRunning());
  EXPECT_TRUE(window.Session().LiveTimeLimited());
  EXPECT_FALSE(window.Session().AuthTimeoutRunning());

  // A refusal the session waits for (a start or a run shows) is told, over
  // the sign-in dialog; one nobody waits for (idle) is not.
  auto answer = [&](int code) {
    service->Inject("/api/user/getauth",
                    castdesk::test::OperatorReply{200, castdesk::test::OperatorService::Envelope(
                                                           code, "m" + std::to_string(code), "{}")});
    const int before = service->Calls("/api/user/getauth");
    login->Account().AbortLiveRequest();
    EXPECT_TRUE(login->Account().SendGetAuth("7"));
    EXPECT_TRUE(Pump([&] { return service->Calls("/api/user/getauth") > before; }));
    EXPECT_TRUE(Pump([&] { return login->Account().Authority().code == code; }));
  };
  const size_t shown = answerer.Boxes().size();
  answer(404);
  ASSERT_TRUE(answerer.WaitForBoxes(shown + 1));
  EXPECT_EQ(answerer.Boxes().back().text, QStringLiteral("m404"));
  window.Session().OnRecorderStatus(eLiveLiveing, 0);
  answer(200);
  ASSERT_TRUE(console::ConsoleSessionTestAccess::AsksAuthority(window.Session()));
  answer(404);  // the run's own ask (a reconnect's) failed: told too
  ASSERT_TRUE(answerer.WaitForBoxes(shown + 2));
  window.Session().OnRecorderStatus(eLiveIdle, 0);
  ASSERT_FALSE(console::ConsoleSessionTestAccess::AsksAuthority(window.Session()));
  answer(404);
  Pump([] { return false; }, 300);
  EXPECT_EQ(answerer.Boxes().size(), shown + 2);
}

// "modify": the personal data dialog edits the account's record; after a
// change the header shows the new nickname and signature as plain text.
TEST_F(AccountHeaderTest, PersonalDataChangeRefreshesTheHeader) {
  DavavuRazu window;
  window.show();
  CHeadViewArea* head = Inside(window).ui.widHeadArea;
  SignIn(window);
  DlgPersonalData* dialog = head->m_pPersonalData;
  const int before = service->Calls("/api/user/modifyinfo");
  QTimer::singleShot(0, dialog, [&] {
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->liedNickname->text(), "n");  // from the record
    dialog->liedNickname->setText(QStringLiteral("<b>新</b>"));
    dialog->liedSignature->setText(QStringLiteral("a&b=c+d"));
    dialog->pbutModify->click();
  });
  head->RunMenuAction("modify");
  EXPECT_EQ(dialog->result(), 1);
  EXPECT_EQ(service->Calls("/api/user/modifyinfo"), before + 1);
  EXPECT_EQ(head->labelName->text(), QStringLiteral("<b>新</b>"));
  EXPECT_EQ(head->labelName->textFormat(), Qt::PlainText);
  EXPECT_EQ(head->labSignature->text(), QStringLiteral("a&b=c+d"));
  EXPECT_EQ(head->labSignature->textFormat(), Qt::PlainText);
  // The tip takes markup: the text goes in escaped.
  EXPECT_EQ(head->labSignature->toolTip(), QStringLiteral("<p>a&amp;b=c+d</p>"));
  EXPECT_EQ(head->GetUserValue("nickname"), QStringLiteral("<b>新</b>").toUtf8());

  // Cancelled: nothing sent, the header unchanged.
  QTimer::singleShot(0, dialog, [&] {
    dialog->liedNickname->setText(QStringLiteral("other"));
    dialog->pbutCancel->click();
  });
  head->RunMenuAction("modify");
  EXPECT_EQ(dialog->result(), 0);
  EXPECT_EQ(service->Calls("/api/user/modifyinfo"), before + 1);
  EXPECT_EQ(head->labelName->text(), QStringLiteral("<b>新</b>"));
}

}  // namespace

