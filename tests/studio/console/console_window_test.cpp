// The main window made in-process on the offscreen platform, with the
// simulated sound devices and private XDG folders.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QSlider>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>
#include <QTest>
#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "platform/flash/flash.h"
#include "platform/dshow/camera_model.h"
#include "sdk/api/ondral.h"
#include "sdk/sdk_test_util.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/session_access.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/windows/notice_widgets.h"
#include "studio/console/windows/chat_page.h"
#include "studio/console/qt_print.h"
#include "studio/console/test_live_account.h"
#include "tests/fixtures/qtworld/console_world.h"
#include "tests/fixtures/http/operator_service.h"

namespace {

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 60000) { return castdesk::test::WaitUntil(done, timeoutMs); }

class ConsoleWindowTest : public castdesk::test::ConsoleSuite {
 protected:
  static void SetUpTestSuite() {
    // The desktop capture reads the Xvfb; the window itself draws offscreen.
    castdesk::test::QtWorld::Options more;
    more.beforeApp = [](const castdesk::test::TemporaryHome&) {
      qputenv("CASTDESK_API_HOST", "http://127.0.0.1:9");  // the start-up version check stays on loopback
    };
    world = std::make_unique<castdesk::test::ConsoleWorld>("console_window_test", true, more);
    ASSERT_TRUE(world->Up());
    // Speakers playing 440 Hz, a microphone hearing 1000 Hz.
    castdesk::test::UseTwoTones();
    for (const char16_t* id : {u"cam-a", u"cam-b"}) castdesk::test::AddCamera(id, {castdesk::test::RgbType(640, 480)});
    // The account header asks for the company list at once.
    ASSERT_TRUE(StartService());
  }

  // Answers the next modal box with its first button.
  static void AnswerNextBox(QString* text) { castdesk::test::AnswerNextBox(text); }
};

TEST_F(ConsoleWindowTest, FormAndScreenshot) {
  DavavuRazu window;
  window.show();
  for (const char* name :
       {"widget_6", "verticalWidget", "MinButton", "CloseButton", "MaxButton", "widHeadArea", "pbutSetting",
        "widCameraView", "pbutCameraDev", "labLiveTime", "chkCamera", "CameraPushButton", "CameraWindows",
        "chkAudioOutput", "slidOutputVolume", "pbutAudOutDev", "chkAudioInput", "slidInputVolume",
        "pbutAudMicDev", "pbutStartLive", "rtmpView01", "rtmpView04", "labelFps", "label_7", "widget_8"})
    EXPECT_NE(window.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(Inside(window).ui.widCameraView->size(), QSize(560, 420));
  EXPECT_EQ(Inside(window).ui.label_3->text(), QStringLiteral("Talvo直播"));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  // No stored settings: both sound sides on at full volume.
  EXPECT_TRUE(Inside(window).ui.chkAudioOutput->isChecked());
  EXPECT_EQ(Inside(window).ui.slidOutputVolume->value(), 100);
  EXPECT_FALSE(Inside(window).ui.widCameraView->Image().isNull());

  // The start-up collapse: no chat panel, narrower by the panel and 1 px.
  EXPECT_EQ(window.width(), 957);
  int panelWidth = Inside(window).ui.widget_8->width();
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).m_bLayoutDone; }));
  // (down to what the layout's left column needs)
  EXPECT_LE(window.width(), std::max(957 - (panelWidth + 1), window.layout()->minimumSize().width()) + 1);
  EXPECT_LT(window.width(), 600);
  EXPECT_TRUE(Inside(window).ui.widget_8->isHidden());
  EXPECT_FALSE(Inside(window).ui.MaxButton->isEnabled());
  EXPECT_EQ(FormOf(Inside(window).m_pChatPage).SwitchPushButton->toolTip(), QStringLiteral("隐藏预览界面"));

  // The camera's preview frames, scaled for the view, before the picture.
  for (int i = 0; i < 600 && Inside(window).ui.widCameraView->Image().size() != QSize(560, 420); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  QImage shot = window.grab().toImage();
  EXPECT_EQ(shot.size(), window.size());
  castdesk::test::SaveShot(shot, "castdesk_main.png");
}

