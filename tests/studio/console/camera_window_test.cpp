// The floating camera window and the main window's switch for it, made
// in-process on the offscreen platform over simulated cameras.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "platform/dshow/camera_model.h"
#include "studio/console/windows/camera_window.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/qt_print.h"
#include "studio/console/windows/chat_page.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtworld/console_world.h"

namespace {

using castdesk::test::AddCamera;
using castdesk::test::WaitUntil;

ds::SimCaptureType Type(int w, int h) { return castdesk::test::RgbType(w, h); }

QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// The tests share one world and one process-wide camera list, so SetUp has to empty both the
// simulated cameras and the list before each test.
class CameraWindowTest : public castdesk::test::ConsoleSuite {
 protected:
  static void SetUpTestSuite() {
    // The main window's desktop capture reads the Xvfb.
    world = std::make_unique<castdesk::test::ConsoleWorld>("camera_window_test", true);
    ASSERT_TRUE(world->Up());
    // The account header asks for the company list at start: a loopback
    // service answers, so no network box comes up.
    ASSERT_TRUE(StartService());
  }
  void SetUp() override {
    ds::SimClearCameras();
    // The list merges: an empty count drops what an earlier test left.
    console::getCameraList()->CameraCount();
  }

  // Must be called before the action that opens the box: the box comes up inside that action, and
  // the text is read as soon as it returns.
  static void AnswerNextBox(QString* text) { castdesk::test::AnswerNextBox(text); }
};

TEST_F(CameraWindowTest, FormSizesAndUprightPicture) {
  // The smallest and the largest type are there to be filtered: a list refresh offers neither
  // 160x120 nor 1920x1080, while choosing the camera by hand later does offer 1920x1080.
  AddCamera(u"cam-a", {Type(160, 120), Type(320, 240), Type(640, 480), Type(1280, 720), Type(1920, 1080)});
  AddCamera(u"cam-b", {Type(320, 240), Type(640, 480)});
  console::ConsoleSettings model;
  DlgSetting settings(model, nullptr);
  CameraAccording window(model);
  // The form is the picture plus a fixed border of 10 by 37: 320x240 gives 330x277, and 640x480
  // below gives 650x517.
  EXPECT_EQ(window.size(), QSize(330, 277));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  // The window type is a value of several bits, not a flag, so it is masked out and compared
  // whole.
  EXPECT_EQ((window.windowFlags() & Qt::WindowType_Mask), Qt::Tool);
  EXPECT_EQ(window.parentWidget(), nullptr);
  EXPECT_EQ(Inside(window).ui.CameraComboBox->width(), 180);

  ASSERT_NE(window.RefreshCameraList(), 0);
  EXPECT_EQ(Items(Inside(window).ui.CameraComboBox), QStringList({"Camera cam-a", "Camera cam-b"}));
  EXPECT_EQ(Items(Inside(window).ui.SizeComboBox), QStringList({"320x240", "640x480", "1280x720"}));

  // No stored size: the first listed one.
  ASSERT_TRUE(window.Activate());
  window.OpenCamera();
  EXPECT_EQ(window.size(), QSize(330, 277));
  ASSERT_EQ(Inside(window).m_bSubscribed, 1);
  EXPECT_EQ(window.FrameImage().size(), QSize(320, 240));

  // A stored negative index takes 640 x 480.
  console::OptionSettings negative;
  // Only the size index is changed; the rest of the stored options keep their defaults.
  negative.cameraSize = -1;
  window.Restore(negative);
  // The restored index takes effect through the refresh and the opening that follow, so the three
  // calls stay in this order.
  window.RefreshCameraList();
  window.OpenCamera();
  EXPECT_EQ(window.size(), QSize(650, 517));
  EXPECT_EQ(Inside(window).ui.SizeComboBox->currentText(), "640x480");
  window.show();
  // Frames arrive bottom-up; the label shows them upright: the white row on top.
  QImage shown;
  ASSERT_TRUE(WaitUntil([&] {
    shown = Inside(window).ui.label->pixmap().toImage();
    // The size is compared first because pixel() needs a point inside the image, and the label may
    // still have no pixmap or one of another size.
    return shown.size() == Inside(window).ui.label->size() && QColor(shown.pixel(100, 0)) == QColor(Qt::white);
  }));
  EXPECT_EQ(Inside(window).ui.label->size(), QSize(640, 480));
  // Without this a wholly white picture would pass for an upright one.
  EXPECT_NE(QColor(shown.pixel(100, shown.height() - 1)), QColor(Qt::white));
  castdesk::test::SaveShot(&window, "camera_window.png");

  // Chosen in the camera box: every width from 320 on, 640 x 480 first.
  Inside(window).ui.CameraComboBox->setCurrentIndex(1);
  EXPECT_EQ(Items(Inside(window).ui.SizeComboBox), QStringList({"320x240", "640x480"}));
  EXPECT_EQ(Inside(window).ui.SizeComboBox->currentText(), "640x480");
  EXPECT_EQ(Inside(window).m_nCameraIndex, 1);
  Inside(window).ui.CameraComboBox->setCurrentIndex(0);
  // Four sizes now, where the refresh at the start listed three for the same camera.
  EXPECT_EQ(Items(Inside(window).ui.SizeComboBox), QStringList({"320x240", "640x480", "1280x720", "1920x1080"}));
  Inside(window).ui.SizeComboBox->setCurrentIndex(0);
  // Choosing a size in the box resizes the window and changes the frames at once, without another
  // OpenCamera.
  EXPECT_EQ(window.size(), QSize(330, 277));
  EXPECT_EQ(window.FrameImage().size(), QSize(320, 240));

  // Esc and Return neither close nor accept.
  QTest::keyClick(&window, Qt::Key_Escape);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_TRUE(window.isVisible());
  window.EndSubscription();
}

TEST_F(CameraWindowTest, DeviceChangesRefreshOnlyInEntertainment) {
  AddCamera(u"cam-a", {Type(320, 240)});
  console::ConsoleSettings model;
  DlgSetting settings(model, nullptr);
  CameraAccording window(model);
  ASSERT_NE(window.RefreshCameraList(), 0);
  // The window never hears of the dialog directly: both were given the same settings model, and
  // the radio button reaches the window through it.
  FormOf(&settings).EducationRadioButton->setChecked(true);
  AddCamera(u"cam-b", {Type(320, 240)});
  QCoreApplication::processEvents();
  // A refresh that must not happen gives nothing to wait for, so the test allows a fixed time for
  // it.
  QTest::qWait(100);
  EXPECT_EQ(Inside(window).ui.CameraComboBox->count(), 1);
  FormOf(&settings).EntertainmentRadioButton->setChecked(true);
  AddCamera(u"cam-c", {Type(320, 240)});
  // Three and not two: cam-b, ignored when it was plugged in, is listed along with cam-c.
  EXPECT_TRUE(WaitUntil([&] { return Inside(window).ui.CameraComboBox->count() == 3; }));
}

TEST_F(CameraWindowTest, UnpluggedCameraIsForgotten) {
  AddCamera(u"cam-a", {Type(320, 240)});
  AddCamera(u"cam-b", {Type(320, 240)});
  console::ConsoleSettings model;
  DlgSetting settings(model, nullptr);
  CameraAccording window(model);
  ASSERT_NE(window.RefreshCameraList(), 0);
  window.OpenCamera();
  ASSERT_EQ(Inside(window).m_bSubscribed, 1);
  // The camera goes while the window is subscribed to it, the case in which a kept pointer would
  // dangle.
  ASSERT_TRUE(ds::SimUnplugCamera(u"cam-a"));
  // The list deletes the camera object; the window must not keep it.
  window.RefreshCameraList();
  EXPECT_EQ(Inside(window).m_pCamera, nullptr);
  // Ending a subscription has to work with no camera held, as m_pCamera is null here.
  window.EndSubscription();
  window.OpenCamera();
  // With cam-a gone, the subscription can only be to cam-b.
  EXPECT_EQ(Inside(window).m_bSubscribed, 1);
  window.EndSubscription();
}

TEST_F(CameraWindowTest, SwitchWithoutCameraWarns) {
  DavavuRazu main;
  QString text;
  AnswerNextBox(&text);
  // setChecked runs the switch's handler before it returns, so the box has been shown and answered
  // by the next line.
  Inside(main).ui.CameraWindows->setChecked(true);
  EXPECT_EQ(text, QStringLiteral("请检查是否有摄像头设备！"));
  // The failed opening puts the switch back, so it doesn't claim a camera window that isn't there.
  EXPECT_FALSE(Inside(main).ui.CameraWindows->isChecked());
  EXPECT_EQ(Inside(main).ui.CameraWindows->toolTip(), QStringLiteral("开启摄像头"));
  EXPECT_FALSE(Inside(main).m_pCameraWindow->isVisible());
}

TEST_F(CameraWindowTest, SwitchOpensAndCloses) {
  AddCamera(u"cam-a", {Type(320, 240), Type(640, 480)});
  DavavuRazu main;
  ASSERT_FALSE(Inside(main).m_bScreenChosen);  // the camera is the main source
  Inside(main).ui.CameraWindows->setChecked(true);
  CameraAccording* window = Inside(main).m_pCameraWindow;
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(Inside(*window).m_bActive);
  // Opening the window takes the camera away from the main picture, which moves to a screen
  // instead.
  EXPECT_TRUE(Inside(main).m_bScreenChosen);
  // The first entry of the source menu (a screen) became the main source.
  EXPECT_TRUE(main.Options().Settings({}, {}).cameraName.contains("ScreenRecording"));
  EXPECT_EQ(Inside(main).ui.CameraWindows->toolTip(), QStringLiteral("关闭摄像头"));
  ASSERT_NE(Inside(*window).m_pCamera, nullptr);
  // The camera's identity serves as the sign of a subscription: set while the window holds one,
  // null once it has ended.
  EXPECT_NE(Inside(*window).m_pCamera->GetIdentity(), nullptr);

  Inside(main).ui.CameraWindows->setChecked(false);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(Inside(*window).m_pCamera->GetIdentity(), nullptr);  // the subscription ended
  EXPECT_EQ(Inside(main).ui.CameraWindows->toolTip(), QStringLiteral("开启摄像头"));

  Inside(main).ui.CameraWindows->setChecked(true);
  ASSERT_TRUE(window->isVisible());
  // The window's own button must have the same effect as the main window's switch: the switch goes
  // off, the window hides and the subscription ends.
  Inside(*window).ui.CloseButton->click();
  EXPECT_FALSE(Inside(main).ui.CameraWindows->isChecked());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(Inside(*window).m_pCamera->GetIdentity(), nullptr);
}

TEST_F(CameraWindowTest, EducationStoresAndRestoresTheWindow) {
  AddCamera(u"cam-a", {Type(320, 240), Type(640, 480)});
  {
    // The inner scope destroys this main window before the next is made, so the second one can
    // know the camera window's state only from what was saved.
    DavavuRazu main;
    FormOf(Inside(main).m_pSettings).EducationRadioButton->setChecked(true);
    Inside(main).ui.CameraWindows->setChecked(true);
    // Index 1 of the list 320x240, 640x480, hence the 650x517 window and the stored CameraSize of
    // 1.
    Inside(*Inside(main).m_pCameraWindow).ui.SizeComboBox->setCurrentIndex(1);
    ASSERT_EQ(Inside(main).m_pCameraWindow->size(), QSize(650, 517));
    // Saved while the camera window is open, since the stored CameraCheckBox has to be true for
    // the next start to open it.
    main.SaveSettings();
    const Json::Value& video = main.Options().Root()["video"];
    EXPECT_EQ(video["liveModel"].asInt(), 1);
    EXPECT_TRUE(video["CameraCheckBox"].asBool());
    EXPECT_EQ(video["CameraIndex"].asInt(), 0);
    EXPECT_EQ(video["CameraSize"].asInt(), 1);
    EXPECT_EQ(video["CameraWith"].asInt(), 650);
    EXPECT_EQ(video["CameraHeight"].asInt(), 517);
    // Closing the window after the save leaves the stored state as it was, and the second main
    // window still opens it.
    Inside(main).ui.CameraWindows->setChecked(false);
  }
  // The next start opens the window at once, at its stored size and place.
  DavavuRazu main;
  CameraAccording* window = Inside(main).m_pCameraWindow;
  EXPECT_TRUE(Inside(main).ui.CameraWindows->isChecked());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(Inside(*window).m_nSizeIndex, 1);
  EXPECT_EQ(window->size(), QSize(650, 517));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The window's bottom right corner meets the screen's: its position is the screen's size less
  // 650 and 517.
  EXPECT_EQ(window->pos(), QPoint(screen.width() - 650, screen.height() - 517));
  Inside(main).ui.CameraWindows->setChecked(false);
}

TEST_F(CameraWindowTest, ChatOnlyLayoutAndMiniSourceSwitch) {
  DavavuRazu main;
  // isVisible() is false for children of a hidden window, so without this the checks for hidden
  // widgets would pass whatever the layout did.
  main.show();
  main.ShowChatOnly(true);
  EXPECT_FALSE(Inside(main).ui.verticalWidget->isVisible());
  EXPECT_TRUE(Inside(main).ui.widget_8->isVisible());
  EXPECT_EQ(main.minimumWidth(), 440);
  EXPECT_EQ(FormOf(Inside(main).m_pChatPage).SwitchPushButton->toolTip(), QStringLiteral("显示预览界面"));
  // Set by hand, so that the call below has a checked button to clear.
  Inside(main).ui.MaxButton->setChecked(true);
  // Idle: only MaxButton changes; the chat-only layout stays.
  main.ShowChatOnly(false);
  EXPECT_FALSE(Inside(main).ui.MaxButton->isChecked());
  EXPECT_FALSE(Inside(main).ui.verticalWidget->isVisible());

  // The chat page's switch shows the layout and asks for the other: back
  // to the preview (idle: the layout stays), the chat page alone again.
  QPushButton* chatOnly = FormOf(Inside(main).m_pChatPage).SwitchPushButton;
  EXPECT_TRUE(chatOnly->isChecked());
  // The click unchecks the button and asks for the preview, which doesn't come back while idle.
  chatOnly->click();
  EXPECT_FALSE(Inside(main).ui.verticalWidget->isVisible());
  // Shown by hand, so that the next click has something to hide; otherwise the check after it
  // would hold without any work done.
  Inside(main).ui.verticalWidget->show();
  chatOnly->click();
  EXPECT_FALSE(Inside(main).ui.verticalWidget->isVisible());
  EXPECT_EQ(chatOnly->toolTip(), QStringLiteral("显示预览界面"));

  main.SetSourceOnFromMini(false);
  EXPECT_FALSE(Inside(main).ui.chkCamera->isChecked());
  // The flag stays set after the mini window's request has switched the source off.
  EXPECT_TRUE(Inside(main).m_bSwitchFromMain);
  main.SetSourceOnFromMini(true);
  EXPECT_TRUE(Inside(main).ui.chkCamera->isChecked());
}

}  // namespace
