// The console camera's converters over every pair of codes, against a
// reference written from the byte orders alone. Each buffer is its own
// allocation of exactly the bytes the call may touch, so that a read or
// write past a row shows under the address sanitizer.
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "studio/console/camera/camera_pixels.h"

using namespace console;

namespace {

// The two fields sort the codes: a non-zero indexedBits makes a code a palette source, a non-empty
// order makes it a source or target with one byte per channel. A code with neither is expected to
// be refused on both sides by both converters.
struct Code {
  CameraPixelFormat code;
  const char* order;  // byte order; "" for indexed and 16-bit codes
  int indexedBits;
};

const Code kCodes[] = {
    {cpfIndexed1, "", 1},     {cpfIndexed2, "", 2},     {cpfIndexed4, "", 4},     {cpfIndexed8, "", 8},
    {cpfRGB555, "", 0},       {cpfRGB565, "", 0},       {cpfARGB1555, "", 0},     {cpfARGB4444, "", 0},
    {cpfA2R10G10B10, "", 0},  {cpfA2B10G10R10, "", 0},  {cpfBGR24, "BGR", 0},     {cpfRGB24, "RGB", 0},
    {cpfBGRX32, "BGRX", 0},   {cpfRGBX32, "RGBX", 0},   {cpfXBGR32, "XBGR", 0},   {cpfXRGB32, "XRGB", 0},
    {cpfBGRA32, "BGRA", 0},   {cpfRGBA32, "RGBA", 0},   {cpfABGR32, "ABGR", 0},   {cpfARGB32, "ARGB", 0},
};

// hasAlpha tells a source without an A byte from one whose A byte is 0: the first must come out
// opaque, the second transparent.
struct Pixel {
  uint8_t r, g, b, a;
  bool hasAlpha;
};

// A letter's position in the order string is its byte offset in the pixel: "ARGB" over the bytes
// 99, 1, 2, 3 gives a = 99, r = 1, g = 2, b = 3. X bytes fall to the default case and are dropped.
Pixel Read(const char* order, const uint8_t* p) {
  Pixel px{0, 0, 0, 0, false};
  for (int i = 0; order[i]; ++i) {
    switch (order[i]) {
      case 'R': px.r = p[i]; break;
      case 'G': px.g = p[i]; break;
      case 'B': px.b = p[i]; break;
      case 'A': px.a = p[i]; px.hasAlpha = true; break;
      default: break;
    }
  }
  return px;
}

// alphaOrFiller: the value the A byte gets; filler: the value of X bytes.
void Write(const char* order, uint8_t* p, const Pixel& px, uint8_t alpha, uint8_t filler) {
  for (int i = 0; order[i]; ++i) {
    switch (order[i]) {
      case 'R': p[i] = px.r; break;
      case 'G': p[i] = px.g; break;
      case 'B': p[i] = px.b; break;
      // Uses the argument and not px.a: a source without alpha leaves px.a at 0, while the target
      // has to read 255.
      case 'A': p[i] = alpha; break;
      case 'X': p[i] = filler; break;
    }
  }
}

// Rows are rounded up to whole 32-bit words. Ten 1-bit pixels give (10 + 31) / 32 * 4 = 4 bytes,
// seven BGR24 pixels (168 + 31) / 32 * 4 = 24. The 16-bit codes have an empty order and would give
// 0, so the caller must not ask for them.
int64_t SourceStride(const Code& c, int64_t width) {
  const int bits = c.indexedBits ? c.indexedBits : int(std::strlen(c.order)) * 8;
  return (width * bits + 31) / 32 * 4;
}
int64_t TargetStride(const Code& c, int64_t width) {
  const int bytes = int(std::strlen(c.order));
  return bytes == 4 ? width * 4 : (width * 24 + 31) / 32 * 4;
}

// The reference's rule for convertPixels: a source with a byte order, and one of two targets.
// BGRA32 or RGBA32 to itself counts as a pair too.
bool ConvertsPixels(const Code& s, const Code& t) {
  return *s.order && (t.code == cpfBGRA32 || t.code == cpfRGBA32);
}
// Palette sources reach all ten targets that have a byte order, the 24-bit ones included.
bool ConvertsIndexed(const Code& s, const Code& t) { return s.indexedBits && *t.order; }

// The expected target of one call, from the rules: rows taken bottom-first
// when the height is negative, each row written from its end when the
// width is negative.
std::vector<uint8_t> Expected(const Code& s, const Code& t, const std::vector<uint8_t>& src, int64_t ss,
                              int64_t ts, int width, int height, const uint8_t* palette,
                              const std::vector<uint8_t>& prefill) {
  const int64_t w = std::abs(width), h = std::abs(height);
  // Starting from the prefill makes row padding part of the comparison: a converter that writes
  // past the last pixel of a row differs from this.
  std::vector<uint8_t> out = prefill;
  const int tb = int(std::strlen(t.order));
  for (int64_t y = 0; y < h; ++y) {
    // With a height of -3, target row 0 is read from source row 2.
    const int64_t sy = height < 0 ? h - 1 - y : y;
    for (int64_t x = 0; x < w; ++x) {
      // With a width of -7, source pixel 0 lands in target pixel 6; the source is still read from
      // its start.
      const int64_t tx = width < 0 ? w - 1 - x : x;
      Pixel px;
      uint8_t alpha = 255, filler = 0;
      if (s.indexedBits) {
        const int bits = s.indexedBits;
        const int64_t bit = x * bits;
        const uint8_t byte = src[size_t(sy * ss + bit / 8)];
        // Pixels are packed from the high bit down. With 2 bits and x = 5, bit is 10, so byte 1 is
        // shifted right by 8 - 2 - 2 = 4 and masked with 3.
        const int index = (byte >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
        // Palette entries are four bytes in the order blue, green, red and one that is ignored;
        // alpha stays at 255 whatever that fourth byte holds.
        px = {palette[index * 4 + 2], palette[index * 4 + 1], palette[index * 4], 0, false};
      } else {
        const int sb = int(std::strlen(s.order));
        px = Read(s.order, &src[size_t(sy * ss + x * sb)]);
        if (px.hasAlpha) alpha = px.a;
      }
      Write(t.order, &out[size_t(y * ts + tx * tb)], px, alpha, filler);
    }
  }
  return out;
}

class CameraPixelsPairs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetCameraPixelSimd(GetParam()); }
  // The setting belongs to no object and outlives the fixture, so it is turned back on for the
  // tests that follow.
  void TearDown() override { SetCameraPixelSimd(true); }
};
INSTANTIATE_TEST_SUITE_P(SimdOnAndOff, CameraPixelsPairs, ::testing::Bool());

