/*
 * Checks the way from the user's choices to a running publish: PresetRow picks the encoder
 * numbers, ApplySettings sends them to the SDK and saves the options, and StartPublishing sets the
 * targets and starts. The SDK is a RecordingCalls, so most checks compare whole call lists, order
 * included. StartPublishing answers with the message to show, empty on success. The clock and the
 * screen size come in through the request, which keeps file names and picture sizes the same on
 * each run.
 */
#include "studio/console/session/start_flow.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "studio/console/qt_print.h"
#include "studio/console/recording_calls.h"

#include "studio/console/session/ondral_calls.h"
#include "studio/console/session/option_document.h"

namespace console {
namespace {


// Education takes its size from the screen: the full 1366x768 at level 0 and half of it, 683x384,
// at levels 1 and 2. Relay in portrait is 480x640 at each level. The last row shows that an
// unknown level, 7, gets the numbers of level 0.
TEST(PresetRowTest, Tables) {
  struct Case {
    int model, level;
    bool portrait;
    int kbps, maxKbps, vbv, width, height;
  } cases[] = {
      {kEntertainment, 0, false, 800, 700, 700, 480, 360},
      {kEntertainment, 1, false, 600, 500, 500, 480, 360},
      {kEntertainment, 2, true, 400, 256, 256, 480, 360},
      {kEducation, 0, false, 1000, 1100, 1100, 1366, 768},
      {kEducation, 1, false, 800, 900, 900, 683, 384},
      {kEducation, 2, false, 600, 700, 700, 683, 384},
      {kRelay, 0, false, 1000, 1100, 1100, 1920, 1080},
      {kRelay, 1, false, 800, 900, 900, 1280, 720},
      {kRelay, 2, false, 600, 700, 700, 640, 480},
      {kRelay, 0, true, 1000, 1100, 1100, 480, 640},
      {kRelay, 1, true, 800, 900, 900, 480, 640},
      {kRelay, 2, true, 600, 700, 700, 480, 640},
      {kEntertainment, 7, false, 800, 700, 700, 480, 360},
  };
  for (const Case& c : cases) {
    // The columns are read by position, so inserting one in the row shifts every index used below.
    EncoderPresetRow row = PresetRow(c.model, c.level, c.portrait, QSize(1366, 768));
    SCOPED_TRACE(testing::Message() << c.model << "/" << c.level << "/" << c.portrait);
    EXPECT_EQ(row[7], c.kbps);
    EXPECT_EQ(row[8], c.maxKbps);
    EXPECT_EQ(row[9], c.vbv);
    EXPECT_EQ(row[13], c.width);
    EXPECT_EQ(row[14], c.height);
    EXPECT_EQ(row[6], 1);
    EXPECT_EQ(row[10], 15);
    EXPECT_EQ(row[11], 15);
  }
  // Shared columns per quality.
  EXPECT_EQ(PresetRow(kRelay, 0, false, {}), (EncoderPresetRow{2, 5, 2, 2, 2, 6, 1, 1000, 1100, 1100, 15, 15,
                                                                4, 1920, 1080, 64}));
  EXPECT_EQ(PresetRow(kEntertainment, 1, false, {}),
            (EncoderPresetRow{1, 4, 2, 5, 2, 5, 1, 600, 500, 500, 15, 15, 3, 480, 360, 48}));
  // An odd screen loses its half pixel: 1367x769 gives 683x384, not 684x385.
  EXPECT_EQ(PresetRow(kEducation, 2, false, {1367, 769}),
            (EncoderPresetRow{1, 2, 2, 1, 2, 4, 1, 600, 700, 700, 15, 15, 3, 683, 384, 48}));
}

// Gives each test its own folder, request, SDK log and options, so no saved file or logged call
// carries over.
class StartFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Recordings are named inside this folder, so it has to exist; the picture folder is only
    // saved as text and need not.
    request.videoDir = dir.path();
    request.pictureDir = "/pics";
    request.firstScreen = QSize(1366, 768);
    request.now = QDateTime(QDate(2026, 5, 3), QTime(14, 5, 9));
    options.Load(OptionPath(), {});
  }
  QString OptionPath() const { return dir.filePath("Option.json"); }
  // Declared before options, so it is destroyed after it and the folder outlives the document.
  QTemporaryDir dir;
  StartRequest request;
  RecordingCalls sdk;
  OptionDocument options;
};

