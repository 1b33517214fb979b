// Portable kernels: the reference that the SSE2 and AVX2 kernels must match
// byte for byte, and the kernels of processors without SSE2.
#include <cstring>

#include "base/image/kernels.h"

namespace image_kernels {

namespace {

// The pixel size is a template argument, so each copy has a length fixed at compile time.
// Horizontal taps are byte offsets into a row, while vertical taps are row numbers that still need
// the stride. The horizontal table must therefore have been built for the job's pixel size.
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

// Sizes other than 4 take the 3-byte path, so the caller must not pass other pixel sizes.
void ScaleNearest(const ScaleJob& job) {
  if (job.bytesPerPixel == 4)
    NearestRows<4>(job);
  else
    NearestRows<3>(job);
}

// Blends four source pixels per target pixel. The shift by 14 undoes weights that add up to 128 on
// each axis, as 128 x 128 = 16384. With all weights 64 and samples 10, 20, 30 and 40, the sum is
// 100 x 4096 = 409600, and the shift gives 25.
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
        // The products are added at full precision and cut once by the shift. Shifting after each
        // axis would drop low bits and break the byte-for-byte match with the vector kernels.
        const int32_t sum = top[h.firstTap + c] * wf * wt + top[h.lastTap + c] * wl * wt +
                            bottom[h.firstTap + c] * wf * wb + bottom[h.lastTap + c] * wl * wb;
        out[c] = Saturate(sum >> 14);
      }
    }
  }
}

// Works as the two-tap kernel does, but over a grid of three rows by three columns, with the same
// scale of 14 bits.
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
        // All nine products enter one 32-bit sum before the shift, so the order of the two loops
        // does not change the result.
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
using image_kernels::YuvSets;

// Converts unscaled 4-byte pixels in blocks of two by two: four luma samples and one U and one V
// per block. An odd last row or column gets no output. A row range that ClampRows turns down
// counts as success with nothing written.
bool RgbToYuv420_C(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                   uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                   int32_t vStride, int32_t firstRow, int32_t rowCount) {
  if (!image_kernels::ClampRows(converter, firstRow, rowCount)) return true;
  const YuvSets k(converter->m_coefficients);
  const int32_t blocks = converter->m_targetWidth / 2;
  for (int32_t pair = 0; pair < rowCount / 2; ++pair) {
    // Each pair of rows shares one chroma row: rows 4 and 5 write luma rows 4 and 5 and chroma row
    // 2.
    const int32_t r = firstRow + 2 * pair;
    const uint8_t* top = source + ptrdiff_t(r) * sourceStride;
    const uint8_t* bottom = top + sourceStride;
    uint8_t* y0 = y + ptrdiff_t(r) * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* uRow = u + ptrdiff_t(r / 2) * uStride;
    uint8_t* vRow = v + ptrdiff_t(r / 2) * vStride;
    for (int32_t b = 0; b < blocks; ++b)
      image_kernels::ConvertBlock(k, top + 8 * ptrdiff_t(b), bottom + 8 * ptrdiff_t(b), y0 + 2 * b,
                                  y1 + 2 * b, uRow + b, vRow + b);
  }
  return true;
}

// Without both scale tables there is nothing to sample from, so the call returns true and leaves
// the planes as they were.
bool ScaleRgbToYuv420_C(const GFrameConverter* converter, const uint8_t* source,
                        int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                        int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                        int32_t rowCount) {
  if (!converter->m_horizontalTable || !converter->m_verticalTable ||
      !image_kernels::ClampRows(converter, firstRow, rowCount))
    return true;
  // The table's byte offsets address 3- and 4-byte pixels alike; only the
  // first three bytes of each are read.
  const YuvSets k(converter->m_coefficients);
  // The SSE2 kernel gets its column count from the same call, so both kernels stop at the same
  // column.
  const int32_t columns =
      image_kernels::ScaledColumns(converter->m_targetWidth, yStride, uStride, vStride);
  for (int32_t pair = 0; pair < rowCount / 2; ++pair) {
    const image_kernels::ScaledRows rows = image_kernels::ScaledRowsOf(
        converter, source, sourceStride, y, yStride, u, uStride, v, vStride, firstRow + 2 * pair);
    image_kernels::ScaleColumns(k, converter->m_horizontalTable, rows, 0, columns);
  }
  return true;
}
