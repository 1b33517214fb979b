// Plane layouts of the encoder's pixel formats, and EncoderFrame, the pooled
// picture that the frame path fills and the video encoders read.
#pragma once

#include <cstdint>

#include "encoder/ferrox.h"

struct PlaneLayout {
  int32_t planes;
  int32_t bytesPerPixel;  // of plane 0
  int32_t widthDiv1;      // 0 = plane absent
  int32_t widthDiv2;
  int32_t heightDiv;      // of planes 1 and 2
};

constexpr int32_t kPixelFormatCount = 17;
// The row of a format; null for one outside 0..16.
const PlaneLayout* GetPlaneLayout(int32_t format);

// Where the planes of one picture lie in a buffer.
struct PictureLayout {
  int32_t planes = 0;
  int32_t stride[3] = {0, 0, 0};
  int32_t rows[3] = {0, 0, 0};
  int64_t offset[3] = {0, 0, 0};  // from the start of the buffer
  int64_t size = 0;
};

// stride 0 or less = packed rows. False for a format outside the table.
bool DescribePicture(int32_t format, int32_t width, int32_t height, int32_t stride,
                     PictureLayout* out);
// Bytes of one packed picture; 0 for a format outside the table.
int64_t PictureBytes(int32_t format, int32_t width, int32_t height);

struct EncoderFrame {
  int64_t frameId;
  double seconds;
  int32_t pixelFormat;
  int32_t width;
  int32_t height;
  int32_t size;
  int32_t planeCount;
  int32_t stride[3];
  uint8_t* plane[3];
  intptr_t reserved;
};

// One allocation: the header, then the planes (64-byte aligned). Null when
// memory runs out.
EncoderFrame* AllocEncoderFrame(int32_t format, int32_t width, int32_t height);
void FreeEncoderFrame(EncoderFrame* frame);
// Luma 0 for one-plane formats, 16 for planar ones; chroma 128.
void FillBlack(EncoderFrame* frame);
