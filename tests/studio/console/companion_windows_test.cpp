// The settings dialog, the title dialog and the mini window, made with the
// main window in-process on the offscreen platform, against the loopback
// operator service.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "platform/dshow/camera_model.h"
#include "sdk/api/ondral.h"
#include "platform/flash/flash.h"
#include "studio/account/http_apis.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/session_access.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/windows/title_dialog.h"
#include "studio/console/qt_print.h"
#include "studio/console/windows/mini_window.h"
#include "studio/console/windows/chat_page.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtbox/dialog_answerer.h"
#include "tests/fixtures/qtworld/console_world.h"

namespace {

using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;

// The pair is given to the service's constructor and again to ServeAccountsAsCompany in SetUp, so
// both places must keep using the same constants.
const char kKey[] = "key-companion";
const char kSecret[] = "0123456789abcdef0123456789abcdef-secret";

using castdesk::test::WaitUntil;

// What a modal message box showed, and the button clicked on it.
struct SeenBox {
  // Stays false until a box has been read, which lets a test tell an answered box from one that
  // never came.
  bool seen = false;
  QString title;
  QString text;
  QStringList buttons;
  // Kept for comparing addresses; it owns nothing.
  QWidget* parent = nullptr;
  // Starts as AutoText, so the PlainText expected of the contact box can come only from a box that
  // set it.
  Qt::TextFormat format = Qt::AutoText;
};

// Answers the next modal message box with the button of that text (the
// first button when empty).
void AnswerNextBox(SeenBox* seen, const QString& button = {}) {
  // The callback keeps the bare pointer, so the SeenBox must stay alive until the box has been
  // answered. The button text is copied into the callback.
  castdesk::test::AnswerNext([seen, button](QWidget* w, int attempt) {
    auto* box = qobject_cast<QMessageBox*>(w);
    // A widget that is no message box is turned down and leaves seen untouched.
    if (!box) return false;
    QAbstractButton* chosen = nullptr;
    // Captions are gathered on attempt 0 alone, since a repeated attempt would append them again
    // and break the exact comparisons of the button list. The first match is kept, so an empty
    // text picks the first button in the list.
    for (QAbstractButton* each : box->buttons()) {
      if (attempt == 0) seen->buttons << each->text();
      if (!chosen && (button.isEmpty() || each->text() == button)) chosen = each;
    }
    if (attempt == 0) {
      seen->seen = true;
      seen->title = box->windowTitle();
      seen->text = box->text();
      seen->parent = box->parentWidget();
      seen->format = box->textFormat();
    }
    // Clicking comes last because it can end the box; everything wanted from it has been read by
    // then.
    if (chosen) chosen->click();
    return true;
  });
}

using castdesk::test::SaveShot;

// The mini window's controls while live (stop and chat usable, the pause
// switch shown) and while idle (the start button shown).
void ExpectMiniControls(SmallInterface* mini, bool live) {
  // The start button and the pause switch lie on the same rectangle (see MiniWindowForm), so
  // exactly one of them may be shown at a time.
  SCOPED_TRACE(live ? "live" : "idle");
  EXPECT_EQ(FormOf(mini).StopPushButton->isEnabled(), live);
  EXPECT_EQ(FormOf(mini).ChitchatButton->isEnabled(), live);
  // isHidden reports the widget's own state. That matters because the mini window itself is often
  // not on screen here, and isVisible would then be false for both buttons.
  EXPECT_EQ(FormOf(mini).chkCameraMenu->isHidden(), !live);
  EXPECT_EQ(FormOf(mini).chkCamera->isHidden(), live);
}

// Fixture in which the world and the URL recorder are shared by the whole suite, while the service
// is set up and the main window built anew for each test. The dialogs, the mini window and the
// session are reached through that main window.
class CompanionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The desktop source reads the Xvfb; the windows draw offscreen.
    world = std::make_unique<castdesk::test::ConsoleWorld>("companion_windows_test", true);
    ASSERT_TRUE(world->Up());
    urls = std::make_unique<castdesk::test::UrlRecorder>();
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order of creation: the recorder goes while the world still stands.
    urls.reset();
    world.reset();
  }

  void SetUp() override {
    // The service must answer before the window is made, because the window sends its version
    // check without being shown or asked.
    ASSERT_TRUE(castdesk::test::ServeAccountsAsCompany(service, kKey, kSecret));
    // The recorder outlives a test, so addresses opened by an earlier one have to be dropped here.
    urls->opened.clear();
    window = std::make_unique<DavavuRazu>();
    // What the title's OK starts is the live-flow test's; here only the signal counts.
    QObject::disconnect(window.get(), &DavavuRazu::on_OpenCamerLive, window.get(), &DavavuRazu::OpenCamerLive);
    // The start-up version check has its answer before a test sends its own.
    if (FormOf(Inside(*window).m_pSettings).UpdateBox->isChecked()) {
      ASSERT_TRUE(WaitUntil([&] { return service.Calls("/api/open/versioncheck") == 1; }));
    }
  }
  void TearDown() override {
    // The window goes first, so it never runs against a service that has been stopped.
    window.reset();
    service.Stop();
  }

  void InjectMarks(const std::string& items) {
    // The two 200s are separate: one is the HTTP status, the other the code inside the envelope.
    // The items are JSON array text, and the call has to precede OpenTitleDialog, whose dialog
    // waits for this list.
    service.Inject("/api/mark/getmarklist", OperatorReply{200, OperatorService::Envelope(200, "", items)});
  }

  // Declared before the window, so that even without TearDown the members' reverse destruction
  // order removes the window first.
  OperatorService service{kKey, kSecret};
  std::unique_ptr<DavavuRazu> window;
  static inline std::unique_ptr<castdesk::test::ConsoleWorld> world;
  static inline std::unique_ptr<castdesk::test::UrlRecorder> urls;
};

