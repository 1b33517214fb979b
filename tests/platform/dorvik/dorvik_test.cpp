/*
 * Runs the AV_* conversion interface against real media files. A typical test opens a handle,
 * gives it an input, a format and an output path, calls AV_Convert, closes the handle and reads
 * the output back with Probe or DecodeAudio. Setters answer 0 for a refusal and something else for
 * success, and the handle carries the settings from one call to the next. The generated sources
 * live in one folder shared by the suite, so tests pick their own output names there. Harder cases
 * replace the ffmpeg program, fork a host process or start this test binary again inside a
 * namespace.
 */
#include "platform/dorvik/dorvik.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dubbing/support/media_tools.h"

using namespace mediatest;
namespace fs = std::filesystem;

namespace {

class Dorvik : public ::testing::Test {
 protected:
  // The video carries a 440 Hz tone and the music file a 1000 Hz one, so ToneLevel can measure
  // either of them in a mix without hearing the other.
  static void SetUpTestSuite() {
    s_dir = MakeTempFolder("dorvik");
    s_video = s_dir + "/src.mp4";
    ASSERT_TRUE(MakeVideo(s_video, 6, 440));
    ASSERT_TRUE(MakeTone(s_dir + "/music.wav", 1.0, 1000, 0.4));
  }
  static void TearDownTestSuite() { fs::remove_all(s_dir); }
  static std::string s_dir, s_video;
};
std::string Dorvik::s_dir, Dorvik::s_video;

TEST_F(Dorvik, ProbeReportsTheSource) {
  int32_t h = AV_Open();
  ASSERT_NE(h, 0);
  ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
  AVFileInfo f;
  AVAudioInfo a;
  AVVideoInfo v;
  ASSERT_NE(AV_GetInputFileAttr(h, &f, &a, &v), 0);
  // The duration is in microseconds, so a value near 6000000 stands for the six seconds made in
  // the set-up.
  EXPECT_NEAR(double(f.duration) / 1e6, 6.0, 0.1);
  EXPECT_STREQ(v.codec, "h264");
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  EXPECT_NEAR(v.frameRate, 25.0, 0.01);
  EXPECT_GT(v.bitrate, 0);
  EXPECT_STREQ(a.codec, "aac");
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.sampleRate, 44100);
  EXPECT_EQ(AV_Close(h), 1);
  // The first close used the handle up, so a second one reports 0.
  EXPECT_EQ(AV_Close(h), 0);
}

TEST_F(Dorvik, RefusesWhatItCannotRead) {
  int32_t h = AV_Open();
  std::string text = s_dir + "/not_media.txt";
  FILE* fp = fopen(text.c_str(), "w");
  fputs("hello", fp);
  fclose(fp);
  EXPECT_EQ(AV_SetInputpath(h, text.c_str()), 0);
  EXPECT_EQ(AV_SetInputpath(h, (s_dir + "/missing.mp4").c_str()), 0);
  EXPECT_EQ(AV_SetInputpath(h, nullptr), 0);
  EXPECT_EQ(AV_SetInputpath(h, s_dir.c_str()), 0);  // a folder
  // The refused paths before this must leave the handle usable: the same handle now takes the good
  // video.
  ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
  // Clips: end <= start refused, unreadable refused.
  std::string music = s_dir + "/music.wav";
  EXPECT_EQ(AV_AddAudioBackgroundMedia(h, music.c_str(), 1000, 1000, 1.0), 0);
  EXPECT_EQ(AV_AddAudioBackgroundMedia(h, music.c_str(), 2000, 1000, 1.0), 0);
  EXPECT_EQ(AV_AddAudioDubbingMedia(h, text.c_str(), 0, 1000, 1.0), 0);
  // Same range as the refused call before it, but with a readable file, which shows that the file
  // was the reason for the refusal.
  EXPECT_NE(AV_AddAudioDubbingMedia(h, music.c_str(), 0, 1000, 1.0), 0);
  // Codec names only from the list, fields must end inside their 64 bytes.
  AVVideoInfo v{};
  std::strcpy(v.codec, "h264;rm -rf");
  EXPECT_EQ(AV_SetVideoAttr(h, v), 0);
  // Fills the field to its last byte and leaves no terminating zero, so reading it as a C string
  // would run past its end.
  std::memset(v.codec, 'a', sizeof v.codec);
  EXPECT_EQ(AV_SetVideoAttr(h, v), 0);
  AVAudioInfo a{};
  std::strcpy(a.codec, "aac");
  a.channels = 3;
  EXPECT_EQ(AV_SetAudioAttr(h, a), 0);
  EXPECT_EQ(AV_SetOutputFormatEx(h, 0x7777), 0);
  EXPECT_EQ(AV_SetAChannel(h, 3), 0);
  // The last argument is the output volume in percent. 19 is refused, while the mixing tests pass
  // 100 and 500.
  EXPECT_EQ(AV_SetAudioAttrEx(h, 0, 19), 0);
  AV_Close(h);
  EXPECT_EQ(AV_SetInputpath(h, s_video.c_str()), 0);  // closed handle
}

