// Voice-over recording and the volume controls of the dubbing plug-in.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "dubbing/controls/labelduration.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/forms/volumeratiofrm.h"
#include "dubbing/record_logic.h"
#include "dubbing/shared.h"
#include "dubbing/support/form_pages.h"
#include "dubbing/support/media_tools.h"
#include "fixtures/pulse/pulse_daemon.h"
#include "fixtures/qtworld/own_copy.h"
#include "platform/coreaudio/sim_model.h"
#include "platform/glinter/glinter.h"
#include "platform/inifile/inifile.h"
#include "platform/lumaro/lumaro.h"
#include "platform/sopra/sopra.h"
#include "platform/winmm/sim_cards.h"
#include "tests/fixtures/qtbox/dialog_answerer.h"
#include "tests/fixtures/qtworld/not_a_file.h"
#include "ui_mainfrm.h"

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

// Closes the message boxes that turn up and keeps their texts.
struct BoxCloser {
  QStringList texts;
  // The lambda holds `this`, so a BoxCloser has to stay at the address where it was built. Widgets
  // that are not message boxes are refused with false and stay open.
  castdesk::test::DialogAnswerer answerer{[this](QWidget* w, int attempt) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) return false;
    // The text is taken on attempt 0 alone, so a box that has to be accepted again is still listed
    // once.
    if (attempt == 0) texts << box->text();
    box->accept();
    return true;
  }};
};

// Replaces the whole content. The file is flushed and closed when f goes out of scope, so the code
// under test can read it at once. A failed QVERIFY leaves only this helper: the test is marked as
// failed, but its caller runs on.
void WriteText(const QString& path, const QByteArray& text) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

// A file that cannot be opened reads as empty, so a check with contains() fails for a missing file
// as well.
QByteArray ReadText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Pictures are taken only when DUBBING_SCREENSHOTS names a folder. The result of save() is
// ignored, so a picture that could not be written fails no test.
void Shot(QWidget* w, const QString& name) {
  const QString dir = qEnvironmentVariable("DUBBING_SCREENSHOTS");
  if (!dir.isEmpty()) w->grab().save(dir + "/" + name + ".png");
}

