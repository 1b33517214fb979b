// The desktop source against the ffmpeg program on the same Xvfb
// (1920x1080, a picture moving at 30 frames a second, painted by a child
// process so its work is not counted):
//   (a) CPU per frame of the capture thread alone against x11grab into null;
//   (b) frame arrival to the return of the encoder's PushVideoFrame (median,
//       p99; preview off and on) and the process CPU per frame of a 20 s FLV
//       run (x264 veryfast, 2500 kbit/s) against x11grab into libx264.
//   ondral_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/test_util.h"
#include "sdk/recorder/recorder.h"
#include "tests/encoder/forwarding_encoder.h"
#include "bench/painted_screen.h"
#include "bench/spawn.h"
#include "tests/fixtures/devices/silent_front.h"
#include "tests/fixtures/xvfb/xvfb_server.h"
// Last: Xlib defines macros (Status, ...) that clash with our names.
#include <X11/Xlib.h>

namespace {

// Sets our own capture and encoder rate; the ffmpeg command lines below carry their 30 as text, so
// a change here must be made there too for the runs to stay comparable.
constexpr int kFps = 30;

// RUSAGE_SELF sums the threads of this process and leaves out its children, so the forked
// painter's drawing does not show up in our figures.
double CpuSecondsSelf() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return bench::CpuSeconds(usage);
}

using bench::SharedScreen;

