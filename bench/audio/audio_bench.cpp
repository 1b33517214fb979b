// Sample conversion against libswresample doing the same conversion, and a
// full mixing pass of two streams per 200 ms chunk.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio/front/audio_format.h"
#include "audio/front/caudio_resample.h"
#include "audio/front/mix_stream.h"
#include "audio/front/resample_stream.h"
#include "platform/os/tick.h"
#include "tests/audio/allocation_counter.h"
#include "tests/audio/wave_format.h"

namespace {

WAVEFORMATEXTENSIBLE Surround51Float(uint32_t rate) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format = PlainFormat(WAVE_FORMAT_EXTENSIBLE, 6, rate, 32);
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = 0x3F;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

WAVEFORMATEX InternalFormat(uint16_t channels, uint32_t rate) {
  return PlainFormat(kInternalFloatTag, channels, rate, 32);
}

// 100 ms packets, as capture delivers them in a few pieces.
constexpr uint32_t kPacketMs = 100;

void RunOurs(benchmark::State& state, const WAVEFORMATEX& in, const WAVEFORMATEX& out) {
  ResampleStream stream(in, out);
  const uint32_t frames = in.nSamplesPerSec * kPacketMs / 1000;
  std::vector<uint8_t> input(size_t(frames) * in.nBlockAlign);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 7);
  if (in.wBitsPerSample == 32) {
    auto* f = reinterpret_cast<float*>(input.data());
    for (size_t i = 0; i < input.size() / 4; ++i) f[i] = float(i % 200) / 400.0f;
  }
  std::vector<uint8_t> output(size_t(frames * 2 + 4) * out.nBlockAlign);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.Convert(frames, input.data(), output.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * frames,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RunSwr(benchmark::State& state, AVChannelLayout inLayout, AVSampleFormat inFormat,
            int inRate, AVChannelLayout outLayout, AVSampleFormat outFormat, int outRate) {
  SwrContext* swr = nullptr;
  swr_alloc_set_opts2(&swr, &outLayout, outFormat, outRate, &inLayout, inFormat, inRate, 0, nullptr);
  if (!swr || swr_init(swr) < 0) {
    state.SkipWithError("swr_init failed");
    return;
  }
  const int frames = inRate * int(kPacketMs) / 1000;
  const int inBytes = av_get_bytes_per_sample(inFormat) * inLayout.nb_channels;
  const int outBytes = av_get_bytes_per_sample(outFormat) * outLayout.nb_channels;
  std::vector<uint8_t> input(size_t(frames) * inBytes);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 7);
  if (inFormat == AV_SAMPLE_FMT_FLT) {
    auto* f = reinterpret_cast<float*>(input.data());
    for (size_t i = 0; i < input.size() / 4; ++i) f[i] = float(i % 200) / 400.0f;
  }
  const int room = frames * 2 + 256;
  std::vector<uint8_t> output(size_t(room) * outBytes);
  for (auto _ : state) {
    const uint8_t* in[1] = {input.data()};
    uint8_t* out[1] = {output.data()};
    benchmark::DoNotOptimize(swr_convert(swr, out, room, in, frames));
    benchmark::ClobberMemory();
  }
  swr_free(&swr);
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * frames,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Ours_S16Stereo44k_ToInternal48k(benchmark::State& state) {
  RunOurs(state, PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16), InternalFormat(2, 48000));
}
void BM_Swr_S16Stereo44k_ToFloat48k(benchmark::State& state) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  RunSwr(state, stereo, AV_SAMPLE_FMT_S16, 44100, stereo, AV_SAMPLE_FMT_FLT, 48000);
}
void BM_Ours_F32Surround48k_ToStereo44k(benchmark::State& state) {
  RunOurs(state, Surround51Float(48000).Format, InternalFormat(2, 44100));
}
void BM_Swr_F32Surround48k_ToStereo44k(benchmark::State& state) {
  AVChannelLayout surround = AV_CHANNEL_LAYOUT_5POINT1_BACK;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  RunSwr(state, surround, AV_SAMPLE_FMT_FLT, 48000, stereo, AV_SAMPLE_FMT_FLT, 44100);
}
BENCHMARK(BM_Ours_S16Stereo44k_ToInternal48k);
BENCHMARK(BM_Swr_S16Stereo44k_ToFloat48k);
BENCHMARK(BM_Ours_F32Surround48k_ToStereo44k);
BENCHMARK(BM_Swr_F32Surround48k_ToStereo44k);

