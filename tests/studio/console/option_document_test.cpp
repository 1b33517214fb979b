#include "studio/console/session/option_document.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "studio/console/qt_print.h"
#include "tests/fixtures/qtworld/not_a_file.h"
#include <json/reader.h>

namespace console {
namespace {

class OptionDocumentTest : public ::testing::Test {
 protected:
  QString SdkPath() const { return dir.filePath("sdk/Option.json"); }
  QString AppPath() const { return dir.filePath("app/Option.json"); }
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkpath("sdk");
    QDir(dir.path()).mkpath("app");
  }
  static void Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  static QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  OptionSettings Settings(const OptionDocument& doc) { return doc.Settings("/v", "/p"); }
  QTemporaryDir dir;
};

TEST_F(OptionDocumentTest, NeitherCopyGivesTheDefaults) {
  OptionDocument doc;
  EXPECT_FALSE(doc.Load(SdkPath(), AppPath()));
  OptionSettings s = Settings(doc);
  EXPECT_TRUE(s.mouse);
  EXPECT_FALSE(s.checkRecord);
  EXPECT_EQ(s.liveModel, 0);
  EXPECT_EQ(s.liveLevel, 0);
  EXPECT_EQ(s.videoDir, "/v");
  EXPECT_EQ(s.pictureDir, "/p");
  EXPECT_TRUE(s.update);
  EXPECT_TRUE(s.speaker.device.isEmpty());
  EXPECT_FALSE(s.cameraWidth.has_value());
  for (const char* name : {"video", "audio", "camera", "save", "Effect"})
    EXPECT_TRUE(doc.Root().isMember(name)) << name;
}

// Which copy wins, by "UpdateData".
TEST_F(OptionDocumentTest, MergeRule) {
  struct Case {
    const char* sdk;  // null: no file
    const char* app;
    int expectedLevel;
    bool dateValid;
  } cases[] = {
      {R"({"UpdateData":"2020-01-01 10:00:00","video":{"LiveLevel":1}})",
       R"({"UpdateData":"2021-01-01 10:00:00","video":{"LiveLevel":2}})", 2, true},
      {R"({"UpdateData":"2021-01-01 10:00:00","video":{"LiveLevel":1}})",
       R"({"UpdateData":"2020-01-01 10:00:00","video":{"LiveLevel":2}})", 1, true},
      {R"({"UpdateData":"2021-01-01 10:00:00","video":{"LiveLevel":1}})",
       R"({"UpdateData":"2021-01-01 10:00:00","video":{"LiveLevel":2}})", 1, true},
      {R"({"video":{"LiveLevel":1}})", R"({"UpdateData":"2020-01-01 10:00:00","video":{"LiveLevel":2}})", 2,
       true},
      {R"({"video":{"LiveLevel":1}})", R"({"video":{"LiveLevel":2}})", 1, false},
      {R"({"video":{"LiveLevel":1}})", R"({"UpdateData":"yesterday","video":{"LiveLevel":2}})", 1, false},
      {R"({"video":{"LiveLevel":1}})", R"({"UpdateData":20210101,"video":{"LiveLevel":2}})", 1, false},
      {nullptr, R"({"UpdateData":"2020-01-01 10:00:00","video":{"LiveLevel":2}})", 2, true},
      {"not json {", R"({"UpdateData":"2020-01-01 10:00:00","video":{"LiveLevel":2}})", 2, true},
      {R"({"video":{"LiveLevel":1}})", "[1,2", 1, false},
  };
  for (const Case& c : cases) {
    QFile::remove(SdkPath());
    QFile::remove(AppPath());
    if (c.sdk) Write(SdkPath(), c.sdk);
    if (c.app) Write(AppPath(), c.app);
    OptionDocument doc;
    EXPECT_EQ(doc.Load(SdkPath(), AppPath()), c.dateValid) << c.sdk << " / " << c.app;
    EXPECT_EQ(Settings(doc).liveLevel, c.expectedLevel) << c.sdk << " / " << c.app;
  }
}

// After the application copy won and the document was saved, the SDK copy
// carries the same date and wins from then on.
TEST_F(OptionDocumentTest, WinningApplicationCopyMovesIntoTheSdkCopy) {
  Write(SdkPath(), R"({"UpdateData":"2020-01-01 10:00:00","video":{"LiveLevel":1}})");
  Write(AppPath(), R"({"UpdateData":"2021-01-01 10:00:00","video":{"LiveLevel":2}})");
  OptionDocument doc;
  doc.Load(SdkPath(), AppPath());
  doc.SetVideo("LiveLevel", 0);
  ASSERT_TRUE(doc.Save(SdkPath()));
  OptionDocument again;
  EXPECT_TRUE(again.Load(SdkPath(), AppPath()));
  EXPECT_EQ(Settings(again).liveLevel, 0);
  EXPECT_EQ(again.Root()["UpdateData"].asString(), "2021-01-01 10:00:00");
}

// Hand-edited or damaged files: wrong types read as missing, and neither
// reading nor the writers that follow throw.
TEST_F(OptionDocumentTest, WrongTypesReadAsMissing) {
  const char* files[] = {
      "[1,2,3]",
      "\"text\"",
      "17",
      R"({"video":5,"audio":"x","camera":[1],"save":3,"Effect":true})",
      R"({"video":{"save":7,"Mouse":"no","CheckRecord":1,"liveModel":"1","LiveLevel":"2"}})",
      R"({"video":{"LiveLevel":4294967296,"liveModel":1e300,"CameraWith":2.5,"save":{"viddir":5,"picdir":[],"BUpdate":0}}})",
      R"({"audio":{"spkdev":7,"usespk":"yes","spkvol":"loud","micdev":{},"usemic":null,"micvol":[0.5]},"camera":{"name":3}})",
      R"({"video":{"LiveLevel":-1}})",
      R"({"video":{"LiveLevel":3}})",
  };
  for (const char* text : files) {
    Write(SdkPath(), text);
    OptionDocument doc;
    ASSERT_NO_THROW(doc.Load(SdkPath(), AppPath())) << text;
    OptionSettings s;
    ASSERT_NO_THROW(s = Settings(doc)) << text;
    EXPECT_TRUE(s.mouse) << text;
    EXPECT_FALSE(s.checkRecord) << text;
    EXPECT_EQ(s.liveModel, 0) << text;
    EXPECT_EQ(s.liveLevel, 0) << text;
    EXPECT_FALSE(s.cameraWidth.has_value()) << text;
    EXPECT_EQ(s.videoDir, "/v") << text;
    EXPECT_EQ(s.pictureDir, "/p") << text;
    EXPECT_TRUE(s.update) << text;
    EXPECT_TRUE(s.speaker.device.isEmpty()) << text;
    EXPECT_TRUE(s.speaker.use) << text;
    EXPECT_EQ(s.speaker.volume, 1.0) << text;
    EXPECT_TRUE(s.mic.device.isEmpty()) << text;
    EXPECT_TRUE(s.cameraName.isEmpty()) << text;
    ASSERT_NO_THROW({
      doc.SetVideo("LiveLevel", 2);
      doc.SetVideoSave("viddir", "/x");
      doc.SetAudio("spkvol", 0.37);
      doc.SetCameraName(QStringLiteral("摄像头"));
      ASSERT_TRUE(doc.Save(SdkPath()));
    }) << text;
    OptionDocument again;
    again.Load(SdkPath(), AppPath());
    OptionSettings t = Settings(again);
    EXPECT_EQ(t.liveLevel, 2) << text;
    EXPECT_EQ(t.videoDir, "/x") << text;
    EXPECT_DOUBLE_EQ(t.speaker.volume, 0.37) << text;
    EXPECT_EQ(t.cameraName, QStringLiteral("摄像头")) << text;
  }
}

TEST_F(OptionDocumentTest, ReadsEveryStoredValue) {
  Write(SdkPath(), R"({"video":{"Mouse":false,"CheckRecord":true,"liveModel":1,"CameraCheckBox":true,
    "CameraIndex":2,"CameraSize":1,"CameraWith":320,"CameraHeight":240,"LiveLevel":2,
    "save":{"viddir":"/home/u/视频","picdir":"","BUpdate":false}},
    "audio":{"spkdev":"spk-1","usespk":false,"spkvol":0.25,"micdev":"mic-2","usemic":true,"micvol":1},
    "camera":{"name":"cam-0"}})");
  OptionDocument doc;
  doc.Load(SdkPath(), AppPath());
  OptionSettings s = Settings(doc);
  EXPECT_FALSE(s.mouse);
  EXPECT_TRUE(s.checkRecord);
  EXPECT_EQ(s.liveModel, 1);
  EXPECT_EQ(s.cameraCheckBox, true);
  EXPECT_EQ(s.cameraIndex, 2);
  EXPECT_EQ(s.cameraSize, 1);
  EXPECT_EQ(s.cameraWidth, 320);
  EXPECT_EQ(s.cameraHeight, 240);
  EXPECT_EQ(s.liveLevel, 2);
  EXPECT_EQ(s.videoDir, QStringLiteral("/home/u/视频"));
  EXPECT_EQ(s.pictureDir, "/p");  // empty reads as the default
  EXPECT_FALSE(s.update);
  EXPECT_EQ(s.speaker.device, "spk-1");
  EXPECT_FALSE(s.speaker.use);
  EXPECT_DOUBLE_EQ(s.speaker.volume, 0.25);
  EXPECT_EQ(s.mic.device, "mic-2");
  EXPECT_TRUE(s.mic.use);
  EXPECT_DOUBLE_EQ(s.mic.volume, 1.0);
  EXPECT_EQ(s.cameraName, "cam-0");
}