TEST_F(ConsoleWindowTest, StatusTexts) {
  DavavuRazu window;
  Inside(window).ui.chkCamera->setChecked(false);  // paused
  ASSERT_EQ(Inside(window).m_bSourceActive, 0);
  emit window.cbRecorderStatus(eLiveRtmpLost, 0, {});
  QCoreApplication::processEvents();
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral("连接被断开。"));
  // The values travel with the report: what the record says later does not matter.
  emit window.cbRecorderStatus(eLiveRtmpReconnected, 0, {2, 0});
  QCoreApplication::processEvents();
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral("第 2 次重连成功，正在直播。"));

  // A running live, as far as the button is concerned.
  auto checkStart = [&] {
    QSignalBlocker block(Inside(window).ui.pbutStartLive);
    Inside(window).ui.pbutStartLive->setChecked(true);
  };
  checkStart();
  emit window.cbRecorderStatus(eLiveRtmpReconnectFailed, 0, {3, 5000});
  QCoreApplication::processEvents();
  EXPECT_TRUE(Inside(window).ui.pbutStartLive->isChecked());
  emit window.cbRecorderStatus(eLiveRtmpReconnectFailed, 0, {4, 5000});
  QCoreApplication::processEvents();
  EXPECT_FALSE(Inside(window).ui.pbutStartLive->isChecked());
  EXPECT_EQ(Inside(window).ui.labelFps->text(), QStringLiteral("第 4 次重连失败，5 秒后将再次尝试。"));

  checkStart();
  emit window.cbRecorderStatus(eLivePrepare, 0, {});
  QCoreApplication::processEvents();
  EXPECT_TRUE(Inside(window).ui.pbutStartLive->isChecked());
  EXPECT_FALSE(Inside(window).ui.pbutStartLive->isEnabled());
  EXPECT_FALSE(Inside(window).ui.pbutSetting->isEnabled());
  emit window.cbRecorderStatus(eLiveIdle, 0, {});
  QCoreApplication::processEvents();
  EXPECT_TRUE(Inside(window).ui.pbutStartLive->isEnabled());
  EXPECT_FALSE(Inside(window).ui.pbutStartLive->isChecked());
}

TEST_F(ConsoleWindowTest, SoundControlsWriteTheirKeys) {
  DavavuRazu window;
  Inside(window).ui.slidOutputVolume->setValue(37);
  EXPECT_EQ(Inside(window).ui.slidOutputVolume->toolTip(), "37%");
  EXPECT_DOUBLE_EQ(window.Options().Root()["audio"]["spkvol"].asDouble(), 0.37);
  EXPECT_NEAR(AudParam_GetVolume(1), 0.37, 0.01);
  Inside(window).ui.chkAudioInput->setChecked(false);
  EXPECT_FALSE(AudParam_IsEnabled(0));
  EXPECT_FALSE(Inside(window).ui.slidInputVolume->isEnabled());
  EXPECT_FALSE(window.Options().Root()["audio"]["usemic"].asBool());
  Inside(window).ui.chkAudioInput->setChecked(true);
}

