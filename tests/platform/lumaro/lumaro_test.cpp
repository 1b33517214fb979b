// The preview player and the small preview control against the simulated sink.
#include <QDir>
#include <QtTest>

#include "dubbing/support/media_tools.h"
#include "platform/lumaro/lumaro.h"
#include "platform/lumaro/playback_core.h"
#include "platform/mivaro/mivaro.h"

// Runs the player and the small preview control through their exported functions, inside one
// shared host window. initTestCase makes the clip and the tone that later slots open, and
// cleanupTestCase removes their folder. The playback slots follow one order: create the control,
// open a file, check state codes, frames and recorded sound, close, destroy. Because the control
// is reached through global functions, each slot destroys its own before the next begins. The
// fitting rule is checked first as plain rectangles, then on the pixels a panel really draws.
class LumaroTest : public QObject {
  Q_OBJECT
  QString dir, video, music;
  QWidget host;

  // Takes the even samples of interleaved stereo and scales them to -1..1, so 16384 becomes 0.5.
  static std::vector<float> Left(const std::vector<int16_t>& pcm) {
    std::vector<float> out(pcm.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = pcm[i * 2] / 32768.0f;
    return out;
  }

 private slots:
  void initTestCase() {
    dir = QString::fromStdString(mediatest::MakeTempFolder("lumaro"));
    video = dir + "/配音 clip.mp4";
    music = dir + "/music.wav";
    QVERIFY(mediatest::MakeVideo(video.toStdString(), 3, 440));
    // Half a second long, so a one-second range needs it twice; 1000 Hz keeps it apart from the
    // clip's 440 Hz.
    QVERIFY(mediatest::MakeTone(music.toStdString(), 0.5, 1000, 0.4));
    host.resize(640, 480);
    host.show();
  }
  void cleanupTestCase() { QDir(dir).removeRecursively(); }

  void playsTheMixAndTheFrames() {
    QVERIFY(VideoPlayer_Init(reinterpret_cast<intptr_t>(&host), 0, 0, 320, 240));
    QCOMPARE(VideoPlayer_OpenFile((dir + "/missing.mp4").toUtf8().constData()), 0);
    int32_t f = VideoPlayer_OpenFile(video.toUtf8().constData());
    QVERIFY(f != 0);
    QVERIFY(qAbs(VideoPlayer_GetTotalTime_InMillisecond(f) - 3000) < 100);
    // Both refusals return 0: a file that is not there, and a range that ends where it starts.
    QCOMPARE(VideoPlayer_AddAudioBackgroundMedia(f, (dir + "/gone.wav").toUtf8().constData(), 0, 1000, 1.0), 0);
    QCOMPARE(VideoPlayer_AddAudioBackgroundMedia(f, music.toUtf8().constData(), 1000, 1000, 1.0), 0);
    QCOMPARE(VideoPlayer_AddAudioBackgroundMedia(f, music.toUtf8().constData(), 1000, 2000, 0.5), 1);
    VideoPlayer_SetAudioSourceStatus(f, 1);
    // Cleared just before playing, so that sample 0 is the start of the run and the times below
    // count from it.
    lumaro::ClearSimulatedSinkRecording();
    QVERIFY(VideoPlayer_Play_InMillisecond(f, 0, 0, 0, 1));
    QCOMPARE(VideoPlayer_QueryState(), 5);
    // The sink's recording is complete only once the run has ended by itself, from state 5 to
    // state 8.
    QTRY_VERIFY_WITH_TIMEOUT(VideoPlayer_QueryState() == 8, 20000);
    auto* panel = lumaro::CurrentPlayer()->Panel();
    QTRY_VERIFY(panel->FramesShown() > 10);
    QCOMPARE(panel->Frame().size(), QSize(320, 240));
    auto s = Left(lumaro::SimulatedSinkRecording());
    const int r = lumaro::kSampleRate;
    QVERIFY(s.size() >= size_t(r * 29 / 10));
    // The tone fills 1.0 to 1.5 s and again 1.5 to 2.0 s; each window stays 0.1 s off those edges.
    QVERIFY(qAbs(mediatest::ToneLevel(s, r, 1000, 1.1, 1.4) - 0.2) < 0.03);  // 0.4 at 0.5
    QVERIFY(qAbs(mediatest::ToneLevel(s, r, 1000, 1.6, 1.9) - 0.2) < 0.03);  // repeated
    QVERIFY(mediatest::ToneLevel(s, r, 1000, 0.1, 0.9) < 0.01);
    QVERIFY(mediatest::ToneLevel(s, r, 1000, 2.1, 2.9) < 0.01);
    QVERIFY(mediatest::ToneLevel(s, r, 440, 0.1, 2.9) < 0.01);  // the video's own sound muted
    // Pause, continue, stop.
    VideoPlayer_CleanAudioBackgroundMedia(f);
    VideoPlayer_SetAudioSourceStatus(f, 0);
    QVERIFY(VideoPlayer_Play_InMillisecond(f, 0, 0, 0, 1));
    QVERIFY(VideoPlayer_Pause(f));
    QCOMPARE(VideoPlayer_QueryState(), 7);
    const int64_t at = VideoPlayer_GetCurrentTime_InMillisecond(f);
    QTest::qWait(300);
    // A running clock would have moved by about 300 ms during the wait, so under 50 means it stood
    // still.
    QVERIFY(VideoPlayer_GetCurrentTime_InMillisecond(f) - at < 50);
    QVERIFY(VideoPlayer_Continue(f));
    QCOMPARE(VideoPlayer_QueryState(), 5);
    QVERIFY(VideoPlayer_Stop(f));
    QCOMPARE(VideoPlayer_QueryState(), 8);
    // A frame while nothing plays.
    int shown = panel->FramesShown();
    // Stopping keeps the file open: the same handle still gives a picture from the middle of the
    // clip.
    QVERIFY(VideoPlayer_BrowerFileFrame_InMillisecond(f, 1500, 1, 0, 0));
    QTRY_VERIFY(panel->FramesShown() > shown);
    VideoPlayer_Resize(0, 0, 200, 150);
    QCOMPARE(panel->size(), QSize(200, 150));
    VideoPlayer_CloseFile(f);
    // A closed handle is answered with 0.
    QCOMPARE(VideoPlayer_GetTotalTime_InMillisecond(f), 0);
    VideoPlayer_Destory();
    QCOMPARE(VideoPlayer_QueryState(), 8);
  }

  void smallPreview() {
    QWidget panel(&host);
    panel.resize(400, 374);
    panel.show();
    QVERIFY(MRQ_InitPlayerCtrl(0, reinterpret_cast<intptr_t>(&panel)) != 0);
    QVERIFY(MRQ_SetPosAndSize(0, 0, 400, 374));
    QVERIFY(MRQ_SetPlayFile(reinterpret_cast<const char16_t*>(video.utf16())));
    auto* core = mivaro::CurrentControl();
    QTRY_VERIFY_WITH_TIMEOUT(core->Panel()->FramesShown() > 0, 10000);
    // Setting the file is enough to start it; no separate play call is made.
    QCOMPARE(core->State(), 5);
    QVERIFY(MRQ_ClosePlayFile());
    QCOMPARE(core->State(), 8);
    QVERIFY(MRQ_DestoryPlayerCtrl());
    QVERIFY(!mivaro::CurrentControl());
  }

  void fitRect_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<QRect>("fitted");
    // The width limits: 400 * 360 / 640 = 225 rows, and (374 - 225) / 2 = 74.5 is cut to 74.
    QTest::newRow("16:9 in the small preview") << QSize(640, 360) << QRect(0, 0, 400, 374) << QRect(0, 74, 400, 225);
    QTest::newRow("4:3 in the small preview") << QSize(320, 240) << QRect(0, 0, 400, 374) << QRect(0, 37, 400, 300);
    // The height limits: 374 * 360 / 640 = 210 columns, centred at (400 - 210) / 2 = 95.
    QTest::newRow("upright video") << QSize(360, 640) << QRect(0, 0, 400, 374) << QRect(95, 0, 210, 374);
    QTest::newRow("16:9 in the 4:3 edit preview") << QSize(1920, 1080) << QRect(0, 0, 413, 310) << QRect(0, 39, 413, 232);
    QTest::newRow("no picture") << QSize() << QRect(0, 0, 400, 374) << QRect();
  }
  void fitRect() {
    QFETCH(QSize, picture);
    QFETCH(QRect, box);
    QFETCH(QRect, fitted);
    QCOMPARE(lumaro::FitRect(picture, box), fitted);
  }

