// Sample conversion against libswresample doing the same conversion, and a
// full mixing pass of two streams per 200 ms chunk, alone and whole against
// libswresample doing the same pass.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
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

// The capture clock by hand, in ms from an arbitrary start.
std::atomic<uint32_t> g_now{0};
uint64_t FakeClock(void*) { return 1000000000u + uint64_t(g_now.load()) * 1000u; }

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

// The pass that every 200 ms of a recording makes: a 44.1 kHz stereo 16-bit
// loopback stream and a 48 kHz mono float microphone, 200 ms of each, into
// 48 kHz 16-bit stereo, the loopback at a gain.
constexpr uint32_t kLoopbackFrames = 8820;
constexpr uint32_t kMicrophoneFrames = 9600;
constexpr uint32_t kChunkFrames = 9600;
constexpr float kLoopbackGain = 40000.0f / 65535.0f;

std::vector<int16_t> LoopbackInput() {
  std::vector<int16_t> a(kLoopbackFrames * 2);
  for (size_t i = 0; i < a.size(); ++i) a[i] = int16_t((i * 37) % 20000 - 10000);
  return a;
}
std::vector<float> MicrophoneInput() {
  std::vector<float> b(kMicrophoneFrames);
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(i % 100) / 200.0f;
  return b;
}

// One mixing pass per iteration, on the real mixing thread, each stream's
// 200 ms placed at its capture time. The capture clock, moved by hand,
// makes one chunk due per iteration. The time is the mixing thread's own
// CPU time from one chunk to the next; with `whole`, the CPU time of
// handing in the streams' packets (their conversion and placement) too.
void MixingPass(benchmark::State& state, bool whole) {
  os::SetMonotonicUsSource(&FakeClock, nullptr);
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
  const std::vector<int16_t> a = LoopbackInput();
  const std::vector<float> b = MicrophoneInput();

  uint64_t passes = 0;
  for (auto _ : state) {
    // Each stream's next chunk, captured where the one before it ended.
    const int64_t capturedUs = mixer.OriginUs() + int64_t(passes) * 200000;
    const double before = ThreadCpuSeconds();
    mixer.AddPacket(loopback, {a.data(), uint32_t(a.size() * 2), capturedUs});
    mixer.AddPacket(microphone, {b.data(), uint32_t(b.size() * 4), capturedUs});
    const double handedIn = ThreadCpuSeconds() - before;
    std::unique_lock lock(probe.mutex);
    probe.counting = passes > 0;
    const uint64_t want = ++passes;
    g_now += 200;
    probe.cond.wait(lock, [&] { return probe.chunks >= want; });
    state.SetIterationTime(passes > 1 ? probe.cpuOfLastPass + (whole ? handedIn : 0.0) : 1e-6);
  }
  mixer.EndOutput();
  mixer.CloseAudio(loopback);
  mixer.CloseAudio(microphone);
  os::SetMonotonicUsSource(nullptr, nullptr);
  state.counters["allocations_per_pass"] =
      passes > 1 ? double(probe.allocationsInPasses) / double(passes - 1) : 0.0;
}
void BM_MixingPass_TwoStreams(benchmark::State& state) { MixingPass(state, false); }
BENCHMARK(BM_MixingPass_TwoStreams)->UseManualTime()->Iterations(60)->Unit(benchmark::kMicrosecond);

// The whole pass, the streams' conversion included.
void BM_WholePass_Ours(benchmark::State& state) { MixingPass(state, true); }
BENCHMARK(BM_WholePass_Ours)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// The same pass done with libswresample: each stream converted to 48 kHz
// float stereo, the loopback scaled by its gain and the two summed, the sum
// converted to 16-bit.
class SwrPass {
 public:
  SwrPass() {
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    swr_alloc_set_opts2(&m_loopback, &stereo, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_S16, 44100, 0, nullptr);
    swr_alloc_set_opts2(&m_microphone, &stereo, AV_SAMPLE_FMT_FLT, 48000, &mono, AV_SAMPLE_FMT_FLT, 48000, 0, nullptr);
    swr_alloc_set_opts2(&m_output, &stereo, AV_SAMPLE_FMT_S16, 48000, &stereo, AV_SAMPLE_FMT_FLT, 48000, 0, nullptr);
    m_ok = m_loopback && m_microphone && m_output && swr_init(m_loopback) >= 0 && swr_init(m_microphone) >= 0 &&
           swr_init(m_output) >= 0;
  }
  ~SwrPass() {
    swr_free(&m_loopback);
    swr_free(&m_microphone);
    swr_free(&m_output);
  }
  bool Ok() const { return m_ok; }

