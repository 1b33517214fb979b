// A recording host killed with SIGKILL at four moments of its MP4: right
// after its first write (the header, the moov and the first fragment, which
// ends with the first picture), half a second in (with B-frames), just
// after the 1 s fragment, and in the middle of the next one (of 2 s). Every file it was
// writing is read back: the MP4 decodes without a complaint from its first
// picture and plays to within 2 s of the FLV (which is written frame by
// frame), and the FLV, AVI and raw streams play to about where the kill came,
// the sound within a second of the picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "tests/encoder/flv_walker.h"
#include "tests/encoder/mp4_walker.h"
#include "tests/encoder/test_util.h"
#include "tests/fixtures/host/host_test.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

struct Probe {
  int status = -1;
  std::string streams;        // codec names, one a line
  double playsTo[2] = {0, 0};  // where each stream's last packet ends, in seconds
  double startsAt[2] = {1e9, 1e9};  // where each stream's first packet lies
  int packets[2] = {0, 0};
  std::vector<double> pictures;  // each picture's time, in decode order
};

// What ffprobe reads of a file (format forced when given), in one run.
Probe ProbeFile(const std::string& path, const char* format = nullptr) {
  Probe p;
  std::vector<std::string> argv = {"ffprobe", "-v", "quiet"};
  if (format) argv.insert(argv.end(), {"-f", format});
  argv.insert(argv.end(), {"-show_entries", "stream=codec_name:packet=stream_index,pts_time,dts_time,duration_time",
                           "-of", "csv", path});
  std::string out;
  p.status = RunProgram(argv, &out);
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = std::min(out.find('\n', pos), out.size());
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("stream,", 0) == 0) {
      p.streams += line.substr(7) + "\n";
      continue;
    }
    // A time ffprobe does not know reads "N/A": the decode time stands for
    // an unknown presentation time (an AVI without its index).
    int stream = -1;
    char pts[32] = {}, dts[32] = {}, duration[32] = {};
    if (sscanf(line.c_str(), "packet,%d,%31[^,],%31[^,],%31s", &stream, pts, dts, duration) != 4) continue;
    if (stream < 0 || stream > 1) continue;
    const double at = std::atof(pts[0] == 'N' ? dts : pts);
    ++p.packets[stream];
    p.playsTo[stream] = std::max(p.playsTo[stream], at + std::atof(duration));
    p.startsAt[stream] = std::min(p.startsAt[stream], at);
    if (stream == 0) p.pictures.push_back(at);
  }
  return p;
}

struct Moment {
  const char* when;
  int fragments;  // written after the first write, before the kill
  int afterMs;    // from the last of them
  int bFrames;
};

void PrintTo(const Moment& m, std::ostream* out) { *out << m.when; }

class OndralKill : public castdesk::test::HostTest, public ::testing::WithParamInterface<Moment> {
 protected:
  void SetUp() override {
    PrivateHome();
    PrivateRuntime();
  }
};

}  // namespace

