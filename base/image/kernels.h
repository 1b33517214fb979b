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

// Q15 multiply-add of one blue, green, red pixel with the alpha byte at 255.
inline int32_t YuvSum(const int16_t* set, int32_t blue, int32_t green, int32_t red) {
  return blue * set[0] + green * set[1] + red * set[2] + 255 * set[3];
}
inline uint8_t Saturate(int32_t value) {
  return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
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
