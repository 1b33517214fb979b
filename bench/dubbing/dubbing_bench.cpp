// 60 s of 720p H.264/AAC plus two music clips to MP4: the engine's
// AV_Convert against the ffmpeg program run by hand with the same mix.
// One run each; wall time and the CPU time of the children (the encoder runs
// in the ffmpeg process in both cases).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "dubbing/support/media_tools.h"
#include "platform/dorvik/dorvik.h"

namespace {

// Times one conversion through the engine and one through a hand-written ffmpeg command, both
// reading the same generated media. Each benchmark passes its job as a lambda to Measure, which
// prepares the inputs once, then records wall time and child CPU time around the call. The paths
// live in globals shared by both jobs, and main removes the folder after the last run.
std::string g_dir, g_video, g_music1, g_music2;

// RUSAGE_CHILDREN counts only children that have ended and been waited for, so a difference of two
// readings covers a process only if it was reaped in between.
double ChildCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void Prepare() {
  // A set g_dir marks the media as made, so the second benchmark reuses the first one's files.
  if (!g_dir.empty()) return;
  g_dir = mediatest::MakeTempFolder("bench");
  g_video = g_dir + "/src.mp4";
  g_music1 = g_dir + "/m1.wav";
  g_music2 = g_dir + "/m2.wav";
  mediatest::MakeVideo(g_video, 60, 440, "1280x720", "libx264");
  mediatest::MakeTone(g_music1, 5, 1000, 0.3);
  mediatest::MakeTone(g_music2, 7, 1500, 0.3);
}

// Prepare runs before the loop, which keeps media generation out of both figures. The counters are
// overwritten on each pass, so they hold the last iteration; the benchmarks here are registered
// with just one.
template <class Fn>
void Measure(benchmark::State& state, Fn run) {
  Prepare();
  for (auto _ : state) {
    double cpu0 = ChildCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The registrations use UseManualTime, so this value is what the library reports as the time.
    state.SetIterationTime(wall);
    state.counters["cpu_s"] = ChildCpuSeconds() - cpu0;
    state.counters["wall_s"] = wall;
    if (!ok) state.SkipWithError("conversion failed");
  }
}

void BM_AVConvert(benchmark::State& state) {
  Measure(state, [] {
    int32_t h = AV_Open();
    AV_SetInputpath(h, g_video.c_str());
    AV_SetOutputFormatEx(h, kAVFormatMp4);
    AVVideoInfo v{};
    std::strcpy(v.codec, "h264");
    AV_SetVideoAttr(h, v);
    AVAudioInfo a{};
    std::strcpy(a.codec, "aac");
    a.channels = 2;
    a.sampleRate = 44100;
    a.bitrate = 128000;
    AV_SetAudioAttr(h, a);
    AV_SetAudioAttrEx(h, 0, 100);
    // The last numbers before the volume are start and end in milliseconds: 5000 to 35000 is the
    // 30 s that the reference gets from atrim=duration=30 and a 5000 ms delay.
    AV_AddAudioBackgroundMedia(h, g_music1.c_str(), 5000, 35000, 0.8);
    AV_AddAudioDubbingMedia(h, g_music2.c_str(), 20000, 50000, 0.8);
    AV_SetOutputPath(h, (g_dir + "/engine.mp4").c_str());
    int32_t ok = AV_Convert(h);
    // The result is taken before the handle is closed, and the close happens whether or not the
    // conversion succeeded.
    AV_Close(h);
    return ok != 0;
  });
}

void BM_FfmpegProgram(benchmark::State& state) {
  Measure(state, [] {
    // -stream_loop -1 repeats each clip endlessly, so atrim must cut it to 30 s. The second clip
    // is delayed by 20000 ms and so ends at 50 s. duration=first ends the mix with the video's own
    // sound, and normalize=0 stops amix from scaling the inputs down.
    return mediatest::Run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", g_video, "-stream_loop", "-1", "-i",
                           g_music1, "-stream_loop", "-1", "-i", g_music2, "-filter_complex",
                           "[1:a]atrim=duration=30,volume=0.8,adelay=delays=5000:all=1[m1];"
                           "[2:a]atrim=duration=30,volume=0.8,adelay=delays=20000:all=1[m2];"
                           "[0:a][m1][m2]amix=inputs=3:duration=first:normalize=0[a]",
                           "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           "-b:a", "128k", g_dir + "/reference.mp4"}) == 0;
  });
}

BENCHMARK(BM_FfmpegProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AVConvert)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // g_dir stays empty when no benchmark ran, for example when a filter matched none, and then
  // there is no folder to remove.
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  return 0;
}