// One row of the format table. The name is searched for as a substring because ffprobe prints one
// comma-separated list for the whole mp4 family.
struct FormatCase {
  int32_t id;
  const char* ext;
  const char* formatName;  // ffprobe's format_name contains it
  // False for the sound-only formats, whose output must not carry over the picture of the source.
  bool video;
};

TEST_F(Dorvik, EveryFormatIsReadBack) {
  const FormatCase cases[] = {
      {kAVFormatMp4, "mp4", "mp4", true},  {kAVFormatAvi, "avi", "avi", true},
      {kAVFormatFlv, "flv", "flv", true},  {kAVFormatMkv, "mkv", "matroska", true},
      {kAVFormatMov, "mov", "mov", true},  {kAVFormatMpg, "mpg", "mpeg", true},
      {kAVFormatMp3, "mp3", "mp3", false}, {kAVFormatWav, "wav", "wav", false},
      {kAVFormatM4a, "m4a", "m4a", false}, {kAVFormatAc3, "ac3", "ac3", false},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.ext);
    std::string out = s_dir + "/fmt." + c.ext;
    // A new handle for each format, so no setting of the previous row carries over.
    int32_t h = AV_Open();
    ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
    ASSERT_NE(AV_SetOutputFormatEx(h, c.id), 0);
    ASSERT_NE(AV_SetOutputPath(h, out.c_str()), 0);
    EXPECT_NE(AV_Convert(h), 0);
    // Progress belongs to the handle and has to be read before the close.
    EXPECT_EQ(AV_GetProgress(h), 100);
    AV_Close(h);
    EXPECT_NE(Probe(out, "format=format_name").find(c.formatName), std::string::npos);
    // Compares two truth values. For mp3 there is no first video stream, so the text is not
    // "video" and false matches false.
    EXPECT_EQ(Probe(out, "stream=codec_type", "v:0") == "video", c.video);
    EXPECT_EQ(Probe(out, "stream=codec_type", "a:0"), "audio");
  }
}

// ffmpeg may end with status 0 after an error of its own (a trailer it could
// not write) or leave a result that lacks what was asked for: a stand-in
// program leaves a given file and text, and the engine judges the result.
TEST_F(Dorvik, ResultIsCheckedBeforeSuccess) {
  const std::string good = s_dir + "/check_good.mp4";
  {
    int32_t h = AV_Open();
    ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
    ASSERT_NE(AV_SetOutputFormatEx(h, kAVFormatMp4), 0);
    ASSERT_NE(AV_SetOutputPath(h, good.c_str()), 0);
    ASSERT_NE(AV_Convert(h), 0);
    AV_Close(h);
  }
  const std::string silent = s_dir + "/check_silent.mp4", shorter = s_dir + "/check_short.mp4",
                    garbage = s_dir + "/check_garbage.mp4";
  ASSERT_EQ(mediatest::Run({"ffmpeg", "-v", "error", "-y", "-i", good, "-an", "-c", "copy", silent}), 0);
  // Keeps 4 of the 6 seconds. Streams are copied, not encoded again, so length is what sets it
  // apart from the good file.
  ASSERT_EQ(mediatest::Run({"ffmpeg", "-v", "error", "-y", "-i", good, "-t", "4", "-c", "copy", shorter}), 0);
  std::ofstream(garbage) << "not a video";
  const std::string fake = s_dir + "/fake_ffmpeg.sh";
  // The loop leaves the last argument in $last, which is taken as the output path, and a leading
  // "file:" is stripped before the copy. The text goes through '%s', so a percent sign in it is
  // not read as a format. The status is 0 whatever happened.
  std::ofstream(fake) << "#!/bin/sh\nfor a; do last=$a; done\ncp \"$FAKE_RESULT\" \"${last#file:}\"\n"
                         "printf '%s' \"$FAKE_STDERR\" >&2\nexit 0\n";
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string result;
    const char* stderrText;
    int32_t converted;
    int32_t error;  // low 16 bits of the last error
  } cases[] = {
      {"a whole result", good, "", 1, 0},
      {"text without a level is not an error", good, "x264 [info]: profile High\n", 1, 0},
      {"the trailer failed on a full disk",
       good, "[error] Error writing trailer of file:x.mp4: No space left on device\n", 0, 0xB007},
      {"an error of a muxer", good, "[mp4 @ 0x55d0] [error] muxing failed\n", 0, 0xFFFF},
      {"no sound", silent, "", 0, 0xFFFF},
      {"two seconds short", shorter, "", 0, 0xFFFF},
      {"unreadable", garbage, "", 0, 0xFFFF},
  };
  setenv("CASTDESK_FFMPEG", fake.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The script inherits these variables through the engine, so they must be set before
    // AV_Convert starts it.
    setenv("FAKE_RESULT", c.result.c_str(), 1);
    setenv("FAKE_STDERR", c.stderrText, 1);
    const std::string out = s_dir + "/check_out.mp4";
    int32_t h = AV_Open();
    ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
    ASSERT_NE(AV_SetOutputFormatEx(h, kAVFormatMp4), 0);
    ASSERT_NE(AV_SetOutputPath(h, out.c_str()), 0);
    EXPECT_EQ(AV_Convert(h), c.converted);
    EXPECT_EQ(AV_GetLastError(h) & 0xFFFF, c.error);
    // Progress may stand at 100 only after a success; a rejected result must not look finished.
    EXPECT_EQ(AV_GetProgress(h) == 100, c.converted == 1);
    AV_Close(h);
  }
  // The environment belongs to the whole process, and later tests need the real program again.
  unsetenv("CASTDESK_FFMPEG");
  unsetenv("FAKE_RESULT");
  unsetenv("FAKE_STDERR");
}