// ------------------------------------------------------------ settings

TEST_F(CompanionTest, SettingsFormAndClosingRules) {
  DlgSetting& dlg = *Inside(*window).m_pSettings;
  Ui::DlgSetting& ui = FormOf(&dlg);
  EXPECT_EQ(ui.label_6->text(), "1.1.2");
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("设置"));
  EXPECT_EQ(dlg.size(), QSize(569, 397));
  dlg.show();
  SaveShot(&dlg, "castdesk_settings.png");

  // No target ticked: closing ticks the live box.
  ui.chkSelLive->setChecked(false);
  ui.chkSelRecord->setChecked(false);
  EXPECT_TRUE(dlg.close());
  EXPECT_TRUE(ui.chkSelLive->isChecked());
  // Closing is also the moment when the relay choice reaches the main window. The relay radio was
  // not clicked here, so the flag stays false and the strip hidden; RelayModeAfterTheProbe shows
  // the other outcome.
  EXPECT_FALSE(Inside(*window).m_bRelayAvailable);
  EXPECT_TRUE(Inside(*window).ui.widget_9->isHidden());

  // Esc closes through the same steps; Return presses no button, even the
  // focused one.
  dlg.show();
  ui.chkSelLive->setChecked(false);
  ui.chkSelRecord->setChecked(false);
  // This is the button that asks for a version check, so a Return that pressed it would show up as
  // an extra request. The second key goes to the dialog itself and covers a default button.
  ui.pushButton->setFocus();
  QTest::keyClick(ui.pushButton, Qt::Key_Return);
  QTest::keyClick(&dlg, Qt::Key_Return);
  // Gives anything the keys may have queued a chance to run before the dialog is judged still
  // open.
  QCoreApplication::processEvents();
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(service.Calls("/api/open/versioncheck"), ui.UpdateBox->isChecked() ? 1 : 0);  // the start-up check only
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_TRUE(ui.chkSelLive->isChecked());
}

TEST_F(CompanionTest, PictureTypeClicksDriveTheCameraWindowButtons) {
  Ui::DlgSetting& ui = FormOf(Inside(*window).m_pSettings);
  SmallInterface* mini = Inside(*window).m_pMiniWindow;
  ASSERT_NE(mini, nullptr);
  // The two windows react differently: Education shows the main window's button and enables the
  // mini window's, while Entertainment hides the first, merely disables the second and unticks
  // both.
  ui.EducationRadioButton->click();
  EXPECT_FALSE(Inside(*window).ui.CameraWindows->isHidden());
  EXPECT_TRUE(FormOf(mini).CameraWindows->isEnabled());
  EXPECT_FALSE(Inside(*window).ui.CameraWindows->isChecked());

  // The blockers let both buttons be ticked as a starting state without telling their listeners.
  // They last to the end of the test, so the unticking below is judged by the buttons' state and
  // not by signals.
  QSignalBlocker block(Inside(*window).ui.CameraWindows);
  QSignalBlocker blockMini(FormOf(mini).CameraWindows);
  Inside(*window).ui.CameraWindows->setChecked(true);
  FormOf(mini).CameraWindows->setChecked(true);
  ui.EntertainmentRadioButton->click();
  EXPECT_TRUE(Inside(*window).ui.CameraWindows->isHidden());
  EXPECT_FALSE(Inside(*window).ui.CameraWindows->isChecked());
  EXPECT_FALSE(FormOf(mini).CameraWindows->isChecked());
  EXPECT_FALSE(FormOf(mini).CameraWindows->isEnabled());
}