TEST_P(OndralKill, AKilledRecordingKeepsItsMp4ToTheLastFragment) {
  const Moment& m = GetParam();
  const std::string folder = temp.File("run");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string mp4 = folder + "/k.mp4";
  const pid_t pid = os::StartChild(
      {castdesk::test::BinFile("ondral_record_host"), folder, "0x187", std::to_string(m.bFrames)});
  ASSERT_GT(pid, 0);
  // Each write of the MP4 adds whole fragments: the header with the first
  // fragment, then a fragment each. A write shows page by page as it is
  // copied, and a kill lands between pages: a size is counted once the file
  // ends with a whole fragment's data there, and the kill waits until the
  // size rests.
  const int restMs = m.fragments > 0 ? std::max(m.afterMs, 100) : 0;
  // The size read when the file ends whole there, else -1.
  auto wholeSize = [&]() -> int64_t {
    const std::vector<uint8_t> bytes = ReadFileBytes(mp4);
    const std::vector<Mp4Box> top = Mp4TopLevel(bytes);
    return !top.empty() && top.back().type == "mdat" && !top.back().cut ? int64_t(bytes.size()) : -1;
  };
  int64_t last = 0, lastWhole = 0;
  int fragments = -1;
  Clock::time_point lastGrowth{};
  for (const Clock::time_point deadline = Clock::now() + std::chrono::seconds(40); Clock::now() < deadline;) {
    const int64_t size = FileSize(mp4);
    if (size > last) {
      last = size;
      lastGrowth = Clock::now();
    }
    if (size > lastWhole) {
      const int64_t whole = wholeSize();
      if (whole > lastWhole) {
        lastWhole = whole;
        ++fragments;
      }
    }
    if (fragments >= m.fragments && Clock::now() - lastGrowth >= std::chrono::milliseconds(restMs) &&
        FileSize(mp4) == lastWhole)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && reaped == 0; ++i) {
    reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reaped, pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the host ended before the kill";
  ASSERT_GE(fragments, m.fragments) << "too few fragments within 40 s";

  const Probe flv = ProbeFile(folder + "/k.flv");
  const Probe mp4Probe = ProbeFile(mp4);
  std::string boxes;
  for (const Mp4Box& box : Mp4TopLevel(ReadFileBytes(mp4))) boxes += box.type + (box.cut ? "(cut) " : " ");
  EXPECT_EQ(mp4Probe.status, 0) << boxes;
  EXPECT_EQ(mp4Probe.streams, "h264\naac\n") << boxes;
  EXPECT_EQ(flv.status, 0);
  for (int s : {0, 1}) {
    EXPECT_GE(mp4Probe.playsTo[s], flv.playsTo[s] - 2.0) << "stream " << s;
  }
  // It plays what it holds, from 0: pictures at their own times, decoded
  // without a complaint (B-frames included). A busy encoder's first picture
  // may come after sound encoded before it, which then begins the file.
  std::string complaints;
  EXPECT_EQ(RunProgram({"ffmpeg", "-v", "warning", "-i", mp4, "-f", "null", "-"}, &complaints, true), 0);
  EXPECT_EQ(complaints, "") << boxes;
  ASSERT_GT(mp4Probe.packets[0], 0) << boxes;
  std::vector<double> times = mp4Probe.pictures;
  std::sort(times.begin(), times.end());
  EXPECT_NEAR(std::min(times.front(), mp4Probe.startsAt[1]), 0.0, 1e-3);
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(times[i] * 25, std::round(times[i] * 25), 0.03) << i;
    if (i > 0) {
      EXPECT_GT(times[i], times[i - 1] + 0.02) << i;
    }
  }
  if (m.fragments == 0) return;
  EXPECT_GT(mp4Probe.packets[1], 0);
  // The mix waits at most a second for a late stream: the sound written
  // before the kill reaches within that of the picture.
  EXPECT_GE(flv.playsTo[1], flv.playsTo[0] - 1.0) << "picture to " << flv.playsTo[0] << " s, sound to "
                                                  << flv.playsTo[1] << " s";
  // The other files are written as they go: each keeps about what the FLV
  // does (the raw streams have no times: pictures are counted).
  const Probe avi = ProbeFile(folder + "/k.avi");
  const Probe h264 = ProbeFile(folder + "/k.264", "h264");
  const Probe aac = ProbeFile(folder + "/k.aac", "aac");
  EXPECT_EQ(avi.status, 0);
  EXPECT_NEAR(avi.playsTo[0], flv.playsTo[0], 0.5);
  EXPECT_NEAR(avi.playsTo[1], flv.playsTo[1], 0.5);
  EXPECT_EQ(h264.status, 0);
  EXPECT_NEAR(h264.packets[0], flv.packets[0], 3);
  EXPECT_EQ(aac.status, 0);
  EXPECT_NEAR(aac.playsTo[0], flv.playsTo[1], 0.5);
  std::printf("%s: FLV %.2f/%.2f s (%d pictures), MP4 %.2f/%.2f s, AVI %.2f/%.2f s, H.264 %d pictures, AAC %.2f s\n",
              m.when, flv.playsTo[0], flv.playsTo[1], flv.packets[0], mp4Probe.playsTo[0], mp4Probe.playsTo[1],
              avi.playsTo[0], avi.playsTo[1], h264.packets[0], aac.playsTo[0]);
}

const Moment kMoments[] = {{"right after the first picture", 0, 0, 0},
                           {"half a second in, with B-frames", 1, 0, 2},
                           {"just after a fragment", 2, 0, 0},
                           {"mid-fragment", 2, 1000, 0}};

std::string MomentName(const ::testing::TestParamInfo<Moment>& info) {
  static const char* const names[] = {"AfterTheFirstPicture", "HalfASecondInWithBFrames", "JustAfterAFragment",
                                      "MidFragment"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Moments, OndralKill, ::testing::ValuesIn(kMoments), MomentName);
