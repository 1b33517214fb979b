// Portable kernels: the reference that the SSE2 and AVX2 kernels must match
// byte for byte, and the kernels of processors without SSE2.
#include <cstring>

#include "base/image/kernels.h"

namespace image_kernels {

namespace {

template <int32_t Bytes>
void NearestRows(const ScaleJob& job) {
  for (int32_t y = 0; y < job.targetHeight; ++y) {
    const uint8_t* row = job.source + ptrdiff_t(job.vertical[y].centreTap) * job.sourceStride;
    uint8_t* out = job.target + ptrdiff_t(y) * job.targetStride;
    for (int32_t x = 0; x < job.targetWidth; ++x, out += Bytes)
      std::memcpy(out, row + job.horizontal[x].centreTap, Bytes);
  }
}

}  // namespace

void ScaleNearest(const ScaleJob& job) {
  if (job.bytesPerPixel == 4)
    NearestRows<4>(job);
  else
    NearestRows<3>(job);
}

void ScaleTwoTap_C(const ScaleJob& job) {
  const int32_t bytes = job.bytesPerPixel;
  for (int32_t y = 0; y < job.targetHeight; ++y) {
    const GScaleEntry& v = job.vertical[y];
    const uint8_t* top = job.source + ptrdiff_t(v.firstTap) * job.sourceStride;
    const uint8_t* bottom = job.source + ptrdiff_t(v.lastTap) * job.sourceStride;
    const int32_t wt = v.firstWeight, wb = v.lastWeight;
    uint8_t* out = job.target + ptrdiff_t(y) * job.targetStride;
    for (int32_t x = 0; x < job.targetWidth; ++x, out += bytes) {
      const GScaleEntry& h = job.horizontal[x];
      const int32_t wf = h.firstWeight, wl = h.lastWeight;
      for (int32_t c = 0; c < bytes; ++c) {
        const int32_t sum = top[h.firstTap + c] * wf * wt + top[h.lastTap + c] * wl * wt +
                            bottom[h.firstTap + c] * wf * wb + bottom[h.lastTap + c] * wl * wb;
        out[c] = Saturate(sum >> 14);
      }
    }
  }
}

void ScaleThreeTap_C(const ScaleJob& job) {
  const int32_t bytes = job.bytesPerPixel;
  for (int32_t y = 0; y < job.targetHeight; ++y) {
    const GScaleEntry& v = job.vertical[y];
    const uint8_t* rows[3] = {job.source + ptrdiff_t(v.firstTap) * job.sourceStride,
                              job.source + ptrdiff_t(v.centreTap) * job.sourceStride,
                              job.source + ptrdiff_t(v.lastTap) * job.sourceStride};
    const int32_t wv[3] = {v.firstWeight, v.centreWeight, v.lastWeight};
    uint8_t* out = job.target + ptrdiff_t(y) * job.targetStride;
    for (int32_t x = 0; x < job.targetWidth; ++x, out += bytes) {
      const GScaleEntry& h = job.horizontal[x];
      const int32_t taps[3] = {h.firstTap, h.centreTap, h.lastTap};
      const int32_t wh[3] = {h.firstWeight, h.centreWeight, h.lastWeight};
      for (int32_t c = 0; c < bytes; ++c) {
        int32_t sum = 0;
        for (int32_t j = 0; j < 3; ++j)
          for (int32_t k = 0; k < 3; ++k) sum += rows[j][taps[k] + c] * wh[k] * wv[j];
        out[c] = Saturate(sum >> 14);
      }
    }
  }
}

}  // namespace image_kernels

using image_kernels::Saturate;
using image_kernels::YuvSum;

