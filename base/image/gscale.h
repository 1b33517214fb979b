// Aspect-ratio arithmetic and the nearest-neighbour copier of the image
// library. Sizes are (cx, cy); rectangles are inclusive on all sides.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

// Replaces box by a size with box's aspect ratio: mode 1 the largest such
// size inside source, any other mode the smallest around it. A box with a
// zero side becomes the source size.
void FitAspectRatio(const SIZE& source, SIZE& box, int32_t mode);
// The largest part of a width x height picture with the aspect ratio of size.
void CropSizeForAspect(int32_t width, int32_t height, SIZE& size);

// Copies source rows into target rows, resampling to the nearest pixel when
// the sizes differ (8 to 64 bits per pixel; smaller pixels are only copied at
// equal sizes). A negative target height writes the rows bottom-up.
bool CopyNearest(int32_t bitsPerPixel, int32_t targetWidth, int32_t sourceWidth,
                 int32_t sourceHeight, const uint8_t* source, int32_t sourceStride,
                 int32_t targetHeight, uint8_t* target, int32_t targetStride);
