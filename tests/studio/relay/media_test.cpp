// The reader with the real relay movie: files made by ffmpeg, and RTMP
// through the nginx fixture with an ffmpeg publisher.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "encoder/test_util.h"
#include "fixtures/rtmp/nginx_rtmp_server.h"
#include "platform/flash/flash.h"
#include "platform/os/codepage.h"
#include "studio/relay/flv_reader.h"
#include "relay_clips.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by both suites here. RelayRtmp inherits SetUpTestSuite, so the clips are made and removed
// once per suite, not once per program.
relaytest::Clips g_clips;
using relaytest::InOrder;

std::u16string Wide(const std::string& s) { return os::Utf8ToUtf16(s); }

// CASTDESK_BIN_DIR must be set in the environment, because the getenv result goes straight into a
// std::string.
std::string Movie() { return std::string(std::getenv("CASTDESK_BIN_DIR")) + "/RtmpPlayer.swf"; }

class RelayMedia : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(g_clips.Make("/tmp/relay_media_XXXXXX", 3));
  }
  static void TearDownTestSuite() { g_clips.Remove(); }

  // A plain function pointer cannot carry the fixture, so Init passes `this` as the user value and
  // it is cast back here.
  static void OnReport(int status, intptr_t, intptr_t user) {
    reinterpret_cast<RelayMedia*>(user)->m_statuses.push_back(status);
  }
  bool Init() { return m_reader.Init(&OnReport, 0, intptr_t(this), Wide(Movie()).c_str()); }
  // Searches the whole history since the last clear, so a status that has already passed still
  // counts; GetStatus gives only the current one.
  bool Saw(int status) const {
    for (int s : m_statuses) if (s == status) return true;
    return false;
  }
  // Pumps the reader's reports until cond holds; false after timeoutMs.
  bool PumpUntil(const std::function<bool()>& cond, int timeoutMs, const std::function<void()>& each = {}) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      flash::PumpMessages();
      // Runs before cond in each round, so whatever it reads or counts is already visible to the
      // check that may end the loop.
      if (each) each();
      if (cond()) return true;
      usleep(5000);
    }
    return false;
  }
  // What the relay thread does to start: open, wait while connecting, start.
  bool Begin(const std::string& target) {
    if (!Init()) return false;
    if (m_reader.Open(Wide(target).c_str(), 0) == 0) return false;
    // The result is ignored: on a timeout or a failed connection, Start decides whether Begin
    // succeeded.
    PumpUntil([&] { return m_reader.GetStatus() != 1; }, 15000);
    return m_reader.Start(0) != 0;
  }

  CFlvReader m_reader;
  std::vector<int> m_statuses;
};

TEST_F(RelayMedia, FilesPlayAtTheAskedSizeToTheEnd) {
  for (const std::string& path : {g_clips.flv, g_clips.mp4, g_clips.oddName}) {
    SCOPED_TRACE(path);
    // Without this, the 13 left by the previous file would satisfy Saw at once and the order check
    // would cover two runs.
    m_statuses.clear();
    ASSERT_TRUE(Begin(path));
    EXPECT_EQ(m_reader.GetVideoSize(), std::make_pair(1280, 720));
    ASSERT_TRUE(PumpUntil([&] { return m_reader.GetStatus() == 11; }, 10000));
    // Unselected size, then the full size, each for about a second.
    for (auto [w, h] : {std::pair{320, 240}, std::pair{1280, 720}}) {
      m_reader.SetVideoSize(w, h);
      int frames = 0;
      auto t0 = Clock::now();
      // The result does not matter here: the wait ends after one second or when playing stops, and
      // the frames are counted on the way. The 5000 is only a backstop.
      PumpUntil([&] { return Clock::now() - t0 > std::chrono::milliseconds(1000) || m_reader.GetStatus() != 11; },
                5000, [&] {
                  if (m_reader.ReadFrame(true, 0)) {
                    ++frames;
                    EXPECT_EQ(m_reader.GetBitmapInfo()->biWidth, w);
                    // Four bytes a pixel: 320x240 gives 307200, 1280x720 gives 3686400.
                    EXPECT_EQ(m_reader.GetBitmapInfo()->biSizeImage, uint32_t(w * h * 4));
                  }
                });
      EXPECT_GE(frames, 8) << w;  // about 25 on an idle machine
      EXPECT_LE(frames, 30) << w;  // never faster than the media
    }
    EXPECT_TRUE(PumpUntil([&] { return Saw(13); }, 10000));
    EXPECT_TRUE(InOrder(m_statuses, {1, 3, 5, 6, 8, 9, 11, 13}));
    m_reader.Close();
    // The next round's Begin calls Init again, so the reader is taken down completely first.
    m_reader.Uninit();
  }
}

