// Test host of the dubbing plug-in: loads the library as castdesk-dubbing
// does (by absolute path, the eight functions bound by ordinal) and drives
// the wizard inside a widget of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSlider>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QtTest>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "dubbing/forms/messages.h"
#include "dubbing/host/command_line.h"
#include "dubbing/host/tessaro_plugin.h"
#include "dubbing/support/media_tools.h"
#include "dubbing/tessaro_host.h"
#include "platform/coreaudio/sim_model.h"
#include "platform/inifile/inifile.h"
#include "tests/fixtures/qtbox/dialog_answerer.h"
#include "tests/fixtures/qtworld/not_a_file.h"
#include "tests/fixtures/qtworld/own_copy.h"

class HostTimer : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void start() { ++starts; }
  int starts = 0;
};

namespace {

QString BinDir() {
  QByteArray env = qgetenv("CASTDESK_BIN_DIR");
  return env.isEmpty() ? QCoreApplication::applicationDirPath() : QString::fromLocal8Bit(env);
}

// Runs action on the next modal widget that turns up within a minute, and
// again until that widget is gone (dialog_answerer.h).
void OnNextModal(std::function<void(QWidget*)> action, QWidget* notThis = nullptr) {
  auto* answerer = new castdesk::test::DialogAnswerer(
      [action, notThis](QWidget* w, int) {
        if (w == notThis || w->windowType() == Qt::Popup) return false;
        action(w);
        return true;
      },
      castdesk::test::kDialogAnswerBoundMs, QCoreApplication::instance());
  answerer->OnDone([answerer] { answerer->deleteLater(); });
  QTimer::singleShot(60000, answerer, [answerer] {
    if (answerer->Answered() == 0) answerer->deleteLater();
  });
}

// Clicks the chooser's type button with this caption (clicking replaces the tiles).
void ClickType(QWidget* chooser, const QString& caption) {
  QLabel* target = nullptr;
  for (QLabel* l : chooser->findChild<QWidget*>("pnBtnList")->findChildren<QLabel*>())
    if (l->text() == caption) target = l;
  QVERIFY(target);
  QTest::mouseClick(target, Qt::LeftButton);
}

void ClickButton(QWidget* box, QMessageBox::StandardButton which) {
  if (auto* mb = qobject_cast<QMessageBox*>(box)) mb->button(which)->click();
}

}  // namespace

class TessaroHostTest : public QObject {
  Q_OBJECT
 private:
  tessaro_host::TessaroPlugin p;
  HostTimer timer;
  int32_t cell = 0;
  QWidget* hostWindow = nullptr;
  QString dir;
  QString video;
  QString tone;

