/*
 * Computes sizes that keep a given aspect ratio, and copies pixel rows with optional
 * nearest-neighbour resampling. The size functions use integer arithmetic that rounds down. The
 * copier moves whole rows when the sizes match and otherwise picks one source pixel for each
 * target pixel.
 */
#include "base/image/gscale.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

void FitAspectRatio(const SIZE& source, SIZE& box, int32_t mode) {
  if (box.cx == 0 || box.cy == 0) {
    box = source;
    return;
  }
  // f is the width that box's ratio needs at the source's full height. For source 1920 x 1080 and
  // box 4 x 3 it is 1440, so mode 1 gives 1440 x 1080 and other modes give 1920 x 1440.
  const int64_t f = int64_t(source.cy) * box.cx / box.cy;
  const bool widthBound = mode == 1 ? f > source.cx : f < source.cx;
  if (widthBound) {
    box = SIZE{source.cx, LONG(int64_t(source.cx) * box.cy / box.cx)};
  } else {
    box = SIZE{LONG(f), source.cy};
  }
}

void CropSizeForAspect(int32_t width, int32_t height, SIZE& size) {
  FitAspectRatio(SIZE{width, height}, size, 1);
}

bool CopyNearest(int32_t bitsPerPixel, int32_t targetWidth, int32_t sourceWidth,
                 int32_t sourceHeight, const uint8_t* source, int32_t sourceStride,
                 int32_t targetHeight, uint8_t* target, int32_t targetStride) {
  const bool flip = targetHeight < 0;
  const int32_t rows = std::abs(targetHeight);
  // Empty sizes and null buffers count as success with nothing written.
  if (targetWidth <= 0 || rows == 0 || sourceWidth <= 0 || sourceHeight <= 0 || !source || !target)
    return true;
  auto targetRow = [&](int32_t y) {
    // When flipped, source row 0 lands in the last target row.
    return target + ptrdiff_t(flip ? rows - 1 - y : y) * targetStride;
  };
  if (targetWidth == sourceWidth && rows == sourceHeight) {
    // Rounded up to whole bytes: 10 pixels of 1 bit take 2 bytes.
    const size_t bytes = (size_t(targetWidth) * size_t(bitsPerPixel) + 7) / 8;
    for (int32_t y = 0; y < rows; ++y)
      std::memmove(targetRow(y), source + ptrdiff_t(y) * sourceStride, bytes);
    return true;
  }
  switch (bitsPerPixel) {
    case 8: case 16: case 24: case 32: case 48: case 64: break;
    default: return true;  // no resampling below a byte per pixel
  }
  const size_t bytes = size_t(bitsPerPixel / 8);
  for (int32_t y = 0; y < rows; ++y) {
    // Rounding down keeps the index below sourceHeight; 2 source rows stretched to 4 are read as
    // 0, 0, 1, 1.
    const uint8_t* in = source + ptrdiff_t(int64_t(y) * sourceHeight / rows) * sourceStride;
    uint8_t* out = targetRow(y);
    for (int32_t x = 0; x < targetWidth; ++x, out += bytes)
      std::memcpy(out, in + size_t(int64_t(x) * sourceWidth / targetWidth) * bytes, bytes);
  }
  return true;
}