// Without the movie player the relay radio asks to fetch one and falls back
// to Entertainment; the page opens only with an https host set.
TEST_F(CompanionTest, RelayRadioWithoutPlayerPromptsAndFallsBack) {
  Ui::DlgSetting& ui = FormOf(Inside(*window).m_pSettings);
  // A global that outlives the tests. Were it true, no box would come up and the loop below would
  // stop at its first check.
  ASSERT_FALSE(g_bFlashPlayerFound);
  flash::SetMajorVersion(9);  // a player too old for the movie
  struct Case {
    const char* host;
    const char* button;
    QString opened;  // empty: nothing
  } cases[] = {
      {"", "确 定", ""},
      {"flash.example", "取 消", ""},
      {"flash.example", "确 定", "https://flash.example/flashplayer/?loc=cn"},
      {"https://flash.example:8443/", "确 定", "https://flash.example:8443/flashplayer/?loc=cn"},
      {"http://flash.example", "确 定", ""},
      {"file:///etc", "确 定", ""},
      {"https://user@flash.example", "确 定", ""},
      {"https://flash.example/other", "确 定", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    qputenv("CASTDESK_FLASH_PAGE_HOST", c.host);
    // Without this the address opened in the third round would still be there in the fourth.
    urls->opened.clear();
    SeenBox box;
    // Has to be queued before the click: the box is modal, so click() comes back only after it was
    // answered. That is why box.seen can be checked right away, without a wait.
    AnswerNextBox(&box, QString::fromUtf8(c.button));
    ui.BroadcastRadioButton->click();
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, QStringLiteral("提示"));
    EXPECT_EQ(box.text, QStringLiteral("需要更新flash播放器，点击Ok打开flash播放器官方网站！"));
    EXPECT_EQ(box.buttons, QStringList({QStringLiteral("确 定"), QStringLiteral("取 消")}));
    // The fallback does not depend on the button chosen or on whether a page was opened; it holds
    // in every round.
    EXPECT_TRUE(ui.EntertainmentRadioButton->isChecked());
    EXPECT_FALSE(ui.BroadcastRadioButton->isChecked());
    if (c.opened.isEmpty())
      EXPECT_TRUE(urls->opened.isEmpty());
    else
      EXPECT_EQ(urls->opened, QList<QUrl>({QUrl(c.opened)}));
  }
  // The environment variable and the player version belong to the whole process, so neither may
  // stay as the loop left it.
  qunsetenv("CASTDESK_FLASH_PAGE_HOST");
  flash::SetMajorVersion(32);
  // The fallback has left Entertainment chosen, so closing must not turn the relay on.
  EXPECT_TRUE(Inside(*window).m_pSettings->close());
  EXPECT_TRUE(Inside(*window).ui.widget_9->isHidden());
  EXPECT_FALSE(Inside(*window).m_bRelayAvailable);
}

// Once the player was found the relay radio never asks again; closing in
// relay mode shows the relay strip and the title dialog offers orientation.
TEST_F(CompanionTest, RelayModeAfterTheProbe) {
  Ui::DlgSetting& ui = FormOf(Inside(*window).m_pSettings);
  g_bFlashPlayerFound = true;
  // Two rounds, because coming back to the relay a second time has to be as quiet as the first.
  for (int i = 0; i < 2; ++i) {
    ui.EntertainmentRadioButton->click();
    ui.BroadcastRadioButton->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(ui.BroadcastRadioButton->isChecked());
  }
  Inside(*window).m_pSettings->show();
  EXPECT_TRUE(Inside(*window).m_pSettings->close());
  EXPECT_TRUE(Inside(*window).m_bRelayAvailable);
  EXPECT_FALSE(Inside(*window).ui.widget_9->isHidden());
  // The title dialog takes up the relay flag that closing the settings has just set, so the order
  // of these steps matters. widget_3 holds the orientation choice.
  window->OpenTitleDialog();
  EXPECT_FALSE(Inside(*window).m_pTitleDialog->ui.widget_3->isHidden());
  Inside(*window).m_pTitleDialog->close();
  // The fixture does not reset this global. Left true, it would fail the opening assertion of
  // RelayRadioWithoutPlayerPromptsAndFallsBack in a shuffled or repeated run.
  g_bFlashPlayerFound = false;
}