TEST_F(Dorvik, ClipsLoopAtTheirTimesAndVolumes) {
  std::string out = s_dir + "/mix.mp4";
  int32_t h = AV_Open();
  ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
  ASSERT_NE(AV_SetOutputFormatEx(h, kAVFormatMp4), 0);
  AVAudioInfo a{};
  std::strcpy(a.codec, "aac");
  a.channels = 2;
  a.sampleRate = 44100;
  a.bitrate = 192000;
  ASSERT_NE(AV_SetAudioAttr(h, a), 0);
  ASSERT_NE(AV_SetAudioAttrEx(h, 0, 100), 0);
  std::string music = s_dir + "/music.wav";  // 1 s of 1000 Hz at 0.4
  // Two seconds from 2 s: the one-second clip plays twice.
  ASSERT_NE(AV_AddAudioBackgroundMedia(h, music.c_str(), 2000, 4000, 0.5), 0);
  ASSERT_NE(AV_SetOutputPath(h, out.c_str()), 0);
  ASSERT_NE(AV_Convert(h), 0);
  AV_Close(h);
  auto s = DecodeAudio(out);
  // More than 40000 samples at 8000 per second, that is over five of the six seconds.
  ASSERT_GT(s.size(), 8000u * 5);
  // The clip plays from 2 to 3 s and again from 3 to 4 s. Each window stays 0.2 s inside its play,
  // which keeps the edges and the join out of the measurement.
  const double music1 = ToneLevel(s, 8000, 1000, 2.2, 2.8), music2 = ToneLevel(s, 8000, 1000, 3.2, 3.8);
  EXPECT_NEAR(music1, 0.2, 0.03);  // 0.4 at volume 0.5
  EXPECT_NEAR(music2, 0.2, 0.03);  // repeated
  EXPECT_LT(ToneLevel(s, 8000, 1000, 0.2, 1.8), 0.01);
  EXPECT_LT(ToneLevel(s, 8000, 1000, 4.2, 5.8), 0.01);
  // The video's own sound is summed in unchanged.
  EXPECT_NEAR(ToneLevel(s, 8000, 440, 0.2, 1.8), ToneLevel(s, 8000, 440, 2.2, 3.8), 0.02);
  // Without this, the comparison before it would also pass if the video's own sound were missing
  // throughout.
  EXPECT_GT(ToneLevel(s, 8000, 440, 0.2, 1.8), 0.05);
}

