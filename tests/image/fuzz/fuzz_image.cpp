// GImage::Attach over a caller's buffer of exactly the size it gives, then
// ConvertTo, ConvertPixels and CopyTo with any formats, sizes, strides,
// rectangles, filters and fit modes. The buffers are allocated to the byte,
// so the address sanitizer sees any read or write past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/image/gimage.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint32_t Take(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | (m_at < m_size ? m_data[m_at++] : 0);
    return value;
  }
  int32_t Signed16() { return int16_t(Take(2)); }
  const uint8_t* Rest(size_t& size) const {
    size = m_size - (m_at < m_size ? m_at : m_size);
    return m_data + (m_at < m_size ? m_at : m_size);
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// Formats 0..58: the invalid ids at both ends are tried too.
GPixelFormat AnyFormat(Reader& in) { return GPixelFormat(in.Take(1) % 59); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const GPixelFormat format = AnyFormat(in);
  // Small sizes keep each run fast; the sign is the caller's to choose.
  const int32_t width = int8_t(in.Take(1)) % 70;
  const int32_t height = int8_t(in.Take(1)) % 70;
  // Stride: 0 (computed) or the shortest row plus or minus a little.
  const int32_t bits = GetPixelFormatInfo(format).bits;
  const int32_t row = (std::abs(width) * bits + 7) / 8;
  const uint32_t strideMode = in.Take(1);
  const int32_t stride = strideMode < 64 ? 0 : row + int8_t(in.Take(1)) % 16;
  const int32_t rows = std::abs(height);
  const int64_t wanted = int64_t(stride ? stride : GImage::StrideFor(format, std::abs(width))) * rows;
  const int32_t byteSize = in.Take(1) < 128 ? 0 : int32_t(wanted + int8_t(in.Take(1)) % 8);
  const int64_t allocation = byteSize > 0 ? byteSize : wanted;
  if (allocation <= 0 || allocation > (1 << 20)) return 0;

  const GPixelFormat targetFormat = AnyFormat(in);
  RECT rect{in.Signed16() % 80, in.Signed16() % 80, in.Signed16() % 80, in.Signed16() % 80};
  SIZE targetSize{int8_t(in.Take(1)) % 90, int8_t(in.Take(1)) % 90};
  // Often the rectangle's own size: a plain copy of rows.
  if (in.Take(1) & 1) targetSize = SIZE{rect.right - rect.left + 1, rect.bottom - rect.top + 1};
  const int32_t filter = in.Take(1) % 4;
  const int32_t fit = in.Take(1) % 3;
  const bool flip = in.Take(1) & 1;
  const uint32_t dither = in.Take(1) & 1;
  const uint32_t paletteSize = in.Take(1) % 20;

  std::vector<uint8_t> pixels(static_cast<size_t>(allocation));
  size_t restSize;
  const uint8_t* rest = in.Rest(restSize);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = restSize ? rest[i % restSize] : uint8_t(i);

  GImage image;
  if (!image.Attach(stride, byteSize, width, height, format, pixels.data())) return 0;
  image.SetDither(dither);
  for (uint32_t i = 0; i < paletteSize; ++i) image.Palette().PushBack(0xFF000000u | i * 0x0D0B07u);

  GImage converted;
  if (image.ConvertTo(targetFormat, converted)) {
    if (converted.Width() != image.Width() || converted.Height() != image.Height()) abort();
  }

  // Into a caller's buffer of exactly the stride it gives.
  const int32_t targetBits = GetPixelFormatInfo(targetFormat).bits;
  const int32_t targetStride = (image.Width() * targetBits + 7) / 8 + int8_t(in.Take(1)) % 4;
  if (targetStride > 0) {
    std::vector<uint8_t> buffer(size_t(targetStride) * size_t(image.Height()));
    image.ConvertPixels(targetFormat, buffer.data(), targetStride);
  }

  // Into the target format and into the image's own (format 0).
  for (GPixelFormat format : {targetFormat, GPixelFormat(kPixelInvalid)}) {
    GImage copy;
    if (image.CopyTo(rect, copy, targetSize, filter, fit, format, flip)) {
      if (copy.Width() != targetSize.cx || copy.Height() != targetSize.cy) abort();
    }
  }
  // And into an attached target of exactly its size.
  if (targetSize.cx > 0 && targetSize.cy > 0 && targetBits > 0) {
    const int64_t targetBytes = GImage::StrideFor(targetFormat, targetSize.cx) * targetSize.cy;
    std::vector<uint8_t> mine(static_cast<size_t>(targetBytes));
    GImage attached;
    if (attached.Attach(0, 0, targetSize.cx, targetSize.cy, targetFormat, mine.data()))
      image.CopyTo(rect, attached, targetSize, filter, fit, targetFormat, flip);
  }
  return 0;
}
