// The main window against the call-recording fake of libOndral.so, on the
// offscreen platform with two screens: a 1366x768 primary and a 1280x1024
// one right of it. Tables of what the window asks of the SDK.
#include <cstdio>
#include <thread>

#include <QElapsedTimer>
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include "platform/dshow/camera_model.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/session_access.h"
#include "studio/console/session/option_document.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/windows/preview_window.h"
#include "studio/console/qt_print.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/ondral/fake_ondral.h"
#include "tests/fixtures/qtbox/modal_box.h"
#include "tests/fixtures/qtworld/console_world.h"
#include "studio/account/account_dialog.h"

namespace {

using fakeondral::Calls;
using fakeondral::Fake;

using castdesk::test::WaitUntil;

bool Called(const std::string& call) {
  for (const auto& c : Calls(call))
    if (c == call) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const auto& c : calls) text += c + "\n";
  return text;
}

QStringList Entries(QMenu* menu, bool checkedOnly = false) {
  QStringList list;
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && (!checkedOnly || a->isChecked())) list << a->text() + "|" + a->data().toString();
  return list;
}

class FakeSdkTest : public castdesk::test::ConsoleSuite {
 protected:
  static void SetUpTestSuite() {
    castdesk::test::QtWorld::Options more;
    more.folders = {"app/", "videos", "music", "pictures"};
    more.beforeApp = [](const castdesk::test::TemporaryHome& home) {
      for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, home.path().toUtf8());
      QFile screens(home.filePath("screens.json"));
      screens.open(QIODevice::WriteOnly);
      screens.write(R"({"screens":[
      {"name":"primary","x":0,"y":0,"width":1366,"height":768,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1},
      {"name":"right","x":1366,"y":0,"width":1280,"height":1024,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
      screens.close();
      qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.fileName()).toUtf8());
    };
    world = std::make_unique<castdesk::test::ConsoleWorld>("console_fakesdk_test", false, more,
                                                           castdesk::test::ConsoleWorld::Sound::None);
    home = &world->Home();
    // The account header asks for the company list at once.
    ASSERT_TRUE(StartService());
  }
  static void TearDownTestSuite() {
    home = nullptr;
    ConsoleSuite::TearDownTestSuite();
  }
  void SetUp() override {
    fakeondral::Reset();
    std::lock_guard guard(fakeondral::Lock());
    const char* dirs[] = {"app/", "videos/", "music/", "pictures/"};
    for (int i = 0; i < 4; ++i) Fake().dirs[i] = home->filePath(dirs[i]).toStdU16String();
    Fake().cameras = {{u"cam-a", u"Camera A"}, {u"cam-b", u"Camera B"}};
    console::OptionDocument::WaitForWrites();  // the last test's writes land before the file goes
    QFile::remove(OptionFile());
  }
  static QString OptionFile() { return home->filePath("app/Option.json"); }
  static void WriteOptions(const QByteArray& text) {
    QFile file(OptionFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }
  // Answers the next modal box with its first button, keeping its text.
  static void AnswerNextBox(QString* text, int button = 0) { castdesk::test::AnswerNextBox(text, button, true); }
  // A start through the session, as the title dialog's OK sends it once the
  // authority allowed it (a title set; nobody signed in): the text of the
  // warning it shows, empty when it started.
  static QString StartThroughSession(DavavuRazu& window) {
    console::ConsoleSession& session = window.Session();
    QString text;
    QMetaObject::Connection seen = QObject::connect(
        &session, &console::ConsoleSession::warning, [&text](const QString&, const QString& shown) { text = shown; });
    castdesk::test::BoxAnswerer boxes;
    session.TitleChosen(session.Title().isEmpty() ? QStringLiteral("t") : session.Title(), console::ConsoleSessionTestAccess::Portrait(session));
    session.StartAfterTitle(false);
    castdesk::test::WaitUntil([&] { return !session.StartWaiting(); }, 20000);
    QObject::disconnect(seen);
    Inside(window).m_HideMainPromptTimer.stop();  // the question after a live start
    return text;
  }
  static void RecordOnly(DavavuRazu& window) {
    FormOf(Inside(window).m_pSettings).chkSelLive->setChecked(false);
    FormOf(Inside(window).m_pSettings).chkSelRecord->setChecked(true);
  }

  static inline const castdesk::test::TemporaryHome* home = nullptr;
};

TEST_F(FakeSdkTest, TwoScreensAsConfigured) {
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  EXPECT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1366, 768));
}

