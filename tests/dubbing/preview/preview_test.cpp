// The edit page's preview against the simulated sink: the clips at their
// times, the slider, the bounded waits for player states.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

#include "dubbing/controls/datetime.h"
#include "dubbing/controls/labelduration.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/media_probe.h"
#include "dubbing/shared.h"
#include "dubbing/support/form_pages.h"
#include "dubbing/support/media_tools.h"
#include "dubbing/timeline_model.h"
#include "platform/lumaro/lumaro.h"
#include "platform/lumaro/playback_core.h"
#include "ui_mainfrm.h"

using tessaro::TfrmMain;

namespace {
std::vector<float> Left(const std::vector<int16_t>& pcm) {
  std::vector<float> out(pcm.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = pcm[i * 2] / 32768.0f;
  return out;
}
}  // namespace

class PreviewTest : public QObject {
  Q_OBJECT
  QString dir, video, tone1000, tone700, tone1500;

  // A form on the edit page with the video opened in the player.
  std::unique_ptr<TfrmMain> EditPage() {
    auto form = std::make_unique<TfrmMain>(nullptr, [](int) {});
    if (!dubtest::OpenEditPage(*form, video)) return nullptr;
    return form;
  }

 private slots:
  void initTestCase() {
    dir = QString::fromStdString(mediatest::MakeTempFolder("preview"));
    video = dir + "/v.mp4";
    tone1000 = dir + "/t1000.wav";
    tone700 = dir + "/t700.wav";
    tone1500 = dir + "/t1500.wav";
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 4, 440, "160x120"));
    QVERIFY(mediatest::MakeTone(tone1000.toStdString(), 0.5, 1000, 0.4));
    QVERIFY(mediatest::MakeTone(tone700.toStdString(), 1.0, 700, 0.4));
    QVERIFY(mediatest::MakeTone(tone1500.toStdString(), 1.0, 1500, 0.4));
  }
  void cleanupTestCase() { QDir(dir).removeRecursively(); }

  void clipSpans_data() {
    QTest::addColumn<qint64>("startTime");
    QTest::addColumn<qint64>("continueTime");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::newRow("inside") << qint64(1000) << qint64(500) << true << qint64(1000) << qint64(1500);
    QTest::newRow("negative start") << qint64(-300) << qint64(500) << true << qint64(0) << qint64(500);
    QTest::newRow("past the end: cut") << qint64(3500) << qint64(2000) << true << qint64(3500) << qint64(4000);
    QTest::newRow("starts at the end") << qint64(4000) << qint64(100) << true << qint64(4000) << qint64(4000);
    QTest::newRow("beyond the end: left out") << qint64(4001) << qint64(100) << false << qint64(0) << qint64(0);
    QTest::newRow("negative duration: end = start") << qint64(2500) << qint64(-500) << true << qint64(2500)
                                                    << qint64(2500);
  }
  void clipSpans() {
    QFETCH(qint64, startTime);
    QFETCH(qint64, continueTime);
    QFETCH(bool, kept);
    int64_t from = 0, to = 0;
    QCOMPARE(tessaro::PreviewClipSpan(startTime, continueTime, 4000, from, to), kept);
    if (!kept) return;
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QCOMPARE(qint64(from), start);
    QCOMPARE(qint64(to), end);
  }

  // Leaving the edit page for page 1 and coming back empties both tracks;
  // the probe's length of a missing file is 0.
  void backAndForthEmptiesTheTracks() {
    QCOMPARE(tessaro::GetMediaDuration(dir + "/missing.wav"), 0);
    QVERIFY(qAbs(tessaro::GetMediaDuration(tone1500) - 1000) < 50);
    auto form = EditPage();
    QVERIFY(form);
    QVERIFY(form->AddMusicFile(tone1000));
    form->CreateDuration(1, tone1500, 1000, 0);
    QVERIFY(form->PlayerHandle() != 0);
    form->GotoPage(-1);
    QCOMPARE(form->PlayerHandle(), 0);
    form->GotoPage(+1);
    QVERIFY(form->Segments(0).empty());
    QVERIFY(form->Segments(1).empty());
    QVERIFY(!form->ui()->btnNextStep->isEnabled());
    QVERIFY(!form->ui()->btnPreview->isEnabled());
    QVERIFY(form->PlayerHandle() != 0);
    QCOMPARE(form->ui()->lblTotalTime->text(), tessaro::FormatMilliseconds(form->TotalTimeMs()));
  }

  // The information group's ratio bar follows the selection and sets its volume.
  void ratioBarOfTheSelection() {
    auto form = EditPage();
    QVERIFY(form);
    auto* bar = form->findChild<QSlider*>("tbVolumeAspect");
    QVERIFY(bar);
    QCOMPARE(bar->value(), 50);
    form->CreateDuration(0, tone1000, 500, 0);
    form->CreateDuration(0, tone700, 1000, 1000);
    auto* first = form->Segments(0)[0];
    auto* second = form->Segments(0)[1];
    bar->setValue(30);
    QCOMPARE(second->Volume(), 70);
    QCOMPARE(first->Volume(), 50);
    QCOMPARE(form->findChild<QLabel*>("lblOriginalVolume")->text(), QStringLiteral("原声音量：30%"));
    QCOMPARE(form->findChild<QLabel*>("lblNewVolume")->text(), QStringLiteral("音乐音量：70%"));
    form->SelectDuration(first);
    QCOMPARE(bar->value(), 50);
    QCOMPARE(second->Volume(), 70);
    QCOMPARE(form->findChild<QLabel*>("lblNewVolume")->text(), QStringLiteral("音乐音量：50%"));
  }

  void slipPosition() {
    // No video: the slider stands at the bar's left end, whatever the time.
    TfrmMain empty(nullptr, [](int) {});
    empty.resize(986, 600);
    empty.show();
    QLabel* bar = empty.ui()->lblMusicBottom;
    empty.SetSlipPosition(5000, true);
    QCOMPARE(empty.ui()->imgSlip->x(), bar->x() - empty.SlipOffset());
    QCOMPARE(empty.CurPosition(), 5000);

    auto form = EditPage();
    QVERIFY(form);
    bar = form->ui()->lblMusicBottom;
    const int64_t total = form->TotalTimeMs();
    QVERIFY(qAbs(total - 4000) < 100);
    QCOMPARE(form->ui()->imgSlip->x(), bar->x() - form->SlipOffset());
    form->SetSlipPosition(total / 2, true);
    QVERIFY(qAbs(form->ui()->imgSlip->x() - (bar->x() + form->TimelineWidth() / 2 - form->SlipOffset())) <= 1);
    QCOMPARE(form->ui()->imgSlip->toolTip(), QStringLiteral("当前时间:") + tessaro::FormatMilliseconds(total / 2));
    QCOMPARE(form->ui()->lblCurrentTime->text(), tessaro::FormatMilliseconds(total / 2));
    form->SetSlipPosition(total * 3, false);
    QCOMPARE(form->ui()->imgSlip->x(), bar->x() + bar->width() - form->SlipOffset());
    const QString shots = qEnvironmentVariable("DUBBING_SHOTS");
    if (!shots.isEmpty()) form->grab().save(shots + "/editpage_slider.png");
  }

  void previewMixesTheClipsAtTheirTimes() {
    const QString gone = dir + "/gone.wav";
    QVERIFY(QFile::copy(tone700, gone));
    auto form = EditPage();
    QVERIFY(form);
    auto* u = form->ui();
    QVERIFY(!u->btnPreview->isEnabled());
    // 1000 Hz from 1 s, stretched to 1 s: the half-second clip plays twice.
    form->SetSlipPosition(1000, true);
    QVERIFY(form->AddMusicFile(tone1000));
    form->EndEditor()->SetValue(2000);
    QCOMPARE(form->Selected(0)->ContinueTime(), 1000);
    // A clip whose file is removed before the preview is left out.
    form->SetSlipPosition(0, true);
    QVERIFY(form->AddMusicFile(gone));
    QVERIFY(QFile::remove(gone));
    // An end before the start: handed over with end = start, so not heard.
    form->SetSlipPosition(2500, true);
    QVERIFY(form->AddMusicFile(tone1500));
    form->EndEditor()->SetValue(2000);
    QCOMPARE(form->Selected(0)->ContinueTime(), -500);
    QVERIFY(u->btnPreview->isEnabled());
    QVERIFY(u->btnNextStep->isEnabled());

    lumaro::ClearSimulatedSinkRecording();
    u->btnPreview->click();
    QVERIFY(form->PreviewMode());
    QVERIFY(form->IsPlaying());
    // Editing is locked for the preview's length.
    QVERIFY(!u->btnPreview->isEnabled());
    QVERIFY(!u->btnNewMusic->isEnabled());
    QVERIFY(!u->btnClear->isEnabled());
    QVERIFY(!u->chkDiableOriginalAudio->isEnabled());
    QVERIFY(!form->Segments(0).front()->CanMove);
    QVERIFY(u->btnStop->isEnabled());
    QVERIFY(u->btnPause->isVisible());
    const QString shots = qEnvironmentVariable("DUBBING_SHOTS");
    if (!shots.isEmpty()) form->grab().save(shots + "/editpage_preview.png");
    // The end of the playback unlocks it again.
    QTRY_VERIFY_WITH_TIMEOUT(!form->IsPlaying(), 30000);
    QVERIFY(!form->PreviewMode());
    QVERIFY(u->btnPreview->isEnabled());
    QVERIFY(u->btnNewMusic->isEnabled());
    QVERIFY(u->btnClear->isEnabled());
    QVERIFY(form->Segments(0).front()->CanMove);
    QVERIFY(u->btnPlay->isVisible());
    QVERIFY(!u->btnStop->isEnabled());

    const auto s = Left(lumaro::SimulatedSinkRecording());
    const int r = lumaro::kSampleRate;
    QVERIFY(s.size() >= size_t(r * 38 / 10));
    auto level = [&](double hz, double from, double to) { return mediatest::ToneLevel(s, r, hz, from, to); };
    QVERIFY(qAbs(level(1000, 1.1, 1.4) - 0.2) < 0.03);  // 0.4 at volume 50
    QVERIFY(qAbs(level(1000, 1.6, 1.9) - 0.2) < 0.03);  // the repetition
    QVERIFY(level(1000, 0.1, 0.9) < 0.01);
    QVERIFY(level(1000, 2.1, 3.8) < 0.01);
    QVERIFY(level(700, 0.1, 0.9) < 0.01);   // removed file
    QVERIFY(level(1500, 2.4, 3.8) < 0.01);  // negative duration
    QVERIFY(level(440, 0.1, 3.8) > 0.05);   // the video's own sound
  }

  void sliderDragSeeksOnRelease() {
    auto form = EditPage();
    QVERIFY(form);
    auto* u = form->ui();
    QLabel* slip = u->imgSlip;
    u->btnPlay->click();
    QVERIFY(form->IsPlaying());
    QVERIFY(!form->PreviewMode());
    // The timer moves the slider while it plays.
    const int startX = slip->x();
    QTRY_VERIFY_WITH_TIMEOUT(slip->x() > startX, 10000);
    // Dragged to the middle: the ticks leave it alone until it is let go.
    const QPoint grip(form->SlipOffset(), 20);
    QTest::mousePress(slip, Qt::LeftButton, {}, grip);
    const int target = u->lblMusicBottom->x() + form->TimelineWidth() * 3 / 4 - form->SlipOffset();
    QMouseEvent move(QEvent::MouseMove, QPointF(grip.x() + target - slip->x(), grip.y()), slip->mapToGlobal(QPointF(0, 0)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slip, &move);
    QCOMPARE(slip->x(), target);
    const int64_t dragged = form->CurPosition();
    QVERIFY(qAbs(dragged - form->TotalTimeMs() * 3 / 4) < 20);
    QTest::qWait(1300);
    QCOMPARE(slip->x(), target);
    QCOMPARE(form->CurPosition(), dragged);
    QTest::mouseRelease(slip, Qt::LeftButton, {}, grip);
    // The release seeks the playback there.
    QTRY_VERIFY_WITH_TIMEOUT(VideoPlayer_GetCurrentTime_InMillisecond(form->PlayerHandle()) >= dragged, 5000);
    QVERIFY(VideoPlayer_GetCurrentTime_InMillisecond(form->PlayerHandle()) < dragged + 900);
    u->btnStop->click();
    QVERIFY(!form->IsPlaying());
    QCOMPARE(VideoPlayer_QueryState(), 8);
    QCOMPARE(form->CurPosition(), 0);
    // The time shown in the one form of every time, at the start the slider went back to.
    QCOMPARE(u->lblCurrentTime->text(), QString("00:00:00.000"));
    QCOMPARE(slip->x(), u->lblMusicBottom->x() - form->SlipOffset());
  }

  // A player that never reaches the awaited state fails the step after the
  // bound, and the form keeps handling its timers meanwhile.
  void stuckPlayerFailsTheStep() {
    auto form = EditPage();
    QVERIFY(form);
    auto* u = form->ui();
    u->btnPlay->click();
    QVERIFY(form->IsPlaying());
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    lumaro::SimulateStuckState(5);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(!form->StopPlayback(true));  // stop accepted, but state 8 never shows
    const qint64 ms = waited.elapsed();
    lumaro::SimulateStuckState(0);
    QVERIFY2(ms >= TfrmMain::kPlayerWaitMs - 50 && ms < 15000, qPrintable(QString::number(ms)));
    QVERIFY(ticks >= 10);
    // Nothing of the playback's state changed.
    QVERIFY(form->IsPlaying());
    QVERIFY(u->btnStop->isEnabled());
    // Stuck paused: the continue never takes, closing fails the same way.
    lumaro::SimulateStuckState(7);
    QVERIFY(!form->ClosePlayer());
    lumaro::SimulateStuckState(0);
    QVERIFY(form->PlayerHandle() != 0);
    // The player really stopped: the next stop goes through at once.
    waited.restart();
    QVERIFY(form->StopPlayback(true));
    QVERIFY(waited.elapsed() < TfrmMain::kPlayerWaitMs);
    QVERIFY(!form->IsPlaying());
    QVERIFY(form->ClosePlayer());
    QCOMPARE(form->PlayerHandle(), 0);
  }
};

QTEST_MAIN(PreviewTest)
#include "preview_test.moc"
