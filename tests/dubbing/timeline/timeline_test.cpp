// Timeline rules, the segment and ruler controls and the time editor.
#include <QLineEdit>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "dubbing/controls/datetime.h"
#include "dubbing/controls/labelduration.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/shared.h"
#include "dubbing/timeline_model.h"
#include "dubbing/support/form_pages.h"
#include "dubbing/support/media_tools.h"
#include "tests/fixtures/qtbox/dialog_answerer.h"
#include "ui_mainfrm.h"

using namespace tessaro;

namespace {
// A 10 s video on a 1000-pixel bar from x = 15: 1 pixel = 10 ms.
TDurationModel Segment(int64_t start, int64_t self, int64_t duration) {
  TDurationModel m;
  m.SetScale(1000, 10000);
  m.SetMoveRange(15, 1015);
  m.SetStartTime(start);
  m.SetSelfTime(self);
  m.SetContinueTime(duration);
  return m;
}
}  // namespace

class TimelineTest : public QObject {
  Q_OBJECT
 private slots:
  void timeTexts() {
    QCOMPARE(FormatHintTime(0), QStringLiteral("00:00:00:000"));
    QCOMPARE(FormatHintTime(-5), QStringLiteral("00:00:00:000"));
    QCOMPARE(FormatHintTime(3723045), QStringLiteral("01:02:03:045"));
    QCOMPARE(FormatRulerTime(0), QStringLiteral("00:00:00:0"));
    QCOMPARE(FormatRulerTime(3723945), QStringLiteral("01:02:03.9"));
  }

  void repeatMarksAndHint() {
    // Clip longer than the duration: no marks, one play.
    auto longer = Segment(0, 3000, 2000);
    QVERIFY(longer.RepeatMarks().empty());
    QVERIFY(longer.Hint("a").endsWith(QStringLiteral("重复次数:1")));
    // Exactly twice the clip: one mark, two plays.
    auto twice = Segment(2000, 1000, 2000);
    QCOMPARE(twice.Left(), 215);
    QCOMPARE(twice.Width(), 200);
    QCOMPARE(twice.RepeatMarks(), std::vector<int>{100});
    QCOMPARE(twice.Hint("m"), QStringLiteral("m\n开始时间:00:00:02:000\n持续时间:00:00:02:000\n重复次数:2"));
    // 2.5 times: two marks.
    auto more = Segment(0, 1000, 2500);
    QCOMPARE(more.RepeatMarks(), (std::vector<int>{100, 200}));
  }

  void boundsCutStartAndDuration() {
    // A start that would push the segment past the bar's end is moved back.
    TDurationModel m = Segment(0, 2000, 2000);
    m.SetStartTime(9000);
    QCOMPARE(m.Left() + m.Width(), 1015);
    QCOMPARE(m.StartTime(), 8000);
    // A duration reaching past the end is cut at the end.
    auto cut = Segment(7000, 5000, 5000);
    QCOMPARE(cut.Left() + cut.Width(), 1015);
    QCOMPARE(cut.ContinueTime(), 3000);
    // Moving the range keeps the segment inside.
    cut.SetMoveRange(15, 900);
    QCOMPARE(cut.Left() + cut.Width(), 900);
  }

  void zeroTotalTimeGivesZeroPixels() {
    TDurationModel m;
    m.SetScale(0, 0);
    m.SetMoveRange(15, 765);
    m.SetStartTime(5000);
    m.SetSelfTime(1000);
    m.SetContinueTime(1000);
    QCOMPARE(m.Left(), 15);
    QCOMPARE(m.Width(), 0);
    QCOMPARE(m.RepeatCount(), 0);
  }

  void volumeClamp_data() {
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::newRow("-5") << -5 << 0;
    QTest::newRow("150") << 150 << 100;
    QTest::newRow("42") << 42 << 42;
  }
  void volumeClamp() {
    QFETCH(int, in);
    QFETCH(int, out);
    TDurationModel m;
    m.SetVolume(in);
    QCOMPARE(m.Volume(), out);
  }