// Mode x quality x portrait: what goes to the encoder, from a record-only
// start. Education takes the first monitor's size (halved below 高清).
TEST_F(FakeSdkTest, PresetsPerModeQualityAndPortrait) {
  struct Case {
    int model, level;
    bool portrait;
    int encoder;
    const char* size;
    const char* bitrate;
    const char* profile;
    const char* preset;
    const char* frame;
    int audioKbps;
  };
  const Case cases[] = {
      {0, 0, false, 0, "480,360", "1,800,700,700", "0,2", "0,5", "15,15,4,0", 64},
      {0, 1, false, 0, "480,360", "1,600,500,500", "0,1", "0,4", "15,15,3,0", 48},
      {0, 2, false, 0, "480,360", "1,400,256,256", "0,1", "0,2", "15,15,3,0", 48},
      {0, 2, true, 0, "480,360", "1,400,256,256", "0,1", "0,2", "15,15,3,0", 48},
      {1, 0, false, 0, "1366,768", "1,1000,1100,1100", "0,2", "0,5", "15,15,4,0", 64},
      {1, 1, false, 0, "683,384", "1,800,900,900", "0,1", "0,4", "15,15,3,0", 48},
      {1, 2, false, 0, "683,384", "1,600,700,700", "0,1", "0,2", "15,15,3,0", 48},
      {2, 0, false, 0, "1920,1080", "1,1000,1100,1100", "0,2", "0,5", "15,15,4,0", 64},
      {2, 1, false, 0, "1280,720", "1,800,900,900", "0,1", "0,4", "15,15,3,0", 48},
      {2, 2, false, 0, "640,480", "1,600,700,700", "0,1", "0,2", "15,15,3,0", 48},
      {2, 0, true, 0, "480,640", "1,1000,1100,1100", "0,2", "0,5", "15,15,4,0", 64},
      {2, 1, true, 0, "480,640", "1,800,900,900", "0,1", "0,4", "15,15,3,0", 48},
      {2, 2, true, 0, "480,640", "1,600,700,700", "0,1", "0,2", "15,15,3,0", 48},
      // NVENC and the legacy CUDA encoder take their own profile and preset.
      {0, 0, false, 2, "480,360", "1,800,700,700", "2,2", "2,6", "15,15,4,0", 64},
      {0, 1, false, 1, "480,360", "1,600,500,500", "1,2", "1,5", "15,15,3,0", 48},
  };
  DavavuRazu window;
  RecordOnly(window);
  Ui::DlgSetting& dlg = FormOf(Inside(window).m_pSettings);
  QRadioButton* levels[] = {dlg.rbutVideoQuity0, dlg.rbutVideoQuity1, dlg.rbutVideoQuity2};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.model << " quality " << c.level << " portrait " << c.portrait
                                    << " encoder " << c.encoder);
    // (the dialog's own slot would ask for the relay player here)
    window.Session().Settings().SetMode(c.model);
    levels[c.level]->setChecked(true);
    window.Session().TitleChosen(window.Session().Title(), c.portrait);
    {
      std::lock_guard guard(fakeondral::Lock());
      Fake().encoder = c.encoder;
    }
    fakeondral::ClearCalls();
    EXPECT_EQ(StartThroughSession(window), QString());
    std::vector<std::string> expected = {
        "VidParam_SetProfile(" + std::string(c.profile) + ")",
        "VidParam_SetPreset(" + std::string(c.preset) + ")",
        "VidParam_SetBitrate(" + std::string(c.bitrate) + ")",
        "VidParam_SetFrameParams(" + std::string(c.frame) + ")",
        "VidParam_SetSize(" + std::string(c.size) + ")",
        "VidParam_SetFps(15)",
        "AudParam_SetEncAudioParam(2,22050,0,0," + std::to_string(c.audioKbps) + ")",
        "VidParam_SelectEncoder(" + std::to_string(c.encoder) + ")",
    };
    std::vector<std::string> got;
    for (const auto& call : fakeondral::Calls())
      if (call.rfind("VidParam_", 0) == 0 || call.rfind("AudParam_SetEncAudioParam", 0) == 0) got.push_back(call);
    EXPECT_EQ(got, expected) << Joined(got);
    EXPECT_TRUE(Called("RecLive_StartPublish(1,0)")) << Joined(fakeondral::Calls());
    EXPECT_EQ(window.Options().Root()["video"]["liveModel"].asInt(), c.model);
    EXPECT_EQ(window.Options().Root()["video"]["LiveLevel"].asInt(), c.level);
  }

  // Save only: no encoder settings, the encoder selected again, no start.
  fakeondral::ClearCalls();
  window.SaveSettings();
  EXPECT_TRUE(Calls("VidParam_Set").empty()) << Joined(Calls("VidParam_Set"));
  EXPECT_EQ(Calls("VidParam_SelectEncoder").size(), 1u);
  EXPECT_TRUE(Calls("RecLive_").empty());
  EXPECT_TRUE(QFile::exists(OptionFile()));
}

// The start's refusals, at the first failing step, and the file name.
TEST_F(FakeSdkTest, StartErrorsAndFileName) {
  struct Case {
    bool live, record;
    int savePath, start;
    const char* expected;
    bool startCalled;
  };
  const Case cases[] = {
      {true, true, 1, 1, "还没有登录！", false},  // nobody signed in
      {false, true, 0, 1, "设置文件存储路径出错！", false},
      {false, true, 1, 0, "开始直播或保存失败!", true},
      {false, true, 1, 1, "", true},
  };
  DavavuRazu window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    FormOf(Inside(window).m_pSettings).chkSelLive->setChecked(c.live);
    FormOf(Inside(window).m_pSettings).chkSelRecord->setChecked(c.record);
    fakeondral::SetResult("RecLive_SetSavePath", c.savePath);
    fakeondral::SetResult("RecLive_StartPublish", c.start);
    fakeondral::ClearCalls();
    EXPECT_EQ(StartThroughSession(window), QString::fromUtf8(c.expected));
    EXPECT_EQ(!Calls("RecLive_StartPublish").empty(), c.startCalled);
    // Option.json is written before any refusal (on the writer thread).
    console::OptionDocument::WaitForWrites();
    EXPECT_TRUE(QFile::exists(OptionFile()));
  }

  // The title in the file name: '/' made harmless, in the video folder
  // (given without a trailing separator).
  FormOf(Inside(window).m_pSettings).editVideoDir->setText(home->filePath("videos"));
  window.Session().TitleChosen(QStringLiteral("a/b"), false);
  fakeondral::ClearCalls();
  QDateTime now = QDateTime::currentDateTime();
  EXPECT_EQ(StartThroughSession(window), QString());
  std::vector<std::string> paths = Calls("RecLive_SetSavePath");
  ASSERT_EQ(paths.size(), 1u);
  std::string prefix = "RecLive_SetSavePath(" + home->filePath("videos").toStdString() + "/[a_b]";
  EXPECT_EQ(paths[0].rfind(prefix, 0), 0u) << paths[0];
  EXPECT_NE(paths[0].find(".flv,null,null,0)"), std::string::npos) << paths[0];
  QString stamp = QString::fromStdString(paths[0].substr(prefix.size(), 15));
  EXPECT_LE(qAbs(QDateTime::fromString(stamp, "yyyyMMdd-hhmmss").secsTo(now)), 2) << paths[0];

  // A failed write of Option.json is logged and the start goes on.
  QFile blocker(home->filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().dirs[0] = home->filePath("blocker/").toStdU16String();
  }
  DavavuRazu unwritable;
  RecordOnly(unwritable);
  fakeondral::ClearCalls();
  EXPECT_EQ(StartThroughSession(unwritable), QString());
  EXPECT_TRUE(Called("RecLive_StartPublish(1,0)"));
}