TEST_F(ConsoleWindowTest, CloseWhilePublishingWarnsThenCloseSaves) {
  DavavuRazu window;
  window.show();
  QString optionPath = window.OptionPath();
  ASSERT_TRUE(optionPath.startsWith(world->Home().path())) << optionPath.toStdString();
  QFile::remove(optionPath);

  window.Session().OnRecorderStatus(eLiveLiveing, 0);  // a run shows
  ASSERT_TRUE(window.Session().Publishing());
  QString warning;
  AnswerNextBox(&warning);
  EXPECT_FALSE(window.close());
  EXPECT_EQ(warning, QStringLiteral("正在直播/录制中，请停止后再关闭！"));
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(QFile::exists(optionPath));

  window.Session().OnRecorderStatus(eLiveIdle, 0);
  Inside(window).ui.slidOutputVolume->setValue(50);
  EXPECT_TRUE(window.close());
  QFile file(optionPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray text = file.readAll();
  EXPECT_TRUE(text.contains("\"liveModel\" : 0")) << text.constData();
  EXPECT_TRUE(text.contains("\"spkvol\" : 0.5")) << text.constData();
}

// Record only without a video source: the SDK refuses, the window says why,
// switches the device it forced on off again and is ready for the next try.
TEST_F(ConsoleWindowTest, RecordOnlyStartFailure) {
  DavavuRazu window;
  window.show();
  window.SetLiveAccount(GrantingAccount());  // live authority granted at the press
  RLGrap_CloseSource(eSourceAll);
  FormOf(Inside(window).m_pSettings).chkSelLive->setChecked(false);
  FormOf(Inside(window).m_pSettings).chkSelRecord->setChecked(true);
  Inside(window).ui.chkAudioInput->setChecked(false);
  QString warning;
  AnswerNextBox(&warning);
  Inside(window).ui.pbutStartLive->setChecked(true);
  EXPECT_EQ(warning, QStringLiteral("开始直播或保存失败!"));
  EXPECT_FALSE(window.Session().Publishing());
  EXPECT_FALSE(console::ConsoleSessionTestAccess::StartBusy(window.Session()));
  EXPECT_FALSE(Inside(window).ui.pbutStartLive->isChecked());
  EXPECT_TRUE(Inside(window).ui.pbutStartLive->isEnabled());
  EXPECT_FALSE(Inside(window).ui.chkAudioInput->isChecked());
  EXPECT_FALSE(AudParam_IsEnabled(0));
}

// The loudest 100 ms of a tone in a file's sound, and the sound's length.
struct FileSound {
  double loudest = 0.0;
  double seconds = 0.0;
};
FileSound ToneIn(const std::string& file, double hz) {
  std::string out;
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1", "-ar", "44100", "-f", "f32le", "-"},
                      &out);
  std::vector<float> samples(out.size() / 4);
  std::memcpy(samples.data(), out.data(), samples.size() * 4);
  FileSound sound;
  sound.seconds = samples.size() / 44100.0;
  for (size_t at = 0; at + 4410 <= samples.size(); at += 4410)
    sound.loudest = std::max(sound.loudest, audiotest::Goertzel(samples, at, 4410, hz));
  return sound;
}

