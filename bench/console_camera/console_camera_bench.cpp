// convertPixels BGR24 -> BGRA32 on a 1280 x 720 frame against libyuv's
// RGB24ToARGB (libyuv's "RGB24" is B, G, R in memory, its "ARGB" B, G, R, A).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include <libyuv/convert_argb.h>

#include "studio/console/camera/camera_pixels.h"

namespace {

// Two benchmarks convert the same frame into a packed four-byte target, each with its own buffers
// allocated before timing starts. Only the conversion call and the optimisation barriers sit
// inside the loops, so the two times compare directly.
constexpr int kWidth = 1280, kHeight = 720;

std::vector<uint8_t> Frame() {
  std::vector<uint8_t> frame(size_t(kWidth) * 3 * kHeight);
  // The fixed seed gives both benchmarks, and every run, identical bytes.
  std::mt19937 random(1);
  for (auto& b : frame) b = uint8_t(random());
  return frame;
}

void BM_ConvertPixels(benchmark::State& state) {
  const std::vector<uint8_t> source = Frame();
  std::vector<uint8_t> target(size_t(kWidth) * 4 * kHeight);
  for (auto _ : state) {
    bool ok = console::convertPixels(console::cpfBGR24, source.data(), 0, console::cpfBGRA32, target.data(), 0,
                                     kWidth, kHeight);
    benchmark::DoNotOptimize(ok);
    // Makes the compiler treat the pixels written to target as observed, so the stores cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
  // One item is one whole frame, so items per second reads as frames per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertPixels)->Unit(benchmark::kMicrosecond);

void BM_LibyuvRGB24ToARGB(benchmark::State& state) {
  const std::vector<uint8_t> source = Frame();
  std::vector<uint8_t> target(size_t(kWidth) * 4 * kHeight);
  for (auto _ : state) {
    // Strides are in bytes: 1280 * 3 = 3840 for the source and 1280 * 4 = 5120 for the target.
    int r = libyuv::RGB24ToARGB(source.data(), kWidth * 3, target.data(), kWidth * 4, kWidth, kHeight);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibyuvRGB24ToARGB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
