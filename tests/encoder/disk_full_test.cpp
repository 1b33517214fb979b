// Recording onto a disk that fills: a small tmpfs of our own, mounted in a
// private mount namespace of the test process (needs root; skipped with the
// reason elsewhere). Every file output keeps what the disk refuses and
// writes it once space returns; while the disk stays full the bytes held
// stay within their bound, whole frames go, and the files stay valid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>

#include "encoder/avi_walker.h"
#include "encoder/ferrox_fixture.h"
#include "encoder/flv_walker.h"
#include "encoder/mp4_walker.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFps = 25;
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// A tmpfs of a few MiB that only this process sees.
class SmallDisk {
 public:
  ~SmallDisk() {
    if (m_mounted) umount2(m_dir.c_str(), MNT_DETACH);
    if (!m_dir.empty()) rmdir(m_dir.c_str());
  }
  // False with the reason when the namespace or the mount is refused.
  bool Mount(int mebibytes, std::string* why) {
    if (unshare(CLONE_NEWNS) != 0) {
      *why = std::string("a private mount namespace was refused: ") + std::strerror(errno);
      return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *why = std::string("making the mounts private was refused: ") + std::strerror(errno);
      return false;
    }
    char pattern[] = "/tmp/castdesk-disk-XXXXXX";
    if (!mkdtemp(pattern)) {
      *why = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    m_dir = pattern;
    const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0700";
    if (mount("castdesk-test", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      *why = std::string("mounting a tmpfs was refused: ") + std::strerror(errno);
      return false;
    }
    m_mounted = true;
    return true;
  }
  std::string File(const std::string& name) const { return m_dir + "/" + name; }
  // Takes every free byte.
  void Fill() {
    const int fd = open(File("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64 * 1024, 1);
    for (size_t size : {block.size(), size_t(512)})
      while (write(fd, block.data(), size) > 0) {
      }
    close(fd);
  }
  void Free() { unlink(File("filler").c_str()); }

 private:
  std::string m_dir;
  bool m_mounted = false;
};

struct Output {
  int index;
  const char* name;
  bool video;
};
const Output kOutputs[] = {
    {eOutFlvFile, "out.flv", true}, {eOutMp4File, "out.mp4", true}, {eOutAviFile, "out.avi", true},
    {eOutH264, "out.264", true}, {eOutAac, "out.aac", false},
};

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_disk.Mount(16, &why)) GTEST_SKIP() << why;
    FerroxEnvironment::TempRoot();
    m_f.SetSize(kWidth, kHeight, eFmtI420);
    m_f.SetFps(kFps);
    m_f.SetPreset(eEncX264, 2);
    m_f.SetBitrate(eRcAbr, 1500, 0, 0);
    m_f.SetFrameParams(kFps, 0, 0, 0);  // a key picture every second
    m_f.SetAudioParam(2, kRate, eSampleS16, 0, 128);
    m_f.SetCallback(&EventLog::Callback, &m_events);
    uint32_t mask = 0;
    for (const Output& o : kOutputs) {
      std::u16string path = U16(m_disk.File(o.name));
      ASSERT_EQ(m_f.SetSaveFile(path.c_str(), nullptr, nullptr, o.index, nullptr), 1);
      mask |= 1u << o.index;
    }
    m_mask = mask;
    // Noise, so that the encoder spends its whole bit rate.
    std::mt19937 random(11);
    m_frames.resize(8);
    for (auto& frame : m_frames) {
      MakeI420Frame(frame, kWidth, kHeight, 0);
      for (auto& byte : frame) byte = uint8_t(random());
    }
  }
  void TearDown() override { m_f.Stop(); }

  void Push(int frames) {
    for (int i = 0; i < frames; ++i) {
      const int64_t n = m_pushed++;
      ASSERT_EQ(m_f.PushVideoFrame(n, -1.0, eFmtI420, 0, m_frames[n % 8].data(), kWidth, kHeight), 1);
      auto pcm = MakeSine(0, 2, kRate, kRate / kFps, n * (kRate / kFps), 0.3);
      ASSERT_EQ(m_f.PushAudio(int(n * 40), kRate / kFps, pcm.data()), 1);
      for (const Output& o : kOutputs)
        if (CBaseContainer* out = m_f.OutputObject(o.index))
          m_mostHeld[o.index] = std::max(m_mostHeld[o.index], out->HeldBytes());
    }
    // The encode thread has written what was pushed.
    for (int wait = 0; wait < 10000 && m_f.PendingFrames() > 0; ++wait) usleep(1000);
  }
  // Space returns, two more seconds go in and the run stops; the
  // output-error codes raised for each output.
  std::map<int, std::vector<int>> FreeAndStop() {
    m_disk.Free();
    Push(2 * kFps);
    m_f.Stop();
    return ErrorsByOutput();
  }
  // The output-error codes raised for each output.
  std::map<int, std::vector<int>> ErrorsByOutput() {
    std::lock_guard hold(m_events.lock);
    std::map<int, std::vector<int>> out;
    size_t at = 0;
    for (auto& e : m_events.events)
      if (e.first == eEncOutputError && at < m_events.outputErrors.size())
        out[e.second].push_back(m_events.outputErrors[at++]);
    return out;
  }
  // Video frames ffprobe counts, and ffmpeg's complaints while decoding.
  static int VideoFrames(const std::string& path) {
    std::string count;
    RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames", "-of", "default=nokey=1:noprint_wrappers=1", path},
               &count);
    return std::atoi(count.c_str());
  }
  static std::string DecodeErrors(const std::string& path) {
    std::string out;
    RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &out, true);
    return out;
  }
  static double Duration(const std::string& path, const char* stream) {
    std::string text;
    RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time", "-of",
                "csv=p=0", path},
               &text);
    const size_t end = text.find_last_not_of("\n");
    if (end == std::string::npos) return -1;
    const size_t start = text.rfind('\n', end);
    return std::atof(text.substr(start == std::string::npos ? 0 : start + 1).c_str());
  }

  SmallDisk m_disk;
  CFerrox m_f;
  EventLog m_events;
  uint32_t m_mask = 0;
  std::vector<std::vector<uint8_t>> m_frames;
  int64_t m_pushed = 0;
  std::map<int, int64_t> m_mostHeld;
};

}  // namespace