  void edgeHitTest() {
    auto m = Segment(0, 1000, 1000);  // 100 pixels
    QCOMPARE(m.HitTestEdge(0), csdLeft);
    QCOMPARE(m.HitTestEdge(3), csdLeft);
    QCOMPARE(m.HitTestEdge(4), csdNo);
    QCOMPARE(m.HitTestEdge(95), csdNo);
    QCOMPARE(m.HitTestEdge(96), csdRight);
    QCOMPARE(m.HitTestEdge(100), csdRight);
    auto thin = Segment(0, 20, 20);  // 2 pixels: 1-pixel zone
    QCOMPARE(thin.HitTestEdge(0), csdLeft);
    QCOMPARE(thin.HitTestEdge(1), csdRight);
  }

  void dragging() {
    // Move: clamped at both bounds, StartTime follows.
    auto m = Segment(1000, 1000, 1000);  // left 115, width 100
    m.HitTestEdge(50);
    m.MouseDown(50);
    m.Drag(50 + 30);
    QCOMPARE(m.Left(), 145);
    QCOMPARE(m.StartTime(), 1300);
    m.Drag(-5000);
    QCOMPARE(m.Left(), 15);
    QCOMPARE(m.StartTime(), 0);
    m.Drag(5000);
    QCOMPARE(m.Left(), 915);

    // Left edge dragged past the right edge: 2 pixels, right edge one pixel left.
    auto l = Segment(1000, 1000, 1000);
    l.HitTestEdge(1);
    l.MouseDown(1);
    l.Drag(300);
    QCOMPARE(l.Width(), 2);
    QCOMPARE(l.Left() + l.Width(), 215 - 1);
    QCOMPARE(l.ContinueTime(), 20);

    // Left edge dragged left: start earlier, longer duration.
    auto l2 = Segment(1000, 500, 1000);
    l2.HitTestEdge(0);
    l2.MouseDown(0);
    l2.Drag(-50);
    QCOMPARE(l2.Left(), 65);
    QCOMPARE(l2.Width(), 150);
    QCOMPARE(l2.StartTime(), 500);
    QCOMPARE(l2.ContinueTime(), 1500);
    QCOMPARE(l2.RepeatCount(), 2);

    // Right edge: stretched up to the bound, or 2 pixels when pulled past the left.
    auto r = Segment(8000, 1000, 1000);  // left 815
    r.HitTestEdge(99);
    r.MouseDown(99);
    r.Drag(99 + 500);
    QCOMPARE(r.Left() + r.Width(), 1015);
    QCOMPARE(r.ContinueTime(), 2000);
    r.Drag(-200);
    QCOMPARE(r.Width(), 2);
  }

  void rulerTicks() {
    // 95 pixels: ten ticks, no label.
    auto t95 = RulerTicks(95, 10000, 60);
    QCOMPARE(t95.size(), size_t(10));
    for (const auto& t : t95) QVERIFY(!t.labelled);
    // 750 pixels for 75 s: every 100 pixels is 10 s; a label ends left of the right edge.
    auto t750 = RulerTicks(750, 75000, 60);
    QCOMPARE(t750.size(), size_t(76));
    QVERIFY(t750[10].labelled);
    QCOMPARE(t750[10].label, QStringLiteral("00:00:10.0"));
    QCOMPARE(t750[70].label, QStringLiteral("00:01:10.0"));
    auto t720 = RulerTicks(720, 72000, 60);
    QVERIFY(t720[70].labelled);
    QVERIFY(t720[70].label.isEmpty());  // 700 - 30 + 60 reaches the edge
  }

  void coverMenu() {
    // Clicked segment 1 at 100..200 covers 0 and 2 in list order, not 3 or 4.
    std::vector<SegmentSpan> track = {{120, 50}, {100, 100}, {96, 108}, {95, 50}, {150, 56}};
    bool covered = false;
    QCOMPARE(CoverItems(track, 1, covered), (std::vector<int>{0, 1, 2}));
    QVERIFY(covered);
    // Covering nothing: only itself, no menu.
    std::vector<SegmentSpan> alone = {{100, 100}, {300, 50}};
    QCOMPARE(CoverItems(alone, 0, covered), std::vector<int>{0});
    QVERIFY(!covered);
    QVERIFY(CoverItems(alone, 7, covered).empty());
  }