// Option.json of every shape: the window comes up with the defaults for
// what is missing or of the wrong type, and what is there reaches the SDK.
TEST_F(FakeSdkTest, OptionFilesOfEveryShape) {
  struct Case {
    const char* json;
    int cursor;       // RLGrap_EnableCursorCapture
    int model;        // checked mode radio button
    int level;        // checked quality radio button
    const char* speaker;  // AudParam_ calls of kind 1
  };
  const Case cases[] = {
      {"", 1, 0, 0, "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {"not json {", 1, 0, 0, "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {"[1,2,3]", 1, 0, 0, "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {"\"text\"", 1, 0, 0, "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {R"({"video":[1],"audio":7,"camera":"x","save":{},"Effect":[]})", 1, 0, 0,
       "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {R"({"video":{"Mouse":"no","liveModel":"1","LiveLevel":7,"save":[]}})", 1, 0, 0,
       "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {R"({"video":{"Mouse":false,"liveModel":1,"LiveLevel":2}})", 0, 1, 2,
       "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {R"({"video":{"liveModel":2,"LiveLevel":1}})", 1, 2, 1, "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {R"({"video":{"liveModel":9}})", 1, 0, 0, "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
      {R"({"audio":{"spkdev":"spk2","usespk":false,"spkvol":0.25}})", 1, 0, 0,
       "AudParam_SetCurrent(1,spk2) AudParam_Enable(1,0) AudParam_SetVolume(1,25)"},
      // The switch and volume stand without a device too.
      {R"({"audio":{"spkdev":"","usespk":false,"spkvol":0.25}})", 1, 0, 0,
       "AudParam_Enable(1,0) AudParam_SetVolume(1,25)"},
      {R"({"audio":{"spkdev":5,"usespk":"yes","spkvol":"x"}})", 1, 0, 0,
       "AudParam_Enable(1,1) AudParam_SetVolume(1,100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    fakeondral::Reset();
    SetUp();
    if (*c.json) WriteOptions(c.json);
    fakeondral::ClearCalls();
    auto window = std::make_unique<DavavuRazu>();
    EXPECT_TRUE(Called("RLGrap_EnableCursorCapture(" + std::to_string(c.cursor) + ")"));
    Ui::DlgSetting& dlg = FormOf(Inside(*window).m_pSettings);
    QRadioButton* models[] = {dlg.EntertainmentRadioButton, dlg.EducationRadioButton, dlg.BroadcastRadioButton};
    QRadioButton* levels[] = {dlg.rbutVideoQuity0, dlg.rbutVideoQuity1, dlg.rbutVideoQuity2};
    EXPECT_TRUE(models[c.model]->isChecked());
    EXPECT_TRUE(levels[c.level]->isChecked());
    EXPECT_EQ(Inside(*window).ui.CameraWindows->isHidden(), c.model != 1);
    EXPECT_EQ(dlg.editVideoDir->text(), home->filePath("videos/"));
    EXPECT_TRUE(dlg.chkSelLive->isChecked());
    std::string speaker;
    for (const auto& call : Calls("AudParam_"))
      if (call.find("(1,") != std::string::npos && call.rfind("AudParam_SetEncAudioParam", 0) != 0)
        speaker += (speaker.empty() ? "" : " ") + call;
    EXPECT_EQ(speaker.substr(0, std::string(c.speaker).size()), c.speaker) << speaker;
    // The next save writes a whole, well-formed document.
    EXPECT_TRUE(window->close());
    window.reset();
    QFile saved(OptionFile());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QByteArray text = saved.readAll();
    EXPECT_TRUE(text.contains("\"liveModel\" : " + QByteArray::number(c.model))) << text.constData();
    EXPECT_TRUE(text.contains("\"Effect\" : null") || text.contains("\"Effect\" : [")) << text.constData();
  }
}

// With Education and the camera switch stored, the window opens with the
// switch on; with no camera the window comes up first and the box stands
// over it, and the switch, off, is what the next save keeps. A start with
// the switch stored in another mode leaves it off.
TEST_F(FakeSdkTest, StoredCameraSwitchInEducation) {
  WriteOptions(R"({"video":{"liveModel":1,"CameraCheckBox":true}})");
  ds::SimClearCameras();
  {
    QString text;
    bool overTheWindow = false;
    DavavuRazu window;
    castdesk::test::AnswerNext([&](QWidget* shown, int attempt) {
      auto* box = qobject_cast<QMessageBox*>(shown);
      if (!box) return false;
      if (attempt == 0) {
        text = box->text();
        overTheWindow = box->parentWidget() == &window && window.isVisible();
      }
      box->buttons().at(0)->click();
      return true;
    });
    QCoreApplication::processEvents();
    EXPECT_TRUE(text.isEmpty());  // nothing before the window shows
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return !text.isEmpty(); }, 10000));
    EXPECT_EQ(text, QStringLiteral("请检查是否有摄像头设备！"));
    EXPECT_TRUE(overTheWindow);
    EXPECT_FALSE(Inside(window).ui.CameraWindows->isChecked());
    // Asked for again: the same box, the switch stays off.
    text.clear();
    AnswerNextBox(&text);
    Inside(window).ui.CameraWindows->click();
    EXPECT_EQ(text, QStringLiteral("请检查是否有摄像头设备！|确定"));
    EXPECT_FALSE(Inside(window).ui.CameraWindows->isChecked());
    EXPECT_TRUE(window.close());
  }
  {
    QFile saved(OptionFile());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("\"CameraCheckBox\" : false"));
  }
  WriteOptions(R"({"video":{"liveModel":0,"CameraCheckBox":true}})");
  DavavuRazu entertainment;
  EXPECT_FALSE(Inside(entertainment).ui.CameraWindows->isChecked());
}

// A device picked from its menu, the switch left alone: the window closed
// and made again shows the device on and the SDK captures it; a volume
// comes back as it was left, start after start.
TEST_F(FakeSdkTest, SoundDevicesAsTheUserLeftThem) {
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().devices[0] = {{u"mic-1", u"Microphone 1"}, {u"mic-2", u"Microphone 2"}};
    Fake().current[0] = u"mic-1";
  }
  {
    DavavuRazu window;
    Inside(window).ui.slidOutputVolume->setValue(25);
    QMenu* mics = window.MicMenu();
    window.OnMicClicked();
    mics->hide();
    ASSERT_EQ(Entries(mics), (QStringList{"Microphone 1|mic-1", "Microphone 2|mic-2"}));
    mics->actions().at(1)->trigger();
    EXPECT_EQ(Entries(mics, true), QStringList{"Microphone 2|mic-2"});
    EXPECT_TRUE(window.close());
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    fakeondral::ClearCalls();
    DavavuRazu window;
    EXPECT_TRUE(Inside(window).ui.chkAudioInput->isChecked());
    EXPECT_TRUE(Inside(window).ui.slidInputVolume->isEnabled());
    EXPECT_EQ(Inside(window).ui.slidInputVolume->value(), 100);
    EXPECT_EQ(Inside(window).ui.slidOutputVolume->value(), 25);
    EXPECT_TRUE(Called("AudParam_SetCurrent(0,mic-2)")) << Joined(Calls("AudParam_"));
    {
      std::lock_guard guard(fakeondral::Lock());
      EXPECT_EQ(Fake().enabled[0], 1);
      EXPECT_FLOAT_EQ(Fake().volume[0], 1.0f);
      EXPECT_NEAR(Fake().volume[1], 0.25f, 0.001f);
    }
    EXPECT_TRUE(window.close());
  }
}