  // What the small preview shows of a 16:9 video, and of one stored 4:3 with
  // wide pixels: the picture in its display aspect, black above and below.
  void picturesKeepTheirAspect() {
    const QString wide = dir + "/wide.mp4", anamorphic = dir + "/anamorphic.mp4";
    QVERIFY(mediatest::MakeVideo(wide.toStdString(), 2, -1, "640x360"));
    QCOMPARE(mediatest::Run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", wide.toStdString(), "-vf",
                             "scale=480:360,setsar=4/3", "-c:v", "libx264", anamorphic.toStdString()}),
             0);
    QWidget panel(&host);
    panel.resize(400, 374);
    panel.show();
    QVERIFY(MRQ_InitPlayerCtrl(0, reinterpret_cast<intptr_t>(&panel)) != 0);
    QVERIFY(MRQ_SetPosAndSize(0, 0, 400, 374));
    for (const QString& file : {wide, anamorphic}) {
      QVERIFY(MRQ_SetPlayFile(reinterpret_cast<const char16_t*>(file.utf16())));
      lumaro::FramePanel* shown = mivaro::CurrentControl()->Panel();
      QTRY_VERIFY_WITH_TIMEOUT(shown->FramesShown() > 2, 10000);
      // The second file stores 480 columns, each 4/3 wide: 480 * 4 / 3 = 640, so both files must
      // give the same frame.
      QCOMPARE(shown->Frame().size(), QSize(640, 360));
      const QImage seen = shown->grab().toImage();
      // Looks at every seventh pixel of a row; one grey value above 16 makes the row count as lit.
      auto dark = [&](int y) {
        for (int x = 0; x < seen.width(); x += 7)
          if (qGray(seen.pixel(x, y)) > 16) return false;
        return true;
      };
      // The picture covers rows 74 to 298, so 72 and 301 lie just outside it.
      for (int y : {0, 40, 72, 301, 333, 373}) QVERIFY2(dark(y), qPrintable(QString("row %1").arg(y)));
      int lit = 0;
      // Eleven rows from 80 to 280; three may be dark, since the picture may have dark parts
      // itself.
      for (int y = 80; y < 295; y += 20) lit += dark(y) ? 0 : 1;
      QVERIFY(lit >= 8);
      QVERIFY(MRQ_ClosePlayFile());
    }
    QVERIFY(MRQ_DestoryPlayerCtrl());
  }
};

QTEST_MAIN(LumaroTest)
#include "lumaro_test.moc"