// Contrast of two colours as text and ground (1 to 21).
double Contrast(const QColor& a, const QColor& b) {
  // The three weights add up to 1, so white has luminance 1 and black 0. White on black then gives
  // 1.05 / 0.05 = 21, and two equal colours give 1.
  auto luminance = [](const QColor& c) {
    auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // Taking the larger luminance as the numerator makes the order of the arguments irrelevant.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Handed out by reference: devices added by a test stay in the model until init() clears it for
// the next one.
ca::SimulatedDeviceModel& Devices() { return ca::SimulatedModel(); }

// The microphone delivers a steady tone, so a test can tell by the frequency whether a recording
// holds its sound.
void AddMicrophone(double hz) {
  ca::SimDeviceSpec mic;
  mic.flow = ca::eCapture;
  mic.friendlyName = u"Test microphone";
  mic.source.kind = ca::SimSource::Tone;
  mic.source.frequencyHz = hz;
  Devices().AddDevice(mic);
}

void AddSpeakers() {
  ca::SimDeviceSpec out;
  out.flow = ca::eRender;
  out.friendlyName = u"Test speakers";
  Devices().AddDevice(out);
}

QString SopraIni() { return HostFolder() + "Sopra.ini"; }
QString HotkeyCfg() { return GetAppDataFolder() + "Tessaro.cfg"; }

}  // namespace

// Qt Test runs the private slots as tests, with init() before each of them. They share one
// process, and with it the device model, the card model, the recorder's settings and the two
// settings files, so a test must not count on what another one left behind.
class RecordTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    Devices().Clear();
    // With PulseAudio chosen the card model holds the server's card: kept.
    if (qEnvironmentVariable("CASTDESK_AUDIO_MODEL") != "pulse") mm::SimulatedCards().Clear();
    // Without these two files the forms start from their defaults, such as F3 as the hotkey.
    // Removing the recordings below makes the numbering of voice-overs start at 1 again.
    QFile::remove(SopraIni());
    QFile::remove(HotkeyCfg());
    QDir(GetAppDataFolder() + "Record Audio").removeRecursively();
  }

  // --- plain rules ---

  void formatTextsReplaceOnlyTheFirstNumber() {
    // Only the first "%d" is a placeholder. Other percent signs and a second "%d" stay as they
    // are: "%d%%d%s" with 7 becomes "7%%d%s", and "100%" has nothing to replace.
    const struct {
      const char* text;
      int number;
      const char* expected;
    } cases[] = {{"新配音(F%d)", 3, "新配音(F3)"}, {"配音%d", 12, "配音12"},   {"%d%%d%s", 7, "7%%d%s"},
                 {"100%", 5, "100%"},            {"%s %x %d", 9, "%s %x 9"}, {"%n%d", 1, "%n1"}};
    for (const auto& c : cases)
      QCOMPARE(FormatFirstNumber(QString::fromUtf8(c.text), c.number), QString::fromUtf8(c.expected));
  }

  void voiceOverNumbering() {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/";
    // The existence check is passed in by the caller; here it looks at the real temporary folder.
    auto exists = [](const QString& p) { return QFileInfo::exists(p); };
    QCOMPARE(NextRecordFileName(folder, exists), folder + "配音1.mp3");
    WriteText(folder + "配音1.mp3", "x");
    WriteText(folder + "配音2.mp3", "x");
    QCOMPARE(NextRecordFileName(folder, exists), folder + "配音3.mp3");
    // The lowest free number wins, not the highest plus one: with only number 2 left, the gap at 1
    // is filled again.
    QFile::remove(folder + "配音1.mp3");
    QCOMPARE(NextRecordFileName(folder, exists), folder + "配音1.mp3");
  }

  // The file keeps the key as its distance from F1 (112): 117 is stored as 5, 116 as 4. A missing
  // file and a file without the key give different defaults, 114 and 112.
  void hotkeyFile() {
    QTemporaryDir dir;
    const QString cfg = dir.path() + "/Tessaro.cfg";
    QCOMPARE(LoadHotkeyCode(cfg), 114);  // no file: F3
    WriteText(cfg, "; mine\n[Config]\nOther=1\n");
    QCOMPARE(LoadHotkeyCode(cfg), 112);  // no key: F1
    QVERIFY(SaveHotkeyCode(cfg, 117));
    QCOMPARE(LoadHotkeyCode(cfg), 117);
    // Saving changes one key and must leave the user's comments and other keys in place.
    const QByteArray text = ReadText(cfg);
    QVERIFY(text.contains("; mine") && text.contains("Other=1") && text.contains("RecordHotkey=5"));
    QVERIFY(SaveHotkeyCode(cfg, 100));  // below F1 stores 0
    QCOMPARE(LoadHotkeyCode(cfg), 112);
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).size() == 1);  // no temporary file left

    // Not a file of its own (a FIFO, links to a device and to another file):
    // the default at once, and a save puts a file in its place.
    const QString other = dir.path() + "/other.cfg";
    // The link's target holds a valid hotkey of its own. Reading through the link would give 112 +
    // 7 = 119 instead of the default 114.
    WriteText(other, "[Config]\nRecordHotkey=7\n");
    const QString fifo = dir.path() + "/fifo";
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& target : castdesk::test::NotAFileTargets(fifo, other)) {
      QVERIFY(castdesk::test::PlaceNotAFile(cfg, target));
      // Opening a FIFO for reading normally waits for a writer, and none comes here. The limit of
      // one second covers the load and the save together.
      QElapsedTimer timer;
      timer.start();
      QCOMPARE(LoadHotkeyCode(cfg), 114);
      QVERIFY(SaveHotkeyCode(cfg, 116));
      QVERIFY(timer.elapsed() < 1000);
      // The path itself must have become a file. Its text below is the bare section with 116 - 112
      // = 4, with nothing taken over from the target.
      QVERIFY(!QFileInfo(cfg).isSymLink());
      QCOMPARE(ReadText(cfg), QByteArray("[Config]\nRecordHotkey=4\n"));
    }
    // The save replaced the link and did not write through it, so the linked file still has its 7.
    QCOMPARE(ReadText(other), QByteArray("[Config]\nRecordHotkey=7\n"));
  }

  void sourceEntries() {
    // Reduces the entries to their option numbers: 1 records the computer, 2 the microphone, 3
    // both. A source without a device is not offered, and with both kinds present the list runs 3,
    // 2, 1.
    auto options = [](int32_t computer, int32_t microphones) {
      std::vector<int> out;
      for (const SourceEntry& e : SourceEntries(computer, microphones)) out.push_back(e.option);
      return out;
    };
    QVERIFY(options(0, 0).empty());
    QCOMPARE(options(2, 0), std::vector<int>{1});
    QCOMPARE(options(0, 1), std::vector<int>{2});
    QCOMPARE(options(1, 3), (std::vector<int>{3, 2, 1}));
    const auto both = SourceEntries(1, 1);
    // The result is an index into the list, not an option: option 1 stands at index 2 of {3, 2,
    // 1}.
    QCOMPARE(SelectedSource(both, 1), 2);
    // An option that is not in the list selects the first entry. That holds for the unknown 0 and,
    // on the next line, for option 1 when there are only microphones.
    QCOMPARE(SelectedSource(both, 0), 0);
    QCOMPARE(SelectedSource(SourceEntries(0, 1), 1), 0);
    QCOMPARE(SourceEntries(0, 1)[0].text, QStringLiteral("只录制麦克风"));
  }

  void optionDialogColours() {
    // The order counts as much as the values, since the dialog gets the colours as a bare pointer
    // and can tell them apart only by position.
    const std::vector<uint32_t> expected = {0xFFBEBEBE, 0xFF27B5FD, 0xFF27B5FD, 0xFF404040, 0xFFBEBEBE,
                                            0x400F0F0F, 0xFF595959, 0xFF666666, 0xFF008000};
    QCOMPARE(OptionDialogColours(), expected);
  }

  void volumeKnob() {
    // Bar at x 100, 108 wide, knob 8: room 100 over positions 2..50.
    QCOMPARE(KnobLeft(100, 108, 8, 2, 2, 50), 100);
    QCOMPARE(KnobLeft(100, 108, 8, 50, 2, 50), 200);
    // Position 26 is 24 of 48 steps, half of the 100 pixels of room: 100 + 50 = 150.
    QCOMPARE(KnobLeft(100, 108, 8, 26, 2, 50), 150);
    // A move far beyond either end stops there: the knob's left edge stays within 100 to 200.
    QCOMPARE(KnobMoved(100, 108, 8, 150, -500), 100);
    QCOMPARE(KnobMoved(100, 108, 8, 150, 500), 200);
    // 48 steps share 100 pixels, a little over two each, so every position has a pixel of its own
    // and must survive the way to pixels and back.
    for (int p = 2; p <= 50; ++p)
      QCOMPARE(KnobPosition(100, 108, 8, KnobLeft(100, 108, 8, p, 2, 50), 2, 50), p);
  }

  // --- the wave recorder's settings ---

  void sopraSettingsKeepOtherKeys() {
    QTemporaryDir dir;
    const QString ini = dir.path() + "/Sopra.ini";
    WriteText(ini, "; note\n[Sopra]\nOption=1\nExtra=keep\n[Other]\nA=b\n");
    const std::u16string path = ini.toStdU16String();
    QCOMPARE(spxInitSetting(path.c_str()), 1);
    QCOMPARE(spxGetOption(), 1);
    // A refused option returns 0 and leaves the current one as it was.
    QCOMPARE(spxSetOption(4), 0);
    QCOMPARE(spxGetOption(), 1);
    // Setting changes the option in memory; the file gets it with spxSaveSetting().
    QCOMPARE(spxSetOption(2), 1);
    QCOMPARE(spxSaveSetting(), 1);
    const QByteArray text = ReadText(ini);
    QVERIFY(text.contains("; note") && text.contains("Option=2") && text.contains("Extra=keep") &&
            text.contains("A=b"));
    // A read-only folder: not saved, the option holds for the session.
    QVERIFY(::chmod(dir.path().toLocal8Bit().constData(), 0555) == 0);
    QCOMPARE(spxSetOption(3), 1);
    // Root may write whatever the mode bits say, so a failed save can be expected only where
    // access() denies writing.
    const bool canWriteAnyway = ::access(dir.path().toLocal8Bit().constData(), W_OK) == 0;  // root
    if (!canWriteAnyway) QCOMPARE(spxSaveSetting(), 0);
    QCOMPARE(spxGetOption(), 3);
    ::chmod(dir.path().toLocal8Bit().constData(), 0755);
    // A folder that cannot take the file (also for root): 0, the option holds.
    const std::u16string nowhere = (dir.path() + "/missing/Sopra.ini").toStdU16String();
    // A missing file is no error when the settings are read: the call gives 1, and the option is
    // -1 until one is set.
    QCOMPARE(spxInitSetting(nowhere.c_str()), 1);
    QCOMPARE(spxGetOption(), -1);
    QCOMPARE(spxSetOption(2), 1);
    QCOMPARE(spxSaveSetting(), 0);
    QCOMPARE(spxGetOption(), 2);
    // The failed save must not have created the folder on its way.
    QVERIFY(!QFileInfo::exists(dir.path() + "/missing"));
    QCOMPARE(spxUnInit(), 1);
    // Closing the settings forgets the option as well as the path, so the save that follows has
    // nowhere to write.
    QCOMPARE(spxGetOption(), -1);
    QCOMPARE(spxSaveSetting(), 0);  // no file read
    // Both start at -1, so the 0 for the computer further down can only have been written by the
    // call.
    int32_t computer = -1, microphones = -1;
    QCOMPARE(spxGetDevCount(nullptr, &microphones), 0);
    AddMicrophone(1000);
    QCOMPARE(spxGetDevCount(&computer, &microphones), 1);
    QCOMPARE(computer, 0);
    QCOMPARE(microphones, 1);
  }

  void optionDialog() {
    AddSpeakers();
    AddMicrophone(1000);
    QTemporaryDir dir;
    const std::u16string path = (dir.path() + "/Sopra.ini").toStdU16String();
    spxInitSetting(path.c_str());
    // Set in memory but not saved. The "Option=2" found in the file at the end therefore comes
    // from confirming the dialog.
    spxSetOption(3);
    QWidget owner;
    // Looked at while open, judged once it closed.
    QStringList unreadable;
    QColor corner, middle, background;
    bool chosenChecked = false;
    // Runs while spxShowOptionDlg() is still waiting for the dialog. The check macros leave a
    // function with a bare return, which a lambda returning bool cannot do, so the findings go
    // into the variables above.
    castdesk::test::DialogAnswerer answerer([&](QWidget* w, int attempt) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (!dialog) return false;
      if (attempt == 0) {
        Shot(dialog, "sopra_option_dialog");
        const QImage shot = dialog->grab().toImage();
        // The device names read on their panel.
        auto* devices = dialog->findChild<QWidget*>("pnDevices");
        // The ground is sampled close to the panel's corner, away from the names. mapTo() is
        // needed because the picture shows the whole dialog.
        const QColor ground = shot.pixelColor(devices->mapTo(dialog, QPoint(2, 2)));
        for (QLabel* name : devices->findChildren<QLabel*>()) {
          const QColor text = name->palette().color(name->foregroundRole());
          // Every name below a contrast of 4.5 is collected with its colours, so one run reports
          // them all.
          if (Contrast(text, ground) < 4.5) unreadable << name->text() + " " + text.name() + " on " + ground.name();
        }
        // The chosen source's button is round: its box's corner shows the
        // dialog, its middle the mark.
        auto* chosen = dialog->findChild<QRadioButton*>("rdOption3");
        chosenChecked = chosen->isChecked();
        QStyleOptionButton option;
        option.initFrom(chosen);
        // The style is asked where it draws the indicator, so the sampled points do not depend on
        // fixed pixel positions.
        const QRect box = chosen->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, chosen);
        // A round mark leaves the corners of its box empty. A square one would cover this pixel
        // and differ from the background.
        corner = shot.pixelColor(chosen->mapTo(dialog, box.topLeft()));
        middle = shot.pixelColor(chosen->mapTo(dialog, box.center()));
        background = shot.pixelColor(chosen->mapTo(dialog, QPoint(1, 1)));
      }
      // Clicked only after the picture was taken, because choosing another source moves the mark
      // and OK closes the dialog.
      dialog->findChild<QAbstractButton*>("rdOption2")->click();
      dialog->findChild<QPushButton*>("btnOk")->click();
      return true;
    });
    const std::vector<uint32_t> colours = OptionDialogColours();
    QCOMPARE(spxShowOptionDlg(reinterpret_cast<intptr_t>(&owner), colours.data(), 0), 1);
    QCOMPARE(answerer.Answered(), 1);
    QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(", ")));
    QVERIFY(chosenChecked);
    QCOMPARE(corner, background);
    // The highlight 0xFF27B5FD from OptionDialogColours(): 0x27 = 39, 0xB5 = 181, 0xFD = 253.
    QCOMPARE(middle, QColor(39, 181, 253));
    QCOMPARE(spxGetOption(), 2);
    QVERIFY(ReadText(dir.path() + "/Sopra.ini").contains("Option=2"));
  }

  // --- the keyboard hook ---

  void hotkeyReachesTheWindowOnce() {
    struct Catcher : QWidget {
      int count = 0;
      intptr_t key = 0;
      bool event(QEvent* e) override {
        // A message arrives as an event of type User plus its number, here the 1533 given to
        // SetHotKeyCapture(). The cast below relies on that type being used for GlinterMessage
        // alone.
        if (e->type() == QEvent::Type(QEvent::User + 1533)) {
          ++count;
          key = static_cast<glinter::GlinterMessage*>(e)->wParam;
          return true;
        }
        return QWidget::event(e);
      }
    };
    QVERIFY(InstallHookKeyboard());
    // On the heap, because the test deletes it halfway through, together with its child.
    auto* window = new Catcher;
    auto* child = new QWidget(window);  // an unaccepted press travels up to the window
    window->show();
    QVERIFY(SetHotKeyCapture(window, 114, 1533));
    QTest::keyClick(child, Qt::Key_F3);
    QTest::keyClick(child, Qt::Key_F4);
    QTest::keyClick(child, Qt::Key_F3);
    // The messages are posted, not sent, so they reach the window only when the event loop runs.
    QCoreApplication::processEvents();
    // Two presses of F3 give 2; F4 is not captured. A press passes the child and then the window,
    // so a hook that counted both deliveries would give 4.
    QCOMPARE(window->count, 2);
    QCOMPARE(window->key, 114);
    QVERIFY(!SetHotKeyCapture(window, 124, 1533));  // beyond F12: nothing captured
    QTest::keyClick(child, Qt::Key_F3);
    // Captured anew, because the refused call before also ended the earlier capture.
    QVERIFY(SetHotKeyCapture(window, 114, 1533));
    // A press whose message is still queued when the window goes: nothing arrives, nothing breaks.
    QTest::keyClick(child, Qt::Key_F3);
    // Qt discards events still posted to an object when that object is destroyed.
    delete window;
    QCoreApplication::processEvents();
    QWidget other;
    other.show();
    QTest::keyClick(&other, Qt::Key_F3);  // the window is gone: nothing is posted
    QCoreApplication::processEvents();
    UninstallHookKeyboard();
  }

  // --- the main form ---

  void hotkeyCaptions() {
    {
      // The inner block ends the form's life before the file is checked, since the hotkey is
      // written when the form closes. F3 is stored as 114 - 112 = 2.
      TfrmMain form(nullptr, [](int) {});
      QCOMPARE(form.ui()->btnNewRecord->text(), QStringLiteral("新配音(F3)"));
      QCOMPARE(form.RecordHotkey(), 114);
      QCOMPARE(form.findChild<QPushButton*>("btnStopRecord")->text(), QStringLiteral("停止录制(F3)"));
    }
    QVERIFY(ReadText(HotkeyCfg()).contains("RecordHotkey=2"));  // saved on close
    // The section without its key: the next form has to start with F1, not with the F3 of a
    // missing file.
    WriteText(HotkeyCfg(), "[Config]\n");
    TfrmMain form(nullptr, [](int) {});
    QCOMPARE(form.ui()->btnNewRecord->text(), QStringLiteral("新配音(F1)"));
    // The dialog: F5 chosen and confirmed.
    QVERIFY(dubtest::ShowForm(form));
    QString shownKey;
    int keys = 0;
    castdesk::test::DialogAnswerer answerer([&](QWidget* w, int attempt) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (!dialog) return false;
      auto* combo = dialog->findChild<QComboBox*>("cmbHotkey");
      // Read on the first attempt only; a later one would already see the F5 chosen below.
      if (attempt == 0) shownKey = combo->currentText(), keys = combo->count();
      // Index 0 is F1, so index 4 is F5, code 112 + 4 = 116.
      combo->setCurrentIndex(4);
      if (attempt == 0) Shot(dialog, "hotkey_dialog");
      dialog->findChild<QPushButton*>("btnOk")->click();
      return true;
    });
    // Emitting the signal spares the test from finding the link's place in the label. The checks
    // below count on the dialog being answered before this returns.
    emit form.findChild<QLabel*>("lblSetHotKey")->linkActivated("#");
    QCOMPARE(shownKey, QStringLiteral("F1"));
    QCOMPARE(keys, 12);
    QCOMPARE(form.RecordHotkey(), 116);
    QCOMPARE(form.ui()->btnNewRecord->text(), QStringLiteral("新配音(F5)"));
  }

  void sourceListOnlyMicrophones() {
    AddMicrophone(1000);
    // The stored choice, computer only, cannot be met with just a microphone. The form must fall
    // back to the one entry it has, option 2, and write that to the file.
    WriteText(SopraIni(), "[Sopra]\nOption=1\n");
    TfrmMain form(nullptr, [](int) {});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* combo = form.findChild<QComboBox*>("cmbAudioDevice");
    QCOMPARE(combo->count(), 1);
    QCOMPARE(combo->currentText(), QStringLiteral("只录制麦克风"));
    QVERIFY(combo->isEnabled());
    QCOMPARE(spxGetOption(), 2);
    QVERIFY(ReadText(SopraIni()).contains("Option=2"));
  }

  void sourceListWithoutDevices() {
    TfrmMain form(nullptr, [](int) {});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* combo = form.findChild<QComboBox*>("cmbAudioDevice");
    QCOMPARE(combo->count(), 0);
    QVERIFY(!combo->isEnabled());
    // init() removed the file, so it could exist only if the form had saved a choice although
    // there was none to make.
    QVERIFY(!QFile::exists(SopraIni()));
  }

  void volumeRatioDialog() {
    const std::string dir = mediatest::MakeTempFolder("ratio");
    const QString video = QString::fromStdString(dir + "/v.mp4");
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 4, 440, "160x120"));
    TfrmMain form(nullptr, [](int) {});
    // Declared after the form on purpose: it is the form's child but lives on the stack, so it
    // must be destroyed first, or the form would try to delete it.
    TfrmVolumeAspect dialog(&form);
    form.SetVolumeAspect(&dialog);
    QVERIFY(dubtest::OpenEditPage(form, video));
    // Kind 0 is music and kind 1 voice-over. Both begin with the default volume of 50.
    form.CreateDuration(0, "/m/a.mp3", 1000, 0);
    form.CreateDuration(1, "/m/b.mp3", 1000, 0);
    QCOMPARE(form.Segments(1).back()->Volume(), 50);
    // Cancel after moving the bar: the bar goes back, the segments keep their volume.
    {
      // Kept in a block of its own, so this answerer is gone before the next one starts and cannot
      // cancel the second dialog.
      castdesk::test::DialogAnswerer answerer([&](QWidget* w, int) {
        if (w != &dialog) return false;
        dialog.Bar()->setValue(10);
        dialog.findChild<QPushButton*>("btnCancel")->click();
        return true;
      });
      form.ui()->btnSetVolumeAspect->click();
    }
    QCOMPARE(dialog.Position(), 50);
    QCOMPARE(form.Segments(0).back()->Volume(), 50);
    // Ratio 30 on the music tab: labels 30 % and 70 %, voice-overs change too.
    QString original, added;
    {
      castdesk::test::DialogAnswerer answerer([&](QWidget* w, int attempt) {
        if (w != &dialog) return false;
        // The bar is moved before the labels are read, because their texts follow it.
        dialog.Bar()->setValue(30);
        original = dialog.findChild<QLabel*>("lblOriginalVolume")->text();
        added = dialog.findChild<QLabel*>("lblNewVolume")->text();
        if (attempt == 0) Shot(&dialog, "volume_ratio_dialog");
        dialog.findChild<QPushButton*>("btnOk")->click();
        return true;
      });
      form.ui()->btnSetVolumeAspect->click();
    }
    QCOMPARE(original, QStringLiteral("原声音量：30%"));
    QCOMPARE(added, QStringLiteral("音乐音量：70%"));
    // The position is the video's own share and added segments get the rest: 100 - 30 = 70.
    QCOMPARE(form.Segments(0).back()->Volume(), 70);
    QCOMPARE(form.Segments(1).back()->Volume(), 70);
    form.CreateDuration(0, "/m/c.mp3", 1000, 2000);
    QCOMPARE(form.Segments(0).back()->Volume(), 70);  // new segments too
    // The same position worded for kind 1: the text names the voice-over instead of the music.
    QCOMPARE(TfrmVolumeAspect::NewText("frmVolumeAspect", 1, 30), QStringLiteral("配音音量：70%"));
  }

  void outputVolumeKnob() {
    TfrmMain form(nullptr, [](int) {});
    QVERIFY(dubtest::ShowForm(form));
    auto* bar = form.ui()->tbVolume;
    auto* knob = form.findChild<QLabel*>("btnVolume");
    auto* track = form.findChild<QLabel*>("imgVolumeBottom");
    // One step of the bar is 10 percent, so its range of 2 to 50 shows as 20% to 500%.
    bar->setValue(2);
    QCOMPARE(form.ui()->lblVolumePercent->text(), QStringLiteral("20%"));
    QCOMPARE(knob->x(), track->x());
    bar->setValue(50);
    QCOMPARE(form.ui()->lblVolumePercent->text(), QStringLiteral("500%"));
    // At the maximum the right edges meet, as the left edges do at the minimum: the knob never
    // leaves its track.
    QCOMPARE(knob->x() + knob->width(), track->x() + track->width());
    // Dragging the knob to the left end gives the minimum.
    QTest::mousePress(knob, Qt::LeftButton, {}, QPoint(4, 4));
    // Built by hand so that the move carries the held left button, which marks it as a drag. It
    // ends 1000 pixels to the left, far outside the track, so the knob has to stop at the end.
    QMouseEvent move(QEvent::MouseMove, QPointF(4 - 1000, 4), knob->mapToGlobal(QPointF(4 - 1000, 4)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(knob, &move);
    QTest::mouseRelease(knob, Qt::LeftButton, {}, QPoint(4, 4));
    QCOMPARE(bar->value(), 2);
    QCOMPARE(form.ui()->lblVolumePercent->text(), QStringLiteral("20%"));
  }

  void muteWithSimulatedCards() {
    BoxCloser boxes;
    TfrmMain form(nullptr, [](int) {});
    // No mixer: nothing.
    form.SetMixerLineMute(0, true);
    // A mixer without a speaker line: no message.
    mm::SimCardSpec noSpeakers;
    noSpeakers.name = u"No speakers";
    mm::SimLineSpec wavein;
    wavein.name = u"Recording";
    wavein.componentType = mm::MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    noSpeakers.destinations.push_back(wavein);
    mm::SimulatedCards().AddCard(noSpeakers);
    form.SetMixerLineMute(0, true);
    // Gives a box that is merely queued the chance to turn up before the list is checked.
    QCoreApplication::processEvents();
    QVERIFY(boxes.texts.isEmpty());
    // A speaker line without a mute control: "GetLineInfo Error".
    mm::SimulatedCards().Clear();
    mm::SimCardSpec noMute;
    noMute.name = u"No mute";
    mm::SimLineSpec speakers;
    speakers.name = u"Speakers";
    speakers.componentType = mm::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    speakers.muteControl = false;
    noMute.destinations.push_back(speakers);
    mm::SimulatedCards().AddCard(noMute);
    form.SetMixerLineMute(0, true);
    QCOMPARE(boxes.texts, QStringList{"GetLineInfo Error"});
    // With the control the box mutes and unmutes the line.
    mm::SimulatedCards().Clear();
    // The same line once more, now with its mute control; the card without one has been cleared
    // away.
    speakers.muteControl = true;
    mm::SimCardSpec good;
    good.name = u"Good";
    good.destinations.push_back(speakers);
    mm::SimulatedCards().AddCard(good);
    auto* box = form.findChild<QCheckBox*>("chkSpeakerMute");
    box->click();
    QVERIFY(mm::SimulatedCards().Muted(u"Good", 0, -1));
    // A preview has to be heard: true lifts the mute although the box is ticked, and false brings
    // it back afterwards.
    form.SpeakerMuteForPreview(true);
    QVERIFY(!mm::SimulatedCards().Muted(u"Good", 0, -1));
    form.SpeakerMuteForPreview(false);
    QVERIFY(mm::SimulatedCards().Muted(u"Good", 0, -1));
    box->click();
    QVERIFY(!mm::SimulatedCards().Muted(u"Good", 0, -1));
    form.SpeakerMuteForPreview(false);  // not ticked: nothing
    QVERIFY(!mm::SimulatedCards().Muted(u"Good", 0, -1));
    // Still the one message from the card without a mute control; none of the later steps added
    // another.
    QCOMPARE(boxes.texts.size(), 1);
  }

  void pulseMute() {
    if (qEnvironmentVariable("CASTDESK_AUDIO_MODEL") != "pulse") QSKIP("run with CASTDESK_AUDIO_MODEL=pulse");
    // A null sink takes the place of a sound card, so no hardware is needed. It is made the
    // default because muted() asks for the default sink.
    castdesk::test::PulseDaemon daemon({"load-module module-null-sink sink_name=speakers", "set-default-sink speakers"});
    QVERIFY2(daemon.Start(), daemon.Log().c_str());
    // Comes before the form is built, so that the form's audio calls go to this daemon.
    daemon.UseInThisProcess();
    // Asks the server through pactl, so the checks see the real state of the sink and not what the
    // form believes.
    auto muted = [&] { return daemon.Pactl({"get-sink-mute", "@DEFAULT_SINK@"}).output; };
    QVERIFY(muted().find("no") != std::string::npos);
    BoxCloser boxes;
    TfrmMain form(nullptr, [](int) {});
    auto* box = form.findChild<QCheckBox*>("chkSpeakerMute");
    box->click();
    QVERIFY(muted().find("yes") != std::string::npos);
    form.SpeakerMuteForPreview(true);
    QVERIFY(muted().find("no") != std::string::npos);
    form.SpeakerMuteForPreview(false);
    QVERIFY(muted().find("yes") != std::string::npos);
    box->click();
    QVERIFY(muted().find("no") != std::string::npos);
    QVERIFY(boxes.texts.isEmpty());
  }

  // --- recording ---

  void startWithoutVideoFailsCleanly() {
    // With a microphone present, the missing video is what is left to stop the recording.
    AddMicrophone(1500);
    TfrmMain form(nullptr, [](int) {});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(!form.StartRecord());
    QVERIFY(!form.Recording());
    // A failed start leaves nothing behind: no segment, no file name, and the add button still
    // usable.
    QVERIFY(form.Segments(1).empty());
    QVERIFY(form.RecordFile().isEmpty());
    QVERIFY(form.ui()->btnAddFile->isEnabled());
  }

  void recordingStopsAtTheVideosEnd() {
    AddMicrophone(1500);
    const std::string dir = mediatest::MakeTempFolder("record-end");
    const QString video = QString::fromStdString(dir + "/v.mp4");
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 2, 440, "160x120"));
    TfrmMain form(nullptr, [](int) {});
    QVERIFY(dubtest::OpenEditPage(form, video));
    form.ui()->btnTabRecord->click();
    form.ui()->btnNewRecord->click();
    QVERIFY(form.Recording());
    // Nobody presses stop here. The video lasts 2 seconds; the 15 are only the upper limit of the
    // wait.
    QTRY_VERIFY_WITH_TIMEOUT(!form.Recording(), 15000);
    QCOMPARE(form.Segments(1).size(), size_t(1));
    const TLabelDuration* seg = form.Segments(1).front();
    // The recorder starts a moment after the video: its end lies at most that much before the video's.
    QVERIFY2(seg->StartTime() + seg->ContinueTime() <= form.TotalTimeMs() &&
                 seg->StartTime() + seg->ContinueTime() > form.TotalTimeMs() - 700,
             qPrintable(QString::number(seg->StartTime() + seg->ContinueTime())));
    QVERIFY(form.ui()->btnNewRecord->isVisible());
    QVERIFY(!form.findChild<QPushButton*>("btnStopRecord")->isVisible());
  }

  void recordByHotkeyAndCloseWhileRecording() {
    AddMicrophone(1500);
    const std::string dir = mediatest::MakeTempFolder("record");
    const QString video = QString::fromStdString(dir + "/v.mp4");
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 6, 440, "160x120"));
    // An earlier voice-over numbered 2 only: the new one is number 1.
    QDir().mkpath(GetAppDataFolder() + "Record Audio");
    WriteText(GetAppDataFolder() + "Record Audio/配音2.mp3", "old");
    // Held by pointer so that the form can be destroyed in the middle of the second recording.
    auto form = std::make_unique<TfrmMain>(nullptr, [](int) {});
    QVERIFY(dubtest::OpenEditPage(*form, video));
    auto* stop = form->findChild<QPushButton*>("btnStopRecord");
    // On the music tab the hotkey does nothing.
    QTest::keyClick(form.get(), Qt::Key_F3);
    QCoreApplication::processEvents();
    QVERIFY(!form->Recording());
    form->ui()->btnTabRecord->click();
    QTest::keyClick(form.get(), Qt::Key_F3);
    // The hotkey comes in as a posted message, so the start has to be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(form->Recording(), 5000);
    QVERIFY(stop->isVisible());
    QVERIFY(!form->ui()->btnNewRecord->isVisible());
    QVERIFY(!form->ui()->btnAddFile->isEnabled());
    QCOMPARE(form->RecordFile(), GetAppDataFolder() + "Record Audio/配音1.mp3");
    // About a second recorded.
    const int secondWidth = int(int64_t(form->TimelineWidth()) * 1000 / form->TotalTimeMs());
    // The segment may not exist yet, so the pointer is tested before its width.
    QTRY_VERIFY_WITH_TIMEOUT(form->RecordingDuration() && form->RecordingDuration()->width() >= secondWidth, 10000);
    Shot(form.get(), "recording");
    QTest::keyClick(form.get(), Qt::Key_F3);
    QTRY_VERIFY_WITH_TIMEOUT(!form->Recording(), 5000);
    QCOMPARE(form->Segments(1).size(), size_t(1));
    TLabelDuration* seg = form->Segments(1).front();
    QCOMPARE(seg->Name, QStringLiteral("配音1"));
    QCOMPARE(seg->FilePath, form->RecordFile());
    // Guarantees more than 300 ms of sound, which the tone check below needs for its stretch from
    // 0.1 to 0.3 s.
    QVERIFY(seg->SelfTime() > 300);
    QCOMPARE(form->Selected(1), seg);
    QVERIFY(form->ui()->btnAddFile->isEnabled());
    QCOMPARE(mediatest::Probe(seg->FilePath.toStdString(), "stream=codec_name"), std::string("mp3"));
    auto samples = mediatest::DecodeAudio(seg->FilePath.toStdString());
    // 1500 Hz is the microphone's tone, while the video plays 440 Hz, so the voice is what is
    // found. The rate must be the one the samples were decoded at: 0.2 s at 8000 is 1600 samples,
    // or 300 whole periods.
    QVERIFY(mediatest::ToneLevel(samples, 8000, 1500, 0.1, 0.3) > 0.05);
    QCOMPARE(form->NewRecordName(), QStringLiteral("配音2"));

    // Closing during a recording: the recorder stops first, the MP3 stays.
    QVERIFY(form->StartRecord());
    const QString file = form->RecordFile();
    // Names and files are numbered apart: the new segment would be called number 2, but the files
    // 1 and 2 both exist on disk, so the file gets 3.
    QCOMPARE(file, GetAppDataFolder() + "Record Audio/配音3.mp3");
    QTest::qWait(600);
    form.reset();
    QCoreApplication::processEvents();
    QVERIFY(QFileInfo(file).size() > 0);
    const qint64 size = QFileInfo(file).size();
    QTest::qWait(600);
    // An unchanged size after another 600 ms shows that nothing writes to the file any more.
    QCOMPARE(QFileInfo(file).size(), size);
    QCOMPARE(spxEndRecord(), 0);  // nothing records any more
    QVERIFY(ReadText(HotkeyCfg()).contains("RecordHotkey=2"));
  }
};

// Runs from a temporary copy of itself: the host folder (Sopra.ini, the
// language file, the pictures) and the user's folder are its own.
int main(int argc, char** argv) {
  return castdesk::test::RunFromOwnCopy<RecordTest>(
      argc, argv, "DUBBING_RECORD_HOME", "/tmp/dubbing-record-XXXXXX", [](const fs::path& dir, const fs::path& self) {
        // Links the data folders lying next to the real program into the copy's folder; one that
        // does not exist is skipped.
        for (const char* data : {"Lang", "Images", "pf"})
          if (fs::exists(self.parent_path() / data)) fs::create_directory_symlink(self.parent_path() / data, dir / data);
        fs::create_directory(dir / "home");
        setenv("HOME", (dir / "home").c_str(), 1);
        // These variables take precedence over the folders below HOME, so they are removed for the
        // new HOME to count.
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(xdg);
        return true;
      });
}

#include "record_test.moc"
