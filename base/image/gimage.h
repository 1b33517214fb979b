// GImage: a picture of one pixel format in an own buffer or, after Attach, in
// the caller's buffer (never freed by the image). Rows are stride bytes
// apart, top row first; an own buffer has a spare row and column.
//
// Not synchronised: one thread uses an image at a time. Nothing throws;
// failures are false and leave the image consistent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/gringarray.h"
#include "base/image/gframeconverter.h"
#include "base/image/gpixelformat.h"
#include "platform/os/wintypes.h"

class GImage;

// A list that owns images. The library itself never makes one; an image
// linked to a list leaves it when destroyed, and conversions composite over
// the list's background colour.
struct GImageList {
  GRingArray<GImage*> images;
  int32_t current = 0;
  uint32_t background = 0xFF000000u;
};

class GImage {
 public:
  static constexpr int32_t kAttributeCount = 10;

  GImage();
  GImage(const GImage& other);
  GImage(const GImage& other, GPixelFormat format);
  GImage& operator=(const GImage& other);
  ~GImage();

  // False when the image already has a size (Free it first). Negative sizes
  // count as their absolute values. The buffer is zero-filled.
  bool Create(GPixelFormat format, int32_t width, int32_t height);
  // Wraps the caller's pixels. A stride or byte size of 0 is computed.
  bool Attach(int32_t stride, int32_t byteSize, int32_t width, int32_t height, GPixelFormat format,
              uint8_t* pixels);
  // Empties the image; key colour, key index and dither stay.
  void Free();

  // Makes target a copy of this image in format (reusing its buffer when it
  // is large enough and not far too large).
  bool ConvertTo(GPixelFormat format, GImage& target) const;
  // Converts the pixels into a caller's buffer of this image's size.
  bool ConvertPixels(GPixelFormat format, uint8_t* buffer, int32_t stride) const;

  // Copies rect (inclusive) of this image into target at size, in format (0:
  // this image's). fit 0 stretches, 1 fits inside with margins left as they
  // are, 2 crops to the target's aspect ratio. filter 0 nearest, 1 two taps,
  // 2 three taps. flip turns the output upside down.
  bool CopyTo(const RECT& rect, GImage& target, const SIZE& size, int32_t filter, int32_t fit,
              GPixelFormat format, bool flip);

  int32_t Width() const { return m_width; }
  int32_t Height() const { return m_height; }
  GPixelFormat Format() const { return m_format; }
  int32_t Stride() const { return m_stride; }
  int32_t ByteSize() const { return m_byteSize; }
  int32_t AllocatedSize() const { return m_allocatedSize; }
  bool IsExternal() const { return m_external != 0; }
  uint8_t* Pixels() { return m_pixels; }
  const uint8_t* Pixels() const { return m_pixels; }
  uint8_t* Row(int32_t y) { return m_pixels + ptrdiff_t(y) * m_stride; }
  const uint8_t* Row(int32_t y) const { return m_pixels + ptrdiff_t(y) * m_stride; }

  GRingArray<uint32_t>& Palette() { return m_palette; }
  const GRingArray<uint32_t>& Palette() const { return m_palette; }
  uint32_t KeyColour() const { return m_keyColour; }
  void SetKeyColour(uint32_t colour) { m_keyColour = colour; }
  int32_t KeyIndex() const { return m_keyIndex; }
  void SetKeyIndex(int32_t index) { m_keyIndex = index; }
  uint32_t Attribute(int32_t which) const { return m_attributes[which & 1]; }
  void SetAttribute(int32_t which, uint32_t value) { m_attributes[which & 1] = value; }
  uint32_t Dither() const { return m_dither; }
  void SetDither(uint32_t dither) { m_dither = dither; }
  uint32_t* AttributeBlock() { return m_attributeBlock; }
  const uint32_t* AttributeBlock() const { return m_attributeBlock; }
  GImageList* Owner() const { return m_owner; }
  void SetOwner(GImageList* owner) { m_owner = owner; }
  GFrameConverter& Converter() { return m_converter; }

  // Bytes per row and own-buffer size for a format and size; -1 when they do
  // not fit in 31 bits.
  static int64_t StrideFor(GPixelFormat format, int32_t width);
  static int64_t AllocationFor(GPixelFormat format, int32_t width, int32_t height);

 private:
  void ResetAttributeBlock();
  // Frees this image and takes other's pixels, palette and records; other is
  // left without pixels. The owner list stays.
  void Adopt(GImage& other);
  bool ConvertThroughArgb(GPixelFormat format, GImage& target) const;
  bool ConvertToIndexed(GPixelFormat format, uint8_t* buffer, int32_t stride, GImage& target) const;
  uint32_t Background() const;

  GRingArray<uint32_t> m_palette;
  uint32_t m_keyColour = 0xFF000000u;
  int32_t m_keyIndex = -1;
  int32_t m_width = 0;
  int32_t m_height = 0;
  uint32_t m_attributes[2] = {};
  GPixelFormat m_format = kPixelInvalid;
  int32_t m_byteSize = 0;
  int32_t m_stride = 0;
  uint32_t m_dither = 0;
  uint8_t m_external = 0;
  int32_t m_allocatedSize = 0;
  uint8_t* m_pixels = nullptr;
  GImageList* m_owner = nullptr;
  uint32_t m_attributeBlock[kAttributeCount] = {};
  GFrameConverter m_converter;
};