TEST_P(CameraPixelsPairs, EveryPairAgainstTheReference) {
  // A fixed seed gives the same bytes in each run, so a failing pair can be repeated.
  std::mt19937 random(7);
  std::vector<uint8_t> palette(256 * 4);
  for (auto& b : palette) b = uint8_t(random());
  int checked = 0;
  for (const Code& s : kCodes) {
    for (const Code& t : kCodes) {
      const bool pixels = ConvertsPixels(s, t), indexed = ConvertsIndexed(s, t);
      // None of the widths is a multiple of four, so 24-bit rows end in padding (7 pixels: 21
      // bytes in a row of 24) and 1-bit rows end inside a byte.
      for (int width : {1, 7, 10, 13, 37}) {
        for (int sign : {0, 1, 2, 3}) {
          // Bit 0 of sign negates the width and bit 1 the height, which covers the four
          // orientations.
          const int w = sign & 1 ? -width : width, h = sign & 2 ? -3 : 3;
          // Codes without a derivable row size get 64 bytes a row, so the buffers are not empty
          // and a refusal can't come from a null data pointer.
          const int64_t ss = s.indexedBits || *s.order ? SourceStride(s, width) : 64;
          const int64_t ts = *t.order ? TargetStride(t, width) : 64;
          std::vector<uint8_t> src(size_t(ss * 3));
          for (auto& b : src) b = uint8_t(random());
          const std::vector<uint8_t> prefill(size_t(ts * 3), 0xA5);
          std::vector<uint8_t> dst = prefill;
          // Strides of 0 leave the row size to the converter, which must arrive at the same ss and
          // ts that sized the buffers.
          const bool okPixels = convertPixels(s.code, src.data(), 0, t.code, dst.data(), 0, w, h);
          EXPECT_EQ(okPixels, pixels) << std::hex << s.code << " -> " << t.code;
          if (pixels) {
            EXPECT_EQ(dst, Expected(s, t, src, ss, ts, w, h, nullptr, prefill))
                << std::hex << s.code << " -> " << t.code << std::dec << " " << w << "x" << h;
            ++checked;
          }
          // A fresh target, so that what the first converter wrote can't hide or spoil the second
          // one's result.
          std::vector<uint8_t> dst2 = prefill;
          const bool okIndexed =
              convertIndexedPixels(s.code, src.data(), 0, t.code, dst2.data(), 0, w, h, palette.data());
          EXPECT_EQ(okIndexed, indexed) << std::hex << s.code << " -> " << t.code;
          if (indexed) {
            EXPECT_EQ(dst2, Expected(s, t, src, ss, ts, w, h, palette.data(), prefill))
                << std::hex << s.code << " -> " << t.code << std::dec << " " << w << "x" << h;
            ++checked;
          }
          if (!okPixels) {
            EXPECT_EQ(dst, prefill) << "a refused pair writes nothing";
          }
          if (!okIndexed) {
            EXPECT_EQ(dst2, prefill) << "a refused pair writes nothing";
          }
        }
      }
    }
  }
  // 10 sources x 2 targets and 4 indexed sources x 10 targets, 20 shapes each.
  EXPECT_EQ(checked, (20 + 40) * 20);
}