// The first pictures match ffmpeg's decode of the same frames.
TEST_F(RelayMedia, PictureMatchesFfmpeg) {
  std::string reference;
  ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-i", g_clips.mp4, "-frames:v", "8", "-f", "rawvideo", "-pix_fmt",
                        "bgra", "-"},
                       &reference),
            0);
  const size_t frameBytes = 1280 * 720 * 4;
  ASSERT_EQ(reference.size(), frameBytes * 8);
  ASSERT_TRUE(Begin(g_clips.mp4));
  const uint8_t* pixels = nullptr;
  // The assignment keeps the first non-null frame. Nothing pumps or reads again until the
  // comparison below is done with the pointer.
  ASSERT_TRUE(PumpUntil([&] { return (pixels = static_cast<const uint8_t*>(m_reader.ReadFrame(true, 0))); }, 10000));
  // The first picture read need not be frame 0, so it is compared with all eight and the closest
  // match counts.
  double best = 1e9;
  for (size_t f = 0; f < 8; ++f) {
    const auto* ref = reinterpret_cast<const uint8_t*>(reference.data()) + f * frameBytes;
    uint64_t sum = 0;
    for (size_t i = 0; i < frameBytes; i += 4) {
      // Only the three colour bytes are compared; the fourth, alpha, is left out.
      for (int c = 0; c < 3; ++c) sum += std::abs(int(pixels[i + c]) - int(ref[i + c]));
    }
    best = std::min(best, double(sum) / (1280.0 * 720 * 3));
  }
  // A mean difference in levels out of 255: under 3.0 means a sum below 8294400 over the 2764800
  // colour bytes.
  EXPECT_LT(best, 3.0);
  m_reader.Close();
}

class RelayRtmp : public RelayMedia {
 protected:
  void SetUp() override {
    std::string why;
    // The skip leaves SetUp and the test body does not run, but TearDown still does, with
    // m_publisher at -1.
    if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    m_publisher = relaytest::PublishLooping(g_clips.flv, m_server.Url("live", "relay"));
    ASSERT_GT(m_publisher, 0);
    // Playing before the server has the publisher would race with ffmpeg's start.
    ASSERT_TRUE(m_server.WaitForPublisher("live", "relay", true, 15000));
  }
  void TearDown() override {
    // Also reached after a test that has already closed the reader, so Close and Uninit must bear
    // being called twice.
    m_reader.Close();
    m_reader.Uninit();
    KillChild(m_publisher);
    m_server.Stop();
  }
  bool PlayRelay() {
    // Frames are waited for only if Begin succeeded; otherwise the statuses seen so far go
    // straight into the failure message.
    bool played = Begin(m_server.Url("live", "relay")) &&
                  PumpUntil([&] { return m_reader.ReadFrame(true, 0) != nullptr; }, 15000);
    if (!played) {
      std::string seen;
      for (int s : m_statuses) seen += std::to_string(s) + " ";
      ADD_FAILURE() << "statuses: " << seen;
    }
    return played;
  }
  castdesk::test::NginxRtmpServer m_server;
  pid_t m_publisher = -1;
};

TEST_F(RelayRtmp, PlaysAndEndsWhenThePublisherDies) {
  ASSERT_TRUE(PlayRelay());
  EXPECT_EQ(m_reader.GetBitmapInfo()->biWidth, 1280);
  // The first frame can be read before the last status report is pumped.
  EXPECT_TRUE(PumpUntil([&] { return InOrder(m_statuses, {1, 3, 5, 6, 8, 9, 11}); }, 5000));
  KillChild(m_publisher);
  // Either ending is accepted, 18 or 13, and the history is searched because the reader may have
  // moved on to 0 by now.
  EXPECT_TRUE(PumpUntil([&] { return Saw(18) || Saw(13); }, 30000));
  EXPECT_EQ(m_reader.GetStatus() == 0 || m_reader.GetStatus() == 13, true);
}

TEST_F(RelayRtmp, CloseReturnsSoonWhileTheServerIsStopped) {
  ASSERT_TRUE(PlayRelay());
  ASSERT_TRUE(m_server.Pause());
  usleep(300000);
  auto t0 = Clock::now();
  m_reader.Close();
  m_reader.Uninit();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Not an ASSERT: a slow close must still reach Resume below.
  EXPECT_LT(ms, 2500);  // about a second; generous for a loaded machine
  m_server.Resume();
}

TEST_F(RelayMedia, RefusedOrUnreachableAddresses) {
  // A port nobody listens on: a socket bound and closed again.
  int port = ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  const std::pair<std::string, int> cases[] = {
      {"rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", 2},
      {"rtmp:///live/x", 2},
      {"RTMP://127.0.0.1:" + std::to_string(port) + "/live/x", 4},  // a path, not an address
      {"http://127.0.0.1:" + std::to_string(port) + "/x.flv", 4},
      {g_clips.folder + "/missing.flv", 4},
      {"/etc/hostname", 4},  // no flv or mp4 demuxer takes it
  };
  // One Init serves every target: after each failure the reader is back at 0 and takes the next
  // Open without a Close.
  ASSERT_TRUE(Init());
  for (auto& [target, status] : cases) {
    m_statuses.clear();
    // Open accepts even a hopeless target; the failure arrives later as a report.
    ASSERT_EQ(m_reader.Open(Wide(target).c_str(), 0), 1) << target;
    // Waiting for either failure lets a wrong one show at once in the next check instead of after
    // the full timeout.
    EXPECT_TRUE(PumpUntil([&] { return Saw(2) || Saw(4); }, 15000)) << target;
    EXPECT_TRUE(Saw(status)) << target;
    EXPECT_EQ(m_reader.GetStatus(), 0) << target;
  }
}

}  // namespace