bool RgbToYuv420_C(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                   uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                   int32_t vStride, int32_t firstRow, int32_t rowCount) {
  if (!image_kernels::ClampRows(converter, firstRow, rowCount)) return true;
  const int16_t* k = converter->m_coefficients;
  const int32_t blocks = converter->m_targetWidth / 2;
  for (int32_t pair = 0; pair < rowCount / 2; ++pair) {
    const int32_t r = firstRow + 2 * pair;
    const uint8_t* top = source + ptrdiff_t(r) * sourceStride;
    const uint8_t* bottom = top + sourceStride;
    uint8_t* y0 = y + ptrdiff_t(r) * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* uRow = u + ptrdiff_t(r / 2) * uStride;
    uint8_t* vRow = v + ptrdiff_t(r / 2) * vStride;
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* p = top + 8 * b;
      const uint8_t* q = bottom + 8 * b;
      y0[2 * b] = Saturate(YuvSum(k, p[0], p[1], p[2]) >> 15);
      y0[2 * b + 1] = Saturate(YuvSum(k, p[4], p[5], p[6]) >> 15);
      y1[2 * b] = Saturate(YuvSum(k, q[0], q[1], q[2]) >> 15);
      y1[2 * b + 1] = Saturate(YuvSum(k, q[4], q[5], q[6]) >> 15);
      const int32_t cb = (p[0] + q[0] + 1) >> 1, cg = (p[1] + q[1] + 1) >> 1,
                    cr = (p[2] + q[2] + 1) >> 1;
      uRow[b] = Saturate(YuvSum(k + 4, cb, cg, cr) >> 15);
      vRow[b] = Saturate(YuvSum(k + 8, cb, cg, cr) >> 15);
    }
  }
  return true;
}

namespace {

// One two-tap sample of the scaling converter: blue, green, red.
struct Sampled {
  int32_t blue, green, red;
};

template <int32_t Bytes>
Sampled SampleTwoTap(const uint8_t* top, const uint8_t* bottom, const GScaleEntry& h, int32_t wt,
                     int32_t wb) {
  const int32_t wf = h.firstWeight, wl = h.lastWeight;
  auto channel = [&](int32_t c) {
    const int32_t sum = top[h.firstTap + c] * wf * wt + top[h.lastTap + c] * wl * wt +
                        bottom[h.firstTap + c] * wf * wb + bottom[h.lastTap + c] * wl * wb;
    return int32_t(Saturate(sum >> 14));
  };
  return Sampled{channel(0), channel(1), channel(2)};
}

template <int32_t Bytes>
void ScaleToYuvRows(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                    uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                    int32_t vStride, int32_t firstRow, int32_t rowCount) {
  const int16_t* k = converter->m_coefficients;
  const int32_t T = converter->m_targetWidth;
  int32_t pairs = T / 2;
  if ((T & 1) && yStride > T && uStride > T / 2 && vStride > T / 2) pairs = (T + 1) / 2;
  const GScaleEntry* hTable = converter->m_horizontalTable;
  for (int32_t pair = 0; pair < rowCount / 2; ++pair) {
    const int32_t r = firstRow + 2 * pair;
    uint8_t* uRow = u + ptrdiff_t(r / 2) * uStride;
    uint8_t* vRow = v + ptrdiff_t(r / 2) * vStride;
    for (int32_t half = 0; half < 2; ++half) {
      const GScaleEntry& ve = converter->m_verticalTable[r + half];
      const uint8_t* top = source + ptrdiff_t(ve.firstTap) * sourceStride;
      const uint8_t* bottom = source + ptrdiff_t(ve.lastTap) * sourceStride;
      uint8_t* yRow = y + ptrdiff_t(r + half) * yStride;
      for (int32_t x = 0; x < 2 * pairs; ++x) {
        const Sampled s = SampleTwoTap<Bytes>(top, bottom, hTable[x], ve.firstWeight, ve.lastWeight);
        yRow[x] = Saturate(YuvSum(k, s.blue, s.green, s.red) >> 15);
        if (x & 1) continue;
        const int32_t cb = YuvSum(k + 4, s.blue, s.green, s.red) >> 16;
        const int32_t cr = YuvSum(k + 8, s.blue, s.green, s.red) >> 16;
        if (half == 0) {
          uRow[x / 2] = uint8_t(cb);
          vRow[x / 2] = uint8_t(cr);
        } else {
          uRow[x / 2] = uint8_t(uRow[x / 2] + cb);
          vRow[x / 2] = uint8_t(vRow[x / 2] + cr);
        }
      }
    }
  }
}

}  // namespace

bool ScaleRgbToYuv420_C(const GFrameConverter* converter, const uint8_t* source,
                        int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                        int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                        int32_t rowCount) {
  if (!converter->m_horizontalTable || !converter->m_verticalTable ||
      !image_kernels::ClampRows(converter, firstRow, rowCount))
    return true;
  if (GFrameConverter::BytesPerPixel(converter->m_pixelMode) == 3)
    ScaleToYuvRows<3>(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                      firstRow, rowCount);
  else
    ScaleToYuvRows<4>(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                      firstRow, rowCount);
  return true;
}