// Sound a start hears: a device switched off never, before, during or
// after a run, also through a pause; with both off the start opens the
// speakers for its sound track, at volume 0 before they go on, and closes
// them with the run. Every call of the run is replayed on a model of the
// SDK's devices.
TEST_F(FakeSdkTest, ASwitchedOffDeviceIsNeverHeard) {
  struct Case {
    bool speakers, microphone;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "speakers " << c.speakers << " microphone " << c.microphone);
    DavavuRazu window;
    RecordOnly(window);
    Inside(window).ui.chkAudioOutput->setChecked(c.speakers);
    Inside(window).ui.chkAudioInput->setChecked(c.microphone);
    int enabled[2], volume[2];
    {
      std::lock_guard guard(fakeondral::Lock());
      for (int kind : {0, 1}) enabled[kind] = Fake().enabled[kind], volume[kind] = int(Fake().volume[kind] * 100 + 0.5f);
    }
    fakeondral::ClearCalls();
    EXPECT_EQ(StartThroughSession(window), QString());
    {
      std::lock_guard guard(fakeondral::Lock());
      EXPECT_TRUE(Fake().enabled[0] || Fake().enabled[1]);  // a sound track
    }
    auto report = [&](int status) {
      {
        std::lock_guard guard(fakeondral::Lock());
        Fake().status.status = status;
      }
      RecorderStatusCallback(status, 0, &window);
      QCoreApplication::processEvents();
    };
    report(eLivePrepare);
    report(eLiveLiveing);
    window.SwitchSource(false);
    window.SwitchSource(true);
    EXPECT_EQ(Inside(window).ui.chkAudioOutput->isChecked(), c.speakers);
    EXPECT_EQ(Inside(window).ui.chkAudioInput->isChecked(), c.microphone);
    Inside(window).ui.pbutStartLive->setChecked(false);
    report(eLiveIdle);
    const bool on[2] = {c.microphone, c.speakers};
    for (const std::string& call : Calls("AudParam_")) {
      int kind = -1, value = -1;
      if (sscanf(call.c_str(), "AudParam_Enable(%d,%d)", &kind, &value) == 2) enabled[kind] = value;
      else if (sscanf(call.c_str(), "AudParam_SetVolume(%d,%d)", &kind, &value) == 2) volume[kind] = value;
      else continue;
      for (int k : {0, 1})
        if (!on[k]) EXPECT_FALSE(enabled[k] && volume[k] > 0) << "kind " << k << " heard at " << call << "\n" << Joined(Calls("AudParam_"));
    }
    // After the run: the user's switches in the SDK, the volumes as they were.
    EXPECT_EQ(enabled[0], int(c.microphone));
    EXPECT_EQ(enabled[1], int(c.speakers));
    EXPECT_EQ(volume[0], 100);
    EXPECT_EQ(volume[1], 100);
    EXPECT_EQ(window.Options().Root()["audio"]["usemic"].asBool(), c.microphone);
    EXPECT_TRUE(window.close());
  }
}

