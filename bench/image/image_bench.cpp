// Single-threaded, side by side in one process:
//   BGRA 1920x1080 to I420 1920x1080 and 1280x720: each form of ours (AVX2,
//   SSE2, portable), libyuv and swscale (bilinear);
//   GImage::CopyTo 1280x720 RGB32 to 640x360 per filter, and 29 to 25.
// On a shared machine compare forms within one run, e.g.
//   image_bench --benchmark_filter=I420 --benchmark_repetitions=15
//               --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "base/image/gframeconverter.h"
#include "base/image/gimage.h"

namespace {

struct Frame {
  int32_t width, height;
  std::vector<uint8_t> bgra;
  explicit Frame(int32_t w, int32_t h) : width(w), height(h), bgra(size_t(w) * h * 4) {
    std::mt19937 rng(1);
    // A smooth picture with some noise, like a desktop or a camera.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(x + (rng() & 7));
        p[1] = uint8_t(y + (rng() & 7));
        p[2] = uint8_t(x + y);
        p[3] = 255;
      }
  }
};

struct Planes {
  int32_t width, height;
  std::vector<uint8_t> y, u, v;
  Planes(int32_t w, int32_t h)
      : width(w), height(h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {}
};

const Frame& Source() {
  static Frame frame(1920, 1080);
  return frame;
}

using Kernel = bool (*)(const GFrameConverter*, const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*,
                        int32_t, uint8_t*, int32_t, int32_t, int32_t);

// One form of our kernels, called directly (not through the dispatcher).
enum class Form { kAvx2, kSse2, kPortable };

Kernel KernelOf(Form form, bool scaled) {
  switch (form) {
    case Form::kAvx2:
      return scaled ? ScaleRgbToYuv420_AVX2 : RgbToYuv420_AVX2;
    case Form::kSse2:
      return scaled ? ScaleRgbToYuv420_SSE2 : RgbToYuv420_SSE2;
    case Form::kPortable:
      break;
  }
  return scaled ? ScaleRgbToYuv420_C : RgbToYuv420_C;
}

void Ours(benchmark::State& state, int32_t tw, int32_t th, Form form) {
  if (form == Form::kAvx2 && !ImageHasAvx2Kernels()) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  const Frame& f = Source();
  Planes out(tw, th);
  GFrameConverter c;
  c.Setup(2, f.width, f.height, tw, th, 1);
  const Kernel kernel = KernelOf(form, tw != f.width || th != f.height);
  for (auto _ : state) {
    kernel(&c, f.bgra.data(), f.width * 4, out.y.data(), tw, out.u.data(), tw / 2, out.v.data(),
           tw / 2, 0, th);
    benchmark::DoNotOptimize(out.y.data());
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(double(tw) * th, benchmark::Counter::kIsIterationInvariantRate);
}

void Swscale(benchmark::State& state, int32_t tw, int32_t th) {
  const Frame& f = Source();
  Planes out(tw, th);
  SwsContext* sws = sws_getContext(f.width, f.height, AV_PIX_FMT_BGRA, tw, th, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* src[1] = {f.bgra.data()};
  const int srcStride[1] = {f.width * 4};
  uint8_t* dst[3] = {out.y.data(), out.u.data(), out.v.data()};
  const int dstStride[3] = {tw, tw / 2, tw / 2};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, f.height, dst, dstStride);
    benchmark::DoNotOptimize(out.y.data());
  }
  sws_freeContext(sws);
  state.counters["Mpix/s"] =
      benchmark::Counter(double(tw) * th, benchmark::Counter::kIsIterationInvariantRate);
}

void Libyuv(benchmark::State& state, int32_t tw, int32_t th) {
  const Frame& f = Source();
  Planes out(tw, th);
  std::vector<uint8_t> scaled(size_t(tw) * th * 4);
  const bool scaling = tw != f.width || th != f.height;
  for (auto _ : state) {
    const uint8_t* argb = f.bgra.data();
    int stride = f.width * 4;
    if (scaling) {
      libyuv::ARGBScale(f.bgra.data(), f.width * 4, f.width, f.height, scaled.data(), tw * 4, tw,
                        th, libyuv::kFilterBilinear);
      argb = scaled.data();
      stride = tw * 4;
    }
    libyuv::ARGBToI420(argb, stride, out.y.data(), tw, out.u.data(), tw / 2, out.v.data(), tw / 2,
                       tw, th);
    benchmark::DoNotOptimize(out.y.data());
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(double(tw) * th, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(Ours, I420_1080p_avx2, 1920, 1080, Form::kAvx2);
BENCHMARK_CAPTURE(Ours, I420_1080p_sse2, 1920, 1080, Form::kSse2);
BENCHMARK_CAPTURE(Ours, I420_1080p_portable, 1920, 1080, Form::kPortable);
BENCHMARK_CAPTURE(Libyuv, I420_1080p, 1920, 1080);
BENCHMARK_CAPTURE(Swscale, I420_1080p_bilinear, 1920, 1080);
BENCHMARK_CAPTURE(Ours, I420_720p_avx2, 1280, 720, Form::kAvx2);
BENCHMARK_CAPTURE(Ours, I420_720p_sse2, 1280, 720, Form::kSse2);
BENCHMARK_CAPTURE(Ours, I420_720p_portable, 1280, 720, Form::kPortable);
BENCHMARK_CAPTURE(Libyuv, I420_720p, 1280, 720);
BENCHMARK_CAPTURE(Swscale, I420_720p_bilinear, 1280, 720);

GImage Desktop(int32_t w, int32_t h, GPixelFormat format) {
  const Frame f(w, h);
  GImage image;
  image.Create(format, w, h);
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(image.Row(y), f.bgra.data() + size_t(y) * w * 4, size_t(w) * 4);
  return image;
}

void CopyTo(benchmark::State& state, int32_t filter) {
  GImage source = Desktop(1280, 720, kPixel32bitX8R8G8B8);
  GImage target;
  for (auto _ : state) {
    source.CopyTo(RECT{0, 0, 1279, 719}, target, SIZE{640, 360}, filter, 0, 0, false);
    benchmark::DoNotOptimize(target.Pixels());
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(640.0 * 360, benchmark::Counter::kIsIterationInvariantRate);
}

void Convert29To25(benchmark::State& state) {
  GImage source = Desktop(1280, 720, kPixel32bitX8R8G8B8);
  GImage target;
  for (auto _ : state) {
    source.ConvertTo(kPixel32bitA8R8G8B8, target);
    benchmark::DoNotOptimize(target.Pixels());
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(1280.0 * 720, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(CopyTo, RGB32_720p_to_360p_nearest, 0);
BENCHMARK_CAPTURE(CopyTo, RGB32_720p_to_360p_two_taps, 1);
BENCHMARK_CAPTURE(CopyTo, RGB32_720p_to_360p_three_taps, 2);
BENCHMARK(Convert29To25);

}  // namespace

BENCHMARK_MAIN();
