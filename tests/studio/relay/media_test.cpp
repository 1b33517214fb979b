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

namespace {

using Clock = std::chrono::steady_clock;

std::string g_folder;
std::string g_flv, g_mp4, g_oddName;

std::u16string Wide(const std::string& s) { return os::Utf8ToUtf16(s); }

std::string Movie() { return std::string(std::getenv("CASTDESK_BIN_DIR")) + "/RtmpPlayer.swf"; }

bool MakeFile(const std::string& path) {
  std::string out;
  int rc = RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f",
                       "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", path},
                      &out, true);
  if (rc != 0) ADD_FAILURE() << out;
  return rc == 0;
}

class RelayMedia : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/relay_media_XXXXXX";
    g_folder = mkdtemp(pattern);
    g_flv = g_folder + "/clip.flv";
    g_mp4 = g_folder + "/clip.mp4";
    g_oddName = g_folder + "/a<b&c'd\"e.mp4";
    ASSERT_TRUE(MakeFile(g_flv));
    ASSERT_TRUE(MakeFile(g_mp4));
    std::string out;
    ASSERT_EQ(RunProgram({"cp", g_mp4, g_oddName}, &out), 0);
  }
  static void TearDownTestSuite() {
    std::string out;
    RunProgram({"rm", "-rf", g_folder}, &out);
  }

  static void OnReport(int status, intptr_t, intptr_t user) {
    reinterpret_cast<RelayMedia*>(user)->m_statuses.push_back(status);
  }
  bool Init() { return m_reader.Init(&OnReport, 0, intptr_t(this), Wide(Movie()).c_str()); }
  bool Saw(int status) const {
    for (int s : m_statuses) if (s == status) return true;
    return false;
  }
  // Pumps the reader's reports until cond holds; false after timeoutMs.
  bool PumpUntil(const std::function<bool()>& cond, int timeoutMs, const std::function<void()>& each = {}) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      flash::PumpMessages();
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
    PumpUntil([&] { return m_reader.GetStatus() != 1; }, 15000);
    return m_reader.Start(0) != 0;
  }

  CFlvReader m_reader;
  std::vector<int> m_statuses;
};

// Indexes of the statuses in the order first seen.
bool InOrder(const std::vector<int>& seen, const std::vector<int>& wanted) {
  size_t at = 0;
  for (int s : seen) if (at < wanted.size() && s == wanted[at]) ++at;
  return at == wanted.size();
}

TEST_F(RelayMedia, FilesPlayAtTheAskedSizeToTheEnd) {
  for (const std::string& path : {g_flv, g_mp4, g_oddName}) {
    SCOPED_TRACE(path);
    m_statuses.clear();
    ASSERT_TRUE(Begin(path));
    EXPECT_EQ(m_reader.GetVideoSize(), std::make_pair(1280, 720));
    ASSERT_TRUE(PumpUntil([&] { return m_reader.GetStatus() == 11; }, 10000));
    // Unselected size, then the full size, each for about a second.
    for (auto [w, h] : {std::pair{320, 240}, std::pair{1280, 720}}) {
      m_reader.SetVideoSize(w, h);
      int frames = 0;
      auto t0 = Clock::now();
      PumpUntil([&] { return Clock::now() - t0 > std::chrono::milliseconds(1000) || m_reader.GetStatus() != 11; },
                5000, [&] {
                  if (m_reader.ReadFrame(true, 0)) {
                    ++frames;
                    EXPECT_EQ(m_reader.GetBitmapInfo()->biWidth, w);
                    EXPECT_EQ(m_reader.GetBitmapInfo()->biSizeImage, uint32_t(w * h * 4));
                  }
                });
      EXPECT_GE(frames, 8) << w;  // about 25 on an idle machine
      EXPECT_LE(frames, 30) << w;  // never faster than the media
    }
    EXPECT_TRUE(PumpUntil([&] { return Saw(13); }, 10000));
    EXPECT_TRUE(InOrder(m_statuses, {1, 3, 5, 6, 8, 9, 11, 13}));
    m_reader.Close();
    m_reader.Uninit();
  }
}

// The first pictures match ffmpeg's decode of the same frames.
TEST_F(RelayMedia, PictureMatchesFfmpeg) {
  std::string reference;
  ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-i", g_mp4, "-frames:v", "8", "-f", "rawvideo", "-pix_fmt",
                        "bgra", "-"},
                       &reference),
            0);
  const size_t frameBytes = 1280 * 720 * 4;
  ASSERT_EQ(reference.size(), frameBytes * 8);
  ASSERT_TRUE(Begin(g_mp4));
  const uint8_t* pixels = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (pixels = static_cast<const uint8_t*>(m_reader.ReadFrame(true, 0))); }, 10000));
  double best = 1e9;
  for (size_t f = 0; f < 8; ++f) {
    const auto* ref = reinterpret_cast<const uint8_t*>(reference.data()) + f * frameBytes;
    uint64_t sum = 0;
    for (size_t i = 0; i < frameBytes; i += 4) {
      for (int c = 0; c < 3; ++c) sum += std::abs(int(pixels[i + c]) - int(ref[i + c]));
    }
    best = std::min(best, double(sum) / (1280.0 * 720 * 3));
  }
  EXPECT_LT(best, 3.0);
  m_reader.Close();
}

class RelayRtmp : public RelayMedia {
 protected:
  void SetUp() override {
    std::string why;
    if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    m_publisher = SpawnSilent({"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", g_flv, "-c", "copy", "-f",
                         "flv", m_server.Url("live", "relay")});
    ASSERT_GT(m_publisher, 0);
    ASSERT_TRUE(m_server.WaitForPublisher("live", "relay", true, 15000));
  }
  void TearDown() override {
    m_reader.Close();
    m_reader.Uninit();
    KillChild(m_publisher);
    m_server.Stop();
  }
  bool PlayRelay() {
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
      {g_folder + "/missing.flv", 4},
      {"/etc/hostname", 4},  // no flv or mp4 demuxer takes it
  };
  ASSERT_TRUE(Init());
  for (auto& [target, status] : cases) {
    m_statuses.clear();
    ASSERT_EQ(m_reader.Open(Wide(target).c_str(), 0), 1) << target;
    EXPECT_TRUE(PumpUntil([&] { return Saw(2) || Saw(4); }, 15000)) << target;
    EXPECT_TRUE(Saw(status)) << target;
    EXPECT_EQ(m_reader.GetStatus(), 0) << target;
  }
}

}  // namespace
