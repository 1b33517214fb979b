// Another live as the user's own broadcast: an RTMP stream published to the
// nginx fixture plays in a relay panel, the panel is selected, and the
// console records. The recording shows the relayed picture and, through the
// loopback of a private PulseAudio daemon's null sink, its tone; muted, no
// tone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/pulse/pulse_daemon.h"
#include "fixtures/rtmp/nginx_rtmp_server.h"
#include "sdk/api/ondral.h"
#include "sdk/sdk_test_util.h"
#include "studio/console/console_main.h"
#include "tests/studio/console/main_window_access.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/relay/flv_player.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/studio/console/test_live_account.h"
#include "tests/fixtures/qtworld/console_world.h"
#include "tests/fixtures/xvfb/xvfb_server.h"

namespace {

using castdesk::test::WaitUntil;

// Mean magnitude of the recording's sound, mono 16-bit.
double SoundLevel(const std::string& file) {
  std::string pcm;
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1", "-f", "s16le", "-"}, &pcm);
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  size_t count = pcm.size() / 2;
  // The first second holds the start-up; look at the rest.
  size_t skip = std::min<size_t>(count, 22050);
  double sum = 0;
  for (size_t i = skip; i < count; ++i) sum += std::abs(int(samples[i]));
  return count > skip ? sum / double(count - skip) : 0;
}

TEST(RelayBroadcast, SelectedRelayIsTheRecordedPictureAndSound) {
  std::string why;
  if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
  castdesk::test::PulseDaemon daemon({"load-module module-null-sink sink_name=speakers"});
  if (!daemon.Start()) GTEST_SKIP() << "no PulseAudio daemon: " << daemon.Log();
  daemon.UseInThisProcess();
  setenv("CASTDESK_AUDIO_MODEL", "pulse", 1);

  castdesk::test::TemporaryHome home;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  castdesk::test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Start());
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.Display()));

  // A blue picture with a 440 Hz tone, published in a loop.
  std::string clip = home.filePath("relay.flv").toStdString(), out;
  ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=0x2080e0:size=640x360:rate=25", "-f",
                        "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "4", "-c:v", "libx264",
                        "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", clip},
                       &out, true),
            0)
      << out;
  castdesk::test::NginxRtmpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  pid_t publisher = castdesk::test::StartProcess(
      {"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv",
       server.Url("live", "relay")});
  ASSERT_GT(publisher, 0);
  ASSERT_TRUE(server.WaitForPublisher("live", "relay", true, 15000));

  int argc = 1;
  char name[] = "relay_broadcast_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  InitConsoleResources();
  // The account header asks for the company list at once.
  castdesk::test::OperatorService service("key", "secret");
  ASSERT_TRUE(castdesk::test::ServeAccounts(service));
  double levels[2] = {0, 0};
  {
    DavavuRazu window;
    window.show();
    // Every start needs a signed-in anchor whose live authority is granted.
    window.SetLiveAccount(GrantingAccount());
    Ui::DlgSetting& settings = FormOf(Inside(window).m_pSettings);
    settings.chkSelLive->setChecked(false);
    settings.chkSelRecord->setChecked(true);
    settings.BroadcastRadioButton->setChecked(true);
    settings.rbutVideoQuity2->setChecked(true);
    Inside(window).ui.chkAudioInput->setChecked(false);

    CFlvPlayer* panel = Inside(window).ui.rtmpView01;
    panel->OpenLive(QString::fromStdString(server.Url("live", "relay")), QStringLiteral("relay"));
    ASSERT_TRUE(WaitUntil([&] { return panel->FramesPresented() > 2; }));
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(60, 60));
    ASSERT_TRUE(panel->IsSelected());
    EXPECT_TRUE(Inside(window).m_bRelaySource);
    EXPECT_TRUE(WaitUntil([&] { return panel->VideoSize() == QSize(640, 360); }));
    // Frames reach the SDK: its image source can be switched to.
    ASSERT_TRUE(WaitUntil([&] { return RLGrap_SwitchToSource(eSourceImage) == 1; })) << window.Sources().Paused();

    QDir videos(QDir::fromNativeSeparators(QString::fromUtf16(Ondral_DefaultDir(1))));
    for (int muted = 0; muted < 2; ++muted) {
      SCOPED_TRACE(muted);
      if (muted) {
        panel->ui.tbMute->setChecked(true);
        panel->on_tbMute_clicked(true);
      }
      for (const QString& old : videos.entryList({"*.flv"}, QDir::Files)) videos.remove(old);
      Inside(window).ui.pbutStartLive->setChecked(true);
      ASSERT_TRUE(window.Session().Publishing());
      ASSERT_TRUE(WaitUntil([&] { return Inside(window).ui.labLiveTime->isVisible(); }));
      QDeadlineTimer fourSeconds(4000);
      WaitUntil([&] { return fourSeconds.hasExpired(); }, 10000);
      Inside(window).ui.pbutStartLive->setChecked(false);
      ASSERT_TRUE(WaitUntil([&] { return RecLive_GetStatus()->status == eLiveIdle; }));
      ASSERT_TRUE(WaitUntil([&] { return Inside(window).ui.pbutSetting->isEnabled(); }));

      QStringList files = videos.entryList({"*.flv"}, QDir::Files);
      ASSERT_EQ(files.size(), 1) << videos.path().toStdString();
      std::string file = videos.filePath(files[0]).toStdString();
      std::vector<uint8_t> frame = sdktest::DecodeFrame(file, 2.0);
      std::string video = sdktest::ProbeStream(file, "v:0");
      ASSERT_GT(frame.size(), 4u) << video;
      size_t middle = (frame.size() / 8) * 4;  // a pixel in the middle rows
      EXPECT_NEAR(frame[middle + 0], 0xe0, 24) << video;  // blue
      EXPECT_NEAR(frame[middle + 1], 0x80, 24);           // green
      EXPECT_NEAR(frame[middle + 2], 0x20, 24);           // red
      levels[muted] = SoundLevel(file);
    }
    panel->on_CloseButton_clicked();
  }
  castdesk::test::StopProcess(publisher);
  server.Stop();
  EXPECT_GT(levels[0], 300.0) << levels[1];
  EXPECT_LT(levels[1], levels[0] / 10) << levels[0];
}

}  // namespace