// A device stored without its switch or volume (picked from its menu with
// the switch left alone) reads as the console showed it: on, at full volume.
TEST_F(OptionDocumentTest, ADeviceStoredAloneReadsAsShown) {
  Write(SdkPath(), R"({"audio":{"micdev":"mic-2","spkdev":"spk-1","usespk":false}})");
  OptionDocument doc;
  doc.Load(SdkPath(), AppPath());
  OptionSettings s = Settings(doc);
  EXPECT_EQ(s.mic.device, "mic-2");
  EXPECT_TRUE(s.mic.use);
  EXPECT_DOUBLE_EQ(s.mic.volume, 1.0);
  EXPECT_FALSE(s.speaker.use);
  EXPECT_DOUBLE_EQ(s.speaker.volume, 1.0);
}

// The write goes through a temporary file: a failed write keeps the last
// good copy and says why.
TEST_F(OptionDocumentTest, FailedWriteKeepsTheLastGoodCopy) {
  OptionDocument doc;
  doc.Load(SdkPath(), AppPath());
  doc.SetVideo("LiveLevel", 1);
  ASSERT_TRUE(doc.Save(SdkPath()));
  QByteArray good = Read(SdkPath());
  ASSERT_FALSE(good.isEmpty());

  QString error;
  EXPECT_FALSE(doc.Save(dir.filePath("missing/Option.json"), &error));
  EXPECT_FALSE(error.isEmpty());

  // A folder where the file should be: the write fails, nothing is lost.
  QDir(dir.path()).mkpath("blocked/Option.json");
  EXPECT_FALSE(doc.Save(dir.filePath("blocked/Option.json")));

  EXPECT_EQ(Read(SdkPath()), good);
  EXPECT_TRUE(QDir(dir.filePath("sdk")).entryList(QDir::Files).size() == 1);
}