  // One 200 ms pass, the streams handed in `pieces` pieces each.
  void Run(const int16_t* a, const float* b, int pieces) {
    int gotA = 0, gotB = 0;
    const int pieceA = int(kLoopbackFrames) / pieces, pieceB = int(kMicrophoneFrames) / pieces;
    for (int piece = 0; piece < pieces; ++piece) {
      const uint8_t* inA[1] = {reinterpret_cast<const uint8_t*>(a + size_t(piece) * pieceA * 2)};
      const uint8_t* inB[1] = {reinterpret_cast<const uint8_t*>(b + size_t(piece) * pieceB)};
      uint8_t* outA[1] = {reinterpret_cast<uint8_t*>(m_fromLoopback.data() + size_t(gotA) * 2)};
      uint8_t* outB[1] = {reinterpret_cast<uint8_t*>(m_fromMicrophone.data() + size_t(gotB) * 2)};
      gotA += swr_convert(m_loopback, outA, kRoom - gotA, inA, pieceA);
      gotB += swr_convert(m_microphone, outB, kRoom - gotB, inB, pieceB);
    }
    const int frames = std::min(gotA, gotB);
    for (size_t i = 0; i < size_t(frames) * 2; ++i) m_fromMicrophone[i] += kLoopbackGain * m_fromLoopback[i];
    const uint8_t* inSum[1] = {reinterpret_cast<const uint8_t*>(m_fromMicrophone.data())};
    uint8_t* outSum[1] = {reinterpret_cast<uint8_t*>(m_out.data())};
    benchmark::DoNotOptimize(swr_convert(m_output, outSum, kRoom, inSum, frames));
    benchmark::ClobberMemory();
  }

 private:
  static constexpr int kRoom = int(kChunkFrames) + 512;
  SwrContext* m_loopback = nullptr;
  SwrContext* m_microphone = nullptr;
  SwrContext* m_output = nullptr;
  bool m_ok = false;
  std::vector<float> m_fromLoopback = std::vector<float>(size_t(kRoom) * 2);
  std::vector<float> m_fromMicrophone = std::vector<float>(size_t(kRoom) * 2);
  std::vector<int16_t> m_out = std::vector<int16_t>(size_t(kRoom) * 2);
};

// The pass with libswresample, each stream in one piece (as BM_WholePass_Ours
// hands them in) or in 10 ms pieces (as BM_RealTimePass_Ours).
void SwrWholePass(benchmark::State& state, int pieces) {
  SwrPass pass;
  if (!pass.Ok()) {
    state.SkipWithError("swr_init failed");
    return;
  }
  const std::vector<int16_t> a = LoopbackInput();
  const std::vector<float> b = MicrophoneInput();
  for (auto _ : state) {
    const double before = ThreadCpuSeconds();
    pass.Run(a.data(), b.data(), pieces);
    state.SetIterationTime(ThreadCpuSeconds() - before);
  }
}
void BM_WholePass_Swr(benchmark::State& state) { SwrWholePass(state, 1); }
BENCHMARK(BM_WholePass_Swr)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// The mixer as a recording runs it, on the real clock: both streams hand
// in 10 ms packets every 10 ms, as capture threads do. The time is the CPU
// time per 200 ms chunk of the mixing thread (its ticks included) and of
// the handing in (what the captures' threads spend in the mixer).
void BM_RealTimePass_Ours(benchmark::State& state) {
  struct Count {
    std::atomic<int> chunks{0};
    std::atomic<double> mixingCpu{0};  // the mixing thread's, at the last chunk
    static void Callback(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long, unsigned long,
                         unsigned long, const void*, void* user) {
      auto* self = static_cast<Count*>(user);
      if (event != IVarnel::RecData) return;
      self->mixingCpu = ThreadCpuSeconds();
      ++self->chunks;
    }
  } count;
  const std::vector<int16_t> a = LoopbackInput();
  const std::vector<float> b = MicrophoneInput();
  for (auto _ : state) {
    CAudioResample mixer;
    mixer.BeginOutput(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16), &Count::Callback, &count);
    void* loopback = mixer.CreateAudio(PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16));
    void* microphone = mixer.CreateAudio(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32));
    mixer.SetAudioVolume(loopback, 40000);
    mixer.EnableRealtimeVolume(1);
    // A second to settle (every buffer touched once), then three measured.
    double handedIn = 0, mixingBefore = 0;
    int chunksBefore = 0;
    const int64_t startUs = int64_t(os::MonotonicUs());
    for (int tick = 0; tick < 400; ++tick) {
      if (tick == 100) mixingBefore = count.mixingCpu.load(), chunksBefore = count.chunks.load();
      const int64_t dueUs = startUs + int64_t(tick + 1) * 10000;
      const timespec due{time_t(dueUs / 1000000), long(dueUs % 1000000) * 1000};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      const int64_t capturedUs = dueUs - 10000;
      const size_t at = size_t(tick % 20);
      const double before = ThreadCpuSeconds();
      mixer.AddPacket(loopback, {a.data() + at * 441 * 2, 441 * 4, capturedUs});
      mixer.AddPacket(microphone, {b.data() + at * 480, 480 * 4, capturedUs});
      if (tick >= 100) handedIn += ThreadCpuSeconds() - before;
    }
    const int chunks = std::max(1, count.chunks.load() - chunksBefore);
    state.SetIterationTime((count.mixingCpu.load() - mixingBefore + handedIn) / chunks);
    mixer.EndOutput();
    mixer.CloseAudio(loopback);
    mixer.CloseAudio(microphone);
  }
}
BENCHMARK(BM_RealTimePass_Ours)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// libswresample doing the same in the same 10 ms pieces, per 200 ms.
void BM_RealTimePass_Swr(benchmark::State& state) { SwrWholePass(state, 20); }
BENCHMARK(BM_RealTimePass_Swr)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
