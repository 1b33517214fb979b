// Whole runs of the encoder object through each fake NVIDIA encoder: frames
// and PCM in, FLV, MP4 and AVI files out that ffprobe and ffmpeg read
// cleanly; and what the
// object does when no driver is there or a library lacks a function.
#include <gtest/gtest.h>

#include <algorithm>

#include "encoder/ferrox_fixture.h"
#include "encoder/flv_walker.h"
#include "encoder/nvidia_fakes.h"

namespace {

// The tests read the log lines a debugger would see.
[[maybe_unused]] const bool kDebuggerListens = setenv("CASTDESK_DEBUG_OUTPUT", "1", 1) == 0;

// One row of the matrix at the end of the test. kind picks the encoder, the expected annexB value
// and which fake is asked about leftovers; async only reaches the fake GPU's asyncEncode and the
// test's name.
struct NvidiaRun {
  int kind;
  int32_t format;  // encoded format; NV12 is pushed as is, YV12 comes from BGRA
  bool async;
};

class FerroxNvidiaRun : public ::testing::TestWithParam<NvidiaRun> {
 protected:
  void SetUp() override { FerroxEnvironment::TempRoot(); }
  TempFolder m_folder;
};

// An NV12 picture of the pattern's luma and a flat chroma.
std::vector<uint8_t> Nv12Frame(int width, int height, int index) {
  std::vector<uint8_t> pixels;
  MakeI420Frame(pixels, width, height, index);
  // NV12 needs half as many chroma bytes as luma bytes: 480 x 272 gives 130560 + 65280 = 195840.
  // The luma at the front stays as it was made.
  pixels.resize(size_t(width) * height * 3 / 2);
  // I420 keeps U and V in separate planes while NV12 interleaves them. With 128, the neutral
  // value, in every chroma byte, the order no longer matters.
  std::fill(pixels.begin() + size_t(width) * height, pixels.end(), uint8_t(128));
  return pixels;
}

}  // namespace

