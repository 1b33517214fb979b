// Preview path: a 1920x1080 frame wrapped, scaled to 560x420 and stored in
// the preview view, against libswscale's point scaling of the same frame.
#include <cstdint>
#include <vector>

#include <QApplication>
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "studio/console/windows/preview_view.h"

namespace {

// Both benchmarks build one synthetic BGRA frame before their timed loops, so filling it is not
// measured. The preview loop scales the frame and hands the result to the view; the reference loop
// scales into a preallocated buffer and stores nothing further. main puts the Qt application in
// place before either runs.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::vector<uint8_t> Frame() {
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
  // Each byte is 7 above the last, modulo 256, plus 1 for every 4096 bytes passed: byte 0 is 0,
  // byte 4096 is 28672 + 1, stored as 1.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + (i >> 12));
  return frame;
}

void BM_PreviewCallbackWork(benchmark::State& state) {
  std::vector<uint8_t> frame = Frame();
  CameraView view;
  for (auto _ : state) {
    view.SetImage(ScalePreviewFrame(frame.data(), kWidth, kHeight, kWidth * 4));
    benchmark::DoNotOptimize(view.Image().constBits());
  }
}
BENCHMARK(BM_PreviewCallbackWork)->Unit(benchmark::kMicrosecond);

void BM_SwscalePointReference(benchmark::State& state) {
  std::vector<uint8_t> frame = Frame();
  std::vector<uint8_t> out(560 * 420 * 4);
  // The context is built once, outside the loop, so its setup cost stays out of the result.
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, 560, 420, AV_PIX_FMT_BGRA, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  const uint8_t* src[4] = {frame.data()};
  int srcStride[4] = {kWidth * 4};
  uint8_t* dst[4] = {out.data()};
  int dstStride[4] = {560 * 4};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(sws);
}
BENCHMARK(BM_SwscalePointReference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform when QApplication is constructed, so this must come first; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
