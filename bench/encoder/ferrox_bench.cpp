// The encoding run against the ffmpeg program doing the same job, and the
// frame path's own cost per frame.
//   encoder_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/ferrox_object.h"
#include "bench/encoder/bench_input.h"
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

void BM_FerroxToFlv(benchmark::State& state) {
  Input& in = SharedInput();
  for (auto _ : state) {
    CFerrox f;
    SetUpRun(f, in.folder.File("ours.flv"));
    if (!f.Start(1u << eOutFlvFile)) state.SkipWithError("Start failed");
    for (int i = 0; i < kFrames; ++i) {
      f.PushVideoFrame(i, -1.0, eFmtBGRA, 0, in.frames[i % 16].data(), kWidth, kHeight);
      f.PushAudio(i * 1000 / kFps, kSamplesPerFrame, in.pcm.data() + size_t(i) * kSamplesPerFrame * 4);
    }
    f.Stop();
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

// An encoder that takes frames and writes nothing: what is left is the frame
// path (stamping, letterbox, conversion, queueing).
class NullEncoder : public IVideoEncoder {
 public:
  bool Open(CBaseContainer*) override { return true; }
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
BENCHMARK(BM_FramePath1080p)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