// Runs a program; returns its CPU seconds and the frame count it printed.
bool RunCounted(const std::vector<std::string>& argv, double* cpuSeconds, int* frames) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // ffmpeg prints its progress on stderr, so descriptor 2 is what goes into the pipe. Spawn
  // destroys the actions, which is why they are not destroyed here.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const pid_t pid = bench::Spawn(argv, &actions);
  // The parent has to drop its copy of the write end, or the read loop below would never see end
  // of file. It also makes that loop end at once when nothing was started.
  close(pipeFds[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) err.append(buf, size_t(n));
  // The pipe is read to its end before the wait, so a child with much output cannot block on a
  // full pipe while we wait for it to exit.
  close(pipeFds[0]);
  if (pid == 0) return false;
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up every child waited
  // for so far.
  wait4(pid, &status, 0, &usage);
  *cpuSeconds = bench::CpuSeconds(usage);
  // ffmpeg repeats its progress line, so the last "frame=" holds the final count. The offset 6
  // skips the key and atoi skips the padding: "frame=  300 fps=30" gives 300. Without a match the
  // count is 0, which callers must not divide by.
  const size_t at = err.rfind("frame=");
  *frames = at == std::string::npos ? 0 : std::atoi(err.c_str() + at + 6);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// (a) ours: the desktop capture thread with a callback that only counts.
void BM_OurDesktopCapture(benchmark::State& state) {
  // The first call of SharedScreen starts Xvfb and the painter and sets DISPLAY, so it has to come
  // before a capture object is made.
  if (!SharedScreen().ok) return state.SkipWithError("no Xvfb");
  double cpuPerFrameMs = 0;
  for (auto _ : state) {
    IScreenRec* screen = CreateScreenRec();
    // The count is atomic because the callback raises it from the capture thread while this thread
    // sleeps.
    std::atomic<int> frames{0};
    screen->SetArea(0, 0, 0, 0);
    // Read before Start and again after Stop, so the cost of starting and stopping is spread over
    // the frames as well.
    const double before = CpuSecondsSelf();
    screen->Start(float(kFps), [](int, int, int, void*) {},
                  [](int, const PlexaFrameInfo*, const void*, void* user) { ++*static_cast<std::atomic<int>*>(user); },
                  &frames);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    screen->Stop();
    const double cpu = CpuSecondsSelf() - before;
    DestroyScreenRec(screen);
    // For example, 1.5 s of CPU over 300 frames gives 5 ms per frame. A run without frames reports
    // 0 instead of dividing by zero.
    cpuPerFrameMs = frames.load() ? cpu * 1000.0 / frames.load() : 0;
    state.counters["frames"] = frames.load();
  }
  state.counters["cpu_ms_per_frame"] = cpuPerFrameMs;
}

// (a) reference: ffmpeg's x11grab into null.
void BM_FfmpegX11grabToNull(benchmark::State& state) {
  if (!SharedScreen().ok) return state.SkipWithError("no Xvfb");
  double cpuPerFrameMs = 0;
  for (auto _ : state) {
    double cpu = 0;
    int frames = 0;
    // The 10 seconds here match the sleep in BM_OurDesktopCapture, so both sides should come to
    // about 300 frames.
    if (!RunCounted({"ffmpeg", "-nostdin", "-y", "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080",
                     "-i", SharedScreen().xvfb.Display(), "-t", "10", "-f", "null", "-"},
                    &cpu, &frames))
      return state.SkipWithError("ffmpeg failed");
    cpuPerFrameMs = frames ? cpu * 1000.0 / frames : 0;
    state.counters["frames"] = frames;
  }
  state.counters["cpu_ms_per_frame"] = cpuPerFrameMs;
}

// An encoder that times each PushVideoFrame from the frame's arrival.
thread_local std::chrono::steady_clock::time_point t_arrival;

// t_arrival is thread-local, so the latency is only meaningful when PushVideoFrame is called on
// the thread that ran StampedScreen::OnFrame; another thread would see its own copy of the stamp.
class TimedEncoder final : public ForwardingEncoder {
 public:
  explicit TimedEncoder(IFerrox* real) : ForwardingEncoder(real) {}
  int PushVideoFrame(int64_t id, double s, int f, int stride, const void* p, int w, int h) override {
    const int ok = m->PushVideoFrame(id, s, f, stride, p, w, h);
    // The clock is read before the lock is taken, so waiting for the mutex does not count as
    // latency.
    const auto done = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    latenciesUs.push_back(std::chrono::duration<double, std::micro>(done - t_arrival).count());
    return ok;
  }

  std::mutex mutex;
  std::vector<double> latenciesUs;
};

// The desktop capture object behind a stamp of each frame's arrival.
struct StampedScreen {
  // The user pointer belongs to the receiver and is passed on untouched, so the receiver's
  // callback is kept in a static. This allows one running StampingScreenRec at a time.
  static PlexaFrameCb s_frame;
  static void OnFrame(int pid, const PlexaFrameInfo* info, const void* pixels, void* user) {
    // The stamp is set before the frame is handed on, so all the receiver's work up to the
    // encoder's return is measured.
    t_arrival = std::chrono::steady_clock::now();
    s_frame(pid, info, pixels, user);
  }
};
PlexaFrameCb StampedScreen::s_frame = nullptr;

// Forwards each call to a real capture object that it creates and destroys itself; only Start
// differs, putting the stamping callback between the capture and the receiver.
class StampingScreenRec final : public IScreenRec {
 public:
  StampingScreenRec() : m(CreateScreenRec()) {}
  ~StampingScreenRec() { DestroyScreenRec(m); }
  int Start(float fps, PlexaFrameSizeCb size, PlexaFrameCb frame, void* user) override {
    // Stored before the real Start, since OnFrame calls through it as soon as a frame arrives.
    StampedScreen::s_frame = frame;
    return m->Start(fps, size, &StampedScreen::OnFrame, user);
  }
  void Stop() override { m->Stop(); }
  int SetArea(int x, int y, int w, int h) override { return m->SetArea(x, y, w, h); }
  int SetWindow(HWND w, int f) override { return m->SetWindow(w, f); }
  void SetFps(float f) override { m->SetFps(f); }
  SIZE GetSize() override { return m->GetSize(); }
  int Screenshot(int a, int b, int c, int d, const char16_t* p, int q) override { return m->Screenshot(a, b, c, d, p, q); }
  int IsRunning() override { return m->IsRunning(); }
  IScreenRecOptions* GetOptions() override { return m->GetOptions(); }
  IScreenRec* m;
};

// Takes the preview picture and drops it, so the preview run measures making the picture and not
// showing it.
void NoPreview(int, int, int, const void*, int, void*) {}

// (b) ours: a 20 s FLV run of the desktop through the recorder.
void BM_OurDesktopRunToFlv(benchmark::State& state) {
  if (!SharedScreen().ok) return state.SkipWithError("no Xvfb");
  // The benchmark argument: 0 runs without a preview, 1 with one.
  const bool preview = state.range(0) != 0;
  TempFolder folder;
  for (auto _ : state) {
    IFerrox* real = CreateFerrox();
    TimedEncoder encoder(real);
    castdesk::test::SilentFront front;
    CRecAudio audio(&front);
    std::unique_ptr<ILiveClient> live(CreateKeylessLiveClient());
    RecorderDeps deps;
    deps.encoder = &encoder;
    deps.audio = &audio;
    deps.front = &front;
    deps.live = live.get();
    // The recorder makes its capture object through these two hooks. They must stay a pair: the
    // second casts back to the type that the first created before deleting it.
    deps.capture.CreateScreenRec = [] { return static_cast<IScreenRec*>(new StampingScreenRec); };
    deps.capture.DestroyScreenRec = [](IScreenRec* s) { delete static_cast<StampingScreenRec*>(s); };
    {
      // The inner block ends the recorder's life before DestroyFerrox frees the encoder it works
      // on through the wrapper.
      CRecorder recorder(deps);
      recorder.Init(nullptr, nullptr, nullptr, nullptr);
      encoder.SetFps(float(kFps));
      encoder.SetPreset(eEncX264, 2);  // veryfast
      encoder.SetBitrate(eRcAbr, 2500, 0, 0);
      encoder.SetSize(1920, 1080, 1);
      const std::string file = folder.File(preview ? "ours-preview.flv" : "ours.flv");
      // Widens the path byte by byte, which is right for ASCII names only.
      std::u16string path(file.begin(), file.end());
      encoder.SetSaveFile(path.c_str(), nullptr, nullptr, eOutFlvFile, nullptr);
      // 480x270 is a quarter of the screen's width and height, so the aspect ratio stays 16:9.
      if (preview) recorder.SetPreviewCbInfo(480, 270, &NoPreview, nullptr);
      if (!recorder.SetSource_Desktop(0, 0, nullptr, 1)) return state.SkipWithError("no desktop");
      const double before = CpuSecondsSelf();
      // The outputs are passed as a bit mask, one bit per output kind; here only the FLV file's
      // bit is set.
      recorder.StartPublish(1u << eOutFlvFile, 0);
      std::this_thread::sleep_for(std::chrono::seconds(20));
      recorder.StopPublish();
      const double cpu = CpuSecondsSelf() - before;
      // Taken before Uninit, while the recorder still holds the status of the run.
      const int64_t frames = recorder.GetStatus()->stats.framesEncoded;
      recorder.Uninit();
      // Read without the mutex, so this has to stay after StopPublish and Uninit, when frames are
      // no longer being pushed.
      std::vector<double>& l = encoder.latenciesUs;
      std::sort(l.begin(), l.end());
      if (!l.empty()) {
        // With 600 sorted samples the median is entry 300 and the p99 entry 594. An empty list
        // sets neither counter.
        state.counters["push_median_us"] = l[l.size() / 2];
        state.counters["push_p99_us"] = l[std::min(l.size() - 1, l.size() * 99 / 100)];
      }
      state.counters["frames"] = double(frames);
      state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000.0 / double(frames) : 0;
    }
    DestroyFerrox(real);
  }
}

// (b) reference: ffmpeg's x11grab into libx264 at the same settings.
void BM_FfmpegX11grabToFlv(benchmark::State& state) {
  if (!SharedScreen().ok) return state.SkipWithError("no Xvfb");
  TempFolder folder;
  for (auto _ : state) {
    double cpu = 0;
    int frames = 0;
    // Size, rate, length, preset and bitrate repeat the settings of BM_OurDesktopRunToFlv; change
    // them on both sides together.
    if (!RunCounted({"ffmpeg", "-nostdin", "-y", "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080",
                     "-i", SharedScreen().xvfb.Display(), "-t", "20", "-c:v", "libx264", "-preset", "veryfast",
                     "-tune", "zerolatency", "-x264-params", "sliced-threads=0:psy=0", "-b:v", "2500k", "-g", "100",
                     "-pix_fmt", "yuv420p", "-f", "flv", folder.File("ffmpeg.flv")},
                    &cpu, &frames))
      return state.SkipWithError("ffmpeg failed");
    state.counters["frames"] = frames;
    state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000.0 / frames : 0;
  }
}

}  // namespace

// One iteration is enough, as each already lasts 10 or 20 s. Real time is reported because the
// benchmark thread mostly sleeps or waits.
BENCHMARK(BM_OurDesktopCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FfmpegX11grabToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OurDesktopRunToFlv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FfmpegX11grabToFlv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
