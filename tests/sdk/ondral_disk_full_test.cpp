// Recording through the SDK onto a disk that fills: the recording host on a
// 512 KiB tmpfs in a mount namespace of its own (unshare -rm; skipped where
// that is refused), its files copied out once it ended. The run stops by
// itself at the first write the disk refuses: status 3 with that output's
// index, then 0 with the disk's error (112), so a host tells a full disk
// from a stop it asked for even where the index is 0 (the FLV). Every file
// ends with its last whole unit, the MP4 with its last whole fragment, and
// decodes without a complaint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/encoder/flv_walker.h"
#include "tests/encoder/mp4_walker.h"
#include "tests/encoder/test_util.h"
#include "tests/fixtures/host/host_test.h"

namespace {

using Statuses = std::vector<std::pair<int, unsigned>>;

struct Case {
  const char* name;
  int mask;
  std::vector<int> outputs;  // indices of the mask
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const char* const kNames[] = {"k.flv", "k.mp4", "k.avi", nullptr, nullptr, nullptr, nullptr, "k.264", "k.aac"};

// How ffmpeg reads each file: the raw streams need their format named.
std::vector<std::string> Input(int index, const std::string& path) {
  if (index == 7) return {"-f", "h264", "-i", path};
  if (index == 8) return {"-f", "aac", "-i", path};
  return {"-i", path};
}

class OndralDiskFull : public castdesk::test::HostTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    PrivateHome();
    PrivateRuntime();
    if (RunProgram({"unshare", "-rm", "true"}, nullptr) != 0) GTEST_SKIP() << "no mount namespace here";
  }
};

}  // namespace

TEST_P(OndralDiskFull, TheRunStopsWithTheDisksErrorAndEachFileEndsWhole) {
  const Case& c = GetParam();
  const std::string disk = temp.File("disk"), out = temp.File("out");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  // 4000 kbit/s of noise fills the disk within about a second.
  const std::string script =
      "mount -t tmpfs -o size=512k tmpfs \"$1\" || exit 77; "
      "\"$2\" \"$1\" \"$4\" 0 4000 > \"$3/statuses\"; rc=$?; cp \"$1\"/k.* \"$3\"/; exit $rc";
  const int rc = RunProgram({"timeout", "60", "unshare", "-rm", "sh", "-c", script, "sh", disk,
                             castdesk::test::BinFile("ondral_record_host"), out, std::to_string(c.mask)},
                            nullptr);
  if (rc == 77) GTEST_SKIP() << "tmpfs mount refused";
  ASSERT_EQ(rc, 0);

  Statuses statuses;
  std::ifstream lines(out + "/statuses");
  for (int code = 0, value = 0; lines >> code >> value;) statuses.emplace_back(code, unsigned(value));
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], std::make_pair(1, 0u));
  EXPECT_EQ(statuses[1], std::make_pair(2, 0u));
  EXPECT_EQ(statuses[2].first, 3);
  EXPECT_NE(std::find(c.outputs.begin(), c.outputs.end(), int(statuses[2].second)), c.outputs.end())
      << statuses[2].second;
  EXPECT_EQ(statuses[3], std::make_pair(0, 112u));

  for (const int index : c.outputs) {
    const std::string path = out + "/" + kNames[index];
    SCOPED_TRACE(kNames[index]);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    for (const std::string& a : Input(index, path)) argv.push_back(a);
    argv.insert(argv.end(), {"-f", "null", "-"});
    std::string complaints;
    EXPECT_EQ(RunProgram(argv, &complaints, true), 0);
    EXPECT_EQ(complaints, "");
    std::string pictures;
    if (index != 8) {
      std::vector<std::string> probe = {"ffprobe", "-v", "error"};
      for (const std::string& a : Input(index, path)) probe.push_back(a);
      probe.insert(probe.end(), {"-select_streams", "v:0", "-count_packets", "-show_entries",
                                 "stream=nb_read_packets", "-of", "csv=p=0"});
      RunProgram(probe, &pictures);
      EXPECT_GT(std::atoi(pictures.c_str()), 0);
    }
  }
  if (c.mask & 2) {
    // Fragmented as the disk left it (no index fitted), its last box whole.
    const std::vector<Mp4Box> top = Mp4TopLevel(ReadFileBytes(out + "/k.mp4"));
    std::string types;
    for (const Mp4Box& b : top) types += b.type + (b.cut ? "(cut) " : " ");
    ASSERT_FALSE(top.empty());
    for (const Mp4Box& b : top) EXPECT_FALSE(b.cut) << types;
    EXPECT_EQ(top.back().type, "mdat") << types;
  }
}

const Case kCases[] = {
    {"the MP4 alone", 1 << 1, {1}},
    {"the FLV alone", 1 << 0, {0}},
    {"every file", 0x187, {0, 1, 2, 7, 8}},
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const names[] = {"Mp4Alone", "FlvAlone", "EveryFile"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Outputs, OndralDiskFull, ::testing::ValuesIn(kCases), CaseName);