  void nextAndPreviewRules() {
    QVERIFY(NextStepEnabled(true, 0, 0));
    QVERIFY(!NextStepEnabled(false, 0, 0));
    QVERIFY(NextStepEnabled(false, 1, 0));
    QVERIFY(NextStepEnabled(false, 0, 1));
    QVERIFY(!PreviewEnabled(false, 1, 1));
    QVERIFY(!PreviewEnabled(true, 0, 0));
    QVERIFY(PreviewEnabled(true, 0, 2));
  }

  void segmentWidgetDragsWithTheMouse() {
    QWidget parent;
    parent.resize(1100, 100);
    auto* seg = new TLabelDuration(&parent, 0);
    seg->Name = "music";
    seg->move(0, 30);
    seg->SetScale(1000, 10000);
    seg->SetMoveRange(15, 1015);
    seg->SetStartTime(2000);
    seg->SetSelfTime(1000);
    seg->SetContinueTime(2000);
    QCOMPARE(seg->geometry(), QRect(215, 30, 200, 36));
    QVERIFY(seg->toolTip().contains(QStringLiteral("重复次数:2")));
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    int downs = 0, moves = 0, ups = 0;
    connect(seg, &TLabelDuration::MouseDown, [&](TLabelDuration*, Qt::MouseButton) { ++downs; });
    connect(seg, &TLabelDuration::MouseMove, [&](TLabelDuration*) { ++moves; });
    connect(seg, &TLabelDuration::MouseUp, [&](TLabelDuration*, Qt::MouseButton) { ++ups; });
    // Right edge: stretch by 100 pixels.
    QTest::mouseMove(seg, QPoint(198, 10));
    QCOMPARE(seg->ChangSizeDirection(), csdRight);
    QTest::mousePress(seg, Qt::LeftButton, {}, QPoint(198, 10));
    QVERIFY(seg->bMouseDown());
    QTest::mouseMove(seg, QPoint(298, 10));
    QTest::mouseRelease(seg, Qt::LeftButton, {}, QPoint(298, 10));
    QCOMPARE(seg->width(), 300);
    QCOMPARE(seg->ContinueTime(), 3000);
    QCOMPARE(seg->RepeatCount(), 2);
    QCOMPARE(downs, 1);
    QCOMPARE(ups, 1);
    QVERIFY(moves >= 1);
    QVERIFY(!seg->bMouseDown());

    seg->SetState(lmsSelect);
    auto* ruler = new TLabelTimeLine(&parent);
    ruler->setGeometry(15, 5, 1000, 20);
    ruler->SetTotalTime(10000);
    ruler->show();
    const QString dir = qEnvironmentVariable("DUBBING_SHOTS");
    if (!dir.isEmpty()) parent.grab().save(dir + "/timeline.png");
    // The selected segment's fill and its repetition mark.
    QImage img = seg->grab().toImage();
    QCOMPARE(img.pixelColor(50, 18), QColor(216, 144, 8));
    QCOMPARE(img.pixelColor(100, 18), QColor(Qt::yellow));
  }