TEST_F(FakeSdkTest, SourcesOnTwoScreens) {
  DavavuRazu window;
  EXPECT_EQ(Entries(window.SourceMenu()), (QStringList{"Screen 1|ScreenRecording0", "Screen 2|ScreenRecording1",
                                                       "Camera A|cam-a", "Camera B|cam-b"}));
  // Nothing stored: the last camera, started at 640x480; the preview
  // callback registered once, for 640x480 frames.
  EXPECT_EQ(Entries(window.SourceMenu(), true), QStringList{"Camera B|cam-b"});
  EXPECT_TRUE(Called("RLGrap_SetSource_Camera(cam-b,640,480)"));
  EXPECT_EQ(Calls("RLGrap_SetPreviewCbInfo"), std::vector<std::string>{"RLGrap_SetPreviewCbInfo(640,480)"});

  // The second screen, right of the primary: its whole rectangle, right and
  // bottom exclusive. (The offscreen platform makes its leftmost screen the
  // primary one, so a screen left of the primary cannot be set up here.)
  fakeondral::ClearCalls();
  window.SelectSourceAction(window.SourceMenu()->actions().at(1));
  EXPECT_EQ(window.Options().Settings({}, {}).cameraName, "ScreenRecording1");
  EXPECT_TRUE(Called("RLGrap_SetSource_Desktop(0,0,1366,0,2646,1024,1)")) << Joined(Calls("RLGrap_"));
  EXPECT_TRUE(Called("RLGrap_SwitchToSource(0)"));
  window.SelectSourceAction(window.SourceMenu()->actions().at(0));
  EXPECT_TRUE(Called("RLGrap_SetSource_Desktop(0,0,0,0,1366,768,1)"));
  EXPECT_EQ(Calls("RLGrap_SetPreviewCbInfo").size(), 0u);  // still the first registration

  // While started, picking an entry pauses (the picture source) and starts
  // it; while paused it only starts it.
  fakeondral::ClearCalls();
  window.SelectSourceAction(window.SourceMenu()->actions().at(2));
  EXPECT_TRUE(Called("RLGrap_SetSource_Image(640,480,2560)")) << Joined(Calls("RLGrap_"));
  EXPECT_TRUE(Called("RLGrap_SetSource_Camera(cam-a,640,480)"));
  Inside(window).ui.chkCamera->setChecked(false);
  fakeondral::ClearCalls();
  window.SelectSourceAction(window.SourceMenu()->actions().at(3));
  EXPECT_TRUE(Calls("RLGrap_SetSource_Image").empty());
  EXPECT_TRUE(Called("RLGrap_SetSource_Camera(cam-b,640,480)"));

  // A stored camera that was unplugged while another remains: the last one.
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().cameras = {{u"cam-a", u"Camera A"}};
  }
  window.FillCameraMenu();
  EXPECT_EQ(Entries(window.SourceMenu(), true), QStringList{"Camera A|cam-a"});
  EXPECT_EQ(window.Options().Settings({}, {}).cameraName, "cam-a");

  // A switch toggled from inside a running switch does nothing.
  Inside(window).m_bSourceSwitchEnabled = false;
  fakeondral::ClearCalls();
  Inside(window).ui.chkCamera->setChecked(false);
  EXPECT_TRUE(Calls("RLGrap_").empty());
  Inside(window).m_bSourceSwitchEnabled = true;
}

TEST_F(FakeSdkTest, RefusedSources) {
  DavavuRazu window;
  // The desktop refused: the box, the switch off, the switch call anyway.
  Inside(window).ui.chkCamera->setChecked(false);
  window.Options().SetCameraName("ScreenRecording1");
  fakeondral::SetResult("RLGrap_SetSource_Desktop", 0);
  fakeondral::ClearCalls();
  QString text;
  AnswerNextBox(&text);
  Inside(window).ui.chkCamera->setChecked(true);
  EXPECT_EQ(text, QStringLiteral("屏幕录制失败！|确定"));
  EXPECT_FALSE(Inside(window).ui.chkCamera->isChecked());
  EXPECT_TRUE(Called("RLGrap_SwitchToSource(0)"));
  EXPECT_EQ(Inside(window).m_bSourceActive, 0);

  // A stored number past the screens: the same box and no capture call.
  fakeondral::SetResult("RLGrap_SetSource_Desktop", 1);
  window.Options().SetCameraName("ScreenRecording2");  // past the two screens
  fakeondral::ClearCalls();
  text.clear();
  AnswerNextBox(&text);
  Inside(window).ui.chkCamera->setChecked(true);
  EXPECT_EQ(text, QStringLiteral("屏幕录制失败！|确定"));
  EXPECT_TRUE(Calls("RLGrap_SetSource_Desktop").empty());

  // A camera refused: no box, the first entry (the first screen) becomes
  // the chosen source, the switch ends on with nothing new started.
  Inside(window).ui.chkCamera->setChecked(false);
  window.Options().SetCameraName("cam-a");
  fakeondral::SetResult("RLGrap_SetSource_Camera", 0);
  fakeondral::ClearCalls();
  Inside(window).ui.chkCamera->setChecked(true);
  EXPECT_EQ(window.Options().Settings({}, {}).cameraName, "ScreenRecording0");
  EXPECT_EQ(Entries(window.SourceMenu(), true), QStringList{"Screen 1|ScreenRecording0"});
  EXPECT_TRUE(Inside(window).ui.chkCamera->isChecked());
  EXPECT_TRUE(Called("RLGrap_SwitchToSource(2)"));
  EXPECT_TRUE(Calls("RLGrap_SetSource_Desktop").empty());
}