// "查看>" opens only an existing folder, as a folder.
TEST_F(CompanionTest, ExploreOpensOnlyAnExistingFolder) {
  Ui::DlgSetting& ui = FormOf(Inside(*window).m_pSettings);
  QTemporaryDir folder;
  // A real file inside the existing folder tells a test for a folder apart from a mere test that
  // the path exists.
  QFile file(folder.filePath("movie.flv"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  struct Case {
    QString text;
    bool opens;
  } cases[] = {
      {folder.path(), true},
      {folder.filePath("movie.flv"), false},
      {folder.filePath("missing"), false},
      {"", false},
      {"relative/dir", false},
      {"https://example.invalid/x", false},
      {"/usr/bin/xterm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    urls->opened.clear();
    ui.editVideoDir->setText(c.text);
    ui.pbutViewVideoDir->click();
    ui.editPictureDir->setText(c.text);
    ui.pbutViewPictureDir->click();
    // Both the video and the picture button were clicked with the same text, so a good folder is
    // expected twice, as a file URL. For a refused text neither button may open anything.
    if (c.opens)
      EXPECT_EQ(urls->opened, QList<QUrl>({QUrl::fromLocalFile(c.text), QUrl::fromLocalFile(c.text)}));
    else
      EXPECT_TRUE(urls->opened.isEmpty());
  }
}

TEST_F(CompanionTest, ManualVersionCheck) {
  DlgSetting& dlg = *Inside(*window).m_pSettings;
  // Both windows are shown so that the later closing of the dialog can be told from a closing of
  // the main window.
  window->show();
  dlg.show();
  // Up to date: the box is the dialog's.
  SeenBox upToDate;
  AnswerNextBox(&upToDate);
  FormOf(&dlg).pushButton->click();
  // The reply comes over the network, so this box appears after click() has returned, unlike the
  // relay prompt. The SeenBox has to live through the wait.
  ASSERT_TRUE(WaitUntil([&] { return upToDate.seen; }));
  EXPECT_EQ(upToDate.title, QStringLiteral("更新"));
  EXPECT_EQ(upToDate.text, QStringLiteral("为最新版本，不需要更新。"));
  EXPECT_EQ(upToDate.buttons, QStringList({QStringLiteral("确定")}));
  EXPECT_EQ(upToDate.parent, &dlg);
  auto form = service.Requests("/api/open/versioncheck");
  // Relies on the start-up check having been sent: it is form[0], and the press is form[1].
  // Asserting the size first keeps the index below in range.
  ASSERT_EQ(form.size(), 2u);  // after the start-up check
  // The version travels as bare digits: 112 for the 1.1.2 shown in the settings dialog.
  EXPECT_EQ(form[1].body, "os=0&version=112");

  // Accepting a newer version closes the settings dialog, not the main window.
  service.Inject("/api/open/versioncheck",
                 OperatorReply{200, OperatorService::Envelope(200, "", "{\"version\":\"113\",\"downurl\":\"https://dl.example/c.exe\"}")});
  SeenBox offer;
  // This caption has a space between its two characters, unlike the single button of the
  // up-to-date box. The match is exact, so without the space no button would be clicked.
  AnswerNextBox(&offer, QStringLiteral("确 定"));
  FormOf(&dlg).pushButton->click();
  ASSERT_TRUE(WaitUntil([&] { return offer.seen; }));
  EXPECT_EQ(offer.text, QStringLiteral("检测到新版本，是否更新？ 网上版本号：113"));
  ASSERT_TRUE(WaitUntil([&] { return !dlg.isVisible(); }));
  EXPECT_TRUE(window->isVisible());
  // The page opened is the reply's downurl, unchanged.
  EXPECT_EQ(urls->opened, QList<QUrl>({QUrl("https://dl.example/c.exe")}));

  // A failed check shows nothing.
  service.Inject("/api/open/versioncheck", OperatorReply{500, "oops"});
  dlg.show();
  FormOf(&dlg).pushButton->click();
  ASSERT_TRUE(WaitUntil([&] { return service.Calls("/api/open/versioncheck") == 3; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// ------------------------------------------------------------ title dialog

TEST_F(CompanionTest, TitleDialogFoldsAndPlaces) {
  window->Session().TitleChosen("last title", false);
  window->move(40, 30);
  // Built directly instead of through OpenTitleDialog. The last argument is true with the main
  // window as parent; the dialog made for the mini window gets false there.
  LiveTitle dialog(window->Session().Title(), &window->Session(), window->RelayAvailable(), window.get(), true);
  EXPECT_EQ(dialog.ui.lineEdit->text(), "last title");
  EXPECT_EQ(dialog.ui.lineEdit->placeholderText(), QStringLiteral("请输入直播标题"));
  // Both areas folded away: 313 - 106 - 69.
  EXPECT_EQ(dialog.size(), QSize(323, 138));
  EXPECT_TRUE(dialog.ui.widget_4->isHidden());
  EXPECT_TRUE(dialog.ui.widget_3->isHidden());
  // Shown: centred on the main window, wholly on the screen.
  window->show();
  window->move(40, 30);
  dialog.show();
  const QRect screen = dialog.screen()->availableGeometry();
  EXPECT_TRUE(screen.contains(dialog.frameGeometry())) << dialog.x() << "," << dialog.y();
  EXPECT_EQ(dialog.frameGeometry().center(), window->frameGeometry().center());
  // No button has been pressed yet: having the dialog up is enough to mark the start as busy and
  // the title as unconfirmed. OK stays disabled until the request for the tag list has ended.
  EXPECT_TRUE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
  EXPECT_TRUE(console::ConsoleSessionTestAccess::TitleUnconfirmed(window->Session()));
  EXPECT_FALSE(dialog.ui.OKButton->isEnabled());
  EXPECT_TRUE(dialog.ui.radioButton->isChecked());
}

TEST_F(CompanionTest, TitleDialogTagsAndOk) {
  // Each tag tries one thing: an ordinary name, a name with markup that must appear as typed, and
  // an id that is no number and is read as 0.
  InjectMarks("[{\"name\":\"游戏\",\"mid\":\"11\"},{\"name\":\"<b>bold</b>\",\"mid\":\"12\"},{\"name\":\"教育\",\"mid\":\"x\"}]");
  // Set by hand to spare the way through the settings dialog. It has to be set before the dialog
  // opens, since that is when the orientation area is shown or folded.
  Inside(*window).m_bRelayAvailable = true;
  // Two spies, because a start confirmed in the main window's dialog must leave through the main
  // window's signal and not through the mini window's.
  QSignalSpy mainStarts(window.get(), &DavavuRazu::on_OpenCamerLive);
  QSignalSpy miniStarts(Inside(*window).m_pMiniWindow, &SmallInterface::on_OpenCamerLive);
  window->OpenTitleDialog();
  LiveTitle* dialog = Inside(*window).m_pTitleDialog;
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->ui.widget_3->isHidden());  // relay: orientation offered
  // Only the tag area is still folded: 313 - 106 = 207. Once the list is in, it opens and the full
  // 313 is reached; without the relay another 69 would be missing, which gives 138.
  EXPECT_EQ(dialog->height(), 313 - 106);
  ASSERT_TRUE(WaitUntil([&] { return dialog->ui.OKButton->isEnabled(); }));
  EXPECT_EQ(dialog->height(), 313);
  EXPECT_FALSE(dialog->ui.widget_4->isHidden());
  ASSERT_EQ(dialog->m_MarkItems.size(), 3u);
  EXPECT_EQ(dialog->m_nMarkCount, 3);
  EXPECT_EQ(dialog->m_MarkItems[0]->ui.label->text(), QStringLiteral("游戏"));
  EXPECT_EQ(dialog->m_MarkItems[1]->ui.label->text(), "<b>bold</b>");
  EXPECT_EQ(dialog->m_MarkItems[1]->ui.label->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog->m_MarkItems[2]->m_nMarkId, 0);
  SaveShot(dialog, "castdesk_livetitle.png");

  // One tag at a time.
  dialog->m_MarkItems[0]->ui.checkBox->click();
  dialog->m_MarkItems[1]->ui.checkBox->click();
  EXPECT_FALSE(dialog->m_MarkItems[0]->ui.checkBox->isChecked());
  EXPECT_TRUE(dialog->m_MarkItems[1]->ui.checkBox->isChecked());
  // One slot per tag in list order: 0 for a tag not chosen, otherwise its id. Ticking the second
  // tag therefore gives 0, 12, 0.
  EXPECT_EQ(dialog->m_pSelectedMarks, std::vector<int>({0, 12, 0}));

  dialog->ui.lineEdit->setText("  ");  // blanks are a title
  dialog->ui.radioButton_2->setChecked(true);
  // OK hides the dialog, stores the title and sends the start signal within the click, so these
  // checks need no waiting. Just the saving of the tag goes over the network and is awaited.
  dialog->ui.OKButton->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(window->Session().Title(), "  ");
  // OK undoes both marks that the open dialog had set: the title counts as confirmed and the start
  // is no longer busy.
  EXPECT_FALSE(console::ConsoleSessionTestAccess::TitleUnconfirmed(window->Session()));
  EXPECT_TRUE(dialog->m_bPortrait);
  EXPECT_FALSE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
  EXPECT_EQ(mainStarts.count(), 1);
  EXPECT_EQ(miniStarts.count(), 0);
  ASSERT_TRUE(WaitUntil([&] { return service.Calls("/api/mark/savemark") == 1; }));
  auto saved = service.Requests("/api/mark/savemark");
  // The id held in the chosen slot is what gets sent.
  EXPECT_EQ(saved[0].params.find("mid")->second, "12");
}

TEST_F(CompanionTest, TitleDialogRefusalsAndCancel) {
  // An empty list keeps the tags folded; an empty title is refused.
  InjectMarks("[]");
  window->OpenTitleDialog();
  LiveTitle* dialog = Inside(*window).m_pTitleDialog;
  // OK becoming usable marks the end of the list request, even for an empty list. Checked any
  // earlier, the folded tag area would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return dialog->ui.OKButton->isEnabled(); }));
  EXPECT_TRUE(dialog->ui.widget_4->isHidden());
  EXPECT_EQ(dialog->height(), 138);
  // Really empty, unlike the two blanks that TitleDialogTagsAndOk gets accepted.
  dialog->ui.lineEdit->clear();
  SeenBox empty;
  AnswerNextBox(&empty);
  dialog->ui.OKButton->click();
  ASSERT_TRUE(empty.seen);
  EXPECT_EQ(empty.title, QStringLiteral("提示"));
  EXPECT_EQ(empty.text, QStringLiteral("请输入直播标题后再点击确定！"));
  // A refusal keeps the dialog open and the title unconfirmed, so the user can type one and try
  // again.
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(console::ConsoleSessionTestAccess::TitleUnconfirmed(window->Session()));

  // Cancel, the close button and Esc abandon the start.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    QSignalSpy starts(window.get(), &DavavuRazu::on_OpenCamerLive);
    // Gives the session something to be reset from; without a run showing, the checks after the
    // cancel could pass without any change.
    window->Session().OnRecorderStatus(eLiveLiveing, 0);  // a run shows
    window->OpenTitleDialog();
    // Fetched anew after each opening, since the earlier pointer need not be the dialog now shown.
    dialog = Inside(*window).m_pTitleDialog;
    EXPECT_TRUE(Inside(*window).ui.pbutStartLive->isChecked());  // preparing
    if (way == 0) dialog->ui.CancelButton->click();
    if (way == 1) dialog->ui.CloseButton->click();
    if (way == 2) QTest::keyClick(dialog, Qt::Key_Escape);
    // Each way out has to leave the same state: no start signal, nothing busy or publishing, and
    // the start button unticked but ready for another try.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(starts.count(), 0);
    EXPECT_FALSE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
    EXPECT_FALSE(window->Session().Publishing());
    EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());
    EXPECT_TRUE(Inside(*window).ui.pbutStartLive->isEnabled());
  }
  EXPECT_EQ(service.Calls("/api/mark/savemark"), 0);
}

TEST_F(CompanionTest, TitleDialogFailedListAndReturnWhilePending) {
  // A failed list still lets the user go on, without tags.
  service.Inject("/api/mark/getmarklist", OperatorReply{200, OperatorService::Envelope(500, "no", "[]")});
  window->OpenTitleDialog();
  LiveTitle* dialog = Inside(*window).m_pTitleDialog;
  // The failure sits in the envelope's code, 500, inside a reply whose HTTP status is 200. It ends
  // the request all the same, so OK is enabled with no tags to offer.
  ASSERT_TRUE(WaitUntil([&] { return dialog->ui.OKButton->isEnabled(); }));
  EXPECT_TRUE(dialog->m_MarkItems.empty());
  dialog->close();

  // Return accepts while the list is still on its way; no tag, no save.
  service.Inject("/api/mark/getmarklist", OperatorReply{200, OperatorService::Envelope(200, "", "[{\"name\":\"a\",\"mid\":\"1\"}]"), 3000});
  QSignalSpy starts(window.get(), &DavavuRazu::on_OpenCamerLive);
  window->OpenTitleDialog();
  dialog = Inside(*window).m_pTitleDialog;
  dialog->ui.lineEdit->setText("title");
  EXPECT_FALSE(dialog->ui.OKButton->isEnabled());
  // The key goes to the title field, because OK is still disabled and a click on it would do
  // nothing.
  QTest::keyClick(dialog->ui.lineEdit, Qt::Key_Return);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(starts.count(), 1);
  // Nobody touched the orientation; the first radio button is ticked from the start and means not
  // portrait.
  EXPECT_FALSE(dialog->m_bPortrait);
  EXPECT_EQ(service.Calls("/api/mark/savemark"), 0);
}

// ------------------------------------------------------------ mini window

// A title dialog the mini window opened starts through the mini window's
// signal; a failed start there shows why and keeps the mini mark.
TEST_F(CompanionTest, TitleFromMiniStartsThroughTheMiniWindow) {
  QSignalSpy mainStarts(window.get(), &DavavuRazu::on_OpenCamerLive);
  QSignalSpy miniStarts(Inside(*window).m_pMiniWindow, &SmallInterface::on_OpenCamerLive);
  SeenBox refused;
  // Queued for the box that Start may raise with nobody signed in; being modal, it would hold up
  // the test if left unanswered.
  AnswerNextBox(&refused);
  window->Session().Start(true);  // the mini window's press (nobody signed in)
  ASSERT_TRUE(console::ConsoleSessionTestAccess::StartFromMini(window->Session()));
  // Made by hand, with the mini window as parent and false as the last argument, because a start
  // with nobody signed in gets no dialog of its own.
  LiveTitle* dialog =
      new LiveTitle("mini title", &window->Session(), window->RelayAvailable(), Inside(*window).m_pMiniWindow, false);
  // The access helper hands out the mini window's own pointer, so from here on it knows this
  // dialog as the one it opened.
  ConsoleFormAccess::TitleDialog(Inside(*window).m_pMiniWindow) = dialog;
  dialog->show();
  SeenBox failed;
  // The failure box comes up while the key press is being handled, so its answer has to be queued
  // beforehand.
  AnswerNextBox(&failed);
  QTest::keyClick(dialog->ui.lineEdit, Qt::Key_Return);  // nobody is signed in: refused
  EXPECT_EQ(miniStarts.count(), 1);
  EXPECT_EQ(mainStarts.count(), 0);
  ASSERT_TRUE(failed.seen);
  EXPECT_EQ(failed.title, QStringLiteral("直播"));
  EXPECT_EQ(failed.text, QStringLiteral("还没有登录！"));
  EXPECT_FALSE(window->Session().Publishing());
  EXPECT_TRUE(console::ConsoleSessionTestAccess::StartFromMini(window->Session()));
  EXPECT_FALSE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
  EXPECT_FALSE(Inside(*window).ui.pbutStartLive->isChecked());
}

TEST_F(CompanionTest, MiniWindowForm) {
  SmallInterface* mini = Inside(*window).m_pMiniWindow;
  ASSERT_NE(mini, nullptr);
  EXPECT_EQ(mini->size(), QSize(184, 184));
  // Equal minimum and maximum pin the size, which the fixed places of the controls below depend
  // on.
  EXPECT_EQ(mini->minimumSize(), QSize(184, 184));
  EXPECT_EQ(mini->maximumSize(), QSize(184, 184));
  EXPECT_TRUE(mini->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(mini->windowFlags() & Qt::FramelessWindowHint);
  // Without a parent it is not minimised along with the main window, whose place it has to take.
  EXPECT_EQ(mini->parent(), nullptr);
  EXPECT_FALSE(mini->isVisible());
  struct Place {
    QWidget* widget;
    QRect geometry;
  } places[] = {
      {FormOf(mini).chkCamera, {55, 55, 73, 73}},       {FormOf(mini).chkCameraMenu, {55, 55, 73, 73}},
      {FormOf(mini).StopPushButton, {85, 135, 14, 14}}, {FormOf(mini).CameraWindows, {137, 71, 25, 22}},
      {FormOf(mini).ChatMessagesButton, {82, 16, 17, 17}}, {FormOf(mini).ChitchatButton, {25, 76, 20, 18}},
      {FormOf(mini).label_4, {82, 151, 31, 16}},        {FormOf(mini).label_2, {133, 96, 41, 16}},
      {FormOf(mini).label, {75, 35, 36, 16}},           {FormOf(mini).label_5, {24, 96, 21, 16}},
  };
  for (const Place& p : places) EXPECT_EQ(p.widget->geometry(), p.geometry) << p.widget->objectName().toStdString();
  EXPECT_EQ(FormOf(mini).chkCamera->toolTip(), QStringLiteral("开始直播"));
  EXPECT_FALSE(FormOf(mini).StopPushButton->isEnabled());
  EXPECT_FALSE(FormOf(mini).ChitchatButton->isEnabled());
  EXPECT_TRUE(FormOf(mini).label_3->isHidden());
  EXPECT_TRUE(FormOf(mini).label_6->isHidden());
  EXPECT_TRUE(FormOf(mini).chkCameraMenu->isHidden());
  EXPECT_FALSE(FormOf(mini).chkCamera->isEnabled());  // until sign-in
  // Called on the main window, yet it must enable the mini window's start button too.
  window->SetLiveEnabled(true);
  EXPECT_TRUE(FormOf(mini).chkCamera->isEnabled());
  QScreen* screen = QGuiApplication::primaryScreen();
  // The top right corner: on a screen 1920 wide, x would be 1920 - 184 = 1736.
  EXPECT_EQ(mini->pos(), QPoint(screen->geometry().width() - 184, 0));

  // The topmost refresh acts only while the mini window stands in.
  mini->on_m_PlacedTop_PlacedTop();
  // The slot was called by hand instead of waiting for the timer. The main window is not
  // minimised, so the mini window must stay away even though the timer is already running.
  EXPECT_FALSE(mini->isVisible());
  EXPECT_TRUE(ConsoleFormAccess::PlacedTop(mini).isActive());
  EXPECT_EQ(ConsoleFormAccess::PlacedTop(mini).interval(), 1000);

  // Minimised main window: the mini window stands in.
  window->show();
  window->showMinimized();
  // The change of window state arrives as an event, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return mini->isVisible(); }));
  EXPECT_EQ(Inside(*window).m_bMiniMode, 1);
  SaveShot(mini, "castdesk_mini.png");
  // Hidden while still standing in for the main window: now the same slot has to bring it back,
  // the reverse of the first call.
  mini->hide();
  mini->on_m_PlacedTop_PlacedTop();
  EXPECT_TRUE(mini->isVisible());
  window->showNormal();
  ASSERT_TRUE(WaitUntil([&] { return !mini->isVisible(); }));
  EXPECT_EQ(Inside(*window).m_bMiniMode, 0);
}

TEST_F(CompanionTest, MiniWindowFollowsStatusAndSourceSwitch) {
  SmallInterface* mini = Inside(*window).m_pMiniWindow;
  emit window->cbRecorderStatus(eLiveLiveing, 0, {});
  QCoreApplication::processEvents();
  ExpectMiniControls(mini, true);
  // The frame number itself means nothing here; that it moves on shows the picture is being
  // animated while live.
  int frame = FormOf(mini).chkCameraMenu->Frame();
  ASSERT_TRUE(WaitUntil([&] { return FormOf(mini).chkCameraMenu->Frame() != frame; }));
  mini->show();
  SaveShot(mini, "castdesk_mini_live.png");
  mini->hide();

  // Pause from the mini window: the main window's switch follows, and back.
  ASSERT_TRUE(Inside(*window).ui.chkCamera->isChecked());
  EXPECT_TRUE(FormOf(mini).chkCameraMenu->isChecked());
  FormOf(mini).chkCameraMenu->click();
  EXPECT_FALSE(Inside(*window).ui.chkCamera->isChecked());
  // The flag follows the switch as 0 or 1. The tool tip names what the next press will do, so it
  // reads 继续 while paused and 暂停 while running.
  EXPECT_EQ(Inside(*window).m_bSourceActive, 0);
  EXPECT_EQ(FormOf(mini).chkCameraMenu->toolTip(), QStringLiteral("继续"));
  EXPECT_TRUE(Inside(*window).m_bSwitchFromMain);
  FormOf(mini).chkCameraMenu->click();
  EXPECT_TRUE(Inside(*window).ui.chkCamera->isChecked());
  EXPECT_EQ(Inside(*window).m_bSourceActive, 1);
  EXPECT_EQ(FormOf(mini).chkCameraMenu->toolTip(), QStringLiteral("暂停"));
  // And from the main window: the mini window's button follows.
  Inside(*window).ui.chkCamera->setChecked(false);
  // setChecked on a Qt button sends toggled but not clicked, so the mini window has to follow the
  // state and not the press.
  EXPECT_FALSE(FormOf(mini).chkCameraMenu->isChecked());
  Inside(*window).ui.chkCamera->setChecked(true);
  EXPECT_TRUE(FormOf(mini).chkCameraMenu->isChecked());

  emit window->cbRecorderStatus(eLiveIdle, 0, {});
  QCoreApplication::processEvents();
  ExpectMiniControls(mini, false);
}

TEST_F(CompanionTest, MiniWindowStartGuardsAndStop) {
  SmallInterface* mini = Inside(*window).m_pMiniWindow;
  // Not an anchor: the contact box, as plain text; the start stays requested.
  SeenBox contact;
  AnswerNextBox(&contact);
  // The slot is called directly because the button is disabled until sign-in and would swallow a
  // real click.
  mini->on_chkCamera_clicked();
  ASSERT_TRUE(contact.seen);
  EXPECT_EQ(contact.title, QStringLiteral("申请主播权限!"));
  EXPECT_TRUE(contact.text.startsWith(QStringLiteral("亲，您不是主播,如需直播请联系后台\n 联系QQ：")));
  EXPECT_EQ(contact.format, Qt::PlainText);
  EXPECT_TRUE(console::ConsoleSessionTestAccess::StartFromMini(window->Session()));
  // The refusal is decided without asking the service about the user's rights.
  EXPECT_EQ(service.Calls("/api/user/getauth"), 0);

  // A press while a title dialog is open only clears the busy marks.
  window->Session().TitleDialogOpened();
  // The session was told of a dialog without one being made, which is why both title pointers are
  // still expected to be null further down.
  ASSERT_TRUE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
  mini->on_chkCamera_clicked();
  EXPECT_FALSE(console::ConsoleSessionTestAccess::StartBusy(window->Session()));
  EXPECT_FALSE(console::ConsoleSessionTestAccess::StartFromMini(window->Session()));
  EXPECT_EQ(Inside(*window).m_pTitleDialog, nullptr);
  EXPECT_EQ(ConsoleFormAccess::TitleDialog(mini), nullptr);

  // A title that was not confirmed starts nothing, and the start is over.
  window->Session().TitleChosen("t", false);
  window->Session().TitleDialogOpened();
  // Sends the start signal past the dialog, as if it had been confirmed, so the session itself has
  // to notice that it was not.
  emit mini->on_OpenCamerLive();
  EXPECT_FALSE(window->Session().Publishing());
  // Asks the engine itself, beside the session's own view, so that neither can have begun
  // unnoticed.
  EXPECT_EQ(RecLive_GetStatus()->status, eLiveIdle);
  EXPECT_EQ(window->Session().CurrentState(), console::ConsoleSession::kIdle);

  // Stop while idle: no engine call, the display is reset all the same.
  SeenBox again;
  AnswerNextBox(&again);
  // Sets the mini window's mark again, which the previous press had cleared; the stop has to take
  // it away.
  mini->on_chkCamera_clicked();  // the stop below is this start's
  ASSERT_TRUE(again.seen);
  ASSERT_TRUE(console::ConsoleSessionTestAccess::StartFromMini(window->Session()));
  window->Session().OnRecorderStatus(eLiveLiveing, 0);  // a run shows
  // Traces of a run for the stop to wipe out: the frame rate text must be emptied and the source
  // switch turned back on.
  Inside(*window).ui.labelFps->setText("x");
  Inside(*window).ui.chkCamera->setChecked(false);
  mini->on_StopPushButton_clicked();
  EXPECT_FALSE(window->Session().Publishing());
  EXPECT_FALSE(console::ConsoleSessionTestAccess::StartFromMini(window->Session()));
  EXPECT_TRUE(Inside(*window).ui.labelFps->text().isEmpty());
  EXPECT_TRUE(Inside(*window).ui.chkCamera->isChecked());
  EXPECT_EQ(Inside(*window).m_bSourceActive, 1);
}

}  // namespace

