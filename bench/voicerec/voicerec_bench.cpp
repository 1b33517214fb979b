// CPU time per second of audio to encode 60 s of 44.1 kHz stereo PCM through
// the recorder's capture callback (the LAME adapter and the file writes, in
// 200 ms buffers, not paced), against the lame program encoding the same PCM
// with the same settings. One run each, in the same process run:
//   voicerec_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "voicerec/lame_adapter.h"
#include "voicerec/record_audio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;
constexpr int kSeconds = 60;
// 44100 / 5 = 8820 frames, or 35280 bytes at 4 bytes per stereo frame. The 60 s divide into
// exactly 300 such buffers; the feeding loop relies on that, as it passes a full buffer each time.
constexpr int kBufferFrames = kRate / 5;  // 200 ms

// Holds the same samples in memory for the callback path and in a file for the lame program, so
// both encode identical input.
struct Input {
  fs::path folder;
  std::vector<int16_t> pcm;  // interleaved stereo
  fs::path pcmFile;
  Input() {
    std::string pattern = (fs::temp_directory_path() / "voicerec-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data())) folder = pattern;
    // Speech-like enough for the psychoacoustic model: two moving tones and noise.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.03);
    // 44100 * 60 * 2 = 5,292,000 samples, two for each frame.
    pcm.resize(size_t(kRate) * kSeconds * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      const double t = double(i) / kRate;
      const double v = 0.3 * std::sin(2 * M_PI * (220 + 40 * std::sin(t)) * t) +
                       0.2 * std::sin(2 * M_PI * 1250 * t) * std::sin(2 * M_PI * 3 * t);
      // The noise has no upper bound, so the sum is clamped before scaling; without that a rare
      // peak could leave the 16-bit range and wrap.
      pcm[2 * i] = int16_t(std::lround(std::clamp(v + noise(random), -1.0, 1.0) * 32767));
      // The right channel is quieter and has its own noise, so the two channels are alike but not
      // equal and joint stereo has a difference to encode.
      pcm[2 * i + 1] = int16_t(std::lround(std::clamp(0.8 * v + noise(random), -1.0, 1.0) * 32767));
    }
    pcmFile = folder / "input.pcm";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before lame opens it.
    std::ofstream(pcmFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  }
  ~Input() {
    // The error_code form does not throw on a file system error, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// Built on first use, before either benchmark starts its measurement, and removed with its folder
// when the process exits.
Input& SharedInput() {
  static Input input;
  return input;
}

// Counts the calling thread alone, so it covers the encoding only because CaptureCallback is
// called directly on the benchmark's thread.
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Kept outside the benchmarks so that main can print their ratio; 0 means that the benchmark did
// not get a result.
double g_oursCpu = 0, g_lameCpu = 0;

void BM_SorvaneCallbackPath(benchmark::State& state) {
  Input& in = SharedInput();
  // Loaded ahead of the timed part, so the cost of loading the library is not counted.
  if (!sorvane::LoadLameEncoder()) return state.SkipWithError("libmp3lame could not be loaded");
  for (auto _ : state) {
    const double begin = ThreadCpuSeconds();
    sorvane::RecorderRecord record;
    record.encoder = std::make_unique<sorvane::EncoderState>();
    if (!sorvane::InitEncoder(record)) return state.SkipWithError("beInitStream failed");
    record.file = std::fopen((in.folder / "ours.mp3").c_str(), "wb");
    if (!record.file) return state.SkipWithError("cannot write the output");
    const intptr_t user = reinterpret_cast<intptr_t>(&record);
    // The index counts stereo frames, so the sample offset is twice and the byte length four times
    // the frame count.
    for (size_t frame = 0; frame < in.pcm.size() / 2; frame += kBufferFrames)
      sorvane::CaptureCallback(0, 0, 0, in.pcm.data() + frame * 2, kBufferFrames * 4, user);
    // Flushing and releasing stay inside the timed span, since lame's usage also includes
    // finishing its file. The file size is read only after both.
    sorvane::FlushEncoder(record);
    sorvane::ReleaseRecording(record);
    const double cpu = ThreadCpuSeconds() - begin;
    // With UseManualTime this makes the CPU time, not the elapsed time, the reported time of the
    // iteration.
    state.SetIterationTime(cpu);
    g_oursCpu = cpu;
  }
  state.counters["cpu_ms_per_audio_s"] = g_oursCpu * 1000.0 / kSeconds;
  state.counters["mp3_bytes"] = double(fs::file_size(in.folder / "ours.mp3"));
}

void BM_LameProgram(benchmark::State& state) {
  Input& in = SharedInput();
  const std::string out = (in.folder / "lame.mp3").string();
  // The rate, sample format and channel layout describe the raw file that Input writes, which has
  // no header to tell lame. At 128 kbit/s, 60 s come to about 960,000 bytes, a check for
  // mp3_bytes.
  std::vector<std::string> args = {"lame", "--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed",
                                   "--little-endian", "-m", "j", "-b", "128", "--cbr", "--nores", "-t",
                                   in.pcmFile.string(), out};
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // program is started.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "lame", nullptr, nullptr, argv.data(), environ) != 0)
      return state.SkipWithError("the lame program could not be started");
    int status = 0;
    rusage usage{};
    // The usage covers the whole life of the program, its startup and file reading included.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return state.SkipWithError("lame failed");
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    state.SetIterationTime(cpu);
    g_lameCpu = cpu;
  }
  state.counters["cpu_ms_per_audio_s"] = g_lameCpu * 1000.0 / kSeconds;
  state.counters["mp3_bytes"] = double(fs::file_size(out));
}

BENCHMARK(BM_SorvaneCallbackPath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LameProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed only when both benchmarks ran; a filter that picks one leaves the other at 0. For
  // example, 0.6 s against 0.5 s prints 1.200.
  if (g_oursCpu > 0 && g_lameCpu > 0)
    std::printf("CPU time ratio, callback path / lame program: %.3f\n", g_oursCpu / g_lameCpu);
  return 0;
}