// The disk fills for four seconds and frees again: every file, the MP4
// with its index, ends whole with every frame.
TEST_F(DiskFull, FilesEndWholeOnceSpaceReturns) {
  ASSERT_EQ(m_f.Start(m_mask), 1) << GetLastError();
  Push(2 * kFps);
  m_disk.Fill();
  Push(4 * kFps);
  for (const Output& o : kOutputs) {
    if (o.video) {
      EXPECT_GT(m_mostHeld[o.index], 0) << o.name << " never found the disk full";
    }
  }

  std::map<int, std::vector<int>> errors = FreeAndStop();
  for (const Output& o : kOutputs) {
    SCOPED_TRACE(o.name);
    for (int code : errors[o.index]) EXPECT_EQ(code, int(ERROR_DISK_FULL));
    const std::string path = m_disk.File(o.name);
    EXPECT_EQ(DecodeErrors(path), "");
    if (o.video) {
      EXPECT_EQ(VideoFrames(path), m_pushed);
    }
  }
  EXPECT_FALSE(errors[eOutMp4File].empty());
  // The MP4 has its index: both tracks run to the end.
  const std::string mp4 = m_disk.File("out.mp4");
  EXPECT_NEAR(Duration(mp4, "v:0"), double(m_pushed - 1) / kFps, 0.05);
  EXPECT_NEAR(Duration(mp4, "a:0"), double(m_pushed) / kFps, 0.3);
  FlvFile flv = WalkFlv(ReadFileBytes(m_disk.File("out.flv")));
  EXPECT_TRUE(flv.valid) << flv.error;
  AviFile avi = WalkAvi(ReadFileBytes(m_disk.File("out.avi")));
  EXPECT_TRUE(avi.valid) << avi.error;
}

// The disk stays full long past the bound of the held bytes: the bytes
// held stay near the bound, whole frames go (reported once per output),
// and once space returns the files end valid and decode cleanly.
TEST_F(DiskFull, HeldBytesStayBoundedAndFilesStayValid) {
  setenv("FERROX_MAX_HELD_MB", "1", 1);
  ASSERT_EQ(m_f.Start(m_mask), 1) << GetLastError();
  unsetenv("FERROX_MAX_HELD_MB");
  Push(kFps);
  m_disk.Fill();
  Push(12 * kFps);

  std::map<int, std::vector<int>> errors = FreeAndStop();
  for (const Output& o : kOutputs) {
    SCOPED_TRACE(o.name);
    const std::string path = m_disk.File(o.name);
    EXPECT_EQ(DecodeErrors(path), "");
    if (!o.video) continue;  // the audio alone never reaches the bound here
    // One frame beyond the bound at most (and the MP4 muxer's own buffer).
    EXPECT_LE(m_mostHeld[o.index], (int64_t(1) << 20) + 256 * 1024);
    EXPECT_GT(m_mostHeld[o.index], int64_t(1) << 19);
    EXPECT_EQ(std::count(errors[o.index].begin(), errors[o.index].end(), int(ERROR_NOT_ENOUGH_MEMORY)), 1);
    const int frames = VideoFrames(path);
    EXPECT_LT(frames, m_pushed - kFps);
    // What came before the disk filled, and after space returned from the
    // first key picture on.
    EXPECT_GE(frames, 2 * kFps);
  }
  FlvFile flv = WalkFlv(ReadFileBytes(m_disk.File("out.flv")));
  EXPECT_TRUE(flv.valid) << flv.error;
  AviFile avi = WalkAvi(ReadFileBytes(m_disk.File("out.avi")));
  EXPECT_TRUE(avi.valid) << avi.error;
  // The MP4 has its index and its video runs to the end.
  EXPECT_NEAR(Duration(m_disk.File("out.mp4"), "v:0"), double(m_pushed - 1) / kFps, 0.05);
}

// The disk is still full when the run stops: what it refused is lost, and
// every file ends with its last whole unit, the MP4 with its last whole
// fragment (it stays the fragmented one, with no index); each decodes
// without a complaint and holds what came before the disk filled.
TEST_F(DiskFull, StoppedOnAFullDiskEachFileEndsWhole) {
  ASSERT_EQ(m_f.Start(m_mask), 1) << GetLastError();
  Push(2 * kFps);
  m_disk.Fill();
  Push(kFps);
  m_f.Stop();
  for (const Output& o : kOutputs) {
    SCOPED_TRACE(o.name);
    const std::string path = m_disk.File(o.name);
    EXPECT_EQ(DecodeErrors(path), "");
    if (o.video) {
      EXPECT_GE(VideoFrames(path), kFps);
    }
  }
  const std::vector<Mp4Box> top = Mp4TopLevel(ReadFileBytes(m_disk.File("out.mp4")));
  std::string types;
  for (const Mp4Box& b : top) types += b.type + (b.cut ? "(cut) " : " ");
  for (const Mp4Box& b : top) EXPECT_FALSE(b.cut) << types;
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top.back().type, "mdat") << types;
  FlvFile flv = WalkFlv(ReadFileBytes(m_disk.File("out.flv")));
  EXPECT_TRUE(flv.valid) << flv.error;
}
