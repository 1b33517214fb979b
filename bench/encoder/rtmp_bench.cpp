// Publishing to a local nginx with its RTMP module: our run against the
// ffmpeg program publishing the same input to the same server, and the time
// from a frame's push to its tag leaving the socket.
//   rtmp_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/ferrox_object.h"
#include "encoder/rtmp_container.h"
#include "bench/encoder/bench_input.h"
#include "encoder/test_util.h"
#include "fixtures/rtmp/nginx_rtmp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using castdesk::test::NginxRtmpServer;

using namespace benchinput;


NginxRtmpServer* Server() {
  static NginxRtmpServer server;
  static bool started = server.Start({"live"});
  return started ? &server : nullptr;
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Drops {
  std::atomic<int> frames{0};
  static void Callback(int event, int, void*, void* user) {
    if (event == eEncFrameDropped) static_cast<Drops*>(user)->frames++;
  }
};

void SetUpRun(CFerrox& f, const std::string& url, Drops* drops) {
  f.SetSize(kWidth, kHeight, eFmtI420);
  f.SetFps(kFps);
  f.SetPreset(eEncX264, 2);  // veryfast
  f.SetBitrate(eRcAbr, kVideoKbps, 0, 0);
  f.SetAudioParam(2, kRate, eSampleS16, 0, 128);
  f.SetCallback(&Drops::Callback, drops);
  std::u16string p(url.begin(), url.end());
  f.SetSaveFile(p.c_str(), nullptr, nullptr, eOutRtmp1, nullptr);
}

void Push(CFerrox& f, const Input& in, int i) {
  f.PushVideoFrame(i, -1.0, eFmtBGRA, 0, in.frames[i % 16].data(), kWidth, kHeight);
  f.PushAudio(i * 1000 / kFps, kSamplesPerFrame, in.pcm.data() + size_t(i) * kSamplesPerFrame * 4);
}

// Until everything pushed was encoded and has left the queue.
void WaitUntilSent(CFerrox& f) {
  auto* out = dynamic_cast<CRtmpContainer*>(f.OutputObject(eOutRtmp1));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && (f.PendingFrames() > 0 || (out && out->QueuedItems() > 0)))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_FerroxToRtmp(benchmark::State& state) {
  Input& in = SharedInput();
  NginxRtmpServer* server = Server();
  if (!server) return state.SkipWithError("nginx with the RTMP module did not start");
  double cpu = 0;
  int dropped = 0, run = 0;
  for (auto _ : state) {
    CFerrox f;
    Drops drops;
    SetUpRun(f, server->Url("live", "ours" + std::to_string(run++)), &drops);
    const double before = CpuSeconds(RUSAGE_SELF);
    if (!f.Start(1u << eOutRtmp1)) return state.SkipWithError("Start failed");
    for (int i = 0; i < kFrames; ++i) {
      // As fast as the encoder takes frames; a full queue would drop them.
      while (f.PendingFrames() >= 8) std::this_thread::sleep_for(std::chrono::microseconds(200));
      Push(f, in, i);
    }
    WaitUntilSent(f);
    f.Stop();
    cpu += CpuSeconds(RUSAGE_SELF) - before;
    dropped += drops.frames + f.DroppedByCongestion();
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["dropped"] = dropped;
}

void BM_FfmpegProgramToRtmp(benchmark::State& state) {
  Input& in = SharedInput();
  NginxRtmpServer* server = Server();
  if (!server) return state.SkipWithError("nginx with the RTMP module did not start");
  // The settings of the file benchmark: veryfast, zerolatency, psy off, ABR,
  // a key frame every 4 s, our thread count; Arg 1 = sliced threads, which
  // our encoder uses for a run with an RTMP output (0 = the file run's).
  const std::string sliced = state.range(0) ? "sliced-threads=1:psy=0" : "sliced-threads=0:psy=0";
  const int threads = CX264Encoder::ThreadCount(kHeight, CX264Encoder::AffinityCpuCount());
  double cpu = 0;
  int run = 0;
  for (auto _ : state) {
    std::vector<std::string> argv = {
        "ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1280x720", "-r", "25", "-i",
        in.videoFile, "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", in.audioFile, "-c:v", "libx264", "-preset",
        "veryfast", "-tune", "zerolatency", "-x264-params", sliced, "-threads",
        std::to_string(threads), "-b:v", std::to_string(kVideoKbps) + "k", "-g", "100", "-bf", "0", "-pix_fmt",
        "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "flv", server->Url("live", "ffmpeg" + std::to_string(run++))};
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    std::string out;
    if (RunProgram(argv, &out, true) != 0) return state.SkipWithError(out.c_str());
    cpu += CpuSeconds(RUSAGE_CHILDREN) - before;
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_s"] = cpu / double(state.iterations());
}

// Push time of each frame and the time its tag left, by tag time.
struct Latency {
  std::mutex lock;
  std::map<int64_t, Clock::time_point> pushed;  // by frame id
  std::vector<double> ms;
  static void Sent(void* user, const RtmpQueueItem& item) {
    if (!item.IsVideo() || item.IsConfiguration()) return;
    auto* self = static_cast<Latency*>(user);
    const auto now = Clock::now();
    std::lock_guard hold(self->lock);
    auto it = self->pushed.find((item.timestamp + 20) / 40);
    if (it != self->pushed.end())
      self->ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
  }
};

// Frames at the pace of a capture (25 per second), so the figure is the
// path's own delay: conversion, encoding, queueing and the send.
void BM_PushToSocketLatency(benchmark::State& state) {
  Input& in = SharedInput();
  NginxRtmpServer* server = Server();
  if (!server) return state.SkipWithError("nginx with the RTMP module did not start");
  Latency latency;
  CRtmpContainer::SetSentHook(&Latency::Sent, &latency);
  int run = 0;
  for (auto _ : state) {
    CFerrox f;
    Drops drops;
    SetUpRun(f, server->Url("live", "paced" + std::to_string(run++)), &drops);
    if (!f.Start(1u << eOutRtmp1)) return state.SkipWithError("Start failed");
    const auto start = Clock::now();
    for (int i = 0; i < 250; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 40));
      {
        std::lock_guard hold(latency.lock);
        latency.pushed[i] = Clock::now();
      }
      Push(f, in, i);
    }
    WaitUntilSent(f);
    f.Stop();
    std::lock_guard hold(latency.lock);
    latency.pushed.clear();
  }
  CRtmpContainer::SetSentHook(nullptr, nullptr);
  std::sort(latency.ms.begin(), latency.ms.end());
  if (latency.ms.empty()) return state.SkipWithError("no frame was sent");
  state.counters["median_ms"] = latency.ms[latency.ms.size() / 2];
  state.counters["p99_ms"] = latency.ms[std::min(latency.ms.size() - 1, latency.ms.size() * 99 / 100)];
  state.counters["frames"] = double(latency.ms.size());
}

}  // namespace

BENCHMARK(BM_FerroxToRtmp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegProgramToRtmp)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PushToSocketLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
