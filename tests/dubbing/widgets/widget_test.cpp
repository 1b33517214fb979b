// The transparent panel by pixels.
#include <QLabel>
#include <QPainter>
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <functional>

#include "dubbing/controls/transpanel.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/shared.h"
#include "platform/os/codepage.h"
#include "tests/fixtures/qtbox/dialog_answerer.h"
#include "ui_mainfrm.h"

namespace {
// Closes the next message box that turns up and tells whether one did.
struct BoxCloser {
  bool seen = false;
  // The answerer's callback captures this, so a BoxCloser must stay where it was built. It returns
  // false for a widget that is not a message box, which leaves seen untouched. seen is declared
  // first so that it is initialized before the answerer exists.
  castdesk::test::DialogAnswerer answerer{[this](QWidget* w, int) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) return false;
    seen = true;
    box->accept();
    return true;
  }};
};

// The text goes out as UTF-8. The local QFile closes and flushes when the function returns, so the
// caller can read the file at the returned path straight away.
QString WriteFormat(const QTemporaryDir& dir, const QString& name, const QString& text) {
  QString path = dir.path() + "/" + name;
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(text.toUtf8());
  return path;
}
}  // namespace

class WidgetTest : public QObject {
  Q_OBJECT
 private:
  // Colours each 10-pixel cell by its position, so a picture taken from the wrong offset does not
  // match. The cell at (30, 40) is (210, 200, 70), its right neighbour (24, 200, 80), as 280 wraps
  // at 256.
  static QPixmap Pattern(QSize size) {
    QPixmap p(size);
    QPainter g(&p);
    for (int y = 0; y < size.height(); y += 10)
      for (int x = 0; x < size.width(); x += 10) g.fillRect(x, y, 10, 10, QColor((x * 7) % 256, (y * 5) % 256, (x + y) % 256));
    return p;
  }

 private slots:
  void transparentWithoutPictureShowsTheParent() {
    QWidget parent;
    parent.resize(200, 150);
    auto* back = new QLabel(&parent);
    back->setGeometry(0, 0, 200, 150);
    back->setPixmap(Pattern(QSize(200, 150)));
    auto* panel = new TImagePanel(&parent);
    panel->setGeometry(30, 40, 60, 50);
    panel->SetTransparent(true);
    parent.show();
    QImage seen = panel->Render().convertToFormat(QImage::Format_RGB32);
    // Grabs the label, not the parent: the panel is the label's sibling and so stays out of the
    // expected picture. Both images get the same format because QImage's comparison also looks at
    // the format.
    QImage beneath = back->grab(QRect(30, 40, 60, 50)).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(seen, beneath);
  }

  void tiledPicture() {
    QPixmap tile(100, 100);
    tile.fill(Qt::blue);
    // The temporary painter ends with this statement, before the tile is used. The single red
    // pixel marks where each copy of the tile begins.
    QPainter(&tile).fillRect(0, 0, 1, 1, Qt::red);
    TImagePanel panel;
    panel.resize(250, 250);
    panel.SetDrawStyle(sTile);
    panel.SetPicture(tile);
    QImage img = panel.Render();
    for (int x : {0, 100, 200})
      for (int y : {0, 100, 200}) QCOMPARE(QColor(img.pixel(x, y)), QColor(Qt::red));
    QCOMPARE(QColor(img.pixel(1, 1)), QColor(Qt::blue));
    // A picture without width or height draws nothing and ends.
    panel.SetPicture(QPixmap(0, 10));
    // No pixels are compared here; the check is that the call returns.
    panel.Render();
  }

  void autoSizeFollowsAlignment() {
    QPixmap pic(80, 30);
    pic.fill(Qt::green);
    TImagePanel top;
    top.resize(200, 100);
    top.SetAlign(alTop);
    top.SetAutoSize(true);
    top.SetPicture(pic);
    // With alTop the width stays 200 and only the height comes from the picture; without
    // alignment, below, both sides do.
    QCOMPARE(top.size(), QSize(200, 30));
    TImagePanel none;
    none.resize(200, 100);
    none.SetAutoSize(true);
    none.SetPicture(pic);
    QCOMPARE(none.size(), QSize(80, 30));
  }

  void blankCaptionDrawsNothing() {
    TImagePanel panel;
    panel.resize(100, 40);
    QImage plain = panel.Render();
    panel.SetCaption("   ");
    QCOMPARE(panel.Render(), plain);
    // Visible text must change the image, which shows that the comparison above would have noticed
    // a drawn caption.
    panel.SetCaption("Ab");
    QVERIFY(panel.Render() != plain);
  }