// Frames from a capture thread reach the view at 560x420, repainted on the
// GUI thread.
TEST_F(FakeSdkTest, PreviewFramesReachTheView) {
  DavavuRazu window;
  window.show();
  RLGrapPreviewCb callback;
  void* user;
  {
    std::lock_guard guard(fakeondral::Lock());
    callback = Fake().previewCallback;
    user = Fake().previewUser;
  }
  ASSERT_NE(callback, nullptr);
  std::vector<uint32_t> frame(1920 * 1080, 0xff3060c0u);
  std::thread capture([&] { callback(0, 1920, 1080, frame.data(), 1920 * 4, user); });
  capture.join();
  QImage image = Inside(window).ui.widCameraView->Image();
  EXPECT_EQ(image.size(), QSize(560, 420));
  EXPECT_EQ(image.pixel(280, 210), 0xff3060c0u);
  // A frame that cannot be one is dropped.
  callback(0, 0, 0, nullptr, 0, user);
  EXPECT_EQ(Inside(window).ui.widCameraView->Image().size(), QSize(560, 420));
}

// The status handling reads the record when the SDK reports, not later.
TEST_F(FakeSdkTest, StatusReportsFromTheRecord) {
  DavavuRazu window;
  window.show();
  auto report = [&](int status, unsigned value) { RecorderStatusCallback(status, value, &window); };
  auto settle = [] { QCoreApplication::processEvents(); };
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().status.stats.inputFps = 14.96f;
    Fake().status.stats.encodeFps = 9.0f;
    Fake().status.stats.elapsedMs = 3723000;
    Fake().status.rtmp[0].sendStats.sendRateBps = 812345;
  }
  window.SwitchSource(true);
  ASSERT_EQ(Inside(window).m_bSourceActive, 1);
  report(eLiveStatistics, 0);
  settle();
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral(" Fps:15.0(9.0)  Up:812.3 kbit/s"));
  ASSERT_NE(Inside(window).ui.labLiveTime->pixmap().toImage().size(), QSize());
  window.SwitchSource(false);
  report(eLiveStatistics, 0);
  settle();
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral(" Fps:0.0(0.0)  Up:812.3 kbit/s"));

  report(eLiveRtmpLost, 1);
  settle();
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral("连接被断开。"));

  // Output index 1; the SDK resets the attempt right after 29.
  auto attempt = [](int n, int nextMs) {
    std::lock_guard guard(fakeondral::Lock());
    Fake().status.rtmp[1].attempt = n;
    Fake().status.rtmp[1].nextAttemptMs = nextMs;
  };
  attempt(2, 0);
  report(eLiveRtmpReconnecting, 1);
  settle();
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral("正在进行第 2 次重连。"));
  report(eLiveRtmpReconnected, 1);
  attempt(0, 0);
  settle();
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral("第 2 次重连成功，正在直播。"));

  // A running live (status 2): failures 1 to 3 only say so, 4 stops it; a
  // burst that skips 4 still stops.
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().status.status = eLiveLiveing;
  }
  for (int skipTo : {4, 5}) {
    {
      QSignalBlocker block(Inside(window).ui.pbutStartLive);
      Inside(window).ui.pbutStartLive->setChecked(true);
    }
    report(eLiveLiveing, 0);  // the session's run
    settle();
    fakeondral::ClearCalls();
    for (int n = 1; n <= 3; ++n) {
      attempt(n, 30500);
      report(eLiveRtmpReconnectFailed, 1);
      settle();
      EXPECT_EQ(Inside(window).ui.labelFps->text(),
                QStringLiteral("第 %1 次重连失败，30 秒后将再次尝试。").arg(n));
      EXPECT_TRUE(Inside(window).ui.pbutStartLive->isChecked());
    }
    attempt(skipTo, 30000);
    report(eLiveRtmpReconnectFailed, 1);
    attempt(0, 0);
    settle();
    EXPECT_FALSE(Inside(window).ui.pbutStartLive->isChecked()) << skipTo;
    EXPECT_TRUE(Called("RecLive_StopPublish()")) << skipTo;
    EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral("第 %1 次重连失败，30 秒后将再次尝试。").arg(skipTo));
    EXPECT_FALSE(window.Session().Publishing());
  }
}

