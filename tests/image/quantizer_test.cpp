/*
 * Checks how direct colour pictures are reduced to palettes and how indexed pictures are turned
 * back into direct colour, grey or smaller palettes. Small pictures are built from lists of 32-bit
 * words or from hand-set indices, converted, and compared with exact palettes, index bytes and
 * pixels. Random pixels have no such exact answer, so there the test bounds the palette size and
 * the average error. Conversions mostly run through ConvertTo on the image, which carries its own
 * palette and dither setting. One test drives the quantizer directly and has to give it a palette
 * before mapping.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/image/gcolourquantizer.h"
#include "base/image/gimage.h"

namespace {

// The height is the number of colours divided by the width, rounded down, so the list must fill
// whole rows. With width 8, colour 10 lands in row 1, column 2.
GImage Argb(const std::vector<uint32_t>& colours, int32_t width) {
  GImage image;
  const int32_t height = int32_t(colours.size()) / width;
  EXPECT_TRUE(image.Create(kPixel32bitA8R8G8B8, width, height));
  for (int32_t i = 0; i < int32_t(colours.size()); ++i)
    std::memcpy(image.Row(i / width) + 4 * (i % width), &colours[size_t(i)], 4);
  return image;
}

// Copies the entries in index order, so comparing two lists checks the number of colours and their
// positions too.
std::vector<uint32_t> PaletteOf(const GImage& image) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; i < image.Palette().Count(); ++i) out.push_back(image.Palette()[i]);
  return out;
}

TEST(Quantizer, PaletteOfTheFortyPixelExample) {
  std::vector<uint32_t> pixels;
  auto add = [&pixels](uint32_t colour, int32_t n) { pixels.insert(pixels.end(), size_t(n), colour); };
  add(0xFF0000FF, 10);
  add(0xFFFF0000, 10);
  add(0xFF00FF00, 10);
  add(0xFFFFFF00, 5);
  add(0xFF0A0A0A, 1);
  add(0xFFFAFAFA, 4);
  const GImage source = Argb(pixels, 8);
  // Merged entries are pixel-weighted means, rounded down. With two entries, 10 blue and 1
  // near-black pixel give blue (10 * 255 + 10) / 11 = 232, or 0xE8. The other 29 pixels give red
  // and green 4825 / 29 = 166 (0xA6) and blue 1000 / 29 = 34 (0x22).
  struct Case {
    GPixelFormat format;
    std::vector<uint32_t> palette;
  } cases[] = {
      {kPixel1bitIndexed, {0xFF0000E8, 0xFFA6A622}},
      {kPixel2bitIndexed, {0xFF0A0A0A, 0xFF0000FF, 0xFFFF0000, 0xFF77FD34}},
      {kPixel4bitIndexed,
       {0xFF0A0A0A, 0xFF0000FF, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00, 0xFFFAFAFA}},
      {kPixel8bitIndexed,
       {0xFF0A0A0A, 0xFF0000FF, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00, 0xFFFAFAFA}},
  };
  // Six distinct colours fit into 16 or 256 entries, so those palettes keep them exactly. With
  // four entries, green, yellow and near-white share the last one: red is 2275 / 19 = 119 (0x77).
  for (const Case& c : cases) {
    GImage indexed;
    ASSERT_TRUE(source.ConvertTo(c.format, indexed));
    EXPECT_EQ(PaletteOf(indexed), c.palette) << c.format;
  }
}

TEST(Quantizer, OneBitImagesAndBack) {
  // White, 7 black, 2 white, 6 black: bytes 0x80 and 0xC0.
  std::vector<uint32_t> pixels;
  pixels.push_back(0xFFFFFFFF);
  pixels.insert(pixels.end(), 7, 0xFF000000);
  pixels.insert(pixels.end(), 2, 0xFFFFFFFF);
  pixels.insert(pixels.end(), 6, 0xFF000000);
  const GImage source = Argb(pixels, 16);
  GImage bits;
  ASSERT_TRUE(source.ConvertTo(kPixel1bitIndexed, bits));
  EXPECT_EQ(PaletteOf(bits), (std::vector<uint32_t>{0xFF000000, 0xFFFFFFFF}));
  // The leftmost pixel sits in the highest bit, and black has index 0, so a set bit means white.
  EXPECT_EQ(bits.Pixels()[0], 0x80);
  EXPECT_EQ(bits.Pixels()[1], 0xC0);
  GImage back;
  ASSERT_TRUE(bits.ConvertTo(kPixel32bitA8R8G8B8, back));
  EXPECT_EQ(0, std::memcmp(back.Pixels(), source.Pixels(), 64));

  // One colour: one entry, all indices 0.
  GImage one;
  ASSERT_TRUE(Argb(std::vector<uint32_t>(12, 0xFF336699), 4).ConvertTo(kPixel1bitIndexed, one));
  EXPECT_EQ(PaletteOf(one), (std::vector<uint32_t>{0xFF336699}));
  // Four pixels fill only the upper half of the byte; comparing the whole byte also requires the
  // unused low bits to be 0.
  for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(one.Row(y)[0], 0);

  // Pure red from every 24- and 32-bit format.
  for (GPixelFormat format = 23; format <= 32; ++format) {
    GImage red, indexed;
    ASSERT_TRUE(Argb(std::vector<uint32_t>(4, 0xFFFF0000), 2).ConvertTo(format, red));
    ASSERT_TRUE(red.ConvertTo(kPixel1bitIndexed, indexed));
    // Red comes out opaque even where the format stores no alpha, and a swap of red and blue would
    // show up as 0xFF0000FF.
    EXPECT_EQ(PaletteOf(indexed), (std::vector<uint32_t>{0xFFFF0000})) << format;
  }
}

TEST(Quantizer, DirectColourToEightBitsHasAtMost256Colours) {
  std::mt19937 rng(5);
  std::vector<uint32_t> pixels(64 * 64);
  for (auto& p : pixels) p = 0xFF000000 | (rng() & 0xFFFFFF);
  const GImage source = Argb(pixels, 64);
  for (uint32_t dither : {0u, 1u}) {
    // The dither flag belongs to the image, so each round sets it on a copy and starts from the
    // same pixels.
    GImage src(source);
    src.SetDither(dither);
    GImage indexed, back;
    ASSERT_TRUE(src.ConvertTo(kPixel8bitIndexed, indexed));
    EXPECT_LE(indexed.Palette().Count(), 256);
    EXPECT_GT(indexed.Palette().Count(), 16);
    EXPECT_EQ(indexed.Dither(), dither);
    ASSERT_TRUE(indexed.ConvertTo(kPixel32bitA8R8G8B8, back));
    // Every pixel comes back near its colour: within a palette cell or two.
    double error = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      uint32_t b;
      // Reads the picture as one run of words, which relies on a stride of exactly 64 * 4 = 256
      // bytes.
      std::memcpy(&b, back.Pixels() + 4 * i, 4);
      for (int32_t shift : {0, 8, 16})
        error += std::abs(int32_t((pixels[i] >> shift) & 0xFF) - int32_t((b >> shift) & 0xFF));
    }
    EXPECT_LT(error / (pixels.size() * 3), 40.0);
  }
}

TEST(Quantizer, DitheringSpreadsTheError) {
  // A flat mid grey between two palette entries: dithering mixes them.
  GImage palette;
  // This one-pixel image only serves to carry the two palette entries to the quantizer.
  ASSERT_TRUE(palette.Create(kPixel8bitIndexed, 1, 1));
  palette.Palette().PushBack(0xFF000000);
  palette.Palette().PushBack(0xFFFFFFFF);
  GColourQuantizer q;
  ASSERT_TRUE(q.SetPalette(0, palette));
  const std::vector<uint8_t> grey(32 * 3, 0x80);
  std::vector<uint8_t> plain(32), dithered(32);
  q.MapImage(plain.data(), 1, kPixel24bitR8G8B8, grey.data(), 96, 8, 32, 32);
  q.MapImageDithered(dithered.data(), 1, kPixel24bitR8G8B8, grey.data(), 96, 8, 32, 32);
  int32_t plainWhite = 0, ditheredWhite = 0;
  for (int32_t i = 0; i < 32; ++i) {
    // The indices are 0 for black and 1 for white, so their sum counts the white pixels.
    plainWhite += plain[size_t(i)];
    ditheredWhite += dithered[size_t(i)];
  }
  EXPECT_TRUE(plainWhite == 0 || plainWhite == 32);
  // Grey 0x80 is about half of white, so near 32 * 128 / 255 = 16 white pixels are expected; the
  // bounds leave room for how the error is spread.
  EXPECT_GT(ditheredWhite, 4);
  EXPECT_LT(ditheredWhite, 28);
}

TEST(Quantizer, IndexedIntoDirectColour) {
  // 2-bit palette of three colours: index 3 reads as colour 0.
  GImage two;
  ASSERT_TRUE(two.Create(kPixel2bitIndexed, 4, 1));
  two.Pixels()[0] = 0x1B;  // indices 0, 1, 2, 3
  two.Palette().PushBack(0xFFFF0000);
  two.Palette().PushBack(0x8000FF00);
  two.Palette().PushBack(0x000000FF);
  GImage x, a;
  ASSERT_TRUE(two.ConvertTo(kPixel32bitX8R8G8B8, x));
  ASSERT_TRUE(two.ConvertTo(kPixel32bitA8R8G8B8, a));
  uint32_t p[4], q[4];
  std::memcpy(p, x.Pixels(), 16);
  std::memcpy(q, a.Pixels(), 16);
  EXPECT_EQ(p[0], 0x00FF0000u);
  // Green is scaled by its alpha: 255 * 0x80 / 255 = 0x80. The top byte stays 0 in the X format.
  EXPECT_EQ(p[1], 0x00008000u);  // half green over black
  EXPECT_EQ(p[2], 0x00000000u);  // transparent blue over black
  // An index past the end of the palette yields the word 0, transparent black, and not entry 0,
  // which is red here.
  EXPECT_EQ(p[3], 0x00000000u);
  EXPECT_EQ(q[3], 0x00000000u);  // colour 0
  EXPECT_EQ(q[1], 0x8000FF00u);

  // "16bitA8Index8": index 0, alpha 0x80, palette red, over black.
  GImage alpha;
  ASSERT_TRUE(alpha.Create(kPixel16bitA8Index8, 1, 1));
  alpha.Pixels()[0] = 0;
  alpha.Pixels()[1] = 0x80;
  alpha.Palette().PushBack(0xFFFF0000);
  GImage rgb;
  ASSERT_TRUE(alpha.ConvertTo(kPixel24bitR8G8B8, rgb));
  EXPECT_EQ(rgb.Pixels()[2], 0x80);
  EXPECT_EQ(rgb.Pixels()[0], 0);

  // Into grey the palette colour's mean, as every grey target.
  GImage grey;
  ASSERT_TRUE(two.ConvertTo(kPixel8bitGrayscale, grey));
  // Pure red has the mean 255 / 3 = 85. The 16-bit target below scales this to 65280 / 3 = 21760,
  // stored low byte first.
  EXPECT_EQ(grey.Pixels()[0], 85);
  GImage grey16;
  ASSERT_TRUE(two.ConvertTo(kPixel16bitGrayscale, grey16));
  EXPECT_EQ(grey16.Pixels()[0] | grey16.Pixels()[1] << 8, (255 * 256) / 3);

  // Wide targets go through 32 bits.
  GImage wide;
  ASSERT_TRUE(two.ConvertTo(kPixel64bitA16R16G16B16, wide));
  uint64_t w;
  std::memcpy(&w, wide.Pixels(), 8);
  // Alpha and red widen from 0xFF to 0xFFFF, not to 0xFF00, so full intensity stays full.
  EXPECT_EQ(w, 0xFFFFFFFF00000000u);
}

TEST(Quantizer, IndexedIntoIndexed) {
  GImage eight;
  ASSERT_TRUE(eight.Create(kPixel8bitIndexed, 4, 1));
  const uint8_t indices[4] = {0, 1, 2, 3};
  std::memcpy(eight.Pixels(), indices, 4);
  for (uint32_t c : {0xFF000000u, 0xFFFFFFFFu, 0xFFFF0000u, 0xFF0000FFu}) eight.Palette().PushBack(c);
  GImage two;
  ASSERT_TRUE(eight.ConvertTo(kPixel2bitIndexed, two));
  EXPECT_EQ(two.Pixels()[0], 0x1B);
  GImage one;
  ASSERT_TRUE(eight.ConvertTo(kPixel1bitIndexed, one));
  // Only black and white remain; red and blue go to the nearer of them.
  EXPECT_EQ(one.Pixels()[0] >> 4, 0x4);
  // Both functions must refuse a greyscale format in an indexed role: here as the target, in the
  // next call as the source.
  EXPECT_FALSE(ConvertIndexedToIndexed(eight.Pixels(), kPixel8bitIndexed, 4, one.Pixels(),
                                       kPixel8bitGrayscale, 4, 4, 1, 0, eight));
  EXPECT_FALSE(ConvertFromIndexed(eight.Pixels(), kPixel8bitGrayscale, 4, one.Pixels(),
                                  kPixel32bitA8R8G8B8, 16, 4, 1, 0, eight));
}

}  // namespace
