// Inner loops of the scaler and the YUV converter, each in a portable form
// and an SSE2 form (the YUV kernels also in an AVX2 form) that give
// identical bytes. Internal to the image library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/image/gframeconverter.h"

namespace image_kernels {

// One scaling job: target rows 0 .. targetHeight - 1 (all of them) from the
// source at the tables' taps. bytesPerPixel is 3 or 4.
struct ScaleJob {
  const GScaleEntry* horizontal;
  const GScaleEntry* vertical;
  int32_t targetWidth;
  int32_t targetHeight;
  const uint8_t* source;
  ptrdiff_t sourceStride;
  uint8_t* target;
  ptrdiff_t targetStride;
  int32_t bytesPerPixel;
};

void ScaleNearest(const ScaleJob& job);
void ScaleTwoTap_C(const ScaleJob& job);
void ScaleThreeTap_C(const ScaleJob& job);
#if defined(__SSE2__)
void ScaleTwoTap_SSE2(const ScaleJob& job);
void ScaleThreeTap_SSE2(const ScaleJob& job);
#endif

inline uint8_t Saturate(int32_t value) {
  return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The converter's three sets as plain integers, read once per call (stores
// through byte pointers would otherwise make the compiler read them again
// for every pixel), with the alpha terms already times 255.
struct YuvSets {
  int32_t y[4], u[4], v[4];
  explicit YuvSets(const int16_t* k) {
    for (int32_t i = 0; i < 3; ++i) {
      y[i] = k[i];
      u[i] = k[4 + i];
      v[i] = k[8 + i];
    }
    y[3] = 255 * k[3];
    u[3] = 255 * k[7];
    v[3] = 255 * k[11];
  }
  static int32_t Sum(const int32_t* set, int32_t blue, int32_t green, int32_t red) {
    return blue * set[0] + green * set[1] + red * set[2] + set[3];
  }
  uint8_t Y(int32_t blue, int32_t green, int32_t red) const {
    return Saturate(Sum(y, blue, green, red) >> 15);
  }
  // Chroma of one pixel (the block kernel's averaged pixel).
  uint8_t U(int32_t blue, int32_t green, int32_t red) const {
    return Saturate(Sum(u, blue, green, red) >> 15);
  }
  uint8_t V(int32_t blue, int32_t green, int32_t red) const {
    return Saturate(Sum(v, blue, green, red) >> 15);
  }
};

// One 2 x 2 block of the block kernel: top pixels p, p + 4, bottom q, q + 4
// (blue, green, red, X); chroma from the left column, averaged rounding up.
inline void ConvertBlock(const YuvSets& k, const uint8_t* p, const uint8_t* q, uint8_t* y0,
                         uint8_t* y1, uint8_t* u, uint8_t* v) {
  y0[0] = k.Y(p[0], p[1], p[2]);
  y0[1] = k.Y(p[4], p[5], p[6]);
  y1[0] = k.Y(q[0], q[1], q[2]);
  y1[1] = k.Y(q[4], q[5], q[6]);
  const int32_t blue = (p[0] + q[0] + 1) >> 1, green = (p[1] + q[1] + 1) >> 1,
                red = (p[2] + q[2] + 1) >> 1;
  *u = k.U(blue, green, red);
  *v = k.V(blue, green, red);
}

// Chroma of the scaling kernel: the sums of the two sampled pixels of a
// column (rows y and y + 1) halved together, so the rounding offset of the
// sets rounds their mean.
inline void ScaledChroma(const YuvSets& k, int32_t b0, int32_t g0, int32_t r0, int32_t b1,
                         int32_t g1, int32_t r1, uint8_t* u, uint8_t* v) {
  *u = Saturate((YuvSets::Sum(k.u, b0, g0, r0) + YuvSets::Sum(k.u, b1, g1, r1)) >> 16);
  *v = Saturate((YuvSets::Sum(k.v, b0, g0, r0) + YuvSets::Sum(k.v, b1, g1, r1)) >> 16);
}

// One two-tap sample of the scaling converter: blue, green, red. The four
// weight products are made once for the three channels.
struct Sampled {
  int32_t blue, green, red;
};
inline Sampled SamplePixel(const uint8_t* top, const uint8_t* bottom, const GScaleEntry& h,
                           int32_t wt, int32_t wb) {
  const int32_t ft = h.firstWeight * wt, lt = h.lastWeight * wt;
  const int32_t fb = h.firstWeight * wb, lb = h.lastWeight * wb;
  const uint8_t* tf = top + h.firstTap;
  const uint8_t* tl = top + h.lastTap;
  const uint8_t* bf = bottom + h.firstTap;
  const uint8_t* bl = bottom + h.lastTap;
  auto channel = [&](int32_t c) {
    return int32_t(Saturate((tf[c] * ft + tl[c] * lt + bf[c] * fb + bl[c] * lb) >> 14));
  };
  return Sampled{channel(0), channel(1), channel(2)};
}

// A pair of target rows of the scaling kernel: the source rows and weights
// of each, and where its samples go.
struct ScaledRows {
  const uint8_t* top[2];
  const uint8_t* bottom[2];
  int32_t topWeight[2], bottomWeight[2];
  uint8_t* y[2];
  uint8_t* u;
  uint8_t* v;
};

inline ScaledRows ScaledRowsOf(const GFrameConverter* c, const uint8_t* source, int32_t sourceStride,
                               uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                               int32_t vStride, int32_t row) {
  ScaledRows rows;
  for (int32_t i = 0; i < 2; ++i) {
    const GScaleEntry& e = c->m_verticalTable[row + i];
    rows.top[i] = source + ptrdiff_t(e.firstTap) * sourceStride;
    rows.bottom[i] = source + ptrdiff_t(e.lastTap) * sourceStride;
    rows.topWeight[i] = e.firstWeight;
    rows.bottomWeight[i] = e.lastWeight;
    rows.y[i] = y + ptrdiff_t(row + i) * yStride;
  }
  rows.u = u + ptrdiff_t(row / 2) * uStride;
  rows.v = v + ptrdiff_t(row / 2) * vStride;
  return rows;
}

// Target columns from .. to - 1 (from and to even) of a pair of rows; the
// chroma of each even column sums its two samples at once.
inline void ScaleColumns(const YuvSets& sets, const GScaleEntry* h, const ScaledRows& rows,
                         int32_t from, int32_t to) {
  // Locals, not the records: stores through byte pointers would make the
  // compiler read the records again for every pixel.
  const YuvSets k = sets;
  const uint8_t *top0 = rows.top[0], *bottom0 = rows.bottom[0];
  const uint8_t *top1 = rows.top[1], *bottom1 = rows.bottom[1];
  const int32_t wt0 = rows.topWeight[0], wb0 = rows.bottomWeight[0];
  const int32_t wt1 = rows.topWeight[1], wb1 = rows.bottomWeight[1];
  uint8_t *y0 = rows.y[0], *y1 = rows.y[1], *u = rows.u, *v = rows.v;
  for (int32_t x = from; x < to; x += 2) {
    const Sampled a = SamplePixel(top0, bottom0, h[x], wt0, wb0);
    const Sampled b = SamplePixel(top1, bottom1, h[x], wt1, wb1);
    y0[x] = k.Y(a.blue, a.green, a.red);
    y1[x] = k.Y(b.blue, b.green, b.red);
    ScaledChroma(k, a.blue, a.green, a.red, b.blue, b.green, b.red, u + x / 2, v + x / 2);
    const Sampled c = SamplePixel(top0, bottom0, h[x + 1], wt0, wb0);
    const Sampled d = SamplePixel(top1, bottom1, h[x + 1], wt1, wb1);
    y0[x + 1] = k.Y(c.blue, c.green, c.red);
    y1[x + 1] = k.Y(d.blue, d.green, d.red);
  }
}

// Columns of the scaling kernel: the target width's pairs, and one more
// (the table's spare entry) for an odd width when every plane has room.
inline int32_t ScaledColumns(int32_t targetWidth, int32_t yStride, int32_t uStride, int32_t vStride) {
  const int32_t T = targetWidth;
  if ((T & 1) && yStride > T && uStride > T / 2 && vStride > T / 2) return T + 1;
  return T / 2 * 2;
}

// Reads the three colour bytes of a source pixel, never more.
inline uint32_t Load3(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// Keeps a band of rows inside the converter's target height; false when
// nothing is left.
inline bool ClampRows(const GFrameConverter* converter, int32_t& firstRow, int32_t& rowCount) {
  if (converter->m_targetWidth <= 0 || converter->m_targetHeight <= 0) return false;
  if (firstRow < 0) {
    rowCount += firstRow;
    firstRow = 0;
  }
  if (rowCount > converter->m_targetHeight - firstRow) rowCount = converter->m_targetHeight - firstRow;
  return rowCount >= 2;
}

}  // namespace image_kernels
