// Qt's QImage as an independent reader and writer of the packed RGB formats.
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <random>

#include "base/image/gimage.h"

namespace {

// Both names of a pair must describe the same bytes in memory, because pixels are compared as raw
// words. The mask is cleared from both sides in the first test; the read-back test does without
// it.
struct Pair {
  GPixelFormat ours;
  QImage::Format qt;
  uint64_t ignored;  // bits whose value differs by design (X bits)
};

const Pair kPairs[] = {
    {kPixel32bitA8R8G8B8, QImage::Format_ARGB32, 0},
    {kPixel32bitX8R8G8B8, QImage::Format_RGB32, 0xFF000000},
    {kPixel16bitR5G6B5, QImage::Format_RGB16, 0},
    {kPixel16bitX1R5G5B5, QImage::Format_RGB555, 0x8000},
    {kPixel16bitX4R4G4B4, QImage::Format_RGB444, 0xF000},
    {kPixel24bitB8G8R8, QImage::Format_RGB888, 0},  // bytes red, green, blue
    {kPixel24bitR8G8B8, QImage::Format_BGR888, 0},  // bytes blue, green, red
    {kPixel32bitA8B8G8R8, QImage::Format_RGBA8888, 0},
    {kPixel32bitX8B8G8R8, QImage::Format_RGBX8888, 0xFF000000},
    {kPixel32bitX2R10G10B10, QImage::Format_RGB30, 0xC0000000},
    {kPixel32bitX2B10G10R10, QImage::Format_BGR30, 0xC0000000},
    {kPixel64bitA16B16G16R16, QImage::Format_RGBA64, 0},
    {kPixel64bitX16B16G16R16, QImage::Format_RGBX64, 0xFFFF000000000000},
};

// An odd width makes rows need padding: 13 pixels take 26 bytes at 16 bits and 39 at 24 bits,
// which four-byte alignment rounds up to 28 and 40.
constexpr int32_t kWidth = 13, kHeight = 7;

GImage RandomArgb(bool opaque, uint32_t seed) {
  std::mt19937 rng(seed);
  GImage image;
  EXPECT_TRUE(image.Create(kPixel32bitA8R8G8B8, kWidth, kHeight));
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      uint32_t p = rng();
      // For a target without alpha the source is made opaque, so blending or dropping the alpha
      // cannot change the expected colours.
      if (opaque) p |= 0xFF000000;
      std::memcpy(image.Row(y) + 4 * x, &p, 4);
    }
  return image;
}

// Loads a pixel of up to 8 bytes into a zeroed word, lowest byte first on a little-endian machine:
// bytes 11 22 33 become 0x332211, which lets one mask serve all pixel sizes.
uint64_t PixelAt(const uint8_t* row, int32_t x, int32_t bytes) {
  uint64_t v = 0;
  std::memcpy(&v, row + ptrdiff_t(x) * bytes, size_t(bytes));
  return v;
}

// Ours and Qt's conversion of the same 32-bit picture give the same pixels.
TEST(QImageFormats, OurConversionMatchesQt) {
  for (const Pair& pair : kPairs) {
    const bool alpha = GetPixelFormatInfo(pair.ours).alpha;
    const GImage source = RandomArgb(!alpha, uint32_t(pair.ours));
    GImage ours;
    ASSERT_TRUE(source.ConvertTo(pair.ours, ours));
    // This QImage borrows the pixels of source instead of copying them, so source has to outlive
    // it and anything that still shares its data.
    const QImage qsource(source.Pixels(), kWidth, kHeight, source.Stride(), QImage::Format_ARGB32);
    const QImage theirs = qsource.convertToFormat(pair.qt);
    ASSERT_EQ(theirs.bytesPerLine(), ours.Stride()) << pair.ours;
    const int32_t bytes = GetPixelFormatInfo(pair.ours).bits / 8;
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x)
        ASSERT_EQ(PixelAt(ours.Row(y), x, bytes) & ~pair.ignored,
                  PixelAt(theirs.constScanLine(y), x, bytes) & ~pair.ignored)
            << "format " << pair.ours << " at " << x << "," << y;
  }
}

// Qt writes each format; we read it back into 32 bits as Qt does.
TEST(QImageFormats, WeReadWhatQtWrites) {
  for (const Pair& pair : kPairs) {
    const bool alpha = GetPixelFormatInfo(pair.ours).alpha;
    const GImage argb = RandomArgb(!alpha, 100 + uint32_t(pair.ours));
    const QImage written =
        QImage(argb.Pixels(), kWidth, kHeight, argb.Stride(), QImage::Format_ARGB32)
            .convertToFormat(pair.qt);
    GImage view, back;
    // constBits() hands out the pointer without making Qt detach a copy. The cast only satisfies
    // the parameter type, since the view is just read from here.
    ASSERT_TRUE(view.Attach(int32_t(written.bytesPerLine()), 0, kWidth, kHeight, pair.ours,
                            const_cast<uint8_t*>(written.constBits())));
    ASSERT_TRUE(view.ConvertTo(kPixel32bitA8R8G8B8, back));
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x) {
        uint32_t p;
        std::memcpy(&p, back.Row(y) + 4 * x, 4);
        // pixel() gives 0xAARRGGBB whatever the storage format, with alpha 0xFF for formats that
        // have none. Our reader must therefore turn undefined X bits into full alpha, which is why
        // nothing is masked out.
        ASSERT_EQ(p, uint32_t(written.pixel(x, y))) << "format " << pair.ours << " at " << x << "," << y;
      }
  }
}

}  // namespace
