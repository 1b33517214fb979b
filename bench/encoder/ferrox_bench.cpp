// The encoding run against the ffmpeg program doing the same job; the run's
// CPU against what no wrapper can beat: the x264 program on the same I420
// plus the same AAC encode alone; and the frame path's own cost per frame.
//   encoder_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/image/gframeconverter.h"
#include "encoder/aac_encoder.h"
#include "encoder/ferrox_object.h"
#include "encoder/x264_encoder.h"
#include "bench/encoder/bench_input.h"
#include "bench/spawn.h"
#include "encoder/test_util.h"

namespace {

using namespace benchinput;


void SetUpRun(CFerrox& f, const std::string& path) {
  f.SetSize(kWidth, kHeight, eFmtI420);
  f.SetFps(kFps);
  f.SetPreset(eEncX264, 2);  // veryfast
  f.SetBitrate(eRcAbr, kVideoKbps, 0, 0);
  f.SetAudioParam(2, kRate, eSampleS16, 0, 128);
  std::u16string p(path.begin(), path.end());
  f.SetSaveFile(p.c_str(), nullptr, nullptr, eOutFlvFile, nullptr);
}

// One run of ours: the shared input through the encoder into an FLV file.
void RunOursToFlv(benchmark::State& state, Input& in) {
  CFerrox f;
  SetUpRun(f, in.folder.File("ours.flv"));
  if (!f.Start(1u << eOutFlvFile)) state.SkipWithError("Start failed");
  for (int i = 0; i < kFrames; ++i) {
    f.PushVideoFrame(i, -1.0, eFmtBGRA, 0, in.frames[i % 16].data(), kWidth, kHeight);
    f.PushAudio(i * 1000 / kFps, kSamplesPerFrame, in.pcm.data() + size_t(i) * kSamplesPerFrame * 4);
  }
  f.Stop();
}

void BM_FerroxToFlv(benchmark::State& state) {
  Input& in = SharedInput();
  for (auto _ : state) {
    RunOursToFlv(state, in);
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FfmpegProgramToFlv(benchmark::State& state) {
  Input& in = SharedInput();
  // The same x264 settings as our file run: preset veryfast, tune
  // zerolatency without sliced threads, psychovisual optimisation off, ABR,
  // a key frame every 4 s, our thread count.
  const int threads = CX264Encoder::ThreadCount(kHeight, CX264Encoder::AffinityCpuCount());
  std::vector<std::string> argv = {
      "ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1280x720", "-r", "25",
      "-i", in.videoFile, "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", in.audioFile, "-c:v", "libx264",
      "-preset", "veryfast", "-tune", "zerolatency", "-x264-params", "sliced-threads=0:psy=0", "-threads",
      std::to_string(threads), "-b:v", std::to_string(kVideoKbps) + "k", "-g", "100", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-b:a", "128k", "-f", "flv", in.folder.File("ffmpeg.flv")};
  for (auto _ : state) {
    std::string out;
    if (RunProgram(argv, &out, true) != 0) state.SkipWithError(out.c_str());
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

using bench::CpuSeconds;

double ProcessCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return CpuSeconds(r);
}

// The frames of the input as our converter turns them into I420, in a raw
// file for the x264 program.
const std::string& I420File() {
  static const std::string path = [] {
    Input& in = SharedInput();
    GFrameConverter c;
    c.Setup(2, kWidth, kHeight, kWidth, kHeight, 1);
    std::vector<std::vector<uint8_t>> converted(16);
    for (int i = 0; i < 16; ++i) {
      std::vector<uint8_t>& out = converted[i];
      out.resize(size_t(kWidth) * kHeight * 3 / 2);
      uint8_t* y = out.data();
      uint8_t* u = y + kWidth * kHeight;
      uint8_t* v = u + kWidth * kHeight / 4;
      RgbToYuv420(&c, in.frames[i].data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, 0, kHeight);
    }
    const std::string file = in.folder.File("video.i420");
    std::ofstream video(file, std::ios::binary);
    for (int i = 0; i < kFrames; ++i)
      video.write(reinterpret_cast<const char*>(converted[i % 16].data()), std::streamsize(converted[i % 16].size()));
    return file;
  }();
  return path;
}

// Runs a program; its CPU seconds (user + system), -1 when it failed.
double ProgramCpuSeconds(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = bench::Spawn(args, &actions);
  if (pid == 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? CpuSeconds(usage) : -1;
}

// The x264 program with our file run's settings: preset veryfast, tune
// zerolatency without sliced threads (spelled out), profile main,
// psychovisual optimisation off, ABR, a key frame every 4 s, our thread
// count.
double X264ProgramCpuSeconds() {
  const int threads = CX264Encoder::ThreadCount(kHeight, CX264Encoder::AffinityCpuCount());
  return ProgramCpuSeconds({"x264", "--quiet", "--no-progress", "--preset", "veryfast", "--bframes", "0",
                            "--force-cfr", "--no-mbtree", "--sync-lookahead", "0", "--rc-lookahead", "0",
                            "--profile", "main", "--no-psy", "--threads", std::to_string(threads), "--bitrate",
                            std::to_string(kVideoKbps), "--keyint", std::to_string(kFps * 4), "--fps",
                            std::to_string(kFps), "--input-csp", "i420", "--input-res",
                            std::to_string(kWidth) + "x" + std::to_string(kHeight), "-o", "/dev/null",
                            I420File()});
}

// The x264 library alone, in this process, with our run's parameters, on
// the same I420 from memory: the encode that every wrapper must do.
double X264LibraryCpuSeconds() {
  static const std::vector<uint8_t> frames = [] {
    std::ifstream in(I420File(), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  VideoStreamParams v{};
  v.preset[eEncX264] = 2;
  v.profile[eEncX264] = 2;
  v.multiThread = 1;
  v.lowLatency = 0;
  v.encWidth = kWidth;
  v.encHeight = kHeight;
  v.fps = float(kFps);
  v.pixelFormat = eFmtI420;
  v.bitrate = kVideoKbps;
  v.rateControl = eRcAbr;
  v.gopMax = kFps * 4;
  v.annexB = 1;
  const double before = ProcessCpuSeconds();
  x264_param_t params;
  if (!CX264Encoder::BuildParams(v, CX264Encoder::AffinityCpuCount(), &params)) return -1;
  x264_t* encoder = x264_encoder_open(&params);
  if (!encoder) return -1;
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.i_stride[0] = kWidth;
  in.img.i_stride[1] = in.img.i_stride[2] = kWidth / 2;
  const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
  x264_nal_t* nals = nullptr;
  int count = 0;
  for (int i = 0; i < kFrames && frameBytes * (i + 1) <= frames.size(); ++i) {
    uint8_t* y = const_cast<uint8_t*>(frames.data()) + frameBytes * i;
    in.img.plane[0] = y;
    in.img.plane[1] = y + kWidth * kHeight;
    in.img.plane[2] = y + kWidth * kHeight * 5 / 4;
    in.i_pts = i;
    x264_encoder_encode(encoder, &nals, &count, &in, &out);
  }
  while (x264_encoder_delayed_frames(encoder) > 0) x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
  x264_encoder_close(encoder);
  return ProcessCpuSeconds() - before;
}

// The run's AAC encode alone: the same PCM through the same encoder and
// configuration, on this thread.
double AacAloneCpuSeconds() {
  Input& in = SharedInput();
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  AacEncoder aac;
  uint32_t samples = 0, maxBytes = 0;
  if (!aac.Open(kRate, 2, &samples, &maxBytes)) return -1;
  AacConfiguration config = aac.GetConfiguration();
  config.mpegVersion = AacEncoder::kMpeg4;
  config.aacObjectType = AacEncoder::kObjectLc;
  config.allowMidside = 0;
  config.bitRate = CFerrox::AacBitRatePerChannel(128, 2, kRate);
  config.outputFormat = 0;
  config.inputFormat = AacEncoder::kInput16Bit;
  if (!aac.SetConfiguration(config)) return -1;
  std::vector<uint8_t> out(maxBytes);
  const auto* pcm = reinterpret_cast<const int16_t*>(in.pcm.data());
  const size_t total = in.pcm.size() / 2;
  for (size_t at = 0; at + samples <= total; at += samples)
    aac.Encode(pcm + at, samples, out.data(), uint32_t(out.size()));
  aac.Close();
  getrusage(RUSAGE_THREAD, &after);
  return CpuSeconds(after) - CpuSeconds(before);
}

// The whole run (BGRA in, FLV out) against the x264 program on the same
// I420 plus the AAC encode alone, in turn, CPU seconds each; ratio is ours
// over their sum (goal <= 1.02). The program carries costs of its own
// (reading its input, its threads): ratio_library sets the run against the
// x264 library alone in this process instead, the stricter floor.
void BM_RunAgainstX264AndAac(benchmark::State& state) {
  Input& in = SharedInput();
  I420File();
  double ours = 0, x264 = 0, aac = 0, library = 0;
  int64_t round = 0;
  for (auto _ : state) {
    const bool oursFirst = (round++ & 1) == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == oursFirst) {
        const double before = ProcessCpuSeconds();
        RunOursToFlv(state, in);
        ours += ProcessCpuSeconds() - before;
      } else {
        const double program = X264ProgramCpuSeconds();
        const double alone = AacAloneCpuSeconds();
        const double inProcess = X264LibraryCpuSeconds();
        if (program < 0 || alone < 0 || inProcess < 0) {
          state.SkipWithError("x264 program, library or AAC failed");
          return;
        }
        x264 += program;
        aac += alone;
        library += inProcess;
      }
    }
  }
  const double n = double(state.iterations());
  state.counters["ours_cpu_s"] = ours / n;
  state.counters["x264_cpu_s"] = x264 / n;
  state.counters["aac_cpu_s"] = aac / n;
  state.counters["x264_library_cpu_s"] = library / n;
  state.counters["ratio"] = ours / (x264 + aac);
  state.counters["ratio_library"] = ours / (library + aac);
}

// An encoder that takes frames and writes nothing: what is left is the frame
// path (stamping, letterbox, conversion, queueing).
class NullEncoder : public IVideoEncoder {
 public:
  bool Open(IEncodedVideoSink*) override { return true; }
  bool Encode(const EncoderFrame*) override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool WritesAnnexB() const override { return true; }
  bool Probe(int*, int*, int*) override { return true; }
};

// Args: encoded width, encoded height, conversion workers allowed.
void BM_FramePath1080p(benchmark::State& state) {
  Input& in = SharedInput();
  const int encW = int(state.range(0)), encH = int(state.range(1));
  std::vector<uint8_t> frame;
  MakeBgraFrame(frame, 1920, 1080, 3);
  NullEncoder null;
  CFerrox f;
  f.InstallEncoder(eEncX264, &null);
  f.SetSize(encW, encH, eFmtI420);
  f.GetVideoParams()->multiThread = state.range(2) ? 1 : 0;
  std::string path = in.folder.File("path.flv");
  std::u16string p(path.begin(), path.end());
  f.SetSaveFile(p.c_str(), nullptr, nullptr, eOutFlvFile, nullptr);
  if (!f.Start(1u << eOutFlvFile)) state.SkipWithError("Start failed");
  int64_t id = 0;
  for (auto _ : state) f.PushVideoFrame(id++, -1.0, eFmtBGRA, 0, frame.data(), 1920, 1080);
  f.Stop();
  f.InstallEncoder(eEncX264, nullptr);
  state.counters["us_per_frame"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FerroxToFlv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegProgramToFlv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunAgainstX264AndAac)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_FramePath1080p)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
