// Single-threaded, side by side in one process:
//   BGRA 1920x1080 to I420 1920x1080 and 1280x720: each form of ours (AVX2,
//   SSE2, portable) against libyuv and swscale (bilinear), call by call;
//   counters vs_libyuv and vs_swscale are the ratios of the medians (goals
//   at 1080p: AVX2 <= 1.0 and SSE2 <= 1.3 of libyuv, portable <= 1.0 of
//   swscale);
//   GImage::CopyTo 1280x720 RGB32 to 640x360 per filter, and 29 to 25.
//   image_bench --benchmark_filter=I420
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
#include <libyuv/cpu_id.h>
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

// Our kernel, called directly (not through the dispatcher).
struct OursConverter {
  GFrameConverter converter;
  Kernel kernel;
  OursConverter(const Frame& f, int32_t tw, int32_t th, Form form) {
    converter.Setup(2, f.width, f.height, tw, th, 1);
    kernel = KernelOf(form, tw != f.width || th != f.height);
  }
  void Run(const Frame& f, Planes& out) {
    kernel(&converter, f.bgra.data(), f.width * 4, out.y.data(), out.width, out.u.data(),
           out.width / 2, out.v.data(), out.width / 2, 0, out.height);
  }
};

// libswscale with its bilinear filter (its fastest path for this pair).
struct SwscaleConverter {
  SwsContext* sws;
  SwscaleConverter(const Frame& f, int32_t tw, int32_t th)
      : sws(sws_getContext(f.width, f.height, AV_PIX_FMT_BGRA, tw, th, AV_PIX_FMT_YUV420P,
                           SWS_BILINEAR, nullptr, nullptr, nullptr)) {}
  ~SwscaleConverter() { sws_freeContext(sws); }
  void Run(const Frame& f, Planes& out) {
    const uint8_t* src[1] = {f.bgra.data()};
    const int srcStride[1] = {f.width * 4};
    uint8_t* dst[3] = {out.y.data(), out.u.data(), out.v.data()};
    const int dstStride[3] = {out.width, out.width / 2, out.width / 2};
    sws_scale(sws, src, srcStride, 0, f.height, dst, dstStride);
  }
};

// libyuv: ARGBToI420, after ARGBScale (bilinear) when the size changes;
// with 128-bit registers only (its SSSE3 rows) when narrow, for a
// comparison at our SSE2 form's width.
struct LibyuvConverter {
  std::vector<uint8_t> scaled;
  bool narrow = false;
  // Outside the timed call: reading the processor's flags is slow in a
  // virtual machine.
  void Narrow(bool on) {
    if (narrow)
      libyuv::MaskCpuFlags(on ? ~(libyuv::kCpuHasAVX2 | libyuv::kCpuHasAVX512BW | libyuv::kCpuHasAVX512VL) : -1);
  }
  void Run(const Frame& f, Planes& out) {
    const int32_t tw = out.width, th = out.height;
    const uint8_t* argb = f.bgra.data();
    int stride = f.width * 4;
    if (tw != f.width || th != f.height) {
      scaled.resize(size_t(tw) * th * 4);
      libyuv::ARGBScale(f.bgra.data(), f.width * 4, f.width, f.height, scaled.data(), tw * 4, tw,
                        th, libyuv::kFilterBilinear);
      argb = scaled.data();
      stride = tw * 4;
    }
    libyuv::ARGBToI420(argb, stride, out.y.data(), tw, out.u.data(), tw / 2, out.v.data(), tw / 2,
                       tw, th);
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One form of ours against libyuv (its best rows and its 128-bit rows) and
// swscale, call by call in turn, so that all meet the same load on a shared
// machine: per-call medians and their ratios (ours / reference).
void I420(benchmark::State& state, int32_t tw, int32_t th, Form form) {
  if (form == Form::kAvx2 && !ImageHasAvx2Kernels()) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  const Frame& f = Source();
  Planes out(tw, th);
  OursConverter ours(f, tw, th, form);
  LibyuvConverter yuv, yuvNarrow;
  yuvNarrow.narrow = true;
  SwscaleConverter sws(f, tw, th);
  std::vector<double> times[4];
  for (auto _ : state) {
    double total = 0;
    for (int32_t which = 0; which < 4; ++which) {
      if (which == 3) yuvNarrow.Narrow(true);
      const auto start = std::chrono::steady_clock::now();
      if (which == 0) ours.Run(f, out);
      if (which == 1) yuv.Run(f, out);
      if (which == 2) sws.Run(f, out);
      if (which == 3) yuvNarrow.Run(f, out);
      benchmark::DoNotOptimize(out.y.data());
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (which == 3) yuvNarrow.Narrow(false);
      times[which].push_back(seconds);
      total += seconds;
    }
    state.SetIterationTime(total);
  }
  const double ourMedian = Median(times[0]);
  state.counters["ours_us"] = ourMedian * 1e6;
  state.counters["libyuv_us"] = Median(times[1]) * 1e6;
  state.counters["swscale_us"] = Median(times[2]) * 1e6;
  state.counters["libyuv_ssse3_us"] = Median(times[3]) * 1e6;
  state.counters["vs_libyuv"] = ourMedian / Median(times[1]);
  state.counters["vs_libyuv_ssse3"] = ourMedian / Median(times[3]);
  state.counters["vs_swscale"] = ourMedian / Median(times[2]);
}

BENCHMARK_CAPTURE(I420, 1080p_avx2, 1920, 1080, Form::kAvx2)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(I420, 1080p_sse2, 1920, 1080, Form::kSse2)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(I420, 1080p_portable, 1920, 1080, Form::kPortable)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(I420, 1080p_to_720p_avx2, 1280, 720, Form::kAvx2)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(I420, 1080p_to_720p_sse2, 1280, 720, Form::kSse2)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(I420, 1080p_to_720p_portable, 1280, 720, Form::kPortable)->UseManualTime()->MinTime(2);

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