TEST_F(Dorvik, OriginalLeftOutAndOutputVolumeLimited) {
  std::string out = s_dir + "/loud.m4a";
  int32_t h = AV_Open();
  ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
  ASSERT_NE(AV_SetOutputFormatEx(h, kAVFormatM4a), 0);
  // 500 percent is a factor of 5, enough to drive the 0.4 tone far beyond full scale.
  ASSERT_NE(AV_SetAudioAttrEx(h, 0, 500), 0);
  std::string music = s_dir + "/music.wav";
  ASSERT_NE(AV_AddAudioDubbingMedia(h, music.c_str(), 0, 6000, 1.0), 0);
  ASSERT_NE(AV_DisableOriginalMusic(h), 0);
  ASSERT_NE(AV_SetOutputPath(h, out.c_str()), 0);
  ASSERT_NE(AV_Convert(h), 0);
  AV_Close(h);
  auto s = DecodeAudio(out, 16000);
  EXPECT_LT(ToneLevel(s, 16000, 440, 0.5, 5.5), 0.02);
  // 0.4 x 5 would be a 2.0 sine; limited at full scale its fundamental is at
  // 1.22 (2/pi x (asin(1/2) + sqrt(3)/2)), well under the 2.0 of no limit.
  const double level = ToneLevel(s, 16000, 1000, 0.5, 5.5);
  // An undistorted sine at full scale measures 1.0 at most, so a level above that shows the tone
  // was amplified and then cut off, not just scaled to fit.
  EXPECT_GT(level, 1.0);
  EXPECT_LT(level, 1.3);
}

TEST_F(Dorvik, StopEndsTheConversionWithinASecond) {
  std::string longVideo = s_dir + "/long.mp4";
  // Two minutes of video, enlarged to 1920x1080 further down, keep the encoder busy long enough to
  // be interrupted.
  ASSERT_TRUE(MakeVideo(longVideo, 120, 440, "320x240", "mpeg4"));
  std::string out = s_dir + "/stopped.mp4";
  int32_t h = AV_Open();
  ASSERT_NE(AV_SetInputpath(h, longVideo.c_str()), 0);
  ASSERT_NE(AV_SetOutputFormatEx(h, kAVFormatMp4), 0);
  AVVideoInfo v{};
  std::strcpy(v.codec, "h264");
  v.width = 1920;
  v.height = 1080;
  ASSERT_NE(AV_SetVideoAttr(h, v), 0);
  ASSERT_NE(AV_SetOutputPath(h, out.c_str()), 0);
  // Written by the worker and read here. -1 is neither of the results 0 and 1, so it would show
  // that no result was stored.
  std::atomic<int> result{-1};
  // AV_Convert blocks until the conversion ends, so the stop has to come from another thread.
  std::thread worker([&] { result = AV_Convert(h); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the first percent so that the stop hits a running encoder; the deadline keeps a
  // conversion that never starts from hanging the test.
  while (AV_GetProgress(h) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(AV_Stop(h), 1);
  worker.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The engine kills the program 250 ms after asking it to stop; the bound
  // keeps slack for a loaded machine.
  EXPECT_LT(ms, 1500);
  // A stopped conversion returns 1 and is not reported as a failure.
  EXPECT_EQ(result, 1);
  AV_Close(h);
}

// The pid of a process whose parent is `parent`, or 0.
pid_t ChildOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a ')', so only the last
    // ')' ends it. In "12 (a) b) S 7" the state is S and the parent 7. A process that vanished
    // meanwhile gives empty text and is passed over.
    const size_t close = text.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == parent)
      return pid_t(std::stoi(name));
  }
  return 0;
}

// Gone, or a zombie that nobody reaps.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0 || text.compare(close + 1, 3, " X ") == 0;
}

