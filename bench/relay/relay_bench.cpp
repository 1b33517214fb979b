// CPU time per frame: the relay player decoding and drawing every frame of a
// 1280x720 25 fps file as BGRA, against `ffmpeg -threads 1 ... -f rawvideo
// -pix_fmt bgra`. Both decode on one thread. One run each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "encoder/test_util.h"
#include "platform/flash/flash.h"
#include "platform/os/codepage.h"
#include "platform/os/folders.h"
#include "studio/relay/flv_reader.h"

namespace {

// Has to agree with the rate and the length given to ffmpeg in ClipPath, because both benchmarks
// divide by it.
constexpr int kFrames = 125;  // 5 s at 25 fps

// The clip is made on the first call and shared by both benchmarks; the process id in the name
// keeps runs at the same time apart.
const std::string& ClipPath() {
  static std::string path = [] {
    std::string p = "/tmp/relay_bench_" + std::to_string(getpid()) + ".mp4";
    std::string out;
    RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=44100", "-t", "5", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", p},
               &out, true);
    return p;
  }();
  // Statics are destroyed in reverse order of construction, so the remover runs while path still
  // exists.
  static struct Remover { ~Remover() { unlink(path.c_str()); } } remover;
  return path;
}

// RUSAGE_SELF measures the player, which works in this process; RUSAGE_CHILDREN measures programs
// that have ended and been waited for. Both are running totals, so callers subtract an earlier
// reading.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int g_lastStatus = 0;
void OnReport(int status, intptr_t, intptr_t) { g_lastStatus = status; }

void BM_PlayerToBgra(benchmark::State& state) {
  std::string movie = os::FolderOf(os::ExecutablePath()) + "/RtmpPlayer.swf";
  for (auto _ : state) {
    CFlvReader reader;
    // Cleared so that the final status of an earlier run cannot end the loop below before it
    // starts.
    g_lastStatus = 0;
    if (!reader.Init(&OnReport, 0, 0, os::Utf8ToUtf16(movie).c_str())) {
      state.SkipWithError("no player");
      return;
    }
    double cpu0 = CpuSeconds(RUSAGE_SELF);
    reader.Open(os::Utf8ToUtf16(ClipPath()).c_str(), 0);
    reader.Start(0);
    int frames = 0;
    // Runs until one of these three statuses is reported. The 2 ms pause is far shorter than the
    // 40 ms between frames at 25 fps, and sleeping adds next to no CPU time.
    while (g_lastStatus != 13 && g_lastStatus != 4 && g_lastStatus != 19) {
      flash::PumpMessages();
      if (reader.ReadFrame(true, 0)) ++frames;
      usleep(2000);
    }
    double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    reader.Close();
    reader.Uninit();
    // Divides by the frames in the clip, not by those drawn, as the ffmpeg side does; frames_drawn
    // shows whether the two agree. For example, 0.5 s over 125 frames is 4 ms.
    state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / kFrames;
    state.counters["frames_drawn"] = frames;
  }
}
BENCHMARK(BM_PlayerToBgra)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FfmpegToBgra(benchmark::State& state) {
  for (auto _ : state) {
    double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    std::string out;
    RunProgram({"ffmpeg", "-v", "error", "-threads", "1", "-i", ClipPath(), "-threads", "1", "-f", "rawvideo",
                "-pix_fmt", "bgra", "-y", "/dev/null"},
               &out, true);
    state.counters["cpu_ms_per_frame"] = (CpuSeconds(RUSAGE_CHILDREN) - cpu0) * 1000.0 / kFrames;
  }
}
BENCHMARK(BM_FfmpegToBgra)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
