// The desktop capture against ffmpeg's x11grab on the same 1920x1080 Xvfb (a
// picture moving at 30 frames a second, painted by a child process so its
// work is not counted). Each iteration runs ours and then the reference, so
// both see the same machine:
//   BM_CaptureCpu: CPU per frame in steady state. Ours: the capture thread's
//     own CPU clock between its 31st and its 181st frame. x11grab: the CPU of
//     all its threads (schedstat) between its progress reports past the 30th
//     and past the 180th frame.
//   BM_FramesDelivered/<seconds>/<busy loops>: frames in the file of a
//     1080p30 recording (x264 veryfast, 2500 kbit/s, MP4) against the frames
//     due between its first and last stamp and against seconds x 30; ours
//     through the recorder for <s> from when it takes pictures, the reference
//     `ffmpeg -f x11grab -t <s>` with its stamps kept (<s> from its first
//     frame), both beside the same number of busy loops (processes
//     spinning on a processor each, started before ours and stopped after the
//     reference). The load averages (1 minute) at its start and end tell how
//     busy the machine was besides.
//   capture_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/test_util.h"
#include "sdk/recorder/recorder.h"
#include "bench/painted_screen.h"
#include "bench/spawn.h"
#include "tests/fixtures/devices/silent_front.h"
#include "tests/fixtures/xvfb/xvfb_server.h"
// Last: Xlib defines macros (Status, ...) that clash with our names.
#include <X11/Xlib.h>

namespace {

constexpr int kFps = 30;
constexpr int kWarmFrames = 30, kMeasuredFrames = 150;

using bench::SharedScreen;

// Runs a program with its output discarded; its CPU seconds.
bool RunTimed(const std::vector<std::string>& argv, double* cpuSeconds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = bench::Spawn(argv, &actions);
  if (pid == 0) return false;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  *cpuSeconds = bench::CpuSeconds(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Ours: the capture thread's CPU over kMeasuredFrames after kWarmFrames.
struct ThreadMeter {
  std::mutex mutex;
  std::condition_variable done;
  int frames = 0;
  double startCpu = 0, cpu = -1;
  static void OnFrame(int, const PlexaFrameInfo*, const void*, void* user) {
    auto* m = static_cast<ThreadMeter*>(user);
    std::lock_guard<std::mutex> lock(m->mutex);
    ++m->frames;
    if (m->frames == kWarmFrames + 1) m->startCpu = ThreadCpuSeconds();
    if (m->frames == kWarmFrames + 1 + kMeasuredFrames) {
      m->cpu = ThreadCpuSeconds() - m->startCpu;
      m->done.notify_all();
    }
  }
};

double OurCpuPerFrameMs() {
  IScreenRec* screen = CreateScreenRec();
  ThreadMeter meter;
  screen->SetArea(0, 0, 0, 0);
  if (!screen->Start(float(kFps), nullptr, &ThreadMeter::OnFrame, &meter)) {
    DestroyScreenRec(screen);
    return -1;
  }
  {
    std::unique_lock<std::mutex> lock(meter.mutex);
    meter.done.wait_for(lock, std::chrono::seconds(60), [&] { return meter.cpu >= 0; });
  }
  screen->Stop();
  DestroyScreenRec(screen);
  return meter.cpu < 0 ? -1 : meter.cpu * 1000.0 / kMeasuredFrames;
}

// CPU seconds of all threads of a running process, to the nanosecond.
double ProcessCpuSeconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (stat >> ns) total += double(ns) / 1e9;
  }
  return total;
}

// x11grab's CPU between the progress reports of its 31st and 181st frame,
// read from the running process.
double X11grabCpuPerFrameMs() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-stats_period", "0.2", "-f", "x11grab",
      "-draw_mouse", "0", "-framerate", "30", "-video_size", "1920x1080", "-i", SharedScreen().xvfb.Display(),
      "-frames:v", std::to_string(kWarmFrames + kMeasuredFrames + 30), "-c:v", "copy", "-f", "null", "-"};
  const pid_t pid = bench::Spawn(argv, &actions);
  close(pipeFds[1]);
  if (pid == 0) {
    close(pipeFds[0]);
    return -1;
  }
  double startCpu = -1, endCpu = -1;
  long startFrame = 0, endFrame = 0;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) {
    text.append(buf, size_t(n));
    for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      if (text.compare(0, 6, "frame=") != 0) continue;
      const long frame = std::atol(text.c_str() + 6);
      if (startCpu < 0 && frame > kWarmFrames) {
        startCpu = ProcessCpuSeconds(pid);
        startFrame = frame;
      } else if (endCpu < 0 && frame > kWarmFrames + kMeasuredFrames) {
        endCpu = ProcessCpuSeconds(pid);
        endFrame = frame;
      }
    }
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (startCpu < 0 || endCpu < 0 || endFrame <= startFrame) return -1;
  return (endCpu - startCpu) * 1000.0 / double(endFrame - startFrame);
}