// Record only with the first screen as the source: statuses 1 and 2 drive
// the controls, the stop returns to idle, and the file carries the
// time-stamp name in the video folder. A sound device switched off is
// nowhere in it, from its first picture on; with both off the file keeps
// its sound track, silent.
TEST_F(ConsoleWindowTest, RecordOnlyStartAndStop) {
  DavavuRazu window;
  window.show();
  window.SetLiveAccount(GrantingAccount());  // live authority granted at the press
  window.SelectSourceAction(window.SourceMenu()->actions().at(0));  // Screen 1
  ASSERT_EQ(window.Options().Settings({}, {}).cameraName, "ScreenRecording0");
  EXPECT_EQ(Inside(window).m_bSourceActive, 1);
  FormOf(Inside(window).m_pSettings).chkSelLive->setChecked(false);
  FormOf(Inside(window).m_pSettings).chkSelRecord->setChecked(true);
  QDir videos(QDir::fromNativeSeparators(QString::fromUtf16(Ondral_DefaultDir(1))));
  struct Case {
    bool speakers, microphone;
  };
  for (const Case c : {Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "speakers " << c.speakers << " microphone " << c.microphone);
    for (const QString& old : videos.entryList({"*.flv"}, QDir::Files)) videos.remove(old);
    Inside(window).ui.chkAudioOutput->setChecked(c.speakers);
    Inside(window).ui.chkAudioInput->setChecked(c.microphone);
    QDateTime before = QDateTime::currentDateTime();
    Inside(window).ui.pbutStartLive->setChecked(true);
    ASSERT_TRUE(window.Session().Publishing());
    ASSERT_TRUE(WaitUntil([&] { return Inside(window).ui.labLiveTime->isVisible(); }));
    EXPECT_TRUE(Inside(window).ui.pbutStartLive->isChecked());
    EXPECT_TRUE(Inside(window).ui.pbutStartLive->isEnabled());
    EXPECT_FALSE(Inside(window).ui.pbutSetting->isEnabled());
    // The switches show what the user left them at; the microphone is not captured.
    EXPECT_EQ(Inside(window).ui.chkAudioOutput->isChecked(), c.speakers);
    EXPECT_FALSE(Inside(window).ui.chkAudioInput->isChecked());
    EXPECT_FALSE(AudParam_IsEnabled(0));
    ASSERT_TRUE(WaitUntil([&] { return Inside(window).ui.labelFps->text().startsWith(" Fps:"); }));
    EXPECT_TRUE(Inside(window).ui.labelFps->text().endsWith("  Up:0.0 kbit/s")) << Inside(window).ui.labelFps->text().toStdString();
    QDeadlineTimer threeSeconds(3000);
    WaitUntil([&] { return threeSeconds.hasExpired(); }, 10000);

    Inside(window).ui.pbutStartLive->setChecked(false);
    ASSERT_TRUE(WaitUntil([&] { return RecLive_GetStatus()->status == eLiveIdle; }));
    ASSERT_TRUE(WaitUntil([&] { return Inside(window).ui.pbutSetting->isEnabled(); }));
    EXPECT_FALSE(window.Session().Publishing());
    EXPECT_EQ(AudParam_IsEnabled(1) != 0, c.speakers);  // what a start opened is closed

    QStringList files = videos.entryList({"*.flv"}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << videos.path().toStdString();
    QDateTime stamp = QDateTime::fromString(files[0].chopped(4), "yyyyMMdd-hhmmss");
    EXPECT_TRUE(stamp.isValid()) << files[0].toStdString();
    EXPECT_LE(qAbs(stamp.secsTo(before)), 2);
    std::string file = videos.filePath(files[0]).toStdString();
    std::string video = sdktest::ProbeStream(file, "v:0");
    EXPECT_NE(video.find("codec_name=h264"), std::string::npos) << video;
    EXPECT_NE(video.find("width=480"), std::string::npos) << video;  // Entertainment, 高清
    EXPECT_NE(video.find("height=360"), std::string::npos) << video;
    std::string audio = sdktest::ProbeStream(file, "a:0");
    EXPECT_NE(audio.find("codec_name=aac"), std::string::npos) << audio;
    EXPECT_NE(audio.find("sample_rate=22050"), std::string::npos) << audio;
    EXPECT_NE(audio.find("channels=2"), std::string::npos) << audio;
    size_t at = video.find("duration=");
    ASSERT_NE(at, std::string::npos) << video;
    double seconds = std::stod(video.substr(at + 9));
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, 30.0);
    // The speakers' tone where they are on (the witness that sound reached
    // the file), the microphone's nowhere; the sound as long as the picture.
    const FileSound speakers = ToneIn(file, 440.0), microphone = ToneIn(file, 1000.0);
    if (c.speakers) EXPECT_GT(speakers.loudest, 0.1);
    else EXPECT_LT(speakers.loudest, 0.01);
    EXPECT_LT(microphone.loudest, 0.01);
    EXPECT_GT(microphone.seconds, seconds - 0.5);
  }
  Inside(window).ui.chkAudioOutput->setChecked(true);
  Inside(window).ui.chkAudioInput->setChecked(true);
}

}  // namespace

namespace {

QStringList Entries(QMenu* menu, bool checkedOnly = false) {
  QStringList list;
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && (!checkedOnly || a->isChecked())) list << a->text() + "|" + a->data().toString();
  return list;
}