TEST(CameraPixels, GivenStridesPadRows) {
  // BGR24 rows of 5 pixels in 40-byte rows into 32-byte target rows.
  std::vector<uint8_t> src(40 * 2), dst(32 * 2, 0x11);
  // Each source byte holds its own offset, so a target value tells which byte it was read from.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
  ASSERT_TRUE(convertPixels(cpfBGR24, src.data(), 40, cpfBGRA32, dst.data(), 32, 5, 2));
  EXPECT_EQ(dst[32 + 0], 40);  // second row's first blue from byte 40
  EXPECT_EQ(dst[32 + 3], 255);
  EXPECT_EQ(dst[20], 0x11);  // the padding of the target rows stays
}

TEST(CameraPixels, Refusals) {
  uint8_t src[64] = {}, dst[64] = {};
  const uint8_t palette[1024] = {};
  EXPECT_FALSE(convertPixels(cpfBGR24, nullptr, 0, cpfBGRA32, dst, 0, 2, 2));
  EXPECT_FALSE(convertPixels(cpfBGR24, src, 0, cpfBGRA32, nullptr, 0, 2, 2));
  EXPECT_FALSE(convertPixels(cpfBGR24, src, -8, cpfBGRA32, dst, 0, 2, 2));
  EXPECT_FALSE(convertPixels(cpfBGR24, src, 0, cpfBGRA32, dst, -8, 2, 2));
  EXPECT_FALSE(convertPixels(cpfBGR24, src, 0, cpfBGRA32, dst, 0, 0, 2));
  EXPECT_FALSE(convertPixels(cpfBGR24, src, 0, cpfBGRA32, dst, 0, 2, 0));
  // The same code on both sides is still refused here, since BGR24 is no target of convertPixels.
  EXPECT_FALSE(convertPixels(cpfBGR24, src, 0, cpfBGR24, dst, 0, 2, 2));
  EXPECT_FALSE(convertPixels(cpfRGB565, src, 0, cpfBGRA32, dst, 0, 2, 2));
  EXPECT_FALSE(convertIndexedPixels(cpfRGB565, src, 0, cpfBGRA32, dst, 0, 2, 2, palette));
  EXPECT_FALSE(convertIndexedPixels(cpfIndexed1, src, 0, cpfBGRA32, dst, 0, 2, 2, nullptr));
  // A stride shorter than its row.
  EXPECT_FALSE(convertPixels(cpfBGR24, src, 5, cpfBGRA32, dst, 0, 2, 2));
  // Two BGRA32 pixels need 8 bytes, one more than the stride given.
  EXPECT_FALSE(convertPixels(cpfBGR24, src, 0, cpfBGRA32, dst, 7, 2, 2));
  EXPECT_FALSE(convertIndexedPixels(cpfIndexed8, src, 0, cpfBGR24, dst, 5, 2, 2, palette));
  // Rows whose size needs more than 32 bits are caught, not wrapped.
  EXPECT_FALSE(convertPixels(cpfBGR24, src, INT_MAX, cpfBGRA32, dst, INT_MAX, INT_MIN, 1));
  // 0x40000000 pixels of 4 bytes are 2^32 bytes, which would wrap to 0 in 32 bits and seem to fit
  // the stride of 16.
  EXPECT_FALSE(convertPixels(cpfBGRA32, src, 16, cpfBGRA32, dst, 16, 0x40000000, 1));
  // INT_MIN has no positive counterpart in an int. Its 2^31 one-bit pixels need 2^28 source bytes,
  // far more than the stride of 8.
  EXPECT_FALSE(convertIndexedPixels(cpfIndexed1, src, 8, cpfBGRA32, dst, INT_MAX, INT_MIN, 1, palette));
}

