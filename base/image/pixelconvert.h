// Conversion of pixels between the direct-colour formats (5-8, 10-50), one
// routine per pair of depths. Every routine takes (source, source format,
// source stride, target, target format, target stride, width, height,
// background 0xAARRGGBB) and fails, writing nothing, on a format outside its
// ranges, a negative size, a null pointer or a stride below width x bytes.
// Rows keep their order. The colour-model formats 51-57 always fail.
//
// Widening replicates a channel's bits from the top, narrowing keeps the top
// bits; ConvertToDirect8, Convert24To16, Convert32To16 and the grey paths of
// Convert16To16 shift instead of replicating. A missing source alpha gives
// an opaque target; X bits are 0 unless they travel between X formats.
// Convert32To24 blends sources with alpha over the background colour (over
// the target's own pixel when the background's alpha byte is 0).
//
// Source and target may be the same buffer with the same stride when both
// formats have the same bits per pixel: each pixel is read before it is
// written.
#pragma once

#include <cstdint>

#include "base/image/gpixelformat.h"

#define GIMAGE_DIRECT_ROUTINE(name)                                                           \
  bool name(const uint8_t* source, GPixelFormat sourceFormat, int32_t sourceStride,          \
            uint8_t* target, GPixelFormat targetFormat, int32_t targetStride, int32_t width, \
            int32_t height, uint32_t background)

GIMAGE_DIRECT_ROUTINE(ConvertToDirect8);
GIMAGE_DIRECT_ROUTINE(Convert8To16);
GIMAGE_DIRECT_ROUTINE(Convert8To24);
GIMAGE_DIRECT_ROUTINE(Convert8To32);
GIMAGE_DIRECT_ROUTINE(Convert16To16);
GIMAGE_DIRECT_ROUTINE(Convert16To24);
GIMAGE_DIRECT_ROUTINE(Convert16To32);
GIMAGE_DIRECT_ROUTINE(Convert24To16);
GIMAGE_DIRECT_ROUTINE(Convert24To24);
GIMAGE_DIRECT_ROUTINE(Convert24To32);
GIMAGE_DIRECT_ROUTINE(Convert32To16);
GIMAGE_DIRECT_ROUTINE(Convert32To24);
GIMAGE_DIRECT_ROUTINE(Convert32To32);
GIMAGE_DIRECT_ROUTINE(Convert32To48);
GIMAGE_DIRECT_ROUTINE(Convert32To64);
GIMAGE_DIRECT_ROUTINE(Convert48To32);
GIMAGE_DIRECT_ROUTINE(Convert48To48);
GIMAGE_DIRECT_ROUTINE(Convert48To64);
GIMAGE_DIRECT_ROUTINE(Convert64To32);
GIMAGE_DIRECT_ROUTINE(Convert64To48);
GIMAGE_DIRECT_ROUTINE(Convert64To64);

// The routine for the pair of depths (any-to-8 for every 8-bit target);
// false for pairs without one (8-24 bits against 48-64) and for indexed or
// colour-model formats.
GIMAGE_DIRECT_ROUTINE(ConvertDirectPixels);

// Replicates an n-bit value from its top bits into m bits (m > n), or keeps
// the top m bits (m <= n).
uint64_t ReplicateBits(uint64_t value, int32_t n, int32_t m);
// The generic mover's width change: shifts with zero low bits when widening.
uint64_t ShiftBits(uint64_t value, int32_t n, int32_t m);
