/*
 * Works out where the planes of a pixel format lie and allocates pictures in that layout.
 * DescribePicture turns a table row and the dimensions into strides, row counts and offsets, and
 * both the size query and the allocation take their numbers from it. A frame and its pixels are
 * one block with the header in front, so freeing the frame frees its planes too.
 */
#include "encoder/picture.h"

#include <cstdlib>
#include <cstring>

#include "platform/os/pages.h"

namespace {

// Indexed by the pixel format number, so the order of the rows is fixed by those numbers.
constexpr PlaneLayout kLayouts[kPixelFormatCount] = {
    {3, 1, 2, 2, 2},  // I420
    {3, 1, 2, 2, 2},  // YV12
    {2, 1, 1, 0, 2},  // NV12
    {2, 1, 1, 0, 2},  // NV21
    {3, 1, 2, 2, 1},  // I422
    {3, 1, 2, 2, 1},  // YV16
    {2, 1, 1, 0, 1},  // NV16
    {1, 2, 0, 0, 1},  // YUY2
    {1, 2, 0, 0, 1},  // UYVY
    {1, 4, 0, 0, 1},  // V210
    {3, 1, 1, 1, 1},  // I444
    {3, 1, 1, 1, 1},  // YV24
    {1, 4, 0, 0, 1},  // packed YUV with alpha
    {1, 3, 0, 0, 1},  // BGR
    {1, 3, 0, 0, 1},  // RGB
    {1, 4, 0, 0, 1},  // BGRA
    {1, 4, 0, 0, 1},  // RGB 10 bits
};

// Rounded up to a multiple of 64, so the planes are aligned when the block is; 100 bytes would
// become 128.
constexpr size_t kHeaderBytes = (sizeof(EncoderFrame) + 63) / 64 * 64;

}  // namespace

const PlaneLayout* GetPlaneLayout(int32_t format) {
  if (format < 0 || format >= kPixelFormatCount) return nullptr;
  return &kLayouts[format];
}

bool DescribePicture(int32_t format, int32_t width, int32_t height, int32_t stride,
                     PictureLayout* out) {
  const PlaneLayout* row = GetPlaneLayout(format);
  if (!row || !out) return false;
  *out = PictureLayout{};
  out->planes = row->planes;
  // A packed row holds an even number of pixels: width 5 in YUY2 is taken as 6 pixels, 12 bytes.
  out->stride[0] = stride > 0 ? stride : (width + 1) / 2 * 2 * row->bytesPerPixel;
  out->rows[0] = height;
  const int32_t div[3] = {1, row->widthDiv1, row->widthDiv2};
  for (int p = 1; p < 3; ++p) {
    if (div[p] == 0) continue;
    // Derived from the stride of plane 0, padding included: 1280 gives 640 and 640 for I420, but
    // 1280 for the one chroma plane of NV12.
    out->stride[p] = out->stride[0] / div[p];
    out->rows[p] = height / row->heightDiv;
  }
  int64_t offset = 0;
  // Planes lie back to back, and an absent one adds nothing. I420 at 1280x720 gets offsets 0,
  // 921600 and 1152000 and a size of 1382400.
  for (int p = 0; p < 3; ++p) {
    out->offset[p] = offset;
    offset += int64_t(out->stride[p]) * out->rows[p];
  }
  out->size = offset;
  return true;
}

int64_t PictureBytes(int32_t format, int32_t width, int32_t height) {
  PictureLayout layout;
  if (!DescribePicture(format, width, height, 0, &layout)) return 0;
  return layout.size;
}

EncoderFrame* AllocEncoderFrame(int32_t format, int32_t width, int32_t height) {
  PictureLayout layout;
  // The frame stores its size in 32 bits, hence the upper limit.
  if (!DescribePicture(format, width, height, 0, &layout) || layout.size > INT32_MAX) return nullptr;
  // x264's SIMD may read a little past a plane's end.
  size_t total = (kHeaderBytes + size_t(layout.size) + 64 + 63) / 64 * 64;
  // Written whole by its first conversion: made now, in one call.
  void* memory = os::AllocMadePages(total);
  if (!memory) return nullptr;
  auto* frame = static_cast<EncoderFrame*>(memory);
  std::memset(frame, 0, sizeof(EncoderFrame));
  uint8_t* base = static_cast<uint8_t*>(memory) + kHeaderBytes;
  frame->frameId = -1;
  frame->pixelFormat = format;
  frame->width = width;
  frame->height = height;
  frame->size = int32_t(layout.size);
  frame->planeCount = layout.planes;
  for (int p = 0; p < 3; ++p) {
    frame->stride[p] = layout.stride[p];
    frame->plane[p] = layout.stride[p] ? base + layout.offset[p] : nullptr;
  }
  // Clears just the padding behind the last plane; the pixels themselves are left as the page
  // allocator delivered them.
  std::memset(base + layout.size, 0, total - kHeaderBytes - size_t(layout.size));
  return frame;
}

void FreeEncoderFrame(EncoderFrame* frame) { os::FreeMadePages(frame); }

void FillBlack(EncoderFrame* frame) {
  if (!frame) return;
  const int32_t rows0 = frame->height;
  if (frame->planeCount == 1) {
    std::memset(frame->plane[0], 0, size_t(frame->stride[0]) * size_t(rows0));
    return;
  }
  std::memset(frame->plane[0], 16, size_t(frame->stride[0]) * size_t(rows0));
  const PlaneLayout* row = GetPlaneLayout(frame->pixelFormat);
  const int32_t rows = row ? frame->height / row->heightDiv : 0;
  for (int p = 1; p < 3; ++p)
    if (frame->plane[p]) std::memset(frame->plane[p], 128, size_t(frame->stride[p]) * size_t(rows));
}
