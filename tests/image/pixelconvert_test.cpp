#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/image/gimage.h"
#include "base/image/pixelconvert.h"

namespace {

// One pixel through the routine of its pair of depths.
uint64_t Convert1(GPixelFormat from, uint64_t pixel, GPixelFormat to,
                  uint32_t background = 0xFF000000, uint64_t targetBefore = 0) {
  uint8_t in[8] = {}, out[8] = {};
  std::memcpy(in, &pixel, 8);
  std::memcpy(out, &targetBefore, 8);
  EXPECT_TRUE(ConvertDirectPixels(in, from, 8, out, to, 8, 1, 1, background))
      << from << " -> " << to;
  uint64_t result = 0;
  std::memcpy(&result, out, size_t(GetPixelFormatInfo(to).bits / 8));
  return result;
}

// A conversion through GImage::ConvertTo (which takes 8-24 <-> 48-64 through
// 32 bits).
uint64_t ConvertImage1(GPixelFormat from, uint64_t pixel, GPixelFormat to) {
  GImage s, t;
  EXPECT_TRUE(s.Create(from, 1, 1));
  std::memcpy(s.Pixels(), &pixel, size_t(GetPixelFormatInfo(from).bits / 8));
  EXPECT_TRUE(s.ConvertTo(to, t)) << from << " -> " << to;
  uint64_t result = 0;
  if (t.Pixels()) std::memcpy(&result, t.Pixels(), size_t(GetPixelFormatInfo(to).bits / 8));
  return result;
}

TEST(PixelConvert, WidthRules) {
  EXPECT_EQ(ReplicateBits(1, 3, 8), 0x24u);
  EXPECT_EQ(ReplicateBits(7, 3, 8), 0xFFu);
  EXPECT_EQ(ReplicateBits(2, 2, 8), 0xAAu);
  EXPECT_EQ(ReplicateBits(0x12, 8, 16), 0x1212u);
  EXPECT_EQ(ReplicateBits(0x3FF, 10, 16), 0xFFFFu);
  EXPECT_EQ(ReplicateBits(0x81, 8, 10), 0x206u);
  EXPECT_EQ(ShiftBits(3, 2, 3), 6u);
  EXPECT_EQ(ShiftBits(0x3FF, 10, 8), 0xFFu);
}

TEST(PixelConvert, EdgeCases) {
  struct Case {
    GPixelFormat from;
    uint64_t pixel;
    GPixelFormat to;
    uint64_t expected;
  } cases[] = {
      {29, 0x00123456, 25, 0xFF123456},        // X to alpha: opaque
      {25, 0x80123456, 29, 0x00123456},        // alpha never feeds X
      {37, 0x80000000, 29, 0xAA000000},        // X 2 replicated to 0xAA
      {13, 0xFFFF, 23, 0xFFFFFF},
      {13, 0xFFFF, 11, 0xFFFF},                // green 63 truncated, alpha 1
      {8, 0x60, 6, 0xC0},                      // red 3 (2 bits) into 3 bits: 6
      {6, 0xE0, 25, 0xFFFF0000},               // red 7 replicated: 0xFF
      {6, 0x20, 25, 0xFF240000},               // red 1: 0x24
      {25, 0xFFFFFFFF, 5, 255},
      {6, 0xFF, 5, 213},
      {13, 0xFFFF, 5, 249},
      {15, 0xFFFF, 5, 240},
      {25, 0xFFFF0000, 5, 85},
      {12, 0x7FFF, 10, 65472},
      {23, 0xFFFFFF, 10, 65280},
      {25, 0x80FFFFFF, 23, 0x808080},          // blended over black
      {25, 0x00FFFFFF, 23, 0x000000},
      {25, 0xFF123456, 41, 0x121234345656},    // x 257 per channel
      {28, 0x563412FF, 41, 0x121234345656},
      {21, 0x123F, 20, 0x0321},                // X between 4-bit layouts is 0
      {12, 0x8000, 29, 0xFF000000},            // the X bit travels into X8
      {11, 0x8000, 29, 0x00000000},            // alpha does not
      {47, 0xABCD000000000000, 29, 0xAB000000},
      {48, 0xFFFF, 43, 0xFFFFFFFF00000000},    // 64-bit: red into its place, opaque
      {41, 0x123456789ABC, 47, 0x0000123456789ABC},  // the fourth word is alpha, X stays 0
      {41, 0x123456789ABC, 43, 0xFFFF123456789ABC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert1(c.from, c.pixel, c.to), c.expected)
        << c.from << " " << std::hex << c.pixel << " -> " << std::dec << c.to;
  }
  // X8R8G8B8 to X2R10G10B10 keeps the top two bits of X.
  EXPECT_EQ(Convert1(29, 0xC0FF0000, 37) >> 30, 3u);
  EXPECT_EQ(Convert1(29, 0x40FF0000, 37) >> 30, 1u);
  EXPECT_EQ((Convert1(29, 0x00FF0000, 37) >> 20) & 0x3FF, 0x3FFu);
  // 4-bit channels into 5 bits replicate; X4 into X1 keeps the top bit.
  EXPECT_EQ(Convert1(19, 0xF123, 12), 0x8000u | 0x2u << 10 | 0x4u << 5 | 0x6u);
}

TEST(PixelConvert, IntermediateStepsApplyTheirOwnRules) {
  // 3 to 8 bits by replication, then 8 to 10: not 3 to 10 directly.
  const uint64_t out = Convert1(6, 0x20, 37);  // red 1
  EXPECT_EQ((out >> 20) & 0x3FF, ReplicateBits(0x24, 8, 10));
  EXPECT_NE((out >> 20) & 0x3FF, ReplicateBits(1, 3, 10));
  // Grey 16-bit from 13 goes through replicated 8-bit channels.
  EXPECT_EQ(Convert1(13, 0xFFFF, 10), 65535u);
  EXPECT_EQ(Convert1(6, 0xFF, 10), ((0xFFu + 0xFF + 0xFF) / 3) * 257);  // through 13
  EXPECT_EQ(Convert1(5, 0x80, 10), 0x8080u);
  EXPECT_EQ(Convert1(10, 0xABCD, 23), 0xABABABu);
  EXPECT_EQ(Convert1(10, 0xABCD, 5), 0xABu);
}

TEST(PixelConvert, ThroughThirtyTwoBitsForWideFormats) {
  EXPECT_EQ(ConvertImage1(23, 0x123456, 41), 0x121234345656u);
  EXPECT_EQ(ConvertImage1(43, 0x8000FFFF00000000, 23), 0x800000u);  // blended at 25
  EXPECT_EQ(ConvertImage1(47, 0x0000FFFF00000000, 23), 0xFF0000u);  // X formats are not
  EXPECT_EQ(ConvertImage1(41, 0x8000000000000000 >> 16, 10), (0x80u * 256) / 3);
}

TEST(PixelConvert, Refusals) {
  uint8_t in[8] = {}, out[8] = {0x5A, 0x5A};
  for (GPixelFormat model = 51; model <= 57; ++model) {
    EXPECT_FALSE(ConvertDirectPixels(in, model, 8, out, 25, 8, 1, 1, 0));
    EXPECT_FALSE(ConvertDirectPixels(in, 25, 8, out, model, 8, 1, 1, 0));
  }
  EXPECT_FALSE(Convert8To16(in, 6, 8, out, 15, 8, 1, 1, 0));
  EXPECT_FALSE(ConvertDirectPixels(in, 23, 8, out, 41, 8, 1, 1, 0));  // no routine: via 32
  EXPECT_FALSE(Convert32To32(in, 25, 8, out, 25, 8, -1, 1, 0));
  EXPECT_FALSE(Convert32To32(nullptr, 25, 8, out, 29, 8, 1, 1, 0));
  EXPECT_FALSE(Convert32To32(in, 25, 3, out, 29, 8, 1, 1, 0));
  EXPECT_FALSE(Convert32To24(in, 25, 8, out, 29, 8, 1, 1, 0));  // target outside its range
  EXPECT_EQ(out[0], 0x5A);
}

// Every pair: each target row comes from the same source row, and a
// conversion in place (same depth) equals one into another buffer.
TEST(PixelConvert, RowsStayInOrderAndInPlaceEqualsCopy) {
  std::mt19937 rng(11);
  const int32_t w = 5, h = 4;
  for (GPixelFormat from = 5; from <= 50; ++from) {
    if (from == 9) continue;
    for (GPixelFormat to = 5; to <= 50; ++to) {
      if (to == 9) continue;
      const int32_t sb = GetPixelFormatInfo(from).bits / 8, tb = GetPixelFormatInfo(to).bits / 8;
      std::vector<uint8_t> source(size_t(w) * 8 * h);
      for (auto& b : source) b = uint8_t(rng());
      std::vector<uint8_t> whole(size_t(w) * 8 * h);
      if (!ConvertDirectPixels(source.data(), from, w * 8, whole.data(), to, w * 8, w, h,
                               0xFF000000))
        continue;
      for (int32_t y = 0; y < h; ++y) {
        std::vector<uint8_t> row(size_t(w) * 8);
        ASSERT_TRUE(ConvertDirectPixels(source.data() + y * w * 8, from, w * 8, row.data(), to,
                                        w * 8, w, 1, 0xFF000000));
        EXPECT_EQ(0, std::memcmp(row.data(), whole.data() + y * w * 8, size_t(w * tb)))
            << from << " -> " << to;
      }
      if (sb == tb) {
        std::vector<uint8_t> inPlace = source;
        ASSERT_TRUE(ConvertDirectPixels(inPlace.data(), from, w * 8, inPlace.data(), to, w * 8, w,
                                        h, 0xFF000000));
        for (int32_t y = 0; y < h; ++y)
          EXPECT_EQ(0, std::memcmp(inPlace.data() + y * w * 8, whole.data() + y * w * 8,
                                   size_t(w * tb)))
              << from << " -> " << to << " in place";
      }
    }
  }
}

}  // namespace