void BM_CaptureCpu(benchmark::State& state) {
  if (!SharedScreen().ok) return state.SkipWithError("no Xvfb");
  double ours = 0, reference = 0;
  int runs = 0;
  for (auto _ : state) {
    const double o = OurCpuPerFrameMs();
    const double r = X11grabCpuPerFrameMs();
    if (o < 0) return state.SkipWithError("our capture failed");
    if (r <= 0) return state.SkipWithError("x11grab failed");
    ours += o;
    reference += r;
    ++runs;
  }
  state.counters["ours_ms_per_frame"] = ours / runs;
  state.counters["x11grab_ms_per_frame"] = reference / runs;
  state.counters["ratio"] = ours / reference;
}

// Video packets of a file and the span of their stamps in seconds.
bool CountFrames(const std::string& file, int* packets, double* span) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
              file},
             &out);
  double first = 0, last = 0;
  int count = 0;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.empty()) continue;
    const double t = std::atof(line.c_str());
    if (count == 0 || t < first) first = count == 0 ? t : std::min(first, t);
    last = count == 0 ? t : std::max(last, t);
    ++count;
  }
  *packets = count;
  *span = last - first;
  return count > 0;
}

struct Delivered {
  int frames = 0;
  int due = 0;
};

Delivered OurRecording(int seconds, const TempFolder& folder) {
  Delivered d;
  IFerrox* encoder = CreateFerrox();
  castdesk::test::SilentFront front;
  CRecAudio audio(&front);
  std::unique_ptr<ILiveClient> live(CreateKeylessLiveClient());
  RecorderDeps deps;
  deps.encoder = encoder;
  deps.audio = &audio;
  deps.front = &front;
  deps.live = live.get();
  deps.capture.CreateScreenRec = &CreateScreenRec;
  deps.capture.DestroyScreenRec = &DestroyScreenRec;
  const std::string file = folder.File("ours.mp4");
  {
    CRecorder recorder(deps);
    recorder.Init(nullptr, nullptr, nullptr, nullptr);
    encoder->SetFps(float(kFps));
    encoder->SetPreset(eEncX264, 2);  // veryfast
    encoder->SetBitrate(eRcAbr, 2500, 0, 0);
    encoder->SetSize(1920, 1080, 1);
    std::u16string path(file.begin(), file.end());
    encoder->SetSaveFile(path.c_str(), nullptr, nullptr, eOutMp4File, nullptr);
    if (recorder.SetSource_Desktop(0, 0, nullptr, 1)) {
      recorder.StartPublish(1u << eOutMp4File, 0);
      // The seconds count from the first picture, as x11grab's from its
      // first frame: pictures are taken from the live status on, the first
      // within a frame's time; the encoder's start before that takes no
      // frame from either.
      int32_t& status = recorder.GetStatus()->status;
      for (int i = 0; i < 2000 && std::atomic_ref<int32_t>(status).load() != eLiveLiveing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(1000 / kFps));
      recorder.StopPublish();
    }
    recorder.Uninit();
  }
  DestroyFerrox(encoder);
  double span = 0;
  if (CountFrames(file, &d.frames, &span)) d.due = int(std::lround(span * kFps)) + 1;
  return d;
}

Delivered X11grabRecording(int seconds, const TempFolder& folder) {
  Delivered d;
  const std::string file = folder.File("x11grab.mp4");
  double cpu = 0;
  RunTimed({"ffmpeg", "-nostdin", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30", "-video_size",
            "1920x1080", "-i", SharedScreen().xvfb.Display(), "-t", std::to_string(seconds), "-c:v", "libx264",
            "-preset", "veryfast", "-b:v", "2500k", "-pix_fmt", "yuv420p", "-vsync", "passthrough", file},
           &cpu);
  double span = 0;
  if (CountFrames(file, &d.frames, &span)) d.due = int(std::lround(span * kFps)) + 1;
  return d;
}

// Processes that spin until they are killed, each on whatever processor the
// scheduler gives it.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : m_pids) kill(pid, SIGKILL);
    for (const pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> m_pids;
};

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void BM_FramesDelivered(benchmark::State& state) {
  if (!SharedScreen().ok) return state.SkipWithError("no Xvfb");
  const int seconds = int(state.range(0));
  TempFolder folder;
  Delivered ours, reference;
  double loadBefore = 0, loadAfter = 0;
  for (auto _ : state) {
    loadBefore = LoadAverage();
    Delivered o, r;
    {
      BusyLoops busy(int(state.range(1)));
      o = OurRecording(seconds, folder);
      r = X11grabRecording(seconds, folder);
      loadAfter = LoadAverage();
    }
    if (!o.due || !r.due) return state.SkipWithError("a recording failed");
    ours.frames += o.frames;
    ours.due += o.due;
    reference.frames += r.frames;
    reference.due += r.due;
  }
  state.counters["ours_frames"] = ours.frames;
  state.counters["ours_due"] = ours.due;
  state.counters["x11grab_frames"] = reference.frames;
  state.counters["x11grab_due"] = reference.due;
  state.counters["ours_delivered"] = double(ours.frames) / ours.due;
  state.counters["x11grab_delivered"] = double(reference.frames) / reference.due;
  state.counters["of_frames"] = double(seconds * kFps * int(state.iterations()));
  state.counters["load_start"] = loadBefore;
  state.counters["load_end"] = loadAfter;
}

}  // namespace

BENCHMARK(BM_CaptureCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FramesDelivered)
    ->ArgNames({"s", "busy"})
    ->ArgsProduct({{15, 60}, {0, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