// Unplugging the only microphone: after the device-change status its menu
// is empty and its controls disabled; the speaker's stay.
TEST_F(FakeSdkTest, MicrophoneUnpluggedRebuildsItsMenu) {
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().devices[1] = {{u"spk", u"Speakers"}, {u"hdmi", u"HDMI"}};
    Fake().current[1] = u"hdmi";
  }
  DavavuRazu window;
  EXPECT_EQ(Entries(window.SpeakerMenu()), (QStringList{"Speakers|spk", "HDMI|hdmi"}));
  EXPECT_EQ(Entries(window.SpeakerMenu(), true), QStringList{"HDMI|hdmi"});
  EXPECT_EQ(Entries(window.MicMenu(), true), QStringList{"Microphone|mic"});
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().devices[0].clear();
    Fake().current[0].clear();
  }
  RecorderStatusCallback(eLiveAudioDevChanged, 0, &window);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.MicMenu()->actions().isEmpty());
  EXPECT_FALSE(Inside(window).ui.chkAudioInput->isEnabled());
  EXPECT_FALSE(Inside(window).ui.slidInputVolume->isEnabled());
  EXPECT_FALSE(Inside(window).ui.pbutAudMicDev->isEnabled());
  EXPECT_TRUE(Inside(window).ui.chkAudioOutput->isEnabled());
  EXPECT_TRUE(Inside(window).ui.pbutAudOutDev->isEnabled());

  // A kind the recorder reports disabled: unchecked, slider off, button on.
  {
    std::lock_guard guard(fakeondral::Lock());
    Fake().enabled[1] = 0;
  }
  window.FillAudioDeviceMenus();
  EXPECT_FALSE(Inside(window).ui.chkAudioOutput->isChecked());
  EXPECT_FALSE(Inside(window).ui.slidOutputVolume->isEnabled());
  EXPECT_TRUE(Inside(window).ui.pbutAudOutDev->isEnabled());

  // Picking a device the recorder refuses changes nothing.
  fakeondral::SetResult("AudParam_SetCurrent", 0);
  window.on_menuAudioDevSpks_triggered(window.SpeakerMenu()->actions().at(0));
  EXPECT_EQ(Entries(window.SpeakerMenu(), true), QStringList{"HDMI|hdmi"});
  EXPECT_FALSE(window.Options().Root()["audio"].isMember("spkdev"));
}

TEST_F(FakeSdkTest, HoverPreviewLetterbox) {
  PreviewUI preview;
  EXPECT_EQ(preview.size(), QSize(326, 286));
  EXPECT_TRUE(preview.ui.label->isHidden());
  QImage frame(1280, 720, QImage::Format_ARGB32);
  frame.fill(QColor(255, 0, 0));
  preview.DrawFrame(frame);
  QImage image = preview.Image();
  ASSERT_EQ(image.size(), QSize(320, 240));
  const QRgb red = qRgb(255, 0, 0);
  EXPECT_EQ(image.pixel(0, 30), red);
  EXPECT_EQ(image.pixel(319, 209), red);
  for (QPoint p : {QPoint(0, 29), QPoint(319, 210), QPoint(160, 0), QPoint(160, 239)})
    EXPECT_NE(image.pixel(p), red) << p.x() << "," << p.y();
  // Hatched grey bands: grey and black both occur above the frame.
  bool grey = false, black = false;
  for (int x = 0; x < 320; ++x)
    for (int y = 0; y < 30; ++y) {
      grey |= image.pixel(x, y) == qRgb(100, 100, 100);
      black |= image.pixel(x, y) == qRgb(0, 0, 0);
    }
  EXPECT_TRUE(grey && black);

  preview.DrawFrame(QImage());
  image = preview.Image();
  EXPECT_NE(image.pixel(160, 120), red);

  // Captions: a short one stands still, a long one runs; both as plain text.
  preview.SetCaption("<b>x</b>");
  EXPECT_TRUE(preview.ui.widget->ui.label->text().contains("&lt;b&gt;x&lt;/b&gt;"));
  EXPECT_TRUE(preview.ui.widget->ui.label_2->text().isEmpty());
  preview.SetCaption(QString(60, QChar(u'长')));
  EXPECT_TRUE(preview.ui.widget->Running());
  EXPECT_EQ(preview.ui.widget->ui.label->text(), preview.ui.widget->ui.label_2->text());
  preview.MoveTo(QPoint(40, 50));
  EXPECT_EQ(preview.pos(), QPoint(40, 50));
}

// Window states: maximising outside the live layout snaps back; the hide
// question answered No leaves the window and does not come back.
TEST_F(FakeSdkTest, WindowStatesAndHideQuestion) {
  DavavuRazu window;
  window.show();
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bLayoutDone; }));
  window.showMaximized();
  ASSERT_TRUE(WaitUntil([&] { return !window.isMaximized(); }));
  EXPECT_FALSE(Inside(window).ui.MaxButton->isChecked());
  EXPECT_EQ(Inside(window).m_bMaximized, 0);

  window.showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bMiniMode == 1; }));
  window.showNormal();
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bMiniMode == 0; }));

  QString text;
  AnswerNextBox(&text, 1);
  Inside(window).m_HideMainPromptTimer.start(100);
  ASSERT_TRUE(WaitUntil([&] { return !text.isEmpty(); }));
  EXPECT_TRUE(text.startsWith(QStringLiteral("是否需要隐藏主界面？|"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("确 定")) && text.contains(QStringLiteral("取 消"))) << text.toStdString();
  QTest::qWait(50);
  EXPECT_FALSE(Inside(window).m_HideMainPromptTimer.isActive());
  EXPECT_FALSE(window.isMinimized());

  // Esc and Return do not close the window.
  QTest::keyClick(&window, Qt::Key_Escape);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_TRUE(window.isVisible());

  // The relay row follows the settings dialog's choice.
  window.ShowRelayPanels(true);
  EXPECT_FALSE(Inside(window).ui.widget_9->isHidden());
  window.ShowRelayPanels(false);
  EXPECT_TRUE(Inside(window).ui.widget_9->isHidden());
}

