// The desktop capture against ffmpeg's x11grab on the same 1920x1080 Xvfb.
// A child process paints the screen: a picture moving at 30 frames a second,
// and along the top a clock (the monotonic clock's milliseconds in 4 ms
// steps, Gray-coded in 16 black or white blocks) repainted as it changes, so
// that every picture of either capture tells when it was grabbed. Each
// iteration runs ours and then the reference beside the same busy loops
// (processes spinning; run the whole benchmark under taskset to pin them to
// the processors the run may use):
//   BM_CaptureCpu: the whole process's CPU per frame in steady state (between
//     the 31st and the 181st frame), ours against x11grab into nothing.
//   BM_StartToFirstPicture/<busy loops>: from the start call to the first
//     picture, by the clock the picture shows. Ours: IScreenRec::Start.
//     x11grab: the program's start, so ffmpeg's own start is measured apart,
//     from its start to the first picture of a generated source.
//   BM_Recording/<seconds>/<busy loops>/<held>: a 1080p30 recording (x264
//     veryfast, 2500 kbit/s, MP4). Ours through the SDK's exports in a host
//     program (capture_host) for <seconds> from its start call to its stop
//     call; the reference `ffmpeg -f x11grab -t <seconds>` with its stamps
//     kept. For each: the frames in the file, its first picture after the
//     start, the whole process's CPU per frame, and how early the worst stamp
//     lies before what its picture shows, against the recording's typical
//     delay (a picture stamped before what it shows: a grab answered late
//     stamped at its request). With held 1 the painter holds the server for
//     100 ms of every second, painting on, so grabs are answered late. The
//     load averages (1 minute) at the start and end tell how busy the
//     machine was besides.
//   capture_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn.h"
#include "encoder/test_util.h"
#include "platform/os/tick.h"
#include "platform/plexa/plexa.h"
#include "tests/fixtures/xvfb/gray_clock.h"
#include "tests/fixtures/xvfb/xvfb_server.h"
// Last: Xlib defines macros (Status, ...) that clash with our names.
#include <X11/Xlib.h>