  void loadFormatFileCases() {
    QTemporaryDir dir;
    tessaro::TfrmMain form(nullptr, [](int) {});
    form.resize(986, 600);
    form.show();
    auto* u = form.ui();
    u->chkMoreSet->setChecked(true);
    // Without the key b the bitrate list gets only "Auto", selected.
    QVERIFY(form.LoadFormatFile(WriteFormat(dir, "nob.ini",
        "[Main]\nExtName=mp4\n[Parameter]\ntype=1\nvcodec={x,h264,h264}\nr={x,25,15,25}\nacodec={x,aac,aac}\n"
        "ar={x,44100,44100}\nab={x,96,64,128}\nac={x,2,2}\n")));
    QCOMPARE(u->cmbVideoRate->count(), 1);
    QCOMPARE(u->cmbVideoRate->currentText(), QString("Auto"));
    // The second item in the braces is the default and the values follow: r={x,25,15,25} offers 15
    // and 25 and selects 25.
    QCOMPARE(u->cmbFrameRate->currentText(), QString("25"));
    // The default 96 is not among the values: Auto appended and selected.
    QCOMPARE(u->cmbAudioRate->currentText(), QString("Auto"));
    // One channel entry holding "2": "1 (Mono)" before it.
    QCOMPARE(u->cmbChannel->count(), 2);
    QCOMPARE(u->cmbChannel->itemText(0), QString("1 (Mono)"));
    QCOMPARE(u->cmbChannel->currentText(), QString("2"));
    QVERIFY(!u->pnCommon->isHidden());
    // An audio-only target: video lists at Auto, video off, controls disabled.
    QVERIFY(form.LoadFormatFile(WriteFormat(dir, "mp3.ini",
        "[Main]\nExtName=MP3\n[Parameter]\ntype=21\nacodec={x,mp3,mp3}\nar={x,44100,44100}\n"
        "ab={x,128,64,128}\nac={x,2,1,2}\n")));
    QCOMPARE(u->cmbVideoCoder->currentText(), QString("Auto"));
    QCOMPARE(u->cmbResolution->currentText(), QString("Auto"));
    QCOMPARE(u->cmbVideoForbid->currentIndex(), 1);
    QVERIFY(!u->cmbVideoForbid->isEnabled());
    QVERIFY(!u->cmbVideoCoder->isEnabled());
    QCOMPARE(u->cmbAudioRate->currentText(), QString("128"));
    // Broken files: the message, false.
    struct Case {
      const char* name;
      const char* text;
      bool message;
    } broken[] = {
        {"noext.ini", "[Main]\n[Parameter]\ntype=1\n", true},
        {"badext.ini", "[Main]\nExtName=mp4/../../x\n[Parameter]\ntype=1\n", true},
        {"notype.ini", "[Main]\nExtName=mp4\n", false},
    };
    for (const Case& c : broken) {
      // A new closer for each case starts with seen false, and it must be in place before the load
      // that may open a box. A file without a type is refused with no box.
      BoxCloser closer;
      QVERIFY2(!form.LoadFormatFile(WriteFormat(dir, c.name, c.text)), c.name);
      QCOMPARE(closer.seen, c.message);
    }
    BoxCloser closer;
    QVERIFY(!form.LoadFormatFile(QString()));
    QVERIFY(closer.seen);
  }

  void formatTypeAndOutputName() {
    tessaro::TfrmMain form(nullptr, [](int) {});
    form.resize(986, 600);
    form.show();
    auto* u = form.ui();
    // Set before the index changes, since the switch to type 1 carries the extension into the
    // label and the output name. Only the last suffix is replaced, in lower case: some.name.avi
    // becomes some.name.mp3.
    form.FormatParam().extension = "MP3";
    u->edOutput->setText("/tmp/some.name.avi");
    u->edOutput->setProperty("Tag", 1);
    u->cmbFormatType->setCurrentIndex(1);
    QCOMPARE(u->lblDestFormat->text(), QString("MP3"));
    QCOMPARE(u->edOutput->text(), QString("/tmp/some.name.mp3"));
    u->cmbFormatType->setCurrentIndex(0);  // no video: no extension
    QVERIFY(u->pnCommon->isHidden());
    QVERIFY(!u->btnSelectFormat->isEnabled());
  }

  void ansiPathsTheCodePageCannotHold() {
    std::string out;
    QVERIFY(tessaro::ToAnsiPath(QString::fromUtf8("/tmp/配音.mp4"), out));
    os::SetAnsiCodePage(936);
    QVERIFY(tessaro::ToAnsiPath(QString::fromUtf8("/tmp/配音.mp4"), out));
    // "/tmp/" gives 5 bytes, the two characters 4 and ".mp4" 4, so 13; in UTF-8 it would be 15.
    QCOMPARE(out.size(), size_t(13));  // two GBK characters of two bytes
    QVERIFY(!tessaro::ToAnsiPath(QString::fromUtf8("/tmp/한국어.mp4"), out));
    // The code page outlasts this test, so it is set back to UTF-8 for whatever runs next.
    os::SetAnsiCodePage(65001);
  }
};

QTEST_MAIN(WidgetTest)
#include "widget_test.moc"