TEST_F(StartFlowTest, EducationNormalQualityOnAWideScreen) {
  request.liveModel = kEducation;
  request.liveLevel = 2;
  request.cameraWindows = true;
  request.cameraIndex = 1;
  request.cameraWidth = 320;
  request.cameraHeight = 240;
  // The chosen encoder comes back as the first number of SetProfile and SetPreset and in
  // SelectEncoder.
  sdk.encoder = 2;
  ApplySettings(request, false, sdk, options, OptionPath());
  // The numbers match the Education level 2 row: 600 700 700 are columns 7 to 9, 683 384 columns
  // 13 and 14, and 48 the last. SelectEncoder comes only after the parameters are set.
  EXPECT_EQ(sdk.Calls(), (QStringList{"GetSelectedEncoder", "SetProfile 2 2", "SetPreset 2 4",
                                    "SetBitrate 1 600 700 700", "SetFrameParams 15 15 3 0", "SetSize 683 384",
                                    "SetFps 15", "SetEncAudioParam 2 22050 0 0 48", "SelectEncoder 2",
                                    "EnableCursorCapture 1"}));
  OptionDocument::WaitForWrites();  // a start does not wait for the file
  // A second document reads the file back, so the checks see what was written and not what options
  // holds in memory.
  OptionDocument written;
  written.Load(OptionPath(), {});
  OptionSettings s = written.Settings({}, {});
  EXPECT_EQ(s.liveModel, kEducation);
  EXPECT_EQ(s.liveLevel, 2);
  EXPECT_EQ(s.cameraCheckBox, true);
  EXPECT_EQ(s.cameraIndex, 1);
  EXPECT_EQ(s.cameraWidth, 320);
  EXPECT_EQ(s.cameraHeight, 240);
  EXPECT_EQ(s.videoDir, dir.path());
  EXPECT_EQ(s.pictureDir, "/pics");
}

TEST_F(StartFlowTest, SaveOnlyTouchesOnlyTheEncoderChoice) {
  request.liveModel = kRelay;
  sdk.encoder = 1;
  // With true as the second argument no profile, bitrate, size or audio call goes out; the encoder
  // choice, the cursor setting and the saved options remain.
  ApplySettings(request, true, sdk, options, OptionPath());
  EXPECT_EQ(sdk.Calls(), (QStringList{"GetSelectedEncoder", "SelectEncoder 1", "EnableCursorCapture 1"}));
  OptionDocument written;
  // Read without WaitForWrites, so this path's file must be visible to a Load as soon as
  // ApplySettings returns.
  written.Load(OptionPath(), {});
  EXPECT_EQ(written.Settings({}, {}).liveModel, kRelay);
  EXPECT_FALSE(written.Settings({}, {}).cameraWidth.has_value());  // Education only
}

TEST_F(StartFlowTest, UnwritableOptionFileDoesNotStopTheStart) {
  // Nothing creates the folder "missing", so the options cannot be saved there; the start below
  // must still succeed.
  ApplySettings(request, false, sdk, options, dir.filePath("missing/Option.json"));
  request.recordChecked = true;
  EXPECT_EQ(StartPublishing(request, sdk), "");
}

