// The relay movie's sound reaches the default output (a private PulseAudio
// daemon's null sink), and muting silences it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "encoder/test_util.h"
#include "fixtures/pulse/pulse_daemon.h"
#include "platform/flash/flash.h"
#include "platform/os/codepage.h"
#include "studio/relay/flv_reader.h"

namespace {

using castdesk::test::PulseDaemon;
using castdesk::test::RunProcess;

// Mean magnitude of 16-bit samples.
double Level(const std::string& pcm) {
  // The recording is raw bytes; halving the size gives whole samples and leaves out an odd last
  // byte.
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  size_t count = pcm.size() / 2;
  // An empty recording counts as silence and avoids a division by zero.
  if (count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += std::abs(int(samples[i]));
  return sum / double(count);
}

// Plays the same clip twice, first audible and then muted, and records the null sink's monitor
// each time. The audible pass also shows that the recording path works, without which the silence
// of the second would prove nothing.
TEST(RelaySound, ToneOnTheDefaultOutputUnlessMuted) {
  PulseDaemon daemon({"load-module module-null-sink sink_name=speakers"});
  if (!daemon.Start()) GTEST_SKIP() << "no PulseAudio daemon: " << daemon.Log();
  daemon.UseInThisProcess();
  setenv("CASTDESK_AUDIO_MODEL", "pulse", 1);
  // QCoreApplication keeps references to argc and argv, so both must live as long as the
  // application object.
  int argc = 1;
  char name[] = "relay_sound_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  char pattern[] = "/tmp/relay_sound_XXXXXX";
  std::string folder = mkdtemp(pattern);
  std::string clip = folder + "/tone.flv";
  std::string out;
  // Six seconds of tone leave enough sound for the short recording, which begins only once
  // playback has been reported.
  ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                        "-i", "sine=frequency=440:sample_rate=44100", "-t", "6", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", clip},
                       &out, true),
            0);
  std::string movie = std::string(std::getenv("CASTDESK_BIN_DIR")) + "/RtmpPlayer.swf";
  double levels[2] = {0, 0};
  for (int muted = 0; muted < 2; ++muted) {
    // A new reader for each pass, so no volume, mute or status carries over.
    CFlvReader reader;
    ASSERT_TRUE(reader.Init(nullptr, 0, 0, os::Utf8ToUtf16(movie).c_str()));
    // Set before Open: the reader remembers both and hands them to the movie when it reports that
    // the clip is open.
    reader.SetVolume(100);
    reader.SetMute(muted != 0);
    ASSERT_EQ(reader.Open(os::Utf8ToUtf16(clip).c_str(), 0), 1);
    ASSERT_NE(reader.Start(0), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reader.GetStatus() != 11 && std::chrono::steady_clock::now() < end) {
      // Reports are delivered on this thread by the pump; without it the status would not advance
      // and the loop would run its full ten seconds.
      flash::PumpMessages();
      usleep(5000);
    }
    ASSERT_EQ(reader.GetStatus(), 11);
    // parec records until it is stopped, so the limit of 2500 ends it.
    auto recorded = RunProcess({"parec", "--device=speakers.monitor", "--raw", "--format=s16le", "--rate=44100",
                                "--channels=2", "--latency-msec=50"},
                               2500);
    levels[muted] = Level(recorded.output);
    reader.Close();
    reader.Uninit();
  }
  RunProgram({"rm", "-rf", folder}, &out);
  EXPECT_GT(levels[0], 1000.0);  // the sine at full scale averages about 0.64 of its peak
  EXPECT_LT(levels[1], 50.0);
}

}  // namespace