TEST_F(ConsoleWindowTest, SourceMenuAndPreview) {
  DavavuRazu window;
  // One screen (the offscreen platform's), then the cameras; nothing stored:
  // the last camera is chosen.
  EXPECT_EQ(Entries(window.SourceMenu()),
            (QStringList{"Screen 1|ScreenRecording0", "Camera cam-a|cam-a", "Camera cam-b|cam-b"}));
  EXPECT_EQ(Entries(window.SourceMenu(), true), QStringList{"Camera cam-b|cam-b"});
  EXPECT_EQ(Inside(window).m_bSourceActive, 1);
  // Preview frames of the camera reach the view, scaled to 560x420.
  ASSERT_TRUE(WaitUntil([&] { return Inside(window).ui.widCameraView->Image().size() == QSize(560, 420); }));

  // A stored screen that is gone falls back to the last screen.
  window.Options().SetCameraName("ScreenRecording3");
  window.FillCameraMenu();
  EXPECT_EQ(Entries(window.SourceMenu(), true), QStringList{"Screen 1|ScreenRecording0"});
  EXPECT_EQ(window.Options().Settings({}, {}).cameraName, "ScreenRecording0");

  // Picking an entry restarts the switch with it.
  window.SelectSourceAction(window.SourceMenu()->actions().at(1));
  EXPECT_EQ(window.Options().Settings({}, {}).cameraName, "cam-a");
  EXPECT_TRUE(Inside(window).ui.chkCamera->isChecked());
  EXPECT_EQ(Inside(window).m_bSourceActive, 1);

  // Pause: the picture source, the sound boxes off and back on at continue.
  ASSERT_TRUE(Inside(window).ui.chkAudioOutput->isChecked());
  Inside(window).ui.chkCamera->setChecked(false);
  EXPECT_EQ(Inside(window).m_bSourceActive, 0);
  EXPECT_TRUE(window.Sources().Paused());
  EXPECT_FALSE(Inside(window).ui.chkAudioOutput->isChecked());
  EXPECT_EQ(Inside(window).ui.CameraPushButton->text(), QStringLiteral("继续"));
  Inside(window).ui.chkCamera->setChecked(true);
  EXPECT_FALSE(window.Sources().Paused());
  EXPECT_TRUE(Inside(window).ui.chkAudioOutput->isChecked());
  EXPECT_EQ(Inside(window).ui.CameraPushButton->text(), QStringLiteral("暂停"));
}

// A stored screen number outside the screens: no capture call with a
// rectangle that does not exist, the failure box instead.
TEST_F(ConsoleWindowTest, ScreenNumberOutOfRange) {
  DavavuRazu window;
  Inside(window).ui.chkCamera->setChecked(false);
  window.Options().SetCameraName("ScreenRecording7");
  QString text;
  AnswerNextBox(&text);
  Inside(window).ui.chkCamera->setChecked(true);
  EXPECT_EQ(text, QStringLiteral("屏幕录制失败！"));
  EXPECT_FALSE(Inside(window).ui.chkCamera->isChecked());
  EXPECT_EQ(Inside(window).m_bSourceActive, 0);
}

TEST_F(ConsoleWindowTest, MicrophoneUnpluggedRebuildsItsMenu) {
  DavavuRazu window;
  EXPECT_EQ(Entries(window.MicMenu()), QStringList{"Microphone|mic"});
  EXPECT_EQ(Entries(window.MicMenu(), true), QStringList{"Microphone|mic"});
  ca::SimulatedModel().RemoveDevice(u"mic");
  ASSERT_TRUE(WaitUntil([&] { return window.MicMenu()->actions().isEmpty(); }));
  EXPECT_FALSE(Inside(window).ui.chkAudioInput->isEnabled());
  EXPECT_FALSE(Inside(window).ui.slidInputVolume->isEnabled());
  EXPECT_FALSE(Inside(window).ui.pbutAudMicDev->isEnabled());
  EXPECT_TRUE(Inside(window).ui.chkAudioOutput->isEnabled());
  ca::SimulatedModel().AddDevice(audiotest::Device(ca::eCapture, u"mic", u"Microphone", ca::Microphone));
}

}  // namespace