// The login is checked before the anchor flag, and only "1" counts as an anchor. A refused live
// stops the recording asked for with it, while a recording alone needs neither. The SDK's own
// error text, when set, replaces the general message.
TEST_F(StartFlowTest, Errors) {
  struct Case {
    bool live, record;
    const char* uid;
    const char* anchor;
    int liveResult, fileResult, startResult;
    const char* cloudError;
    QString expected;
    // Bit 0 is the file and bit 3 the live, the same numbers as the save path indexes: both
    // together give 1 + 8 = 9.
    int mask;  // -1: not started
  } cases[] = {
      {true, false, "", "1", 1, 1, 1, "", QStringLiteral("还没有登录！"), -1},
      {true, true, "42", "0", 1, 1, 1, "", QStringLiteral("您不是主播，不能直播！"), -1},
      {true, false, "42", "x", 1, 1, 1, "", QStringLiteral("您不是主播，不能直播！"), -1},
      {true, false, "42", "1", 0, 1, 1, "", QStringLiteral("请求直播失败！ 请检查网络是否畅通！"), -1},
      {true, false, "42", "1", 0, 1, 1, "服务错误", QStringLiteral("服务错误"), -1},
      {false, true, "", "", 1, 0, 1, "", QStringLiteral("设置文件存储路径出错！"), -1},
      {false, true, "", "", 1, 1, 0, "", QStringLiteral("开始直播或保存失败!"), 1},
      {false, true, "", "", 1, 1, 1, "", QString(), 1},
      {true, false, "42", "1", 1, 1, 1, "", QString(), 8},
      {true, true, "42", "1", 1, 1, 1, "", QString(), 9},
  };
  for (const Case& c : cases) {
    // Fresh for each row so that no earlier lines remain; the request is shared, so each row sets
    // all four of its fields.
    RecordingCalls calls;
    calls.liveResult = c.liveResult;
    calls.fileResult = c.fileResult;
    calls.startResult = c.startResult;
    calls.cloudError = c.cloudError;
    request.liveChecked = c.live;
    request.recordChecked = c.record;
    request.uid = c.uid;
    request.anchor = c.anchor;
    SCOPED_TRACE(c.expected.toStdString());
    EXPECT_EQ(StartPublishing(request, calls), c.expected);
    QStringList started = calls.Calls().filter("StartPublish");
    // A failure before the start must leave no StartPublish line. The row with startResult 0 still
    // expects mask 1, as there the call was made and refused.
    if (c.mask < 0)
      EXPECT_TRUE(started.isEmpty());
    else
      EXPECT_EQ(started, QStringList{QString("StartPublish %1 0").arg(c.mask)});
  }
}

TEST_F(StartFlowTest, LiveAndRecordPaths) {
  request.liveChecked = request.recordChecked = true;
  request.uid = "42";
  request.anchor = "1";
  request.title = "Title";
  StartPublishing(request, sdk);
  // Both targets are set before the single start, the live at index 3 first and the file at index
  // 0 after it.
  EXPECT_EQ(sdk.Calls(), (QStringList{"SetSavePath 42|Title|null|3",
                                    "SetSavePath " + dir.path() + "/[Title]20260503-140509.flv|null|null|0",
                                    "StartPublish 9 0"}));
}

TEST(RecordFilePathTest, NameRules) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDateTime now(QDate(2026, 5, 3), QTime(14, 5, 9));
  QString d = dir.path();
  EXPECT_EQ(RecordFilePath(d, "", now), d + "/20260503-140509.flv");
  EXPECT_EQ(RecordFilePath(d + "/", "", now), d + "/20260503-140509.flv");
  // The slash, the tab and the 0x7f character each become an underscore, so a title cannot add a
  // folder to the path.
  EXPECT_EQ(RecordFilePath(d, "a/b\tc\x7f", now), d + "/[a_b_c_]20260503-140509.flv");
  QString longTitle = QString(40, u'x');
  EXPECT_EQ(RecordFilePath(d, longTitle, now), d + "/[" + QString(32, u'x') + "]20260503-140509.flv");
  // A pair across the cut is dropped whole, never split.
  QString emoji = QString(31, u'y') + QString::fromUtf8("\xF0\x9F\x8E\xA5") + "zz";
  // The limit is 32 UTF-16 units: 31 letters and a two-unit emoji make 33, so the cut would fall
  // inside the pair.
  EXPECT_EQ(RecordFilePath(d, emoji, now), d + "/[" + QString(31, u'y') + "]20260503-140509.flv");
  QString fits = QString(30, u'y') + QString::fromUtf8("\xF0\x9F\x8E\xA5") + "zz";
  // Here 30 + 2 units fill the 32 exactly: the emoji stays and only "zz" goes.
  EXPECT_EQ(RecordFilePath(d, fits, now), d + "/[" + fits.left(32) + "]20260503-140509.flv");

  // Same second: never overwritten.
  for (const char* name : {"20260503-140509.flv", "20260503-140509-1.flv"}) {
    // These files come last because the checks above expect the plain name, which must still be
    // free then.
    QFile f(d + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // The plain name and -1 are taken, so the search goes on to -2.
  EXPECT_EQ(RecordFilePath(d, "", now), d + "/20260503-140509-2.flv");
}

}  // namespace
}  // namespace console