namespace {

constexpr int kFps = 30;
// The warm frames cover the capture's setting up of its spare images, an
// eighth of one after each grab (about two seconds).
constexpr int kWarmFrames = 90, kMeasuredFrames = 150;
constexpr int kClockBits = 16, kClockBlock = 96, kClockUnitMs = 4;

int64_t MonotonicUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The painted screen, for the whole run.
struct ClockedScreen {
  castdesk::test::XvfbServer xvfb;
  pid_t painter = 0;
  bool ok = false;
  TempFolder runtime{"capture-bench"};
  ClockedScreen() {
    if (!xvfb.Start()) return;
    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    // The host program: no sound server asked, its companion's lock private.
    setenv("CASTDESK_AUDIO_MODEL", "simulated", 1);
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    Plexa_SetDisplay(xvfb.Display().c_str());
    // Set before the fork, so the painter has them from its first moment.
    signal(SIGUSR1, [](int) { s_holding = 1; });
    signal(SIGUSR2, [](int) { s_holding = 0; });
    painter = fork();
    if (painter == 0) Paint();
    ok = painter > 0;
  }
  ~ClockedScreen() {
    if (painter > 0) {
      kill(painter, SIGKILL);
      waitpid(painter, nullptr, 0);
    }
  }
  // Between SIGUSR1 and SIGUSR2 the painter holds the server (a server
  // grab) for the first 100 ms of every second, painting on: every other
  // client's requests wait, and are answered late.
  static inline volatile sig_atomic_t s_holding = 0;
  void Hold(bool on) const {
    if (painter > 0) kill(painter, on ? SIGUSR1 : SIGUSR2);
  }
  [[noreturn]] static void Paint() {
    // Woken on time beside the busy loops, as our capture thread is: the
    // clock it paints is what every stamp is judged by.
    os::PreferPromptWakes();
    Display* d = XOpenDisplay(nullptr);
    if (!d) _exit(1);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    uint32_t shown = ~0u;
    int64_t nextMovingUs = 0;
    bool held = false;
    for (int frame = 0;;) {
      const int64_t nowUs = MonotonicUs();
      const bool hold = s_holding && nowUs % 1000000 < 100000;
      if (hold != held) {
        held = hold;
        if (hold) XGrabServer(d);
        else XUngrabServer(d);
      }
      if (nowUs >= nextMovingUs) {
        XSetForeground(d, gc, 0x204060);
        XFillRectangle(d, root, gc, 0, kClockBlock, 1920, 1080 - kClockBlock);
        XSetForeground(d, gc, 0xF0C020);
        XFillRectangle(d, root, gc, (frame * 12) % 1600, 300 + (frame * 5) % 400, 320, 240);
        ++frame;
        nextMovingUs = nowUs + 1000000 / kFps;
      }
      const uint32_t value = uint32_t(nowUs / 1000 / kClockUnitMs);
      if (value != shown) {
        shown = value;
        castdesk::test::PaintGrayBlocks(d, root, gc, value, kClockBits, kClockBlock);
      }
      XSync(d, False);
      usleep(1000);
    }
  }
};

ClockedScreen& Screen() {
  static ClockedScreen screen;
  return screen;
}

// The clock a picture shows (16 gray bytes, one a block), in monotonic ms,
// placed in the clock's period nearest nearMs.
int64_t ShownMs(const uint8_t* blocks, int64_t nearMs) {
  const uint32_t value = castdesk::test::ReadGrayBlocks(blocks, kClockBits);
  const int64_t period = int64_t(1) << kClockBits;
  const int64_t nearUnit = nearMs / kClockUnitMs;
  int64_t unit = nearUnit - (nearUnit % period) + int64_t(value);
  if (unit - nearUnit > period / 2) unit -= period;
  if (nearUnit - unit > period / 2) unit += period;
  return unit * kClockUnitMs;
}

// A child's standard output and its resource use; killed at the deadline.
struct ChildRun {
  bool ok = false;
  std::string out;
  rusage usage{};
  int64_t startUs = 0;
  int64_t firstByteUs = 0;  // when its first output came
};

ChildRun RunChild(const std::vector<std::string>& argv, int deadlineSeconds, size_t stopAfterBytes = 0) {
  ChildRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  run.startUs = MonotonicUs();
  const pid_t pid = bench::Spawn(argv, &actions);
  close(fds[1]);
  if (pid == 0) {
    close(fds[0]);
    return run;
  }
  const int64_t untilUs = run.startUs + int64_t(deadlineSeconds) * 1000000;
  bool killed = false;
  for (;;) {
    const int64_t leftUs = untilUs - MonotonicUs();
    if (leftUs <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(std::min<int64_t>(leftUs / 1000 + 1, 1000))) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    if (run.firstByteUs == 0) run.firstByteUs = MonotonicUs();
    run.out.append(buf, size_t(n));
    if (stopAfterBytes && run.out.size() >= stopAfterBytes) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  wait4(pid, &status, 0, &run.usage);
  run.ok = killed ? stopAfterBytes != 0 && run.out.size() >= stopAfterBytes
                  : WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Processes that spin until they are killed, on the processors this one may
// use.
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

// ------------------------------------------------------------ CPU per frame

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Ours: every thread of this process (the painter and the loops are
// processes of their own) over kMeasuredFrames after kWarmFrames.
struct ProcessMeter {
  std::mutex mutex;
  std::condition_variable done;
  int frames = 0;
  double startCpu = 0, cpu = -1;
  static void OnFrame(int, const PlexaFrameInfo*, const void*, void* user) {
    auto* m = static_cast<ProcessMeter*>(user);
    std::lock_guard<std::mutex> lock(m->mutex);
    ++m->frames;
    if (m->frames == kWarmFrames + 1) m->startCpu = ProcessCpuSeconds();
    if (m->frames == kWarmFrames + 1 + kMeasuredFrames) {
      m->cpu = ProcessCpuSeconds() - m->startCpu;
      m->done.notify_all();
    }
  }
};

double OurCpuPerFrameMs() {
  IScreenRec* screen = CreateScreenRec();
  ProcessMeter meter;
  screen->SetArea(0, 0, 0, 0);
  if (!screen->Start(float(kFps), nullptr, &ProcessMeter::OnFrame, &meter)) {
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

// x11grab's CPU between the progress reports of its 91st and 241st frame,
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
      "-draw_mouse", "0", "-framerate", "30", "-video_size", "1920x1080", "-i", Screen().xvfb.Display(),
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
  const int64_t untilUs = MonotonicUs() + 60000000;
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (MonotonicUs() > untilUs) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(pipeFds[0], buf, sizeof(buf));
    if (n <= 0) break;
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
  if (!Screen().ok) return state.SkipWithError("no Xvfb");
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

// ------------------------------------------------------------ first picture

// The clock shown by a BGRX picture of the whole screen.
int64_t ShownMsOfScreen(const uint8_t* bgrx, int stride, int64_t nearMs) {
  uint8_t blocks[kClockBits];
  for (int bit = 0; bit < kClockBits; ++bit) {
    const uint8_t* p = bgrx + size_t(kClockBlock / 2) * size_t(stride) + size_t(bit * kClockBlock + kClockBlock / 2) * 4;
    blocks[bit] = p[1];
  }
  return ShownMs(blocks, nearMs);
}

struct FirstPicture {
  std::mutex mutex;
  std::condition_variable done;
  int64_t shownMs = -1;
  static void OnFrame(int, const PlexaFrameInfo* info, const void* pixels, void* user) {
    auto* f = static_cast<FirstPicture*>(user);
    std::lock_guard<std::mutex> lock(f->mutex);
    if (f->shownMs >= 0 || !pixels) return;
    f->shownMs = ShownMsOfScreen(static_cast<const uint8_t*>(pixels), info->stride ? info->stride : info->width * 4,
                                 MonotonicUs() / 1000);
    f->done.notify_all();
  }
};

// From Start to the first picture, by the clock it shows (painted up to a
// few ms before it was grabbed, so a little below 0 at best); NaN when none
// came.
double OurFirstPictureMs() {
  FirstPicture first;
  const int64_t startUs = MonotonicUs();
  IScreenRec* screen = CreateScreenRec();
  screen->SetArea(0, 0, 0, 0);
  if (!screen->Start(float(kFps), nullptr, &FirstPicture::OnFrame, &first)) {
    DestroyScreenRec(screen);
    return NAN;
  }
  {
    std::unique_lock<std::mutex> lock(first.mutex);
    first.done.wait_for(lock, std::chrono::seconds(30), [&] { return first.shownMs >= 0; });
  }
  DestroyScreenRec(screen);
  return first.shownMs < 0 ? NAN : double(first.shownMs) - double(startUs) / 1000.0;
}

// From the program's start to its first picture: x11grab's by the clock it
// shows; a tiny generated source's by when its bytes came (the program's own
// start). NaN when none came.
double FfmpegFirstPictureMs(bool x11grab) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  if (x11grab) {
    argv.insert(argv.end(), {"-f", "x11grab", "-draw_mouse", "0", "-framerate", "30", "-video_size",
                             "1920x1080", "-i", Screen().xvfb.Display()});
  } else {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "color=black:s=16x16:r=30"});
  }
  argv.insert(argv.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr0", "pipe:1"});
  const size_t bytes = x11grab ? size_t(1920) * 1080 * 4 : 16 * 16 * 4;
  const ChildRun run = RunChild(argv, 30, bytes);
  if (!run.ok) return NAN;
  if (!x11grab) return double(run.firstByteUs - run.startUs) / 1000.0;
  const int64_t shown = ShownMsOfScreen(reinterpret_cast<const uint8_t*>(run.out.data()), 1920 * 4, run.startUs / 1000);
  return double(shown) - double(run.startUs) / 1000.0;
}

void BM_StartToFirstPicture(benchmark::State& state) {
  if (!Screen().ok) return state.SkipWithError("no Xvfb");
  std::vector<double> ours, x11grab, ffmpegStart;
  for (auto _ : state) {
    BusyLoops busy(int(state.range(0)));
    const double o = OurFirstPictureMs();
    const double r = FfmpegFirstPictureMs(true);
    const double s = FfmpegFirstPictureMs(false);
    if (std::isnan(o) || std::isnan(r) || std::isnan(s)) return state.SkipWithError("a capture failed");
    ours.push_back(o);
    x11grab.push_back(r);
    ffmpegStart.push_back(s);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(ours);
  state.counters["ours_max_ms"] = *std::max_element(ours.begin(), ours.end());
  state.counters["x11grab_ms"] = median(x11grab);
  state.counters["x11grab_max_ms"] = *std::max_element(x11grab.begin(), x11grab.end());
  state.counters["ffmpeg_start_ms"] = median(ffmpegStart);
  // x11grab's own part: its program's start taken out.
  state.counters["x11grab_own_ms"] = median(x11grab) - median(ffmpegStart);
}

// ------------------------------------------------------------ recordings

// A recording read back: its frames, the first picture's clock, and the
// worst stamp before what its picture shows against the typical delay.
struct Recording {
  bool ok = false;
  int frames = 0;
  double firstPictureMs = 0;  // after the start
  double earlyMs = 0;
  double cpuMsPerFrame = 0;
};

Recording ReadRecording(const std::string& file, int64_t startUs) {
  Recording r;
  std::string times, pixels;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
              "csv=p=0", file},
             &times);
  const std::string crop = "crop=" + std::to_string(kClockBits * kClockBlock) + ":" + std::to_string(kClockBlock) +
                           ":0:0,scale=" + std::to_string(kClockBits) + ":1:flags=area";
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vf", crop, "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "rawvideo",
              "-pix_fmt", "gray", "-"},
             &pixels);
  std::vector<double> delays;  // the clock shown less the stamp
  std::istringstream lines(times);
  std::string line;
  double firstPts = 0;
  for (size_t i = 0; std::getline(lines, line);) {
    if (line.empty()) continue;
    if ((i + 1) * kClockBits > pixels.size()) break;
    const double ptsMs = std::atof(line.c_str()) * 1000.0;
    const int64_t shown = ShownMs(reinterpret_cast<const uint8_t*>(pixels.data()) + i * kClockBits, startUs / 1000);
    if (i == 0) {
      r.firstPictureMs = double(shown) - double(startUs) / 1000.0;
      firstPts = ptsMs;
    }
    delays.push_back(double(shown) - (ptsMs - firstPts));
    ++i;
  }
  r.frames = int(delays.size());
  if (delays.empty()) return r;
  std::vector<double> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  const double typical = sorted[sorted.size() / 2];
  r.earlyMs = sorted.back() - typical;
  r.ok = true;
  return r;
}

std::string BinFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

Recording OurRecording(int seconds, const TempFolder& folder) {
  const std::string file = folder.File("ours.mp4");
  std::filesystem::remove(file);
  const ChildRun run = RunChild({BinFolder() + "/capture_host", file, std::to_string(seconds)}, seconds + 60);
  const size_t at = run.out.find("start_us ");
  if (!run.ok || at == std::string::npos) return {};
  Recording r = ReadRecording(file, std::atoll(run.out.c_str() + at + 9));
  if (r.frames > 0) r.cpuMsPerFrame = bench::CpuSeconds(run.usage) * 1000.0 / r.frames;
  return r;
}

Recording X11grabRecording(int seconds, const TempFolder& folder) {
  const std::string file = folder.File("x11grab.mp4");
  const ChildRun run =
      RunChild({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30",
                "-video_size", "1920x1080", "-i", Screen().xvfb.Display(), "-t", std::to_string(seconds), "-c:v",
                "libx264", "-preset", "veryfast", "-b:v", "2500k", "-pix_fmt", "yuv420p", "-fps_mode", "passthrough",
                file},
               seconds + 60);
  if (!run.ok) return {};
  Recording r = ReadRecording(file, run.startUs);
  if (r.frames > 0) r.cpuMsPerFrame = bench::CpuSeconds(run.usage) * 1000.0 / r.frames;
  return r;
}

void BM_Recording(benchmark::State& state) {
  if (!Screen().ok) return state.SkipWithError("no Xvfb");
  const int seconds = int(state.range(0));
  struct Held {
    explicit Held(bool on) : on(on) { Screen().Hold(on); }
    ~Held() { Screen().Hold(false); }
    bool on;
  } held(state.range(2) != 0);
  TempFolder folder;
  int fewestOurs = 1 << 30, worstMargin = 1 << 30;
  double loadBefore = 0, loadAfter = 0;
  Recording sumOurs, sumRef;
  double latestOurs = 0, latestRef = 0, earliestOurs = 0, earliestRef = 0;
  int runs = 0;
  for (auto _ : state) {
    loadBefore = LoadAverage();
    Recording o, r;
    {
      BusyLoops busy(int(state.range(1)));
      o = OurRecording(seconds, folder);
      r = X11grabRecording(seconds, folder);
      loadAfter = LoadAverage();
    }
    if (!o.ok || !r.ok) return state.SkipWithError("a recording failed");
    fewestOurs = std::min(fewestOurs, o.frames);
    worstMargin = std::min(worstMargin, o.frames - r.frames);
    latestOurs = std::max(latestOurs, o.firstPictureMs);
    latestRef = std::max(latestRef, r.firstPictureMs);
    earliestOurs = std::max(earliestOurs, o.earlyMs);
    earliestRef = std::max(earliestRef, r.earlyMs);
    sumOurs.frames += o.frames;
    sumRef.frames += r.frames;
    sumOurs.cpuMsPerFrame += o.cpuMsPerFrame;
    sumRef.cpuMsPerFrame += r.cpuMsPerFrame;
    ++runs;
  }
  state.counters["ours_frames"] = double(sumOurs.frames) / runs;
  state.counters["x11grab_frames"] = double(sumRef.frames) / runs;
  state.counters["ours_fewest"] = fewestOurs;
  state.counters["worst_margin"] = worstMargin;  // ours less x11grab's, the worst run
  state.counters["of_frames"] = seconds * kFps;
  state.counters["ours_first_ms"] = latestOurs;  // the latest run's
  state.counters["x11grab_first_ms"] = latestRef;
  state.counters["ours_early_ms"] = earliestOurs;  // the worst stamp of all runs
  state.counters["x11grab_early_ms"] = earliestRef;
  state.counters["ours_cpu_ms_per_frame"] = sumOurs.cpuMsPerFrame / runs;
  state.counters["x11grab_cpu_ms_per_frame"] = sumRef.cpuMsPerFrame / runs;
  state.counters["cpu_ratio"] = sumOurs.cpuMsPerFrame / sumRef.cpuMsPerFrame;
  state.counters["load_start"] = loadBefore;
  state.counters["load_end"] = loadAfter;
}

}  // namespace

BENCHMARK(BM_CaptureCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StartToFirstPicture)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Recording)
    ->ArgNames({"s", "busy", "held"})
    ->Args({5, 0, 0})
    ->Args({5, 12, 0})
    ->Args({5, 12, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Recording)
    ->ArgNames({"s", "busy", "held"})
    ->Args({60, 12, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