TEST(CameraPixels, NamedCases) {
  const uint8_t bgrx[4] = {10, 20, 30, 40};
  uint8_t out[4] = {};
  ASSERT_TRUE(convertPixels(cpfBGRX32, bgrx, 0, cpfBGRA32, out, 0, 1, 1));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{10, 20, 30, 255}));
  const uint8_t argb[4] = {99, 1, 2, 3};
  ASSERT_TRUE(convertPixels(cpfARGB32, argb, 0, cpfRGBA32, out, 0, 1, 1));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 99}));
  // 1-bit rows of 10: 8 pixels from the first byte, 2 from the second's top bits.
  const uint8_t bits[4] = {0b10100000, 0b01111111, 0, 0};
  const uint8_t palette[8] = {0, 0, 0, 0, 255, 255, 255, 0};
  // Ten BGR24 pixels take 30 bytes; the 2 more complete the 32-byte row.
  uint8_t grey[10 * 3 + 2] = {};
  ASSERT_TRUE(convertIndexedPixels(cpfIndexed1, bits, 0, cpfBGR24, grey, 0, 10, 1, palette));
  const int expected[10] = {255, 0, 255, 0, 0, 0, 0, 0, 0, 255};
  // Looking at the blue byte is enough, as both palette entries are grey.
  for (int x = 0; x < 10; ++x) EXPECT_EQ(grey[x * 3], expected[x]) << x;
  // Filler targets get 0 from an indexed source.
  std::vector<uint8_t> palette8(256 * 4, 200);
  // Starting from 7 shows that the filler byte is written as 0 and not merely left alone.
  uint8_t xrgb[4] = {7, 7, 7, 7};
  ASSERT_TRUE(convertIndexedPixels(cpfIndexed8, bits, 0, cpfXRGB32, xrgb, 0, 1, 1, palette8.data()));
  EXPECT_EQ(xrgb[0], 0);
}

}  // namespace