// One mixing pass per iteration, on the real mixing thread: a 44.1 kHz
// stereo loopback stream and a 48 kHz mono microphone into 48 kHz 16-bit
// stereo, each 200 ms placed at its capture time. The fake tick clock makes
// one chunk due per iteration; the time is the mixing thread's own CPU time
// from one chunk to the next.
std::atomic<uint32_t> g_now{0};
uint32_t FakeTick(void*) { return g_now.load(); }

struct PassProbe {
  std::mutex mutex;
  std::condition_variable cond;
  uint64_t chunks = 0;
  double lastCpu = -1, cpuOfLastPass = 0;
  uint64_t lastAllocations = 0, allocationsInPasses = 0;
  bool counting = false;
  bool started = false;
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void PassCallback(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long,
                  unsigned long, unsigned long, const void*, void* user) {
  auto* probe = static_cast<PassProbe*>(user);
  const double cpu = ThreadCpuSeconds();
  const uint64_t allocations = t_allocations;
  std::lock_guard lock(probe->mutex);
  if (event == IVarnel::RecBegin) probe->started = true;
  if (event == IVarnel::RecData) {
    if (probe->lastCpu >= 0) probe->cpuOfLastPass = cpu - probe->lastCpu;
    if (probe->counting) probe->allocationsInPasses += allocations - probe->lastAllocations;
    ++probe->chunks;
  }
  probe->cond.notify_all();
  // From one chunk to the next: the capture time announced before each
  // chunk is part of its pass.
  if (event == IVarnel::RecCaptureTime) return;
  probe->lastCpu = ThreadCpuSeconds();
  probe->lastAllocations = t_allocations;
}

void BM_MixingPass_TwoStreams(benchmark::State& state) {
  os::SetTickSource(&FakeTick, nullptr);
  g_now = 0;
  PassProbe probe;
  CAudioResample mixer;
  mixer.BeginOutput(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16), &PassCallback, &probe);
  {
    std::unique_lock lock(probe.mutex);
    probe.cond.wait(lock, [&] { return probe.started; });
  }
  void* loopback = mixer.CreateAudio(PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16));
  void* microphone = mixer.CreateAudio(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32));
  mixer.SetAudioVolume(loopback, 40000);
  mixer.EnableRealtimeVolume(1);
  std::vector<int16_t> a(8820 * 2);
  for (size_t i = 0; i < a.size(); ++i) a[i] = int16_t((i * 37) % 20000 - 10000);
  std::vector<float> b(9600);
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(i % 100) / 200.0f;

  uint64_t passes = 0;
  for (auto _ : state) {
    // Each stream's next chunk, captured where the one before it ended.
    const int64_t capturedUs = mixer.OriginUs() + int64_t(passes) * 200000;
    CAudioResample::StreamOf(loopback)->NoteCaptureTime(capturedUs);
    mixer.AddAudio(loopback, a.data(), int(a.size() * 2));
    CAudioResample::StreamOf(microphone)->NoteCaptureTime(capturedUs);
    mixer.AddAudio(microphone, b.data(), int(b.size() * 4));
    std::unique_lock lock(probe.mutex);
    probe.counting = passes > 0;
    const uint64_t want = ++passes;
    g_now += 200;
    probe.cond.wait(lock, [&] { return probe.chunks >= want; });
    state.SetIterationTime(passes > 1 ? probe.cpuOfLastPass : 1e-6);
  }
  mixer.EndOutput();
  mixer.CloseAudio(loopback);
  mixer.CloseAudio(microphone);
  os::SetTickSource(nullptr, nullptr);
  state.counters["allocations_per_pass"] =
      passes > 1 ? double(probe.allocationsInPasses) / double(passes - 1) : 0.0;
}
BENCHMARK(BM_MixingPass_TwoStreams)->UseManualTime()->Iterations(60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