namespace {

TEST_F(ConsoleWindowTest, SettingsDialogLoadsAndCloses) {
  QString optionPath;
  {
    DavavuRazu first;
    optionPath = first.OptionPath();
  }
  QFile file(optionPath);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(R"({"video":{"Mouse":false,"CheckRecord":true,"liveModel":2,"LiveLevel":2,
    "save":{"viddir":"/srv/videos","picdir":"","BUpdate":false}}})");
  file.close();

  DavavuRazu window;
  Ui::DlgSetting& dlg = FormOf(Inside(window).m_pSettings);
  EXPECT_FALSE(dlg.MouseCheckBox->isChecked());
  EXPECT_TRUE(dlg.chkSelLive->isChecked());
  EXPECT_TRUE(dlg.chkSelRecord->isChecked());
  EXPECT_TRUE(dlg.BroadcastRadioButton->isChecked());  // the movie player works: relay mode
  EXPECT_TRUE(Inside(window).m_bRelayAvailable);
  EXPECT_TRUE(dlg.rbutVideoQuity2->isChecked());
  EXPECT_EQ(dlg.editVideoDir->text(), "/srv/videos");
  EXPECT_EQ(dlg.editPictureDir->text(), QDir::fromNativeSeparators(QString::fromUtf16(Ondral_DefaultDir(3))));
  EXPECT_FALSE(dlg.UpdateBox->isChecked());
  EXPECT_EQ(dlg.label_6->text(), "1.1.2");

  Inside(window).m_pSettings->show();
  castdesk::test::SaveShot(Inside(window).m_pSettings, "castdesk_settings.png");

  // Closing with no target ticks live; Esc closes; Return does nothing.
  dlg.chkSelLive->setChecked(false);
  dlg.chkSelRecord->setChecked(false);
  QTest::keyClick(Inside(window).m_pSettings, Qt::Key_Return);
  EXPECT_TRUE(Inside(window).m_pSettings->isVisible());
  QTest::keyClick(Inside(window).m_pSettings, Qt::Key_Escape);
  EXPECT_FALSE(Inside(window).m_pSettings->isVisible());
  EXPECT_TRUE(dlg.chkSelLive->isChecked());
  EXPECT_FALSE(Inside(window).ui.widget_9->isHidden());
  EXPECT_TRUE(Inside(window).m_bRelayAvailable);

  // The next save writes what the dialog holds.
  EXPECT_TRUE(window.close());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray text = file.readAll();
  file.close();
  EXPECT_TRUE(text.contains("\"liveModel\" : 2")) << text.constData();
  EXPECT_TRUE(text.contains("\"viddir\" : \"/srv/videos\"")) << text.constData();

  // Where the movie player does not work, relay mode gives way to Entertainment.
  flash::SetMajorVersion(9);
  {
    DavavuRazu without;
    EXPECT_TRUE(FormOf(Inside(without).m_pSettings).EntertainmentRadioButton->isChecked());
    EXPECT_FALSE(Inside(without).m_bRelayAvailable);
  }
  flash::SetMajorVersion(32);
}

}  // namespace

namespace {

TEST_F(ConsoleWindowTest, NoticeWidgets) {
  QFlashingPushButton button;
  for (int i = 0; i < 9; ++i) button.on_Timer();
  EXPECT_EQ(button.Frame(), 12);
  for (int i = 0; i < 9; ++i) button.on_Timer();
  EXPECT_EQ(button.Frame(), 3);
  button.on_Timer();
  EXPECT_EQ(button.Frame(), 4);
  button.setCheckable(true);
  button.setChecked(true);
  EXPECT_EQ(button.PicturePath(), ":/flashing/Resources/ZoziviDuvoRiva/images/SuspendedFlashing_Normal4.png");
  EXPECT_FALSE(QPixmap(button.PicturePath()).isNull());

  TextScrolling strip;
  strip.SetTexts("a long running caption text", "a long running caption text");
  strip.Start(100);
  for (int i = 0; i < 5; ++i) strip.on_Timer();
  EXPECT_EQ(strip.ui.widget->pos(), QPoint(-25, 5));
  strip.SetTexts("short", "");
  EXPECT_FALSE(strip.Running());
  EXPECT_EQ(strip.ui.widget->y(), 5);
  EXPECT_EQ(strip.ui.widget->x(), (strip.width() - strip.ui.widget->width()) / 2 + 10);

  KeepBackgroundLabel shade;
  shade.show();
  QTest::keyClick(&shade, Qt::Key_Escape);
  EXPECT_TRUE(shade.isVisible());
}

}  // namespace