// The main window on the 1366x768 screen as its user sees it.
TEST_F(FakeSdkTest, MainWindowOn1366x768) {
  DavavuRazu window;
  window.show();
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bLayoutDone; }));
  QCoreApplication::processEvents();
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_TRUE(screen.contains(QRect(QPoint(0, 0), window.size()))) << window.width() << "x" << window.height();
  // Nothing of the left column is cut: each control lies inside the window.
  for (QWidget* w : std::initializer_list<QWidget*>{Inside(window).ui.widCameraView, Inside(window).ui.pbutStartLive,
                                                    Inside(window).ui.slidInputVolume, Inside(window).ui.CameraWindows,
                                                    Inside(window).ui.rtmpView04, Inside(window).ui.labelFps,
                                                    Inside(window).ui.pbutSetting, Inside(window).ui.CloseButton}) {
    if (w->isHidden()) continue;
    QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
    EXPECT_TRUE(window.rect().contains(r)) << w->objectName().toStdString();
  }
  QImage shot = window.grab().toImage();
  EXPECT_EQ(shot.size(), window.size());
  castdesk::test::SaveShot(shot, "castdesk_main_1366x768.png");
}

// Text from the service never renders as markup: the company name in the
// title (and the window title), the user's signature tip, the service's
// message in a box.
TEST_F(FakeSdkTest, ServiceTextIsShownAsPlainText) {
  DavavuRazu window;
  const QString name = QStringLiteral("<b>Acme</b><a href='x'>y</a><img src=/etc/passwd>");
  window.SetCompanyName(name);
  EXPECT_EQ(Inside(window).ui.label_3->text(), name);
  EXPECT_EQ(Inside(window).ui.label_3->textFormat(), Qt::PlainText);
  EXPECT_EQ(window.windowTitle(), name);

  castdesk::test::BoxAnswerer boxes;
  account::ShowNetworkWarning(&window, name);
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, name);
  EXPECT_EQ(boxes.Boxes()[0].format, Qt::PlainText);
}

// The settings dialog leaves the window as a start in the same mode does:
// relay panels only in relay mode, and no empty band where they were.
TEST_F(FakeSdkTest, LayoutAfterTheSettingsEqualsTheStartLayout) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    WriteOptions(QByteArray(R"({"video":{"liveModel":)") + QByteArray::number(mode) + "}}");
    DavavuRazu window;
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bLayoutDone; }));
    QCoreApplication::processEvents();
    const QSize atStart = window.size();
    EXPECT_TRUE(Inside(window).ui.widget_9->isHidden());
    castdesk::test::DialogAnswerer closer([&](QWidget* w, int) {
      if (w != Inside(window).m_pSettings) return false;
      Inside(window).m_pSettings->close();
      return true;
    });
    window.on_pbutSetting_clicked();
    QCoreApplication::processEvents();
    EXPECT_TRUE(Inside(window).ui.widget_9->isHidden());
    EXPECT_EQ(window.width(), atStart.width());
    // No band where the panels were: the height the contents need.
    EXPECT_LE(window.height(), atStart.height());
    EXPECT_EQ(window.height(), window.minimumSizeHint().height());
  }
}

// A slow start: the window shows after its layout timer would have run out,
// and still opens at the height its contents need.
TEST_F(FakeSdkTest, AWindowShownLateOpensAtTheHeightItsContentsNeed) {
  DavavuRazu window;
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  window.show();
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bLayoutDone; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(window.height(), window.minimumSizeHint().height());
}

// A window manager that reports the width the window was mapped at only
// after the start's fit (a loaded machine, under openbox) does not leave it
// that wide, its controls off where a user finds them; later, a change of
// width stands.
TEST_F(FakeSdkTest, ALateReportOfTheMappedWidthDoesNotUndoTheFit) {
  DavavuRazu window;
  window.show();
  const int mapped = window.width();
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bLayoutDone; }));
  QCoreApplication::processEvents();
  const int fitted = window.width();
  ASSERT_GT(mapped, fitted);
  window.windowHandle()->resize(mapped, window.height());
  QCoreApplication::processEvents();
  EXPECT_EQ(window.width(), fitted);
  EXPECT_EQ(window.windowHandle()->width(), fitted);

  Inside(window).m_WidthFitSettles.setRemainingTime(0);
  window.windowHandle()->resize(mapped, window.height());
  QCoreApplication::processEvents();
  EXPECT_EQ(window.width(), mapped);

  // Also when an inner layout settles smaller just as the resize arrives
  // (a pass late on a loaded machine): the height fit keeps the new width.
  window.resize(fitted, window.height() + 40);
  QCoreApplication::processEvents();
  QCoreApplication::postEvent(&window, new QEvent(QEvent::LayoutRequest));
  window.windowHandle()->resize(mapped, window.height());
  QCoreApplication::processEvents();
  EXPECT_EQ(window.width(), mapped);
  EXPECT_EQ(window.height(), window.minimumSizeHint().height());
}

// Qt's own dialogs speak the interface's language: a standard button and
// the file dialog's texts in Chinese whatever the system's locale.
TEST_F(FakeSdkTest, QtsOwnTextsAreChinese) {
  InstallQtTranslations(world->Qt().App());  // the test's locale is not Chinese
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("打开"));
}

}  // namespace
