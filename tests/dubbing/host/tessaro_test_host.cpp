// Test host of the dubbing plug-in: loads the library by absolute path,
// binds the eight functions by ordinal and runs the wizard.
#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <QWindow>
#include <cstring>
#include <functional>

#include "dubbing/forms/messages.h"
#include "dubbing/support/media_tools.h"
#include "dubbing/tessaro_host.h"
#include "platform/inifile/inifile.h"

class HostTimer : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void start() { ++starts; }
  int starts = 0;
};

namespace {

struct Plugin {
  void* lib = nullptr;
  PluginIsAvailableFn IsAvailable;
  PluginSetNotifyFn SetNotify;
  PluginCreateFn Create;
  PluginResizeFn Resize;
  PluginQueryCloseFn QueryClose;
  PluginSetAppHandleFn SetAppHandle;
  PluginReservedFn Reserved;
  PluginDestroyFn Destroy;
};

QString BinDir() {
  QByteArray env = qgetenv("CASTDESK_BIN_DIR");
  return env.isEmpty() ? QCoreApplication::applicationDirPath() : QString::fromLocal8Bit(env);
}

// Runs action on the next modal widget that turns up (polled; generous limit).
void OnNextModal(std::function<void(QWidget*)> action, QWidget* notThis = nullptr) {
  auto* timer = new QTimer;
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(timer, &QTimer::timeout, [timer, action, notThis, started] {
    QWidget* w = QApplication::activeModalWidget();
    if ((w && w != notThis) || started->elapsed() > 60000) {
      timer->stop();
      timer->deleteLater();
      if (w && w != notThis) action(w);
    }
  });
  timer->start(20);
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
  Plugin p;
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
      d->selectFile(path);
      // Typed as a whole path: the dialog's folder model may not have loaded yet.
      if (auto* name = d->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
      // done() rather than accept(): no wait for the dialog's folder model.
      QMetaObject::invokeMethod(d, "done", Qt::QueuedConnection, Q_ARG(int, QDialog::Accepted));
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
  QString WaitResult() {
    QString text;
    OnNextModal([&](QWidget* w) {
      if (auto* l = w->findChild<QLabel*>("lblInfo")) text = l->text();
      Shot(w, "result_box");
      if (auto* b = w->findChild<QPushButton*>("btnOk")) b->click();
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty(), 120000); }();
    return text;
  }
  static QString Lang(const char* key) {
    QSettings s(BinDir() + "/Lang/zh-cn/Tessaro.dll.ini", QSettings::IniFormat);
    return s.value(QString("msgMain/") + key).toString();
  }

 private slots:
  void initTestCase() {
    dir = QString::fromStdString(mediatest::MakeTempFolder("host"));
    qputenv("XDG_CONFIG_HOME", (dir + "/config").toLocal8Bit());
    QString lib = BinDir() + "/libTessaro.so";
    QVERIFY(QDir::isAbsolutePath(lib));
    p.lib = dlopen(lib.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(p.lib, dlerror());
    auto table = static_cast<void* const*>(dlsym(p.lib, TESSARO_ORDINALS_SYMBOL));
    QVERIFY(table);
    p.IsAvailable = reinterpret_cast<PluginIsAvailableFn>(table[kPluginIsAvailable]);
    p.SetNotify = reinterpret_cast<PluginSetNotifyFn>(table[kPluginSetNotify]);
    p.Create = reinterpret_cast<PluginCreateFn>(table[kPluginCreate]);
    p.Resize = reinterpret_cast<PluginResizeFn>(table[kPluginResize]);
    p.QueryClose = reinterpret_cast<PluginQueryCloseFn>(table[kPluginQueryClose]);
    p.SetAppHandle = reinterpret_cast<PluginSetAppHandleFn>(table[kPluginSetAppHandle]);
    p.Reserved = reinterpret_cast<PluginReservedFn>(table[kPluginReserved]);
    p.Destroy = reinterpret_cast<PluginDestroyFn>(table[kPluginDestroy]);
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
    Ctl<QPushButton>("btnNextStep2")->click();
    QCOMPARE(cell, 4);
    QVERIFY(!Ctl<QWidget>("btnBackStep3")->isEnabled());
    Shot(Main(), "page4_progress");
    QCOMPARE(WaitResult(), Lang("strConvert_Sucess"));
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
    Ctl<QPushButton>("btnNextStep2")->click();
    QCOMPARE(WaitResult(), Lang("strConvert_Fail"));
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
    std::string lib = (BinDir() + "/libTessaro.so").toStdString();
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return 2;
    auto table = static_cast<void* const*>(dlsym(handle, TESSARO_ORDINALS_SYMBOL));
    auto create = reinterpret_cast<PluginCreateFn>(table[kPluginCreate]);
    auto available = reinterpret_cast<PluginIsAvailableFn>(table[kPluginIsAvailable]);
    auto destroy = reinterpret_cast<PluginDestroyFn>(table[kPluginDestroy]);
    int rc = available() && !create(0, 0x1234, 100, 100) ? 0 : 1;
    destroy();
    return rc;
  }
  QApplication app(argc, argv);
  TessaroHostTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tessaro_test_host.moc"