// A host killed mid-conversion takes its conversion with it.
TEST_F(Dorvik, TheConversionEndsWithItsHost) {
  std::string longVideo = s_dir + "/long.mp4";
  // Reuses the file of the stop test, but makes it when this test runs alone.
  if (!fs::exists(longVideo)) {
    ASSERT_TRUE(MakeVideo(longVideo, 120, 440, "320x240", "mpeg4"));
  }
  const std::string out = s_dir + "/orphan.mp4";
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  // The child plays the host. It leaves by _exit, so the suite's teardown and the test report run
  // in the parent alone.
  if (host == 0) {
    int32_t h = AV_Open();
    AVVideoInfo v{};
    std::strcpy(v.codec, "h264");
    v.width = 1920;
    v.height = 1080;
    if (!AV_SetInputpath(h, longVideo.c_str()) || !AV_SetOutputFormatEx(h, kAVFormatMp4) || !AV_SetVideoAttr(h, v) ||
        !AV_SetOutputPath(h, out.c_str()))
      _exit(2);
    AV_Convert(h);
    _exit(0);
  }
  pid_t converter = 0;
  for (int i = 0; i < 3000 && !converter; ++i) {
    converter = ChildOf(host);
    if (!converter) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(converter, 0) << "no conversion started";
  // SIGKILL cannot be caught, so the host gets no chance to stop its converter itself.
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  bool ended = false;
  // Allows 1000 polls of 10 ms, about ten seconds, for the converter to disappear.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = Ended(converter);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the conversion outlived its host";
  if (!ended) kill(converter, SIGKILL);
}

TEST_F(Dorvik, NamesThatLookLikeProtocolsOrOptions) {
  // Files literally named "concat:a" and "-i" are read as files.
  std::string cwd = fs::current_path();
  // The names must reach the engine bare. With a folder in front they would no longer begin with
  // "concat:" or "-".
  fs::current_path(s_dir);
  fs::copy_file(s_video, "concat:a", fs::copy_options::overwrite_existing);
  fs::copy_file(s_dir + "/music.wav", "-i", fs::copy_options::overwrite_existing);
  int32_t h = AV_Open();
  EXPECT_NE(AV_SetInputpath(h, "concat:a"), 0);
  EXPECT_NE(AV_AddAudioBackgroundMedia(h, "-i", 0, 500, 1.0), 0);
  EXPECT_NE(AV_SetOutputFormatEx(h, kAVFormatMp3), 0);
  // "-y" is also an ffmpeg option; here it must become the name of the output file.
  EXPECT_NE(AV_SetOutputPath(h, "-y"), 0);
  EXPECT_NE(AV_Convert(h), 0);
  AV_Close(h);
  EXPECT_EQ(Probe(s_dir + "/-y", "format=format_name"), "mp3");
  fs::current_path(cwd);
}

TEST_F(Dorvik, OutputOntoTheSourceIsRefused) {
  std::string copy = s_dir + "/self.mp4";
  fs::copy_file(s_video, copy, fs::copy_options::overwrite_existing);
  std::string link = s_dir + "/self_link.mp4";
  fs::remove(link);
  // A hard link gives the same file a second name, so comparing paths or resolving symbolic links
  // would not reveal that output and source are one.
  ASSERT_EQ(::link(copy.c_str(), link.c_str()), 0);
  auto size = fs::file_size(copy);
  int32_t h = AV_Open();
  ASSERT_NE(AV_SetInputpath(h, copy.c_str()), 0);
  ASSERT_NE(AV_SetOutputPath(h, link.c_str()), 0);
  // The setter accepts the path; the refusal comes from the conversion, before the source is cut
  // short.
  EXPECT_EQ(AV_Convert(h), 0);
  AV_Close(h);
  EXPECT_EQ(fs::file_size(copy), size);
}

// A conversion onto a 1 MiB tmpfs reports the disk-full code. Runs in a mount
// namespace of its own, skipped where that is refused.
TEST_F(Dorvik, DiskFullGivesB007) {
  // The test plays two roles. With the variable set it is the inner run, and the value is the
  // folder where the small tmpfs is mounted.
  if (const char* child = std::getenv("DORVIK_DISKFULL_CHILD")) {
    int32_t h = AV_Open();
    ASSERT_NE(AV_SetInputpath(h, s_video.c_str()), 0);
    ASSERT_NE(AV_SetOutputFormatEx(h, kAVFormatAvi), 0);
    AVVideoInfo v{};
    std::strcpy(v.codec, "mpeg4");
    // 20 Mbit/s over six seconds asks for about 15 MB, far beyond the 1 MiB available.
    v.bitrate = 20000000;
    ASSERT_NE(AV_SetVideoAttr(h, v), 0);
    ASSERT_NE(AV_SetOutputPath(h, (std::string(child) + "/full.avi").c_str()), 0);
    EXPECT_EQ(AV_Convert(h), 0);
    EXPECT_EQ(AV_GetLastError(h) & 0xFFFF, 0xB007);
    AV_Close(h);
    return;
  }
  std::string mnt = s_dir + "/small";
  fs::create_directories(mnt);
  char self[4096];
  // readlink writes no terminating zero, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // A trial run that does nothing tells a machine without such namespaces from a real failure
  // later on.
  if (mediatest::Run({"unshare", "-rm", "true"}) != 0) GTEST_SKIP() << "no mount namespace here";
  // Status 77 is kept for a refused mount. exec replaces the shell, so any other status comes from
  // the test binary itself.
  std::string script = "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 77; DORVIK_DISKFULL_CHILD=\"$1\" exec \"$2\" "
                       "--gtest_filter=Dorvik.DiskFullGivesB007";
  std::string out;
  // The "sh" after the script becomes $0, which makes the folder $1 and this binary $2.
  int rc = mediatest::Run({"unshare", "-rm", "sh", "-c", script, "sh", mnt, self}, &out);
  if (rc == 77) GTEST_SKIP() << "tmpfs mount refused";
  EXPECT_EQ(rc, 0) << out;
  // Status 0 alone is not enough, since a filter that matches no test also ends with it.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