// Writes in the background reach the file in the order they were asked for,
// and a waiting Save comes after them: the file ends with the last.
TEST_F(OptionDocumentTest, BackgroundWritesKeepTheirOrder) {
  OptionDocument doc;
  doc.Load(SdkPath(), AppPath());
  for (int level = 0; level < 3; ++level) {
    doc.SetVideo("LiveLevel", level);
    doc.SaveInBackground(SdkPath());
  }
  OptionDocument::WaitForWrites();
  OptionDocument read;
  read.Load(SdkPath(), AppPath());
  EXPECT_EQ(Settings(read).liveLevel, 2);

  doc.SetVideo("LiveLevel", 0);
  doc.SaveInBackground(SdkPath());
  doc.SetVideo("LiveLevel", 1);
  ASSERT_TRUE(doc.Save(SdkPath()));
  read.Load(SdkPath(), AppPath());
  EXPECT_EQ(Settings(read).liveLevel, 1);
  EXPECT_EQ(QDir(dir.filePath("sdk")).entryList(QDir::Files).size(), 1);  // no temporary file left
}

// A link planted where the settings go is replaced by the settings file;
// the file it pointed to keeps its bytes.
TEST_F(OptionDocumentTest, SaveReplacesALinkAndLeavesItsTarget) {
  const QString other = dir.filePath("other.txt");
  Write(other, "not the settings");
  ASSERT_TRUE(QFile::link(other, SdkPath()));
  OptionDocument doc;
  doc.Load(SdkPath(), AppPath());
  doc.SetVideo("LiveLevel", 2);
  ASSERT_TRUE(doc.Save(SdkPath()));
  EXPECT_EQ(Read(other), "not the settings");
  EXPECT_TRUE(QFileInfo(SdkPath()).isFile());
  EXPECT_FALSE(QFileInfo(SdkPath()).isSymLink());
  OptionDocument again;
  again.Load(SdkPath(), AppPath());
  EXPECT_EQ(Settings(again).liveLevel, 2);
}

// What is not a file of the console's own at either copy's path (a FIFO,
// links to a device, a FIFO or another settings file) reads as no copy at
// once: the defaults.
TEST_F(OptionDocumentTest, NotAFileReadsAsNoCopyAtOnce) {
  const QString other = dir.filePath("other.json"), fifo = dir.filePath("fifo");
  Write(other, R"({"video":{"LiveLevel":2}})");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString& target : castdesk::test::NotAFileTargets(fifo, other)) {
    SCOPED_TRACE(target.toStdString());
    for (const QString& path : {SdkPath(), AppPath()}) ASSERT_TRUE(castdesk::test::PlaceNotAFile(path, target));
    QElapsedTimer timer;
    timer.start();
    OptionDocument doc;
    doc.Load(SdkPath(), AppPath());
    EXPECT_EQ(Settings(doc).liveLevel, 0);
    EXPECT_LT(timer.elapsed(), 1000);
  }
}

// A copy beyond the size bound is skipped like an unreadable one.
TEST_F(OptionDocumentTest, ACopyBeyondTheBoundIsSkipped) {
  const QByteArray document = R"({"video":{"LiveLevel":1}})";
  for (qint64 size : {OptionDocument::kMaxFileBytes, OptionDocument::kMaxFileBytes + 1}) {
    Write(SdkPath(), document + QByteArray(size - document.size(), ' '));
    OptionDocument doc;
    doc.Load(SdkPath(), AppPath());
    EXPECT_EQ(Settings(doc).liveLevel, size <= OptionDocument::kMaxFileBytes ? 1 : 0) << size;
  }
}

}  // namespace
}  // namespace console