  // --- the edit page's tracks on the main form ---
  void formTracks() {
    const std::string dir = mediatest::MakeTempFolder("timeline");
    const QString video = QString::fromStdString(dir + "/v.mp4");
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 10, 440, "160x120"));
    tessaro::TfrmMain form(nullptr, [](int) {});
    QVERIFY(dubtest::ShowForm(form));
    // Without a video nothing is added.
    form.CreateDuration(0, "/m/a.mp3", 1000, 0);
    QVERIFY(form.Segments(0).empty());
    QVERIFY(form.LoadVideoFile(video));
    QVERIFY(qAbs(form.TotalTimeMs() - 10000) < 100);
    form.GotoPage(+1);
    auto* u = form.ui();
    QLabel* bar = u->lblMusicBottom;
    QCOMPARE(bar->x(), 15);
    QCOMPARE(bar->width(), form.TimelineWidth());
    QCOMPARE(form.Ruler()->width(), form.TimelineWidth());

    // A clip longer than the rest of the video ends at its end; the new one is selected.
    form.CreateDuration(0, "/m/long.mp3", 60000, 8000);
    auto* longer = form.Segments(0).back();
    QCOMPARE(longer->ContinueTime(), form.TotalTimeMs() - 8000);
    QVERIFY(qAbs(longer->x() + longer->width() - (bar->x() + bar->width())) <= 1);
    QCOMPARE(longer->Name, QStringLiteral("long"));
    QCOMPARE(longer->Volume(), 50);
    QCOMPARE(form.Selected(0), longer);
    QCOMPARE(longer->State(), lmsSelect);
    QVERIFY(u->btnClear->isEnabled());
    QVERIFY(u->btnPreview->isEnabled());
    QCOMPARE(form.StartEditor()->GetValue(), 8000);

    form.CreateDuration(0, "/m/a.mp3", 1000, 2000);
    auto* a = form.Segments(0).back();
    QCOMPARE(longer->State(), lmsNormal);
    // The start editor past the end: the segment ends at the video's end, the editor corrected.
    form.StartEditor()->SecondEdit()->setText("09");
    form.StartEditor()->MillisEdit()->setText("900");
    QCOMPARE(a->StartTime(), form.TotalTimeMs() - 1000);
    QCOMPARE(form.StartEditor()->GetValue(), form.TotalTimeMs() - 1000);
    // The end editor moves the end.
    form.StartEditor()->SetValue(2000);
    form.EndEditor()->SetValue(4000);
    QCOMPARE(a->StartTime(), 2000);
    QCOMPARE(a->ContinueTime(), 2000);
    QVERIFY(a->RepeatCount() >= 1);  // pixel truncation may count a sliver more

    // Widening the form keeps the times; the segment stretches with the bar.
    const int oldWidth = a->width();
    form.resize(1286, 600);
    form.LayoutPages();
    QCOMPARE(a->StartTime(), 2000);
    QCOMPARE(a->ContinueTime(), 2000);
    QVERIFY(a->width() > oldWidth);
    const std::vector<tessaro::MixSegment> mix = form.MixList(0);
    QCOMPARE(mix.size(), size_t(2));
    QCOMPARE(mix[1].startTime, 2000);
    QCOMPARE(mix[1].continueTime, 2000);
    QCOMPARE(mix[1].volume, 50);

    const QString shots = qEnvironmentVariable("DUBBING_SHOTS");
    if (!shots.isEmpty()) u->pnStep1->grab().save(shots + "/editpage.png");

    // The menu's delete of the selection keeps btnClear and Next as they were.
    u->chkDiableOriginalAudio->setChecked(false);
    form.UpdateNextButton();
    QVERIFY(u->btnNextStep->isEnabled());
    // Freed only once its own event handler has returned.
    QPointer<TLabelDuration> gone = form.Selected(0);
    form.DeleteSelectedFromMenu();
    QVERIFY(gone);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!gone);
    QCOMPARE(form.Segments(0).size(), size_t(1));
    QCOMPARE(form.Selected(0), longer);
    form.DeleteSelectedFromMenu();
    QVERIFY(form.Segments(0).empty());
    QVERIFY(u->btnClear->isEnabled());
    QVERIFY(u->btnNextStep->isEnabled());
    QVERIFY(!u->btnPreview->isEnabled());
    QCOMPARE(u->lblName->text(), QStringLiteral("---"));
    // The delete button then follows the rules.
    form.CreateDuration(0, "/m/b.mp3", 1000, 0);
    u->btnDeleteMusic->click();
    QVERIFY(!u->btnClear->isEnabled());
    QVERIFY(!u->btnNextStep->isEnabled());
    u->chkDiableOriginalAudio->click();
    QVERIFY(u->btnNextStep->isEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Clear empties the current track only; tabs show their own segments.
    form.CreateDuration(0, "/m/c.mp3", 1000, 0);
    form.CreateDuration(1, "/r/voice1.mp3", 1000, 0);
    QVERIFY(!form.Segments(1).front()->isVisible());
    u->btnTabRecord->click();
    QVERIFY(form.Segments(1).front()->isVisible());
    QVERIFY(!form.Segments(0).front()->isVisible());
    QVERIFY(u->btnDeleteRecord->isEnabled());
    u->btnClear->click();
    QVERIFY(form.Segments(1).empty());
    QCOMPARE(form.Segments(0).size(), size_t(1));
    QVERIFY(!u->btnClear->isEnabled());
    u->btnTabMusic->click();
    QVERIFY(u->btnClear->isEnabled());
  }

  void coverMenuOnTheForm() {
    const std::string dir = mediatest::MakeTempFolder("cover");
    const QString video = QString::fromStdString(dir + "/v.mp4");
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 10, 440, "160x120"));
    tessaro::TfrmMain form(nullptr, [](int) {});
    QVERIFY(dubtest::OpenEditPage(form, video));
    form.CreateDuration(0, "/m/inner1.mp3", 500, 3000);
    form.CreateDuration(0, "/m/outer.mp3", 3000, 2000);
    form.CreateDuration(0, "/m/inner2.mp3", 500, 4000);
    form.CreateDuration(0, "/m/away.mp3", 500, 8000);
    auto* outer = form.Segments(0)[1];
    outer->raise();
    // A click (no move) on the outer segment lists it and the two inside, in list order.
    QTest::mouseMove(outer, QPoint(outer->width() / 2, 10));
    QTest::mousePress(outer, Qt::LeftButton, {}, QPoint(outer->width() / 2, 10));
    QTest::mouseRelease(outer, Qt::LeftButton, {}, QPoint(outer->width() / 2, 10));
    QStringList items;
    for (QAction* act : form.CoverMenu()->actions()) items << act->text();
    QCOMPARE(items, (QStringList{"inner1", "outer", "inner2"}));
    form.CoverMenu()->hide();
    QCOMPARE(form.Selected(0), outer);
    form.CoverMenu()->actions()[2]->trigger();
    QCOMPARE(form.Selected(0), form.Segments(0)[2]);
  }

  void addMusic() {
    const std::string dir = mediatest::MakeTempFolder("music");
    const QString video = QString::fromStdString(dir + "/v.mp4");
    const QString tone = QString::fromStdString(dir + "/tone.wav");
    const QString junk = QString::fromStdString(dir + "/junk.mp3");
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 10, 440, "160x120"));
    QVERIFY(mediatest::MakeTone(tone.toStdString(), 1.0, 1000));
    QFile j(junk);
    QVERIFY(j.open(QIODevice::WriteOnly));
    j.write("not a sound");
    j.close();
    tessaro::TfrmMain form(nullptr, [](int) {});
    form.resize(986, 600);
    form.show();
    QVERIFY(form.LoadVideoFile(video));
    form.GotoPage(+1);
    // Unreadable: the warning, nothing added.
    QString boxText;
    {
      castdesk::test::DialogAnswerer closer([&](QWidget* w, int attempt) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        if (attempt == 0) boxText = box->text();
        box->accept();
        return true;
      });
      QVERIFY(!form.AddMusicFile(junk));
    }
    QCOMPARE(boxText, tessaro::ReadLangText("msgMain", "strAddMusicFailed"));
    QVERIFY(form.Segments(0).empty());
    // Through the open dialog: laid at the current position with the clip's length.
    QString dialogName;
    {
      castdesk::test::DialogAnswerer chooser([&](QWidget* w, int) {
        auto* d = qobject_cast<QFileDialog*>(w);
        if (!d) return false;
        dialogName = d->objectName();
        castdesk::test::ChooseFile(d, tone);
        return true;
      });
      form.ui()->btnNewMusic->click();
      QCOMPARE(chooser.Answered(), 1);
    }
    QCOMPARE(dialogName, QStringLiteral("OpenAudioDialog"));
    QCOMPARE(form.Segments(0).size(), size_t(1));
    auto* seg = form.Segments(0).front();
    QVERIFY(qAbs(seg->SelfTime() - 1000) < 50);
    QCOMPARE(seg->StartTime(), 0);
    QCOMPARE(seg->FilePath, tone);
    QVERIFY(form.ui()->btnNextStep->isEnabled());
  }

  // --- time editor ---
  void editorTypingLimitsAndReports() {
    QWidget parent;
    TNewDateTime editor(true);
    editor.Build(&parent, 10, 10);
    std::vector<int64_t> reports;
    editor.SetOnChange([&](int64_t v) { reports.push_back(v); });
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QLineEdit* minutes = editor.MinuteEdit();
    minutes->setFocus();
    minutes->selectAll();
    QTest::keyClicks(minutes, "7");
    QTest::keyClicks(minutes, "5");
    QCOMPARE(minutes->text(), QStringLiteral("59"));
    QCOMPARE(reports, (std::vector<int64_t>{7 * 60000, 59 * 60000}));
    // A letter beeps and changes nothing.
    reports.clear();
    QTest::keyClicks(minutes, "x");
    QCOMPARE(minutes->text(), QStringLiteral("59"));
    QVERIFY(reports.empty());
    // An empty field gives 0.
    minutes->clear();
    QCOMPARE(editor.GetValue(), 0);
  }

  void editorSetValue() {
    QWidget parent;
    TNewDateTime editor(true);
    editor.Build(&parent, 0, 0);
    std::vector<int64_t> reports;
    editor.SetOnChange([&](int64_t v) { reports.push_back(v); });
    editor.SetValue(3723045);
    QCOMPARE(editor.HourEdit()->text(), QStringLiteral("01"));
    QCOMPARE(editor.MinuteEdit()->text(), QStringLiteral("02"));
    QCOMPARE(editor.SecondEdit()->text(), QStringLiteral("03"));
    QCOMPARE(editor.MillisEdit()->text(), QStringLiteral("045"));
    QCOMPARE(reports, std::vector<int64_t>{3723045});
    // 100 hours: the hours field is limited to 59.
    reports.clear();
    editor.SetValue(int64_t(100) * 3600 * 1000 + 7);
    QCOMPARE(editor.HourEdit()->text(), QStringLiteral("59"));
    QCOMPARE(editor.GetValue(), int64_t(59) * 3600 * 1000 + 7);
    // Silent when notification is off.
    reports.clear();
    editor.SetNotify(false);
    editor.SetValue(5);
    QVERIFY(reports.empty());
    QCOMPARE(editor.MillisEdit()->text(), QStringLiteral("005"));
  }

  void editorSpinButtons() {
    QWidget parent;
    parent.resize(200, 60);
    auto* up = new QPushButton(&parent);
    auto* down = new QPushButton(&parent);
    up->resize(14, 12);
    down->resize(14, 12);
    TNewDateTime editor(true);
    editor.Build(&parent, 5, 5);
    editor.SetEditFont(parent.font());
    editor.SetSpinButtons(up, down);
    // Nothing clicked yet: the seconds field steps; 00 down stays 00.
    down->click();
    QCOMPARE(editor.SecondEdit()->text(), QStringLiteral("00"));
    up->click();
    QCOMPARE(editor.SecondEdit()->text(), QStringLiteral("01"));
    editor.SetValue(59 * 1000 + 999);
    up->click();
    QCOMPARE(editor.SecondEdit()->text(), QStringLiteral("59"));
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QTest::mouseClick(editor.MillisEdit(), Qt::LeftButton);
    up->click();
    QCOMPARE(editor.MillisEdit()->text(), QStringLiteral("999"));
    down->click();
    QCOMPARE(editor.MillisEdit()->text(), QStringLiteral("998"));
    // The up button stands at the milliseconds field's right edge.
    QCOMPARE(up->x(), editor.MillisEdit()->geometry().right() + 1);
    QCOMPARE(down->y(), up->y() + up->height());
    const QString dir = qEnvironmentVariable("DUBBING_SHOTS");
    if (!dir.isEmpty()) parent.grab().save(dir + "/timeeditor.png");
  }
};

QTEST_MAIN(TimelineTest)
#include "timeline_test.moc"