// Sets up both fakes whatever the kind, pushes 60 pictures with their sound, stops, and then
// checks the leftovers, the three files and the FLV's picture times.
TEST_P(FerroxNvidiaRun, FilesReadBackCleanly) {
  const NvidiaRun run = GetParam();
  // Declared before the encoder object, so it is destroyed after it and the driver folder stays
  // set for the encoder's whole life.
  NvidiaFakes fakes;
  FakeGpu gpu = NvidiaFakes::Gpu(6, 1);
  gpu.asyncEncode = run.async;
  gpu.completionDelayMs = 1;
  fakes.SetGpus({gpu});
  FakeLegacyOptions options = NvidiaFakes::LegacyOptions();
  options.callbackThread = 1;
  fakes.ConfigureLegacy({NvidiaFakes::LegacyGpu(3, 0, 8, 1000000)}, options);

  // Both sides are multiples of 16 (30 x 17 macroblocks), so H.264 needs no cropping. 60 frames at
  // 25 fps last 2.4 s.
  const int width = 480, height = 272, frames = 60;
  CFerrox f;
  EventLog events;
  f.SetCallback(&EventLog::Callback, &events);
  ASSERT_EQ(f.SelectEncoder(run.kind), 1);
  f.SetSize(width, height, run.format);
  f.SetFps(25.0f);
  f.SetBitrate(eRcAbr, 800, 0, 0);
  f.SetAudioParam(2, 44100, eSampleS16, 0, 128);
  const std::string path = m_folder.File("nvidia.flv");
  std::u16string target = U16(path);
  ASSERT_EQ(f.SetSaveFile(target.c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
  const std::string mp4 = m_folder.File("nvidia.mp4"), avi = m_folder.File("nvidia.avi");
  std::u16string mp4Target = U16(mp4), aviTarget = U16(avi);
  ASSERT_EQ(f.SetSaveFile(mp4Target.c_str(), nullptr, nullptr, eOutMp4File, nullptr), 1);
  ASSERT_EQ(f.SetSaveFile(aviTarget.c_str(), nullptr, nullptr, eOutAviFile, nullptr), 1);
  ASSERT_EQ(f.Start((1u << eOutFlvFile) | (1u << eOutMp4File) | (1u << eOutAviFile)), 1) << GetLastError();
  // The legacy kind works with length-prefixed units, NVENC with Annex-B start codes.
  EXPECT_EQ(f.GetVideoParams()->annexB, run.kind == eEncNvenc ? 1 : 0);
  std::vector<uint8_t> pixels;
  int64_t samples = 0;
  // Divides exactly to 1764 samples, or 40 ms, so sound and picture stay in step without a
  // remainder to carry.
  const int samplesPerFrame = 44100 / 25;
  for (int i = 0; i < frames; ++i) {
    if (run.format == eFmtNV12) {
      pixels = Nv12Frame(width, height, i);
      ASSERT_EQ(f.PushVideoFrame(i, -1.0, eFmtNV12, 0, pixels.data(), width, height), 1);
    } else {
      MakeBgraFrame(pixels, width, height, i);
      ASSERT_EQ(f.PushVideoFrame(i, -1.0, eFmtBGRA, 0, pixels.data(), width, height), 1);
    }
    auto pcm = MakeSine(eSampleS16, 2, 44100, samplesPerFrame, samples, 0.5);
    // The stamp comes from the running total before this block is added: 0, 40, 80 ms and so on.
    ASSERT_EQ(f.PushAudio(int(samples * 1000 / 44100), samplesPerFrame, pcm.data()), 1);
    samples += samplesPerFrame;
  }
  // Has to come before the checks below: the files are read as finished, and the live counts must
  // be zero while f still exists, so its destructor cannot hide a leftover.
  f.Stop();
  EXPECT_EQ(events.Count(eEncEncodeError), 0);
  EXPECT_EQ(events.Count(eEncOutputError), 0);
  if (run.kind == eEncNvenc) {
    EXPECT_EQ(fakes.Report().sessionsLive, 0);
    EXPECT_EQ(fakes.LiveContexts(), 0);
  } else {
    EXPECT_EQ(fakes.LegacyReport().encodersLive, 0);
  }

  std::string v = ProbeFile(path, {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                               "default=noprint_wrappers=1"});
  EXPECT_EQ(ProbeValue(v, "codec_name"), "h264");
  EXPECT_EQ(ProbeValue(v, "width"), std::to_string(width));
  EXPECT_EQ(ProbeValue(v, "height"), std::to_string(height));
  for (const std::string& file : {path, mp4, avi}) {
    std::string out;
    // With -v error ffmpeg prints nothing but errors, so a clean decode means exit code 0 and
    // empty output.
    EXPECT_EQ(RunProgram({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"}, &out, true), 0) << out;
    EXPECT_EQ(out, "") << file;
    // -count_frames decodes the stream, so this counts pictures, not packets. Any picture still in
    // the encoder at the stop and not written would make it less than 60.
    std::string count = ProbeFile(file, {"-select_streams", "v:0", "-count_frames", "-show_entries",
                                     "stream=nb_read_frames", "-of", "default=noprint_wrappers=1"});
    EXPECT_EQ(ProbeValue(count, "nb_read_frames"), std::to_string(frames)) << file;
  }

  // Every decoded picture has a time of its own, one frame period apart.
  std::string times = ProbeFile(path, {"-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "csv=p=0"});
  std::vector<int64_t> pts;
  for (size_t at = 0; at < times.size();) {
    size_t end = times.find('\n', at);
    std::string line = times.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) pts.push_back(std::stoll(line));
    // Needed for a last line without a newline: npos + 1 wraps to 0 and the loop would start over.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(pts.size(), size_t(frames));
  // FLV stamps are in milliseconds, so one period at 25 fps is 1000 / 25 = 40.
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 40) << i;
}

INSTANTIATE_TEST_SUITE_P(Encoders, FerroxNvidiaRun,
                         ::testing::Values(NvidiaRun{eEncNvenc, eFmtYV12, true}, NvidiaRun{eEncNvenc, eFmtNV12, false},
                                           NvidiaRun{eEncCudaLegacy, eFmtYV12, true},
                                           NvidiaRun{eEncCudaLegacy, eFmtNV12, true}),
                         [](const auto& info) {
                           // Gives NvencYv12, NvencNv12Synchronous, LegacyYv12 and LegacyNv12;
                           // googletest requires the names to be unique.
                           return std::string(info.param.kind == eEncNvenc ? "Nvenc" : "Legacy") +
                                  (info.param.format == eFmtNV12 ? "Nv12" : "Yv12") +
                                  (info.param.async ? "" : "Synchronous");
                         });

// No driver: both kinds are unusable with empty masks, and a Start that
// still asks for one fails with 1114 and leaves no output open.
TEST(FerroxNvidiaMissing, KindsUnusableAndStartFails) {
  FerroxEnvironment::TempRoot();
  TempFolder empty;
  DriverFolder folder(empty.Path());
  for (int kind : {int(eEncCudaLegacy), int(eEncNvenc)}) {
    SCOPED_TRACE(kind);
    CFerrox f;
    // Starting from -1 shows that the call really writes the masks; the OR below is 0 only if all
    // three are.
    int profiles = -1, presets = -1, formats = -1;
    EXPECT_EQ(f.EncoderIsUsable(kind, &profiles, &presets, &formats), 0);
    EXPECT_EQ(profiles | presets | formats, 0);
    EXPECT_EQ(f.SelectEncoder(kind), 0);
    // SelectEncoder has just refused the kind, so it is written straight into the settings to make
    // Start meet the absent driver itself.
    f.GetVideoParams()->encoderKind = kind;
    const std::string path = empty.File("k" + std::to_string(kind) + ".flv");
    std::u16string target = U16(path);
    ASSERT_EQ(f.SetSaveFile(target.c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
    EXPECT_EQ(f.Start(1u << eOutFlvFile), 0);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(f.IsRunning(), 0);
  }
}

// A library without one of its functions is not usable, and says which.
TEST(FerroxNvidiaMissing, FunctionNotFound) {
  NvidiaFakes broken("fake-nvidia-broken");
  // Both fakes get a capable GPU, so that a lack of devices is not what makes the kinds unusable.
  broken.SetGpus({NvidiaFakes::Gpu(6, 1)});
  broken.ConfigureLegacy({NvidiaFakes::LegacyGpu(3, 0, 8, 1000000)}, NvidiaFakes::LegacyOptions());
  CFerrox f;
  // The legacy kind's message is looked for on stdout, NVENC's on stderr, hence a separate capture
  // around each call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.EncoderIsUsable(eEncCudaLegacy, nullptr, nullptr, nullptr), 0);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Failed to find required function \"NVRegisterCB\" in " + broken.Folder() + "/libnvcuvenc.so"),
            std::string::npos)
      << said;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.EncoderIsUsable(eEncNvenc, nullptr, nullptr, nullptr), 0);
  const std::string complained = testing::internal::GetCapturedStderr();
  EXPECT_NE(complained.find("NvEncodeAPIGetMaxSupportedVersion"), std::string::npos) << complained;
  // The failed checks must not leave a CUDA context behind either.
  EXPECT_EQ(broken.LiveContexts(), 0);
}
