// A host program that drives libOndral.so through its exports alone, with
// simulated sound devices, and reads back what it wrote with ffprobe/ffmpeg.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_test_util.h"
#include "platform/os/process.h"
#include "sdk/api/ondral.h"
#include "sdk_test_util.h"
#include "tests/fixtures/host/host_test.h"
#include "tests/fixtures/rtmp/nginx_rtmp_server.h"
#include "tests/fixtures/devices/sim_devices.h"

namespace fs = std::filesystem;
using sdktest::StatusLog;
using sdktest::Statuses;
using sdktest::U16;

namespace {

// A picture of one colour (BGRA) with a white block at the left.
std::vector<uint8_t> Picture(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  // Rows are packed without padding, so every caller passes width * 4 as the stride. The cast
  // comes first so that the product is formed in size_t and not in int.
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      // The block covers the first quarter of each side: at 320 x 240 that is x below 80 and y
      // below 60. The colour checks on the decoded frame rely on these bounds.
      const bool block = x < width / 4 && y < height / 4;
      p[0] = block ? 255 : b, p[1] = block ? 255 : g, p[2] = block ? 255 : r, p[3] = 255;
    }
  return pixels;
}

// Runs each test against an initialised library whose statuses all go into log. The log is a
// member, so it is still there when TearDown calls Ondral_Uninit, and statuses sent during the
// shutdown have a place to go.
class OndralHost : public castdesk::test::HostTest {
 protected:
  void SetUp() override {
    // The private folders, the environment and the simulated devices are set up before
    // Ondral_Init, so whatever the library reads as it starts already comes from the test and not
    // from the machine.
    PrivateHome();
    PrivateRuntime();
    setenv("FERROX_RTMP_RECONNECT_MS", "500", 1);
    castdesk::test::UseTwoTones();
    ASSERT_EQ(Ondral_Init(u"Acme", u"Studio", &StatusLog::Callback, &log), 1);
  }
  void TearDown() override {
    Ondral_Uninit();
    // Clears the preview registration so that a callback and its user pointer do not carry over
    // into a later test of the same process.
    RLGrap_SetPreviewCbInfo(0, 0, nullptr, nullptr);
  }

  std::string File(const std::string& name) { return temp.File(name); }