  QWidget* Main() { return hostWindow->findChild<QWidget*>("frmMain"); }
  template <class T>
  T* Ctl(const char* name) {
    QWidget* m = Main();
    return m ? m->findChild<T*>(name) : nullptr;
  }
  void Shot(QWidget* w, const QString& name) {
    QByteArray folder = qgetenv("TESSARO_SHOTS");
    if (!folder.isEmpty() && w) w->grab().save(QString::fromLocal8Bit(folder) + "/" + name + ".png");
  }
  void Create() {
    p.SetNotify(&timer, &cell);
    QVERIFY(p.Create(0, reinterpret_cast<intptr_t>(hostWindow), 986, 600));
    QVERIFY(Main());
  }
  // Accepts the next file dialog (by its name) on the path.
  void ChooseFile(const char* dialogName, const QString& path) {
    OnNextModal([=](QWidget* w) {
      auto* d = qobject_cast<QFileDialog*>(w);
      QVERIFY(d);
      QCOMPARE(d->objectName(), QString(dialogName));
      castdesk::test::ChooseFile(d, path);
    });
  }
  // Page 1's add button, the file dialog and the adding box.
  void AddVideo(const QString& path) {
    ChooseFile("OpenVideoDialog", path);
    Ctl<QPushButton>("btnAddFile")->click();
    QCOMPARE(Ctl<QLineEdit>("edFile")->text(), path);
    QVERIFY(Ctl<QPushButton>("btnAddFileNextStep")->isEnabled());
  }
  void AddMusic(const QString& path) {
    ChooseFile("OpenAudioDialog", path);
    Ctl<QPushButton>("btnNewMusic")->click();
  }
  // Pages 1 -> 3 with the given output and format type entry.
  void ToOutputPage(const QString& output, int formatType) {
    Ctl<QPushButton>("btnAddFileNextStep")->click();
    QCOMPARE(cell, 2);
    // Next wants a clip (or the video's sound removed).
    QVERIFY(!Ctl<QPushButton>("btnNextStep")->isEnabled());
    AddMusic(tone);
    QVERIFY(Ctl<QPushButton>("btnNextStep")->isEnabled());
    Shot(Main(), "page2_edit");
    Ctl<QPushButton>("btnNextStep")->click();
    QCOMPARE(cell, 3);
    Ctl<QComboBox>("cmbFormatType")->setCurrentIndex(formatType);
    Ctl<QLineEdit>("edOutput")->setText(output);
  }
  // start: what leads to the result box (run after the handler is set: a
  // conversion that fails at once shows the box before start returns).
  QString WaitResult(const std::function<void()>& start = {}) {
    QString text;
    OnNextModal([&](QWidget* w) {
      if (auto* l = w->findChild<QLabel*>("lblInfo")) text = l->text();
      Shot(w, "result_box");
      if (auto* b = w->findChild<QPushButton*>("btnOk")) b->click();
    });
    if (start) start();
    [&] { QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty(), 120000); }();
    return text;
  }
  static QString Lang(const char* key) {
    ini::IniFile lang((BinDir() + "/Lang/zh-cn/Tessaro.dll.ini").toStdString());
    return QString::fromStdString(lang.ReadString("msgMain", key, ""));
  }

  // Answers every modal that turns up while action runs: file dialogs get
  // file (cancelled when empty), message boxes answer; their texts are kept.
  struct ModalScript {
    QString file;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    QStringList messages{};
    int fileDialogs = 0;
  };
  void RunModals(ModalScript& script, const std::function<void()>& action) {
    castdesk::test::DialogAnswerer answerer([&](QWidget* w, int attempt) {
      if (w->objectName() == "frmLoadFile" && !w->property("shot").toBool()) {
        w->setProperty("shot", true);
        Shot(w, "load_file_box");
      }
      if (auto* d = qobject_cast<QFileDialog*>(w)) {
        if (attempt == 0) ++script.fileDialogs;
        if (script.file.isEmpty()) {
          castdesk::test::LaterIfShown(d, "reject");
        } else {
          castdesk::test::ChooseFile(d, script.file);
        }
        return true;
      }
      if (auto* m = qobject_cast<QMessageBox*>(w)) {
        if (attempt == 0) script.messages << m->text();
        if (QAbstractButton* b = m->button(script.answer)) b->click();
        return true;
      }
      return false;
    });
    action();
  }
  void ClickAddFile(ModalScript& script) {
    RunModals(script, [&] { Ctl<QPushButton>("btnAddFile")->click(); });
  }

 private slots:
  void initTestCase() {
    dir = QString::fromStdString(mediatest::MakeTempFolder("host"));
    qputenv("XDG_CONFIG_HOME", (dir + "/config").toLocal8Bit());
    std::string error;
    QVERIFY(!p.Load("libTessaro.so", &error));  // never searched on the library path
    QVERIFY2(p.Load((BinDir() + "/libTessaro.so").toStdString(), &error), error.c_str());
    hostWindow = new QWidget;
    hostWindow->setObjectName("hostWindow");
    hostWindow->setStyleSheet("QWidget#hostWindow { background: rgb(1, 2, 3); }");
    hostWindow->resize(986, 600);
    hostWindow->show();
    video = dir + "/clip.mp4";
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 4, 440));
    tone = dir + "/tone.wav";
    QVERIFY(mediatest::MakeTone(tone.toStdString(), 1.0, 1000));
  }

  void cleanupTestCase() {
    p.Destroy();
    delete hostWindow;
    QDir(dir).removeRecursively();
  }

  void cleanup() { p.Destroy(); }

  void interfaceBeforeCreate() {
    QVERIFY(p.IsAvailable());
    p.Resize(10, 10);  // nothing to resize
    p.Reserved(-1, 12345);
    QVERIFY(p.QueryClose());
    QVERIFY(!Main());
    // A parent that is neither a live widget nor (offscreen) a native window.
    QVERIFY(!p.Create(0, 0x1234, 986, 600));
    QVERIFY(!Main());
  }

  void notifyAndCreate() {
    QCOMPARE(p.SetNotify(&timer, &cell), 4);
    QCOMPARE(cell, 1);
    int starts = timer.starts;
    QVERIFY(starts >= 1);
    cell = 0;
    Create();
    QCOMPARE(cell, 1);
    QVERIFY(timer.starts > starts);
    QVERIFY(!p.Create(0, reinterpret_cast<intptr_t>(hostWindow), 986, 600));
    QCOMPARE(Main()->geometry(), QRect(0, 0, 986, 600));
    // The skin stays on the plug-in's forms.
    QVERIFY(qApp->styleSheet().isEmpty());
    QCOMPARE(hostWindow->styleSheet(), QString("QWidget#hostWindow { background: rgb(1, 2, 3); }"));
    QVERIFY(!Main()->styleSheet().isEmpty());
    Shot(Main(), "page1_empty");
    QApplication::postEvent(Main(), new tessaro::WindowMessage(tessaro::WM_CONVERT_PROGRESS, 0, 150));
    QTRY_COMPARE(Ctl<QLabel>("lblTotalPbHint")->text(), QString("100%"));
    QApplication::postEvent(Main(), new tessaro::WindowMessage(tessaro::WM_CONVERT_PROGRESS, 7, -5));
    QTRY_COMPARE(Ctl<QLabel>("lblTotalPbHint")->text(), QString("0%"));
    QApplication::postEvent(Main(), new tessaro::WindowMessage(tessaro::WM_RECORD_HOTKEY, 0, 0));
    QCoreApplication::processEvents();
    QVERIFY(p.QueryClose());
    QVERIFY(!Main());
    p.Destroy();  // nothing left to do
  }

  void texts() {
    Create();
    // Captions from the language file; a missing key would show "1.1".
    QCOMPARE(Ctl<QPushButton>("btnAddFile")->text(), QString::fromUtf8("添加视频"));
    QCOMPARE(Ctl<QPushButton>("btnNextStep2")->text(), QString::fromUtf8("下一步"));
    QCOMPARE(Ctl<QComboBox>("cmbFormatType")->itemText(1), QString::fromUtf8("转换为其他格式"));
    QCOMPARE(Ctl<QComboBox>("cmbAspectRatio")->count(), 3);
    QCOMPARE(Ctl<QLineEdit>("edVideoCode")->text(), QString(" ---"));
    QVERIFY(!Ctl<QPushButton>("btnAddFileNextStep")->isEnabled());
    // Back on the add-file page stays there and tells the host 1 again.
    cell = 0;
    Ctl<QPushButton>("btnBackStep2")->click();
    QCOMPARE(cell, 1);
    QVERIFY(Ctl<QWidget>("pnAddFile")->isVisible());
  }

  void layout() {
    Create();
    QCOMPARE(Ctl<QWidget>("pnSettings")->width(), 966);
    for (QSize size : {QSize(986, 600), QSize(1200, 800), QSize(800, 520)}) {
      p.Resize(size.width(), size.height());
      QWidget* cut = Ctl<QWidget>("pnCutPlay");
      QCOMPARE(cut->width(), cut->height() * 4 / 3);
      QCOMPARE(Ctl<QWidget>("pnSettings")->width(), size.width() - 20);
      QWidget* next = Ctl<QWidget>("btnNextStep2");
      QCOMPARE(next->geometry().right() + 1, size.width() - 10);
      QCOMPARE(next->y(), size.height() - next->height() - 15);
      QCOMPARE(Ctl<QWidget>("pbTotal")->width(), size.width() - 100);
      Ctl<QWidget>("pnStep2")->show();
      Ctl<QWidget>("pnStep2")->raise();
      Ctl<QWidget>("pnCommon")->show();
      Shot(Main(), QString("page3_%1x%2").arg(size.width()).arg(size.height()));
      Ctl<QWidget>("pnCommon")->hide();
    }
    QVERIFY(Ctl<QWidget>("pnCutPlay")->height() < 400);
  }

  // On the edit page nothing crosses a caption: the slider reaches from the
  // ruler down over the bars, below the tab row and the timeline's caption,
  // wherever it stands; the add buttons are as wide as their captions (the
  // hotkey's number, F12 here) and the buttons after them do not overlap.
  void editPageCaptions() {
    const QString cfg = dir + "/config/Morvin/Tessaro/Tessaro.cfg";
    QDir().mkpath(QFileInfo(cfg).path());
    ini::IniFile hotkey(cfg.toStdString());
    hotkey.WriteString("Config", "RecordHotkey", "11");
    QVERIFY(hotkey.Save());
    Create();
    AddVideo(video);
    Ctl<QPushButton>("btnAddFileNextStep")->click();
    QCOMPARE(cell, 2);
    Ctl<QPushButton>("btnTabRecord")->click();
    auto* newRecord = Ctl<QPushButton>("btnNewRecord");
    QVERIFY(newRecord->text().contains("F12"));
    for (auto* b : {newRecord, Ctl<QPushButton>("btnStopRecord"), Ctl<QPushButton>("btnNewMusic")})
      QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->objectName()));
    QVERIFY(Ctl<QWidget>("btnDeleteRecord")->x() > newRecord->geometry().right());
    QVERIFY(Ctl<QWidget>("btnClear")->x() > Ctl<QWidget>("btnDeleteRecord")->geometry().right());
    Shot(Main(), "page2_voice_over_tab");

    auto* settings = Ctl<QWidget>("pnSettings");
    QLabel* slip = Ctl<QLabel>("imgSlip");
    const int top = slip->y(), bottom = slip->y() + slip->height();
    const QStringList notCaptions = {"imgSlip", "lblMusicBottom", "lblRecordBottom", "Shape2_TabBottom", "imgTab",
                                     "imgDurationLeft", "imgDurationRight"};
    int captions = 0;
    for (QWidget* w : settings->findChildren<QWidget*>()) {
      if (!w->isVisible() || notCaptions.contains(w->objectName())) continue;
      QRect ink;
      if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().trimmed().isEmpty()) continue;  // a picture, the ruler or a segment
        ink = label->fontMetrics().boundingRect(label->contentsRect(), int(label->alignment()), label->text());
        ink.translate(label->mapTo(settings, QPoint(0, 0)));
      } else if (qobject_cast<QAbstractButton*>(w)) {
        ink = QRect(w->mapTo(settings, QPoint(0, 0)), w->size());
      } else {
        continue;
      }
      ++captions;
      const bool overlaps = ink.top() < bottom && ink.bottom() >= top;
      QVERIFY2(!overlaps, qPrintable(w->objectName() + " lies in the slider's way"));
    }
    QVERIFY(captions >= 8);  // the tabs, the caption, the mute switch and the row of buttons
    p.Destroy();
    QFile::remove(cfg);  // the next tests press F3
  }

  // A voice-over whose source cannot record (a microphone the wave recorder
  // cannot read, "只录制麦克风" chosen): no file, the number kept, a box
  // that says why; the position, its time and Next stay as they were.
  void failedVoiceOverStart() {
    ca::SimDeviceSpec speakers;
    speakers.flow = ca::eRender;
    speakers.friendlyName = u"Speakers";
    ca::SimDeviceSpec mic;
    mic.flow = ca::eCapture;
    mic.friendlyName = u"Unreadable microphone";
    mic.format.Format.wBitsPerSample = 64;  // 64-bit float: nothing converts it
    mic.format.Format.nBlockAlign = 16;
    mic.format.Format.nAvgBytesPerSec = 48000 * 16;
    mic.format.Samples.wValidBitsPerSample = 64;
    ca::SimulatedModel().AddDevice(speakers);
    ca::SimulatedModel().AddDevice(mic);
    Create();
    AddVideo(video);
    Ctl<QPushButton>("btnAddFileNextStep")->click();
    Ctl<QPushButton>("btnTabRecord")->click();
    QCOMPARE(Ctl<QComboBox>("cmbAudioDevice")->currentText(), QString::fromUtf8("只录制麦克风"));
    // The slider to the middle of the 4 s video.
    QLabel* slip = Ctl<QLabel>("imgSlip");
    QLabel* bar = Ctl<QLabel>("lblMusicBottom");
    const QPoint grip(slip->width() / 2, 20);
    QTest::mousePress(slip, Qt::LeftButton, {}, grip);
    const int target = bar->x() + bar->width() / 2 - slip->width() / 2;
    QMouseEvent move(QEvent::MouseMove, QPointF(grip.x() + target - slip->x(), grip.y()),
                     slip->mapToGlobal(QPointF(0, 0)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slip, &move);
    QTest::mouseRelease(slip, Qt::LeftButton, {}, grip);
    const QString at = Ctl<QLabel>("lblCurrentTime")->text();
    QVERIFY(at.startsWith("00:00:02.") || at.startsWith("00:00:01.9"));
    const QString folder = dir + "/config/Morvin/Tessaro/Record Audio";
    for (int press = 0; press < 2; ++press) {
      ModalScript script;
      RunModals(script, [&] {
        QTest::keyClick(Main(), Qt::Key_F3);
        QTRY_COMPARE_WITH_TIMEOUT(script.messages.size(), 1, 20000);
      });
      QCOMPARE(script.messages.size(), 1);
      QVERIFY2(script.messages[0].contains(QString::fromUtf8("只录制麦克风")), qPrintable(script.messages[0]));
      QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
      QCOMPARE(Ctl<QLabel>("lblCurrentTime")->text(), at);
      QCOMPARE(slip->x(), target);
      QVERIFY(!Ctl<QPushButton>("btnNextStep")->isEnabled());
      QVERIFY(!Ctl<QPushButton>("btnClear")->isEnabled());
      QVERIFY(Ctl<QPushButton>("btnNewRecord")->isVisible());
    }
    p.Destroy();
    ca::SimulatedModel().Clear();
  }

  void outputPageRules() {
    Create();
    AddVideo(video);
    ToOutputPage(dir + "/x.mp4", 0);
    QCOMPARE(Ctl<QLabel>("lblDestFormat")->text(), QString("MP4"));  // the source's extension
    QVERIFY(!Ctl<QWidget>("btnSelectFormat")->isEnabled());
    Ctl<QComboBox>("cmbFormatType")->setCurrentIndex(1);
    Ctl<QCheckBox>("chkMoreSet")->click();
    QVERIFY(Ctl<QWidget>("pnCommon")->isVisible());
    Shot(Main(), "page3_settings");
    // Video off while audio off: warning, back to No.
    auto* videoOff = Ctl<QComboBox>("cmbVideoForbid");
    auto* audioOff = Ctl<QComboBox>("cmbAudioForbid");
    audioOff->setCurrentIndex(1);
    QVERIFY(!Ctl<QWidget>("cmbAudioCoder")->isEnabled());
    bool warned = false;
    OnNextModal([&](QWidget* w) {
      warned = true;
      ClickButton(w, QMessageBox::Ok);
    });
    videoOff->setCurrentIndex(1);
    QVERIFY(warned);
    QCOMPARE(videoOff->currentIndex(), 0);
    audioOff->setCurrentIndex(0);
    QVERIFY(Ctl<QWidget>("cmbAudioCoder")->isEnabled());
    // The default mp4 format's lists, Auto appended; the source's h264 picked.
    QCOMPARE(Ctl<QComboBox>("cmbVideoCoder")->currentText(), QString("h264"));
    auto* rate = Ctl<QComboBox>("cmbVideoRate");
    QCOMPARE(rate->itemText(rate->count() - 1), QString("Auto"));
    QCOMPARE(rate->currentText(), QString("1000000"));
    // Quality follows the bitrate list and back.
    QCOMPARE(Ctl<QComboBox>("cmbVideoQuality")->currentIndex(), 1);
    Ctl<QComboBox>("cmbVideoQuality")->setCurrentIndex(0);
    QCOMPARE(rate->currentText(), QString("4000000"));
    QCOMPARE(Ctl<QComboBox>("cmbChannel")->currentText(), QString("2"));
    QCOMPARE(Ctl<QLabel>("lblOriginal_VideoSize")->text(), QString("320 x 240"));
  }

  void chooserAndConversion() {
    Create();
    AddVideo(video);
    const QString out = dir + "/out.mp4";
    ToOutputPage(dir + "/out.avi", 1);
    // Choose MP3 (audio type) in the chooser.
    OnNextModal([&](QWidget* w) {
      QCOMPARE(w->objectName(), QString("frmGuideFormat"));
      QCOMPARE(w->size(), QSize(720, 560));
      Shot(w, "chooser_video");
      QWidget* grid = w->findChild<QWidget*>("lvFormat");
      QVERIFY(grid);
      // No recent format yet: an empty grid.
      ClickType(w, QString::fromUtf8("最近使用"));
      QVERIFY(grid->findChildren<QLabel*>().isEmpty());
      ClickType(w, QString::fromUtf8("音频"));
      // The type left returns to the normal look.
      for (QLabel* l : w->findChild<QWidget*>("pnBtnList")->findChildren<QLabel*>()) {
        if (l->text() == QString::fromUtf8("最近使用")) QVERIFY(l->styleSheet().contains("197, 207, 217"));
        if (l->text() == QString::fromUtf8("音频")) QVERIFY(l->styleSheet().contains("white"));
      }
      QCOMPARE(grid->findChildren<QLabel*>().size(), 4);
      Shot(w, "chooser_audio");
      w->findChild<QPushButton*>("btnOk")->click();
    });
    Ctl<QPushButton>("btnSelectFormat")->click();
    QCOMPARE(Ctl<QLabel>("lblDestFormat")->text(), QString("MP3"));
    Ctl<QCheckBox>("chkMoreSet")->click();
    QVERIFY(!Ctl<QWidget>("cmbVideoCoder")->isEnabled());
    QCOMPARE(Ctl<QComboBox>("cmbVideoForbid")->currentIndex(), 1);
    QCOMPARE(Ctl<QComboBox>("cmbResolution")->currentText(), QString("Auto"));
    // Back to the video type: MP4, then convert.
    OnNextModal([&](QWidget* w) {
      ClickType(w, QString::fromUtf8("常用视频"));
      w->findChild<QPushButton*>("btnOk")->click();
    });
    Ctl<QPushButton>("btnSelectFormat")->click();
    QCOMPARE(Ctl<QLabel>("lblDestFormat")->text(), QString("MP4"));
    Ctl<QLineEdit>("edOutput")->setText(out);
    QCOMPARE(WaitResult([&] {
      Ctl<QPushButton>("btnNextStep2")->click();
      QCOMPARE(cell, 4);
      QVERIFY(!Ctl<QWidget>("btnBackStep3")->isEnabled());
      Shot(Main(), "page4_progress");
    }), Lang("strConvert_Sucess"));
    QCOMPARE(Ctl<QLabel>("lblTotalPbHint")->text(), QString("100%"));
    QVERIFY(Ctl<QWidget>("btnReturn")->isEnabled());
    QCOMPARE(QString::fromStdString(mediatest::Probe(out.toStdString(), "stream=codec_name", "v:0")),
             QString("h264"));
    QCOMPARE(QString::fromStdString(mediatest::Probe(out.toStdString(), "stream=codec_name", "a:0")),
             QString("aac"));
    Shot(Main(), "page4_done");
    // The recent list now holds MP4 and MP3.
    ini::IniFile recent((dir + "/config/Morvin/Tessaro/Config_Recent.cfg").toStdString());
    QVERIFY(recent.ReadString("Recent", "Item0", "").rfind("MP4;", 0) == 0);
    QVERIFY(recent.ReadString("Recent", "Item1", "").rfind("MP3;", 0) == 0);
    cell = 0;
    Ctl<QPushButton>("btnReturn")->click();
    QCOMPARE(cell, 1);
    QVERIFY(Ctl<QWidget>("pnAddFile")->isVisible());
    Ctl<QPushButton>("btnAddFileNextStep")->click();
    QCOMPARE(cell, 2);
  }

  void cancelLeavesNoFile() {
    const QString longVideo = dir + "/long.mp4";
    QVERIFY(mediatest::MakeVideo(longVideo.toStdString(), 120, 440, "640x360", "mpeg4"));
    Create();
    AddVideo(longVideo);
    const QString out = dir + "/cancel/out.mp4";
    QDir().mkpath(dir + "/cancel");
    ToOutputPage(out, 1);
    Ctl<QPushButton>("btnNextStep2")->click();
    QCOMPARE(cell, 4);
    QTRY_VERIFY_WITH_TIMEOUT(Ctl<QProgressBar>("pbTotal")->value() > 0, 60000);
    // No: the conversion goes on.
    OnNextModal([&](QWidget* w) { ClickButton(w, QMessageBox::No); });
    QVERIFY(!p.QueryClose());
    QVERIFY(Main());
    OnNextModal([&](QWidget* w) { ClickButton(w, QMessageBox::Yes); });
    Ctl<QPushButton>("btnStopConvert")->click();
    QCOMPARE(WaitResult(), Lang("strConvert_Cancel"));
    QVERIFY(QDir(dir + "/cancel").entryList(QDir::Files | QDir::Hidden).isEmpty());
  }

  void closeDuringConversion() {
    Create();
    AddVideo(dir + "/long.mp4");
    ToOutputPage(dir + "/closing.mp4", 1);
    Ctl<QPushButton>("btnNextStep2")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Ctl<QProgressBar>("pbTotal")->value() > 0, 60000);
    OnNextModal([&](QWidget* w) { ClickButton(w, QMessageBox::Yes); });
    QVERIFY(p.QueryClose());
    QVERIFY(!Main());
    QVERIFY(!QFile::exists(dir + "/closing.mp4"));
    QCoreApplication::processEvents();
  }

  // The conversion ends while its stop question is up: the question goes,
  // answered No, and the result box is the only one left.
  void stopQuestionGoesWhenTheConversionEnds() {
    // An ffmpeg that waits for the test's word, so the conversion runs
    // until the question is on the screen.
    const QString gate = dir + "/gate", started = dir + "/ffmpeg-started", wrapper = dir + "/gated-ffmpeg";
    QFile script(wrapper);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QString("#!/bin/sh\n: > '%1'\ni=0\nwhile [ ! -e '%2' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                         "exec /usr/bin/ffmpeg \"$@\"\n").arg(started, gate).toUtf8());
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("CASTDESK_FFMPEG", wrapper.toLocal8Bit());
    Create();
    AddVideo(video);
    ToOutputPage(dir + "/asked.mp4", 1);
    Ctl<QPushButton>("btnNextStep2")->click();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 60000);
    QPointer<QWidget> question;
    QString questionName, result;
    bool questionShownWithResult = true;
    OnNextModal([&](QWidget* asked) {
      // Answered again while it stays up: the box's answerer is set once.
      if (!questionName.isEmpty()) return;
      question = asked;
      questionName = asked->objectName();
      QFile(gate).open(QIODevice::WriteOnly);  // left unanswered; the conversion goes on
      OnNextModal([&](QWidget* box) {
        questionShownWithResult = question && question->isVisible();
        if (auto* l = box->findChild<QLabel*>("lblInfo")) result = l->text();
        if (auto* b = box->findChild<QPushButton*>("btnOk")) b->click();
        if (question && question->isVisible()) ClickButton(question, QMessageBox::No);  // not stuck if it stayed
      }, asked);
    });
    Ctl<QPushButton>("btnStopConvert")->click();
    qunsetenv("CASTDESK_FFMPEG");
    QCOMPARE(questionName, QString("AbortQuestion"));
    QVERIFY(!questionShownWithResult);
    QCOMPARE(result, Lang("strConvert_Sucess"));
    QVERIFY(QFile::exists(dir + "/asked.mp4"));
  }

  void outputWithoutFolderOrOntoTheSource() {
    const QString copy = dir + "/self.mp4";
    QFile::copy(video, copy);
    const qint64 size = QFileInfo(copy).size();
    QFile::link(copy, dir + "/self_link.mp4");
    // A missing folder, the source itself, the source under another name.
    for (const QString& out : {dir + "/no/such/folder/x.mp4", copy, dir + "/self_link.mp4"}) {
      Create();
      AddVideo(copy);
      ToOutputPage(out, 0);
      cell = 0;
      // The save dialog opens; cancelled, the wizard stays on page 3.
      bool asked = false;
      OnNextModal([&](QWidget* w) {
        asked = qobject_cast<QFileDialog*>(w) != nullptr;
        static_cast<QDialog*>(w)->reject();
      });
      Ctl<QPushButton>("btnNextStep2")->click();
      QVERIFY(asked);
      QCOMPARE(cell, 0);
      QVERIFY(Ctl<QWidget>("pnStep2")->isVisible());
      QCOMPARE(QFileInfo(copy).size(), size);
      p.Destroy();
    }
  }

  // No RMVB engine: the page still gets its end message, as a failure.
  void rmvbTargetEnds() {
    const QString rmvb = dir + "/clip.rmvb";
    QFile::copy(video, rmvb);
    Create();
    AddVideo(rmvb);
    ToOutputPage(dir + "/out.rmvb", 0);
    QCOMPARE(Ctl<QLabel>("lblDestFormat")->text(), QString("RMVB"));
    QCOMPARE(WaitResult([&] {
      Ctl<QPushButton>("btnNextStep2")->click();
    }), Lang("strConvert_Fail"));
    QVERIFY(Ctl<QWidget>("btnBackStep3")->isEnabled());
    QVERIFY(!QFile::exists(dir + "/out.rmvb"));
  }

  // A native window of the host (not a widget) as the parent: X11 only.
  void nativeParent() {
    if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X server (run under Xvfb)");
    QWindow native;
    native.resize(986, 600);
    native.show();
    QVERIFY(QTest::qWaitForWindowExposed(&native));
    p.SetNotify(&timer, &cell);
    cell = 0;
    QVERIFY(p.Create(0, intptr_t(native.winId()), 900, 560));
    QWidget* holder = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "TessaroNativeHolder") holder = w;
    QVERIFY(holder);
    QVERIFY(holder->windowHandle()->parent());
    QCOMPARE(holder->windowHandle()->parent()->winId(), native.winId());
    QWidget* main = holder->findChild<QWidget*>("frmMain");
    QVERIFY(main);
    QCOMPARE(main->size(), QSize(900, 560));
    QCOMPARE(cell, 1);
    p.Resize(800, 500);
    QCOMPARE(main->size(), QSize(800, 500));
    QVERIFY(p.QueryClose());
    QCoreApplication::processEvents();
  }

  // Page 1's adding: a cancelled dialog, files the probe refuses, the avi
  // fallback, a video without sound, the question before the tracks go.
  void addingTheVideo() {
    const QString junk = dir + "/junk.mp4";
    QFile j(junk);
    QVERIFY(j.open(QIODevice::WriteOnly));
    j.write("not a video at all");
    j.close();
    const QString mute = dir + "/mute.mp4";
    QVERIFY(mediatest::MakeVideo(mute.toStdString(), 2, -1));
    const QString wmv = dir + "/clip.wmv";
    QFile::copy(video, wmv);
    Create();
    auto* next = Ctl<QPushButton>("btnAddFileNextStep");
    auto* edFile = Ctl<QLineEdit>("edFile");
    const QString tip = edFile->text();
    ModalScript cancel;
    ClickAddFile(cancel);
    QCOMPARE(cancel.fileDialogs, 1);
    QCOMPARE(edFile->text(), tip);
    QVERIFY(!next->isEnabled());
    ModalScript refused{junk};
    ClickAddFile(refused);
    QCOMPARE(refused.messages, QStringList{Lang("strAddFailed")});
    QCOMPARE(edFile->text(), tip);
    QVERIFY(!next->isEnabled());
    QCOMPARE(Ctl<QLineEdit>("edVideoSize")->text(), QString(" ---"));

    ModalScript good{video};
    ClickAddFile(good);
    QVERIFY(good.messages.isEmpty());
    QCOMPARE(edFile->text(), video);
    QVERIFY(next->isEnabled());
    QCOMPARE(Ctl<QLineEdit>("edVideoSize")->text(), QString(" 320 x 240"));
    QCOMPARE(Ctl<QLineEdit>("edVideoCode")->text(), QString(" h264"));
    QCOMPARE(Ctl<QLineEdit>("edAudioCode")->text(), QString(" aac"));
    QVERIFY(Ctl<QLineEdit>("edVideoFrame")->text().startsWith(" 25.00 "));
    Shot(Main(), "page1_added");
    // Refused after a good one: the earlier video stays.
    ModalScript again{junk};
    ClickAddFile(again);
    QCOMPARE(again.messages, QStringList{Lang("strAddFailed")});
    QCOMPARE(edFile->text(), video);
    QCOMPARE(Ctl<QLineEdit>("edVideoSize")->text(), QString(" 320 x 240"));
    QVERIFY(next->isEnabled());
    // No sound: the audio boxes stay empty.
    ModalScript silent{mute};
    ClickAddFile(silent);
    QCOMPARE(edFile->text(), mute);
    QCOMPARE(Ctl<QLineEdit>("edAudioCode")->text(), QString(" ---"));
    QCOMPARE(Ctl<QLineEdit>("edAudioChannel")->text(), QString(" ---"));
    QCOMPARE(Ctl<QLineEdit>("edVideoSize")->text(), QString(" 320 x 240"));

    // No default format for the type: the avi one is used, and the video is added.
    ModalScript fallback{wmv};
    ClickAddFile(fallback);
    QVERIFY(fallback.messages.isEmpty());
    QCOMPARE(edFile->text(), wmv);
    next->click();
    QCOMPARE(cell, 2);
    AddMusic(tone);
    QVERIFY(Ctl<QPushButton>("btnPreview")->isEnabled());
    Ctl<QPushButton>("btnNextStep")->click();
    QCOMPARE(cell, 3);
    Ctl<QComboBox>("cmbFormatType")->setCurrentIndex(1);
    QCOMPARE(Ctl<QLabel>("lblDestFormat")->text(), QString("AVI"));

    // Back on page 1 with a clip on the track: asked first; Cancel keeps all.
    Ctl<QPushButton>("btnBackStep2")->click();
    Ctl<QPushButton>("btnBackStep")->click();
    QCOMPARE(cell, 1);
    ModalScript keep{video, QMessageBox::Cancel};
    ClickAddFile(keep);
    QCOMPARE(keep.messages, QStringList{Lang("strClearSetInfo")});
    QCOMPARE(keep.fileDialogs, 0);
    QCOMPARE(edFile->text(), wmv);
    // OK: the same video again; the tracks are emptied on the edit page.
    ModalScript replace{wmv, QMessageBox::Ok};
    ClickAddFile(replace);
    QCOMPARE(replace.messages, QStringList{Lang("strClearSetInfo")});
    QCOMPARE(replace.fileDialogs, 1);
    next->click();
    QCOMPARE(cell, 2);
    QVERIFY(!Ctl<QPushButton>("btnPreview")->isEnabled());
    QVERIFY(!Ctl<QPushButton>("btnNextStep")->isEnabled());
  }

  // Page 1 takes dropped files: the first existing one of the dialog's
  // types; without one, the box of a file that cannot be added, or, where
  // none is there at all, of a file missing.
  void droppedFiles() {
    Create();
    auto drop = [&](const QStringList& files) {
      QMimeData mime;
      QList<QUrl> urls;
      for (const QString& f : files) urls << QUrl::fromLocalFile(f);
      mime.setUrls(urls);
      // The drop goes to the widget that accepted the drag's entry.
      QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(Main(), &enter);
      QDropEvent e(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(Main(), &e);
    };
    QVERIFY(Main()->acceptDrops());
    ModalScript refused;
    RunModals(refused, [&] {
      drop({dir + "/junk.mp4"});
      QTRY_COMPARE(refused.messages.size(), 1);
    });
    QCOMPARE(refused.messages, QStringList{Lang("strAddFailed")});
    // Nothing that can be added (a file that is gone, one of another type):
    // said as for a picked file.
    ModalScript none;
    RunModals(none, [&] {
      drop({dir + "/missing.mp4", tone});
      QTRY_COMPARE(none.messages.size(), 1);
    });
    QCOMPARE(none.messages, QStringList{Lang("strAddFailed")});
    ModalScript missing;
    RunModals(missing, [&] {
      drop({dir + "/missing.mp4"});
      QTRY_COMPARE(missing.messages.size(), 1);
    });
    QCOMPARE(missing.messages, QStringList{Lang("strFileMissing")});
    QVERIFY(Lang("strFileMissing").contains(QStringLiteral("文件不存在")));
    QVERIFY(!Ctl<QPushButton>("btnAddFileNextStep")->isEnabled());
    drop({dir + "/missing.mp4", tone, video});
    QTRY_COMPARE(Ctl<QLineEdit>("edFile")->text(), video);
    QVERIFY(Ctl<QPushButton>("btnAddFileNextStep")->isEnabled());
    // Other pages take none.
    Ctl<QPushButton>("btnAddFileNextStep")->click();
    QCOMPARE(cell, 2);
    QVERIFY(!Main()->acceptDrops());
    drop({dir + "/mute.mp4"});
    QTest::qWait(800);
    QCOMPARE(Ctl<QLineEdit>("edFile")->text(), video);
  }

  // Every picture the tool loads goes through the bounded reader: what
  // stands at a picture's path and is no file of its own (a FIFO nobody
  // writes, links to a device, to a FIFO and to another file) is no picture,
  // at once; the wizard and the format chooser open. The time editors'
  // background and the chooser's split line are FIFOs themselves.
  void picturesThatAreNoFiles() {
    namespace fs = std::filesystem;
    const fs::path home = QCoreApplication::applicationDirPath().toStdString();
    const fs::path fifo = home / "fifo", other = home / "other.png";
    QCOMPARE(mkfifo(fifo.c_str(), 0600), 0);
    { std::ofstream(other) << "no picture"; }
    std::vector<fs::path> pictures, fifos = {fifo};
    for (const char* folder : {"Images/Video", "Images/Common", "pf/icons"})
      for (const auto& entry : fs::recursive_directory_iterator(home / folder))
        if (entry.is_regular_file() && entry.path().extension() != ".kept") pictures.push_back(entry.path());
    QVERIFY(pictures.size() > 20);
    const QStringList targets = castdesk::test::NotAFileTargets(QString::fromStdString(fifo), QString::fromStdString(other));
    for (size_t i = 0; i < pictures.size(); ++i) {
      const fs::path& at = pictures[i];
      fs::rename(at, at.string() + ".kept");
      const bool named = at.filename() == "Cut_DateTime_Bottom.png" || at.filename() == "FormatList_Split.png";
      const QString target = named ? QString() : targets[int(i % size_t(targets.size()))];
      QVERIFY(castdesk::test::PlaceNotAFile(QString::fromStdString(at), target));
      if (target.isEmpty()) fifos.push_back(at);
    }
    // A reader that waits on a FIFO is let go after 5 s (the check below
    // then fails) rather than holding the test.
    std::atomic<bool> done{false};
    std::thread letGo([&] {
      for (int waited = 0; !done && waited < 60000; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waited < 5000) continue;
        for (const fs::path& f : fifos) {
          const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      }
    });
    QElapsedTimer timer;
    timer.start();
    Create();
    const qint64 created = timer.elapsed();
    AddVideo(video);
    ToOutputPage(dir + "/out.avi", 1);
    qint64 chooser = -1;
    timer.restart();
    OnNextModal([&](QWidget* w) {
      if (chooser < 0) chooser = timer.elapsed();
      if (auto* close = w->findChild<QPushButton*>("btnClose")) close->click();
    });
    Ctl<QPushButton>("btnSelectFormat")->click();
    done = true;
    letGo.join();
    p.Destroy();
    for (const fs::path& at : pictures) {
      fs::remove(at);
      fs::rename(at.string() + ".kept", at);
    }
    fs::remove(fifo);
    fs::remove(other);
    QVERIFY2(created < 3000, QByteArray::number(created));
    QVERIFY(chooser >= 0);
    QVERIFY2(chooser < 3000, QByteArray::number(chooser));
  }

  // The host closes the plug-in while a preview plays.
  void closeDuringPreview() {
    Create();
    AddVideo(video);
    Ctl<QPushButton>("btnAddFileNextStep")->click();
    AddMusic(tone);
    Ctl<QPushButton>("btnPreview")->click();
    QVERIFY(Ctl<QPushButton>("btnStop")->isEnabled());
    QVERIFY(!Ctl<QPushButton>("btnNewMusic")->isEnabled());
    Shot(Main(), "page2_preview");
    QTest::qWait(300);
    QVERIFY(p.QueryClose());
    QVERIFY(!Main());
    QCoreApplication::processEvents();
  }

  // The whole road through the plug-in: a 10 s video with a 440 Hz tone, a
  // 1 s 1000 Hz clip at 2 s stretched to 2 s, ratio 30, a voice-over of a
  // 1500 Hz microphone from 5 s to 7 s by the F3 hotkey, converted to MP4.
  void endToEnd() {
    if (!qEnvironmentVariableIsSet("DUBBING_END_TO_END")) QSKIP("run alone by dubbing_host_end_to_end");
    ca::SimDeviceSpec mic;
    mic.flow = ca::eCapture;
    mic.friendlyName = u"Test microphone";
    mic.source.kind = ca::SimSource::Tone;
    mic.source.frequencyHz = 1500;
    ca::SimulatedModel().AddDevice(mic);
    const QString ten = dir + "/ten.mp4", music = dir + "/m1000.wav", out = dir + "/dubbed.mp4";
    QVERIFY(mediatest::MakeVideo(ten.toStdString(), 10, 440));
    QVERIFY(mediatest::MakeTone(music.toStdString(), 1.0, 1000, 0.4));
    Create();
    hostWindow->activateWindow();
    AddVideo(ten);
    Ctl<QPushButton>("btnAddFileNextStep")->click();
    QCOMPARE(cell, 2);

    // The clip at 0, then the editors put it at 2 s and its end at 4 s.
    AddMusic(music);
    auto* group = Ctl<QWidget>("gbDurationInfo");
    const auto fields = group->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(fields.size(), 8);  // start h, m, s, ms; end h, m, s, ms
    fields[2]->setText("02");
    fields[3]->setText("000");
    fields[6]->setText("04");
    fields[7]->setText("000");
    QCOMPARE(fields[2]->text(), QString("02"));
    QCOMPARE(fields[6]->text(), QString("04"));

    // Ratio 30: the clips play at 70.
    OnNextModal([&](QWidget* w) {
      QCOMPARE(w->objectName(), QString("frmVolumeAspect"));
      w->findChild<QSlider*>("tbVolumeAspect")->setValue(30);
      Shot(w, "volume_ratio");
      w->findChild<QPushButton*>("btnOk")->click();
    });
    Ctl<QPushButton>("btnSetVolumeAspect")->click();

    // The slider to 5 s (468 of 936 pixels), the voice-over tab, F3.
    Ctl<QPushButton>("btnTabRecord")->click();
    QLabel* slip = Ctl<QLabel>("imgSlip");
    QLabel* bar = Ctl<QLabel>("lblMusicBottom");
    QCOMPARE(bar->width(), 936);
    const int offset = slip->width() / 2;
    const QPoint grip(offset, 20);
    QTest::mousePress(slip, Qt::LeftButton, {}, grip);
    const int target = bar->x() + 468 - offset;
    QMouseEvent move(QEvent::MouseMove, QPointF(grip.x() + target - slip->x(), grip.y()),
                     slip->mapToGlobal(QPointF(0, 0)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slip, &move);
    QTest::mouseRelease(slip, Qt::LeftButton, {}, grip);
    auto* current = Ctl<QLabel>("lblCurrentTime");
    QCOMPARE(current->text(), QString("00:00:05.000"));
    auto position = [&] {
      const QStringList p = current->text().split(QRegularExpression("[:.]"));
      return p.size() == 4 ? ((p[0].toLongLong() * 60 + p[1].toLongLong()) * 60 + p[2].toLongLong()) * 1000 +
                                 p[3].toLongLong()
                           : -1;
    };
    QTest::keyClick(Main(), Qt::Key_F3);
    QTRY_VERIFY_WITH_TIMEOUT(Main()->findChild<QPushButton*>("btnStopRecord")->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(position() >= 7000, 15000);
    Shot(Main(), "page2_recording");
    QTest::keyClick(Main(), Qt::Key_F3);
    QTRY_VERIFY_WITH_TIMEOUT(Ctl<QPushButton>("btnNewRecord")->isVisible(), 10000);
    const QString mp3 = dir + "/config/Morvin/Tessaro/Record Audio/" + QString::fromUtf8("配音1.mp3");
    QVERIFY(QFile::exists(mp3));
    QCOMPARE(QString::fromStdString(mediatest::Probe(mp3.toStdString(), "stream=codec_name")), QString("mp3"));
    const double recorded = QString::fromStdString(mediatest::Probe(mp3.toStdString(), "format=duration")).toDouble();
    QVERIFY2(recorded > 1.5 && recorded < 3.0, qPrintable(QString::number(recorded)));
    Shot(Main(), "page2_dubbed");

    QVERIFY(Ctl<QPushButton>("btnNextStep")->isEnabled());
    Ctl<QPushButton>("btnNextStep")->click();
    QCOMPARE(cell, 3);
    Ctl<QComboBox>("cmbFormatType")->setCurrentIndex(0);
    QCOMPARE(Ctl<QLabel>("lblDestFormat")->text(), QString("MP4"));
    Ctl<QLineEdit>("edOutput")->setText(out);
    QCOMPARE(WaitResult([&] {
      Ctl<QPushButton>("btnNextStep2")->click();
    }), Lang("strConvert_Sucess"));

    const int rate = 8000;
    const auto mix = mediatest::DecodeAudio(out.toStdString(), rate);
    const auto clip = mediatest::DecodeAudio(music.toStdString(), rate);
    QVERIFY(mix.size() >= size_t(rate * 98 / 10));
    auto level = [&](double hz, double from, double to) { return mediatest::ToneLevel(mix, rate, hz, from, to); };
    const double reference = mediatest::ToneLevel(clip, rate, 1000, 0.1, 0.9);
    QVERIFY(reference > 0.2);
    // The video's own sound all along.
    for (double from : {0.2, 2.2, 4.2, 5.4, 7.6, 9.0}) QVERIFY2(level(440, from, from + 0.6) > 0.03, qPrintable(QString::number(from)));
    // The clip twice between 2 s and 4 s at 0.7 of its level (within 1 dB), nowhere else.
    for (double from : {2.1, 3.1}) {
      const double db = 20 * std::log10(level(1000, from, from + 0.8) / (0.7 * reference));
      QVERIFY2(std::abs(db) <= 1.0, qPrintable(QString("%1 dB at %2 s").arg(db).arg(from)));
    }
    QVERIFY(level(1000, 0.2, 1.8) < 0.1 * reference);
    QVERIFY(level(1000, 4.3, 9.6) < 0.1 * reference);
    // The voice-over from 5 s for what was recorded.
    QVERIFY(level(1500, 5.3, 6.5) > 0.02);
    QVERIFY(level(1500, 0.2, 4.8) < 0.005);
    QVERIFY(level(1500, 5.0 + recorded + 0.3, 9.6) < 0.005);
  }

  // castdesk-dubbing's arguments: "--" makes anything after it a file.
  void commandLine() {
    const struct {
      QStringList args;
      bool valid;
      QString video;
    } cases[] = {
        {{}, true, ""},
        {{"a.mp4"}, true, "a.mp4"},
        {{"-evil.mp4"}, false, ""},
        {{"--", "-evil.mp4"}, true, "-evil.mp4"},
        {{"--", "--"}, true, "--"},
        {{"a.mp4", "--"}, true, "a.mp4"},
        {{"--"}, true, ""},
        {{"a.mp4", "b.mp4"}, false, ""},
        {{"--", "a.mp4", "b.mp4"}, false, ""},
        {{"-", "a.mp4"}, false, ""},
    };
    for (const auto& c : cases) {
      const tessaro_host::CommandLine line = tessaro_host::ParseCommandLine(c.args);
      QVERIFY2(line.valid == c.valid, qPrintable(c.args.join(' ')));
      QCOMPARE(line.video, c.video);
    }
    QByteArray program("castdesk-dubbing"), dashes("--"), name("-reverse");
    char* argv[] = {program.data(), name.data(), dashes.data(), name.data(), nullptr};
    QCOMPARE(tessaro_host::OptionsEnd(4, argv), 2);
    QCOMPARE(tessaro_host::OptionsEnd(2, argv), 2);
  }

  // Qt's own buttons in the tool's Chinese.
  void qtTextsInChinese() {
    QVERIFY(tessaro_host::InstallQtTranslations(*qApp));
    QMessageBox box(QMessageBox::Question, "t", "q", QMessageBox::Yes | QMessageBox::No);
    const QString yes = box.button(QMessageBox::Yes)->text();
    QFileDialog files;
    files.setOption(QFileDialog::DontUseNativeDialog);
    QDialogButtonBox* buttons = files.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    const QString open = buttons->button(QDialogButtonBox::Open)->text();
    const QString cancel = buttons->button(QDialogButtonBox::Cancel)->text();
    // The other tests find nothing by Qt's texts, but leave them as they were.
    for (QTranslator* t : qApp->findChildren<QTranslator*>()) {
      qApp->removeTranslator(t);
      delete t;
    }
    QVERIFY2(yes.startsWith(QString::fromUtf8("是")), qPrintable(yes));
    QVERIFY2(open.startsWith(QString::fromUtf8("打开")), qPrintable(open));
    QVERIFY2(cancel.startsWith(QString::fromUtf8("取消")), qPrintable(cancel));
  }

  void destroyWithOpenDialog() {
    Create();
    AddVideo(video);
    ToOutputPage(dir + "/y.mp4", 1);
    bool destroyed = false;
    OnNextModal([&](QWidget*) {
      p.Destroy();
      destroyed = true;
    });
    Ctl<QPushButton>("btnSelectFormat")->click();
    QVERIFY(destroyed);
    QVERIFY(!Main());
  }
};

int main(int argc, char** argv) {
  // Without a QApplication the plug-in refuses to build its forms.
  if (argc > 1 && std::strcmp(argv[1], "--no-application") == 0) {
    tessaro_host::TessaroPlugin plugin;
    if (!plugin.Load((BinDir() + "/libTessaro.so").toStdString(), nullptr)) return 2;
    int rc = plugin.IsAvailable() && !plugin.Create(0, 0x1234, 100, 100) ? 0 : 1;
    plugin.Destroy();
    return rc;
  }
  // The plug-in's host folder is the program's: run from a temporary copy
  // with a copy of the data and an own Sopra.ini, so nothing is written
  // into the build folder.
  namespace fs = std::filesystem;
  return castdesk::test::RunFromOwnCopy<TessaroHostTest>(
      argc, argv, "TESSARO_HOST_HOME", "/tmp/tessaro-host-XXXXXX", [](const fs::path& home, const fs::path& self) {
        const QByteArray binEnv = qgetenv("CASTDESK_BIN_DIR");
        const fs::path bin = binEnv.isEmpty() ? self.parent_path() : fs::path(binEnv.toStdString());
        std::error_code ec;
        for (const char* data : {"Lang", "Images", "pf"})
          if (!ec && fs::exists(bin / data)) fs::copy(bin / data, home / data, fs::copy_options::recursive, ec);
        if (ec) return false;
        FILE* sopra = std::fopen((home / "Sopra.ini").c_str(), "w");
        if (!sopra) return false;
        std::fputs("[Sopra]\nOption=2\n", sopra);
        std::fclose(sopra);
        setenv("CASTDESK_BIN_DIR", bin.c_str(), 1);
        return true;
      });
}

#include "tessaro_test_host.moc"