  // A run of the image source into the outputs of mask; the picture changes
  // to blue after the first statistics.
  void RecordImage(int mask, int width = 320, int height = 240) {
    // The colour arguments are in BGRA order, so this is blue 0, green 0, red 220.
    auto red = Picture(width, height, 0, 0, 220);
    ASSERT_EQ(RLGrap_SetSource_Image(width, height, red.data(), width * 4), 1);
    ASSERT_EQ(RecLive_StartPublish(mask, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    ASSERT_TRUE(log.WaitForCode(eLiveStatistics));
    auto blue = Picture(width, height, 220, 0, 0);
    ASSERT_EQ(RLGrap_SetSource_Image(width, height, blue.data(), width * 4), 1);
    // Counted after the blue picture is set: the two further statistics must then come while blue
    // is the source, which is what puts it at the end of the file. The wait is bounded at 400
    // steps of 10 ms, about four seconds.
    const int seen = log.Count(eLiveStatistics);
    for (int i = 0; i < 400 && log.Count(eLiveStatistics) < seen + 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RecLive_StopPublish();
    // The status must be 0 as soon as the stop returns. The tests rely on this when they open the
    // files straight after this helper.
    EXPECT_EQ(RecLive_GetStatus()->status, 0);
  }

  // A small red picture as the source; the machine's sound on or off, no
  // microphone.
  void SmallRedPicture(int machineSound) {
    // Kind 1 is the machine's sound and kind 0 the microphone. The ASSERT at the end returns from
    // this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    AudParam_Enable(1, machineSound);
    AudParam_Enable(0, 0);
    // An image has to be given an encoding size: with 0 x 0 the start is refused, as
    // ImageAloneWithoutSizeIsRefused shows.
    VidParam_SetSize(160, 120);
    auto red = Picture(160, 120, 0, 0, 220);
    ASSERT_EQ(RLGrap_SetSource_Image(160, 120, red.data(), 160 * 4), 1);
  }

  StatusLog log;
};

// A null text gives an empty string instead of being followed.
std::string Utf8Of(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(char(*text));  // the test's paths are ASCII
  return out;
}

using sdktest::ToneLevels;

}  // namespace

TEST_F(OndralHost, ImageRunRecordsFlvAndMp4WithBothTones) {
  ASSERT_EQ(AudParam_Enable(1, 1), 1);
  ASSERT_EQ(AudParam_Enable(0, 1), 1);
  ASSERT_EQ(VidParam_SetSize(320, 240), 1);
  // The fourth argument is the output's index, and bit 1 << index selects it at the start: outputs
  // 0 and 1 together make the mask 0x3 used below.
  ASSERT_EQ(RecLive_SetSavePath(U16(File("a.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(RecLive_SetSavePath(U16(File("a.mp4")).c_str(), nullptr, nullptr, 1, nullptr), 1);
  RecordImage(0x3);
  // The comparison is exact although at least two statistics were logged, so RunStatuses holds the
  // run's own states without them. A full run reads 1, 2, 3, 0; a start that fails goes from 1
  // straight to 0.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  EXPECT_GE(log.Count(eLiveStatistics), 2);
  // The figures of the finished run can still be read after the stop.
  EXPECT_GT(RecLive_GetStatus()->stats.framesEncoded, 0);

  for (const char* name : {"a.flv", "a.mp4"}) {
    SCOPED_TRACE(name);
    const std::string video = sdktest::ProbeStream(File(name), "v:0");
    EXPECT_EQ(ProbeValue(video, "codec_name"), "h264");
    EXPECT_EQ(ProbeValue(video, "width"), "320");
    EXPECT_EQ(ProbeValue(video, "height"), "240");
    EXPECT_GT(std::atof(ProbeValue(video, "duration").c_str()), 0.5);
    const std::string audio = sdktest::ProbeStream(File(name), "a:0");
    EXPECT_EQ(ProbeValue(audio, "codec_name"), "aac");
    EXPECT_EQ(ProbeValue(audio, "sample_rate"), "44100");
    EXPECT_EQ(ProbeValue(audio, "channels"), "2");
    // Both simulated tones (0.5 of full scale each) reach the file.
    const auto levels = ToneLevels(File(name));
    // The limit lies far below the 0.5 that goes in, so it proves that each tone is present
    // without depending on its exact level after mixing and encoding.
    EXPECT_GT(levels.first, 0.1);
    EXPECT_GT(levels.second, 0.1);
    // From the first picture to the last, also where the process runs many
    // times slower (the sanitizers): no stretch of silence, and the sound
    // ends with the picture. The devices open on threads of their own, and
    // on a busy machine may begin after the image's first picture: silence
    // before their first sound is sound never captured, so a short one at
    // the very start is allowed.
    std::string detected;
    // The filter reports through ffmpeg's log at the info level. With "-v error" there would be
    // nothing to parse and the checks below would pass on any file. Stretches shorter than 0.1 s
    // are not reported.
    RunProgram({"ffmpeg", "-v", "info", "-nostats", "-i", File(name), "-vn", "-af",
                "silencedetect=n=-40dB:d=0.1", "-f", "null", "-"},
               &detected, true);
    std::istringstream lines(detected);
    std::string line;
    // Holds the start of a silence that has not ended yet, and -1 when there is none.
    double silenceFrom = -1;
    while (std::getline(lines, line)) {
      // The offsets 15 and 13 used below are the lengths of these two markers. atof stops at the
      // first character that is not part of the number, so "silence_end: 0.25 | silence_duration:
      // 0.25" gives 0.25.
      const size_t start = line.find("silence_start: "), end = line.find("silence_end: ");
      if (start != std::string::npos) {
        silenceFrom = std::atof(line.c_str() + start + 15);
        // Only a silence that begins with the file is accepted: a start of 0 passes, one of 1.7 is
        // a gap in the recording and fails.
        EXPECT_LT(silenceFrom, 0.01) << "silence after the start\n" << detected;
      } else if (end != std::string::npos) {
        EXPECT_LT(std::atof(line.c_str() + end + 13), 0.4) << "a long silence at the start\n" << detected;
        silenceFrom = -1;
      }
    }
    // A start with no end after it leaves its time here. Even a file that is silent from 0 onwards
    // fails, as 0 is not below 0.
    EXPECT_LT(silenceFrom, 0) << "silence to the end\n" << detected;
    EXPECT_NEAR(std::atof(ProbeValue(audio, "duration").c_str()), std::atof(ProbeValue(video, "duration").c_str()),
                0.1);
  }
  // The last picture is the changed one: blue, with the white block.
  std::string decoded;
  // Raw BGRA frames arrive one after the other, 320 * 240 * 4 = 307200 bytes each, so the last
  // 307200 bytes are the last picture. The size check below must come before the iterator
  // arithmetic, which would otherwise reach before the start of the buffer.
  RunProgram({"ffmpeg", "-v", "error", "-i", File("a.flv"), "-f", "rawvideo", "-pix_fmt", "bgra", "-"},
             &decoded);
  const size_t frameBytes = size_t(320 * 240 * 4);
  ASSERT_GE(decoded.size(), frameBytes);
  std::vector<uint8_t> last(decoded.end() - frameBytes, decoded.end());
  ASSERT_EQ(last.size(), size_t(320 * 240 * 4));
  // The pixel at x 240, y 180, well outside the white block. Byte 0 is blue and byte 2 red: a
  // frame still showing the first picture would have about 0 and 220 here and fail both checks.
  // The limits leave room for what lossy encoding does to 220.
  const uint8_t* centre = &last[(size_t(180) * 320 + 240) * 4];
  EXPECT_GT(centre[0], 150);
  EXPECT_LT(centre[2], 80);
  // The pixel at x 20, y 20 is inside the block, so all three colours must be high. This also
  // shows that the picture is neither mirrored nor upside down.
  const uint8_t* block = &last[(size_t(20) * 320 + 20) * 4];
  EXPECT_GT(block[0], 200);
  EXPECT_GT(block[1], 200);
  EXPECT_GT(block[2], 200);
}

TEST_F(OndralHost, NoSoundKindEnabledGivesNoAudioTrack) {
  AudParam_Enable(1, 0);
  AudParam_Enable(0, 0);
  ASSERT_EQ(VidParam_SetSize(160, 120), 1);
  // The size passed to RecordImage matches the one set above, and mask 0x1 selects only this
  // output.
  ASSERT_EQ(RecLive_SetSavePath(U16(File("n.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  RecordImage(0x1, 160, 120);
  EXPECT_EQ(ProbeValue(sdktest::ProbeStream(File("n.flv"), "v:0"), "codec_name"), "h264");
  // The probe asks for the first audio stream; without such a stream no codec is named in its
  // answer.
  EXPECT_EQ(sdktest::ProbeStream(File("n.flv"), "a:0").find("codec_name"), std::string::npos);
}

TEST_F(OndralHost, ImageAloneWithoutSizeIsRefused) {
  // The setter accepts 0 x 0 and returns 1. The size is refused only when a run is started.
  ASSERT_EQ(VidParam_SetSize(0, 0), 1);
  ASSERT_EQ(RecLive_SetSavePath(U16(File("x.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  auto red = Picture(64, 48, 0, 0, 220);
  ASSERT_EQ(RLGrap_SetSource_Image(64, 48, red.data(), 64 * 4), 1);
  // The log line goes to standard error when a debugger listens; catch it in a file.
  setenv("CASTDESK_DEBUG_OUTPUT", "1", 1);
  const std::string errFile = File("stderr.txt");
  // Flushed on both sides of the redirection: here so that earlier text still goes to the real
  // standard error, and after the start so that the library's text is in the file before the
  // descriptor is put back.
  fflush(stderr);
  // Keeps the real standard error for the restore below. No ASSERT may stand between here and
  // there, since it would return from the test with descriptor 2 still pointing at the file. That
  // is why the start's result is stored and checked later.
  const int saved = dup(2);
  const int fd = open(errFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(fd, 2);
  const int started = RecLive_StartPublish(1, 0);
  fflush(stderr);
  unsetenv("CASTDESK_DEBUG_OUTPUT");
  dup2(saved, 2);
  close(fd);
  close(saved);
  EXPECT_EQ(started, 0);
  // The refused start still reports itself: 1 and then 0, without the live or the stopping state.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {0, 0}}));
  std::ifstream in(errFile);
  std::stringstream text;
  text << in.rdbuf();
  // The text says that the video encoding resolution 0 * 0 is invalid, so both numbers set above
  // must appear in it.
  EXPECT_NE(text.str().find("视频编码分辨率无效 0 * 0。"), std::string::npos) << text.str();
}

namespace {
// Records what the preview callback receives. Callbacks may come on the library's thread while the
// test reads, so the fields are guarded by the mutex once a run is live.
struct PreviewLog {
  std::mutex mutex;
  // Gets one entry per callback, so its size is also the number of previews and an index taken
  // earlier marks where later ones begin.
  std::vector<std::thread::id> threads;
  int source = -1, width = 0, height = 0;
  // Once a single pixel has an alpha other than 255 this stays false for all later previews.
  bool opaque = true;
  std::function<void()> hook;
  static void Callback(int source, int width, int height, const void* pixels, int stride, void* user) {
    auto* self = static_cast<PreviewLog*>(user);
    // The hook is copied under the lock and called after it is released. A hook may call into the
    // library, and if that led to another preview on the same thread, the mutex, which is not
    // recursive, would be locked twice.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->threads.push_back(std::this_thread::get_id());
      self->source = source, self->width = width, self->height = height;
      // Rows are stride bytes apart and alpha is the fourth byte of each pixel, so any padding at
      // the end of a row is not examined.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          if (static_cast<const uint8_t*>(pixels)[y * stride + x * 4 + 3] != 255) self->opaque = false;
      hook = self->hook;
    }
    if (hook) hook();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  }
};
}  // namespace

TEST_F(OndralHost, ImagePreviewsComeOnTheCallerBeforeLiveAndTheRecordThreadWhileLive) {
  PreviewLog previews;
  RLGrap_SetPreviewCbInfo(80, 60, &PreviewLog::Callback, &previews);
  auto red = Picture(160, 120, 0, 0, 220);
  ASSERT_EQ(RLGrap_SetSource_Image(160, 120, red.data(), 160 * 4), 1);
  // Checked without waiting: before a run the preview is made inside the RLGrap_SetSource_Image
  // call itself. The ASSERT also guards the access to threads[0] below.
  ASSERT_EQ(previews.Count(), 1u);
  EXPECT_EQ(previews.threads[0], std::this_thread::get_id());
  EXPECT_EQ(previews.source, 4);
  EXPECT_EQ(previews.width, 80);
  EXPECT_TRUE(previews.opaque);

  VidParam_SetSize(160, 120);
  AudParam_Enable(1, 0);
  AudParam_Enable(0, 0);
  ASSERT_EQ(RecLive_SetSavePath(U16(File("p.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  // Everything from this index on was previewed after the run went live, and the loop below checks
  // that none of it came on the test's own thread.
  const size_t before = previews.Count();
  // While live a new picture is previewed by the record thread only.
  ASSERT_EQ(RLGrap_SetSource_Image(160, 120, red.data(), 160 * 4), 1);
  // Waits for three more previews, for 1000 steps of 10 ms at most. The assertion after it reports
  // a wait that ran out.
  for (int i = 0; i < 1000 && previews.Count() < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> lock(previews.mutex);
    ASSERT_GE(previews.threads.size(), before + 3);
    for (size_t i = before; i < previews.threads.size(); ++i)
      EXPECT_NE(previews.threads[i], std::this_thread::get_id());
  }
  // A stop asked from the preview on the record thread does not wait for it.
  std::atomic<bool> asked{false};
  {
    // The record thread reads the hook under this same mutex, so it must also be set under it.
    std::lock_guard<std::mutex> lock(previews.mutex);
    previews.hook = [&] {
      // Previews may go on while the stop takes effect. The exchange lets only the first of them
      // ask for it.
      if (!asked.exchange(true)) RecLive_StopPublish();
    };
  }
  // The test body does not call RecLive_StopPublish itself, so reaching idle proves that the
  // request made inside the callback was carried out.
  EXPECT_TRUE(log.WaitFor(eLiveIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}

TEST_F(OndralHost, RefusalsAndBadArguments) {
  // Nothing to record from.
  EXPECT_EQ(RecLive_StartPublish(1, 0), 0);
  // With no source at all the start is refused before the first status is sent, unlike a start
  // with a bad size, which logs 1 and 0.
  EXPECT_TRUE(log.RunStatuses().empty());
  // An idle stop says nothing.
  RecLive_StopPublish();
  EXPECT_TRUE(log.RunStatuses().empty());
  // Save paths.
  EXPECT_EQ(RecLive_SetSavePath(nullptr, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(std::u16string(RecLive_GetCloudLastError()), u"输入路径为空");
  EXPECT_EQ(RecLive_SetSavePath(u"", nullptr, nullptr, 0, nullptr), 0);
  // An output without a path answers with an empty text, not with a null pointer, which
  // std::u16string could not be built from.
  EXPECT_EQ(std::u16string(RecLive_GetSavePath(3)), u"");
  // Image source arguments that would read or allocate wrongly change nothing.
  std::vector<uint8_t> pixels(64 * 48 * 4, 7);
  // The first four cases each spoil one argument of a valid 64 x 48 picture with stride 256: null
  // pixels, no width, a negative height, a negative stride. In the last one a row would need
  // 0x7FFFFFFF * 4 bytes, more than an int holds and far more than the stride.
  struct Case {
    int width, height;
    const void* pixels;
    int stride;
  } cases[] = {{64, 48, nullptr, 256}, {0, 48, pixels.data(), 256},   {64, -1, pixels.data(), 256},
               {64, 48, pixels.data(), -256}, {0x7FFFFFFF, 0x7FFFFFFF, pixels.data(), 256}};
  for (const Case& c : cases) EXPECT_EQ(RLGrap_SetSource_Image(c.width, c.height, c.pixels, c.stride), 0);
  EXPECT_EQ(RLGrap_SwitchToSource(5), 0);
  EXPECT_EQ(RLGrap_SwitchToSource(3), 0);
  // Audio format values outside a WAVEFORMATEX.
  EXPECT_EQ(AudParam_SetEncAudioParam(0, 44100, 0, 1, 64), 0);
  EXPECT_EQ(AudParam_SetEncAudioParam(2, 0, 0, 1, 64), 0);
  EXPECT_EQ(AudParam_SetEncAudioParam(60000, 0x7FFFFFFF, 1, 1, 64), 0);
  EXPECT_EQ(AudParam_SetVolume(1, std::nanf("")), 1);
  // Not a number is accepted but must not be stored: it compares unequal to everything, itself
  // included, so this check passes only if it was replaced by 0.
  EXPECT_EQ(AudParam_GetVolume(1), 0.0f);
  EXPECT_EQ(RLGrap_Screenshot(-1, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(RLCam_GetResolution(99, 0), 0);
  EXPECT_EQ(RLCam_GetFriendlyName(99), nullptr);
  // Indices and texts out of range are answered, not followed.
  AudParam_SetCurrent(1, nullptr);
  AudParam_SetCurrent(0, u"no such device");
  EXPECT_EQ(AudParam_GetDevName(1, -1), nullptr);
  EXPECT_EQ(AudParam_GetDevId(0, 999), nullptr);
  EXPECT_EQ(RLCam_GetResolution(-1, -1), 0);
  EXPECT_EQ(RLCam_GetIdentity(-1), nullptr);
  EXPECT_EQ(RLGrap_ProcInfoByInd(-5).pid, 0);
  // The results of these two calls are not compared; the calls only have to return for indices on
  // either side of the range.
  RecLive_GetSavePath(-1);
  RecLive_GetSavePath(99);
  EXPECT_EQ(RLGrap_CloseSource(77), 0);
  EXPECT_EQ(RLGrap_SwitchToSource(-3), 0);
  EXPECT_EQ(Ondral_DefaultDir(99), nullptr);
  EXPECT_EQ(VidParam_SetSize(-50, -50), 1);
  // Negative sizes are kept as given, one dimension in each half of the 64 bits. The casts to
  // uint32_t stop the sign of the low half from spreading into the high one: -50 becomes
  // 0xFFFFFFCE in both. As the two values are equal, the check does not depend on which half is
  // the width.
  EXPECT_EQ(VidParam_GetSize(), int64_t(uint32_t(-50)) | (int64_t(uint32_t(-50)) << 32));
}

TEST_F(OndralHost, StartFailuresAndSecondStart) {
  ASSERT_NO_FATAL_FAILURE(SmallRedPicture(0));
  // An FLV file that cannot be made: the encoder refuses to start.
  { std::ofstream plain(File("plain")); }
  // "plain" is an ordinary file, so nothing can be created beneath it, whatever rights the test
  // runs with. The path is accepted and the start returns 1; the failure arrives later as idle
  // with 38, without the live state in between.
  ASSERT_EQ(RecLive_SetSavePath(U16(File("plain/x.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveIdle, 38));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {0, 38}}));

  // An MP4 on a full device fails while writing: the run stops with its
  // index, and ends with the disk's error.
  log.Clear();
  // /dev/full can be opened, but writing to it fails as on a full disk. Whether the failure comes
  // while the output is being opened or after the run is live is left open: both endings are
  // accepted below.
  ASSERT_EQ(RecLive_SetSavePath(u"/dev/full", nullptr, nullptr, 1, nullptr), 1);
  // Not part of the next run, whose mask 0x2 selects only the MP4. It replaces the unusable FLV
  // path for the normal run at the end.
  ASSERT_EQ(RecLive_SetSavePath(U16(File("ok.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  const int started = RecLive_StartPublish(0x2, 0);
  if (started) {
    EXPECT_EQ(RecLive_StartPublish(0x2, 0), 0);  // a second start while this one runs
    // The second wait has a timeout of 1 and only looks at what has been logged by then. One of
    // the two must succeed, so the log is not empty when back() is called below.
    ASSERT_TRUE(log.WaitFor(eLiveIdle, ERROR_DISK_FULL, 30000) || log.WaitFor(eLiveIdle, 38, 1));
    Statuses statuses = log.RunStatuses();
    if (statuses.back() == std::make_pair(0, unsigned(ERROR_DISK_FULL))) {
      // The 1 beside status 3 is the index of the output that failed, here the MP4.
      EXPECT_EQ(statuses, (Statuses{{1, 0}, {2, 0}, {3, 1}, {0, ERROR_DISK_FULL}}));
    } else {
      EXPECT_EQ(statuses, (Statuses{{1, 0}, {0, 38}}));
    }
  }

  // A normal run afterwards, and a second start while it runs.
  log.Clear();
  // Shows that neither of the failed runs leaves the library unable to start again.
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  EXPECT_EQ(RecLive_StartPublish(1, 0), 0);
  RecLive_StopPublish();
  // One sequence only: the refused second start added no status and did not disturb the run.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}

TEST_F(OndralHost, StopFromStatisticsAndDeviceChangeCallbacks) {
  ASSERT_NO_FATAL_FAILURE(SmallRedPicture(1));
  ASSERT_EQ(RecLive_SetSavePath(U16(File("s.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  // Statistics come on the encoder's thread, which the stop's teardown joins.
  log.SetHook([](int code, unsigned) {
    if (code == eLiveStatistics) RecLive_StopPublish();
  });
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  // A stop called on one of the run's own threads cannot wait for that thread to end, so the test
  // waits for idle instead of relying on the call's return.
  ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));

  // The device-list change (21) comes from the audio thread without host help.
  log.Clear();
  log.SetHook([](int code, unsigned) {
    if (code == eLiveAudioDevChanged) RecLive_StopPublish();
  });
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  // The device is added only once the run is live, so that the change falls within the run and its
  // callback has something to stop.
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  ca::SimulatedModel().AddDevice(audiotest::Device(ca::eRender, u"spk2", u"Headphones", ca::Speakers));
  ASSERT_TRUE(log.WaitForCode(eLiveAudioDevChanged));
  ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  log.SetHook(nullptr);
}

TEST(OndralLibrary, DefaultDirKindsAndFolderNames) {
  TempFolder temp;
  // Set before the first library call. With the XDG data and config variables removed, the folders
  // must be derived from HOME, and so lie inside the temporary folder.
  setenv("HOME", temp.Path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", temp.Path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  // Valid kinds are 0 to 3; these are the values just outside, asked before Ondral_Init.
  EXPECT_EQ(Ondral_DefaultDir(4), nullptr);
  EXPECT_EQ(Ondral_DefaultDir(-1), nullptr);
  StatusLog log;
  // Names that would leave their folder count as empty.
  ASSERT_EQ(Ondral_Init(u"..", u"a/b", &StatusLog::Callback, &log), 1);
  const std::string appData = Utf8Of(Ondral_DefaultDir(0));
  // Neither name given to Ondral_Init shows up in the path: ".." would step out of the folder and
  // "a/b" would add a level, so the default names stand in their place.
  EXPECT_EQ(appData, temp.Path() + "/.local/share/Morvask/Kavlo/");
  EXPECT_TRUE(fs::is_directory(appData));
  // Compares the pointers and not the texts: a second call must return the same buffer, so a
  // pointer that a host has kept stays usable.
  EXPECT_EQ(Ondral_DefaultDir(0), Ondral_DefaultDir(0));
  for (int kind = 1; kind <= 3; ++kind) {
    const std::string dir = Utf8Of(Ondral_DefaultDir(kind));
    // "/Kavlo/" has seven characters, the slash at the end included.
    EXPECT_EQ(dir.substr(dir.size() - 7), "/Kavlo/") << dir;
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(dir.rfind(temp.Path(), 0), 0u);
  }
  EXPECT_EQ(Ondral_Uninit(), 1);
  // Uninit may be called again without harm and still returns 1. UninitFromTheStoppingCallbackEnds
  // needs this, as TearDown calls it a second time there.
  EXPECT_EQ(Ondral_Uninit(), 1);
}

namespace {

// A host program run to its end with its output in log: its wait status
// (-1 where it could not be run) and what it wrote.
struct HostRun {
  // This is the raw value from waitpid, not an exit code: take it apart with WIFEXITED and
  // WEXITSTATUS.
  int status = -1;
  std::string report;
};
HostRun RunHost(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::string& log) {
  HostRun run;
  // Truncated at every run, so a report never contains an earlier run's output. The close-on-exec
  // flag keeps this descriptor itself out of the child, which gets it as its standard output and
  // error.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return run;
  os::ChildOptions child;
  child.err = child.out = out;
  child.environment = &environment;
  const pid_t pid = os::StartChild(argv, child);
  close(out);
  // Waiting for the end comes before the file is read, so the report is complete. A child that did
  // not start and a failed wait both end as -1.
  if (pid <= 0 || waitpid(pid, &run.status, 0) != pid) run.status = -1;
  std::ifstream in(log);
  run.report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace

// Init and Uninit leave nothing behind with either audio back end, also
// once the front has unloaded it at exit: a host's exit is where
// LeakSanitizer looks (only in sanitizer builds).
TEST(OndralLibrary, InitAndUninitLeakNothing) {
#ifndef __SANITIZE_ADDRESS__
  // Without the address sanitizer nothing would look for leaks, and a clean exit would prove
  // nothing.
  GTEST_SKIP() << "needs the sanitizer build";
#endif
  const std::string host = castdesk::test::BinFile("ondral_init_host");
  TempFolder temp;
  for (const char* version : {"6.1", "5.1"}) {
    SCOPED_TRACE(version);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Inherited entries are dropped before the test's own are added, since with two entries of
      // one name the first would usually win. Every XDG_ variable goes, so the host's folders
      // depend on the values set below.
      if (entry.rfind("ASAN_OPTIONS=", 0) != 0 && entry.rfind("CASTDESK_OS_VERSION=", 0) != 0 &&
          entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0)
        environment.push_back(entry);
    }
    // A leak found at exit turns into exit code 23, which the status check below then catches.
    environment.push_back("ASAN_OPTIONS=detect_leaks=1:exitcode=23");
    environment.push_back(std::string("CASTDESK_OS_VERSION=") + version);
    environment.push_back("HOME=" + temp.Path());
    environment.push_back("XDG_RUNTIME_DIR=" + temp.Path());
    const HostRun run = RunHost({host}, environment, temp.Path() + "/leaks.log");
    ASSERT_NE(run.status, -1) << "the host did not run";
    // A host ended by a signal has no exit code, so WIFEXITED has to be checked first.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.report;
  }
}

// A host that returns from main without Ondral_Uninit, recording or not:
// a run is stopped before the library's objects go, so the file ends whole
// and, in the sanitizer build, no thread touches a destroyed object.
TEST(OndralLibrary, ExitWithoutUninit) {
  const std::string host = castdesk::test::BinFile("ondral_init_host");
  TempFolder temp;
  const struct {
    const char* version;
    bool recording;
  } cases[] = {{"6.1", true}, {"5.1", true}, {"6.1", false}};
  for (const auto& c : cases) {
    const char* version = c.version;
    SCOPED_TRACE(std::string(version) + (c.recording ? " recording" : " idle"));
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const char* name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "CASTDESK_OS_VERSION=", "HOME=", "XDG_",
                               "CASTDESK_AUDIO_MODEL="})
        replaced = replaced || entry.rfind(name, 0) == 0;
      if (!replaced) environment.push_back(entry);
    }
    environment.push_back("ASAN_OPTIONS=detect_leaks=1:exitcode=23");
    // The first undefined operation ends the host with code 24, and its stack trace goes into the
    // report.
    environment.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=24");
    environment.push_back(std::string("CASTDESK_OS_VERSION=") + version);
    environment.push_back("CASTDESK_AUDIO_MODEL=simulated");
    environment.push_back("HOME=" + temp.Path());
    environment.push_back("XDG_RUNTIME_DIR=" + temp.Path());
    // The version is part of the name, as in "left6.1.flv", so the second recording cannot pass on
    // the file of the first.
    const std::string file = temp.Path() + "/left" + version + ".flv";
    const HostRun run = RunHost(c.recording ? std::vector<std::string>{host, "record", file}
                                            : std::vector<std::string>{host, "leave"},
                                environment, temp.Path() + "/exit.log");
    ASSERT_NE(run.status, -1) << "the host did not run";
    const int status = run.status;
    const std::string& report = run.report;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << report;
    // Looks for the sanitizer's own wording, so such a message fails the test even if the host
    // still exits with 0.
    EXPECT_EQ(report.find("runtime error"), std::string::npos) << report;
    if (!c.recording) continue;
    // Stopped at the exit, the file holds what was recorded.
    const std::string video = sdktest::ProbeStream(file, "v:0");
    EXPECT_GT(std::atof(ProbeValue(video, "duration").c_str()), 1.0) << video;
  }
}

TEST(OndralLibrary, ExportsOnlyTheHostApi) {
  const std::string library = castdesk::test::BinFile("libOndral.so");
  std::string out;
  // Lists the dynamic symbols that the library itself defines, leaving out those it imports.
  ASSERT_EQ(RunProgram({"nm", "-D", "--defined-only", library}, &out), 0);
  std::set<std::string> names;
  std::istringstream lines(out);
  // The linker's own markers of the data segment are not exports.
  const std::set<std::string> markers = {"__bss_start", "_edata", "_end"};
  for (std::string line; std::getline(lines, line);) {
    // Each line holds an address, a type letter and a name, so "0000000000001130 T Ondral_Init"
    // gives "Ondral_Init".
    std::string name = line.substr(line.rfind(' ') + 1);
    if (!markers.count(name)) names.insert(name);
  }
  // The sets must be equal, so an export that disappears fails the test just like one that is
  // added. A change to the library's exports has to be made here too.
  const std::set<std::string> expected = {
      "AudParam_Enable", "AudParam_GetCurrent", "AudParam_GetDevCount", "AudParam_GetDevId",
      "AudParam_GetDevName", "AudParam_GetVolume", "AudParam_IsEnabled", "AudParam_SetAloneSave",
      "AudParam_SetCurrent", "AudParam_SetEncAudioParam", "AudParam_SetVolume", "Ondral_DefaultDir",
      "Ondral_Init", "Ondral_Uninit", "RLCam_CameraCount", "RLCam_GetFriendlyName", "RLCam_GetIdentity",
      "RLCam_GetResolution", "RLCam_GetResolutionCount", "RLCam_PopupProperty", "RLCam_SetEffect",
      "RLGrap_CloseSource", "RLGrap_EnableCursorCapture", "RLGrap_ProcCount", "RLGrap_ProcInfoByInd",
      "RLGrap_ProcInfoByPid", "RLGrap_Screenshot", "RLGrap_ScreenshotOnce", "RLGrap_SendToInlineUI",
      "RLGrap_SetInlineUI", "RLGrap_SetPreviewCbInfo", "RLGrap_SetSource_Camera",
      "RLGrap_SetSource_Desktop", "RLGrap_SetSource_Game", "RLGrap_SetSource_Image",
      "RLGrap_SetSource_OverlayCamera", "RLGrap_SwitchToSource", "RecLive_GetCloudLastError",
      "RecLive_GetSavePath", "RecLive_GetStatus", "RecLive_GetThumbnailData", "RecLive_SetCloudService",
      "RecLive_SetSavePath",
      "RecLive_StartPublish", "RecLive_StopPublish", "ShKey_RemoveShortcutKey", "ShKey_SetShortcutKey",
      "ShKey_SetShortcutKeyCb", "VidParam_EncoderIsUsable", "VidParam_GetBitrate", "VidParam_GetFps",
      "VidParam_GetFrameParams", "VidParam_GetPreset", "VidParam_GetProfile",
      "VidParam_GetSelectedEncoder", "VidParam_GetSize", "VidParam_SelectEncoder", "VidParam_SetBitrate",
      "VidParam_SetFps", "VidParam_SetFrameParams", "VidParam_SetPreset", "VidParam_SetProfile",
      "VidParam_SetSize"};
  EXPECT_EQ(names, expected);
}

TEST_F(OndralHost, RtmpOutputDroppedReconnectsWithItsIndex) {
  std::string why;
  if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
  castdesk::test::NginxRtmpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  ASSERT_NO_FATAL_FAILURE(SmallRedPicture(1));
  // This is output 4, selected by 1 << 4, but its RTMP statuses and its entry in the rtmp array
  // carry the index 1.
  ASSERT_EQ(RecLive_SetSavePath(U16(server.Url("live", "sdkDrop")).c_str(), nullptr, nullptr, 4, nullptr), 1);
  // Written in a callback and read by the test, hence atomic. The -1 marks a value that was never
  // taken, which the checks at the end would show.
  std::atomic<int> attemptAt28{-1}, attemptAfter29{-1};
  log.SetHook([&](int code, unsigned value) {
    // The attempt is read inside the callback because it goes back to 0 once the connection is
    // restored.
    if (code == eLiveRtmpReconnecting && value == 1) attemptAt28 = RecLive_GetStatus()->rtmp[1].attempt;
  });
  ASSERT_EQ(RecLive_StartPublish(1 << 4, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  // Live on the host's side is not enough: the server must have the publisher before there is a
  // connection to drop.
  ASSERT_TRUE(server.WaitForPublisher("live", "sdkDrop", true, 10000));
  ASSERT_TRUE(server.DropPublisher("live", "sdkDrop"));
  ASSERT_TRUE(log.WaitFor(eLiveRtmpReconnected, 1, 30000));
  // Cleared right after the callback of 29 returns.
  for (int i = 0; i < 500 && RecLive_GetStatus()->rtmp[1].attempt != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  attemptAfter29 = RecLive_GetStatus()->rtmp[1].attempt;
  // Both statuses precede the reconnection already seen, so a timeout of 1 is enough to find them
  // in the log.
  EXPECT_TRUE(log.WaitFor(eLiveRtmpLost, 1, 1));
  EXPECT_TRUE(log.WaitFor(eLiveRtmpReconnecting, 1, 1));
  // Unlike the attempt, the error of the lost connection stays readable after the reconnection.
  EXPECT_NE(RecLive_GetStatus()->rtmp[1].lostError, 0);
  EXPECT_EQ(attemptAt28.load(), 1);
  EXPECT_EQ(attemptAfter29.load(), 0);
  // The hook refers to locals of this test, so it is removed before they go out of scope and
  // before the stop sends more statuses.
  log.SetHook(nullptr);
  RecLive_StopPublish();
  // The dropped connection leaves no trace in this sequence: the run stayed live throughout and
  // ended only at the requested stop.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}

TEST_F(OndralHost, UninitFromTheStoppingCallbackEnds) {
  ASSERT_NO_FATAL_FAILURE(SmallRedPicture(0));
  ASSERT_EQ(RecLive_SetSavePath(U16(File("u.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  std::atomic<int> uninit{-1};
  log.SetHook([&](int code, unsigned) {
    // Shuts the library down from inside its own callback, while the stop that caused the callback
    // is still in progress. A wait for that stop to finish would never end here.
    if (code == eLiveStopping) uninit = Ondral_Uninit();
  });
  ASSERT_EQ(RecLive_StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  RecLive_StopPublish();
  log.SetHook(nullptr);
  EXPECT_EQ(uninit.load(), 1);
  // The closing idle status must still arrive, although Ondral_Uninit was called before it.
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}
