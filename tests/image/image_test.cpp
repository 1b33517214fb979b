/*
 * Checks the image class from its format table through creation, attaching, conversion and
 * ownership to cropped and scaled copies. Sources are filled with seeded noise or hand-set pixels,
 * and results are compared with hand-worked values, with the source rows or with a second route to
 * the same pixels. Pointers and byte sizes are compared as well, to show when a buffer is reused,
 * replaced or left with the caller. The last test depends on the global operator new defined here,
 * which counts calls while a flag is set, so that flag has to stay off outside the measured loop.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "base/image/gimage.h"
#include "base/image/gscale.h"

namespace {

// Runs over the stride and not the width, so padding bytes get noise too and comparisons have to
// stop at the last pixel of a row. A fixed seed gives the same bytes on each run.
void Fill(GImage& image, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < image.Height(); ++y)
    for (int32_t x = 0; x < image.Stride(); ++x) image.Row(y)[x] = uint8_t(rng());
}

// Goes through memcpy because a row is a byte pointer, and a cast to uint32_t would break the
// aliasing rules. The offset of 4 bytes per pixel fits 32-bit formats alone, and x and y are not
// checked.
uint32_t Pixel32(const GImage& image, int32_t x, int32_t y) {
  uint32_t p;
  std::memcpy(&p, image.Row(y) + 4 * x, 4);
  return p;
}

void SetPixel32(GImage& image, int32_t x, int32_t y, uint32_t p) {
  std::memcpy(image.Row(y) + 4 * x, &p, 4);
}

TEST(PixelFormat, TableEntries) {
  for (GPixelFormat id : {0, 58, -1}) {
    EXPECT_STREQ(GetPixelFormatInfo(id).name, "Invalid");
    EXPECT_EQ(GetPixelFormatInfo(id).bits, 0);
  }
  // An entry's own id has to match the id it is looked up by, so a row added or moved in the table
  // without its constant shows up here.
  for (GPixelFormat id = 1; id < kPixelFormatCount; ++id) EXPECT_EQ(GetPixelFormatInfo(id).id, id);
  const GPixelFormatInfo& argb = GetPixelFormatInfo(kPixel32bitA8R8G8B8);
  EXPECT_STREQ(argb.name, "32bitA8R8G8B8");
  EXPECT_EQ(argb.alphaMask, 0xFF000000u);
  EXPECT_TRUE(argb.DIB);
  EXPECT_EQ(GetPixelFormatInfo(kPixel64bitB16G16R16X16).blueMask, 0xFFFF000000000000u);
  EXPECT_TRUE(GetPixelFormatInfo(kPixel16bitA8Index8).indexed);
}

TEST(PixelFormat, AlignChannelMaskAndPackColour) {
  uint64_t mask = 0xFF;
  // The result is the distance between the top bits of the two masks: bit 7 against bit 14 gives
  // -7, a shift to the left. The mask is cut to the five bits the target holds, and 0xF8 << 7 is
  // 0x7C00.
  EXPECT_EQ(AlignChannelMask(mask, 0x7C00), -7);
  EXPECT_EQ(mask, 0xF8u);
  mask = 0xFF;
  // Bit 7 against bit 31 gives -24. The target channel is wider than the source, so the mask keeps
  // its eight bits.
  EXPECT_EQ(AlignChannelMask(mask, 0xFFFF0000), -24);
  EXPECT_EQ(mask, 0xFFu);
  // Red with alpha 128 over opaque black: (255 x 128) / 255.
  EXPECT_EQ(PackColour(0x80FF0000, kPixel32bitX8R8G8B8, 0xFF000000), 0x00800000u);
  // A format with alpha stores the colour as given; the background is blended in just for the
  // format without alpha above.
  EXPECT_EQ(PackColour(0x80FF0000, kPixel32bitA8R8G8B8, 0xFF000000), 0x80FF0000u);
  EXPECT_EQ(PackColour(0xFFFFFFFF, kPixel16bitR5G6B5, 0), 0xFFFFu);
  // Each 8-bit channel goes into the high byte of its 16-bit word with a zero low byte: 0x12
  // becomes 0x1200. ConvertTo widens differently, to 0x1212.
  EXPECT_EQ(PackColour(0xFF123456, kPixel64bitA16R16G16B16, 0), 0xFF00120034005600u);
}

TEST(Image, CreateSizesAndRefusals) {
  GImage image;
  ASSERT_TRUE(image.Create(kPixel24bitR8G8B8, 3, -2));
  // Three pixels take 9 bytes, rounded up to a multiple of 4. The height of -2 counts as two rows,
  // hence 24 bytes, and the allocation holds 12 more, which the loop below also expects to be
  // zeroed.
  EXPECT_EQ(image.Stride(), 12);
  EXPECT_EQ(image.ByteSize(), 24);
  EXPECT_EQ(image.AllocatedSize(), 36);
  for (int32_t i = 0; i < 36; ++i) EXPECT_EQ(image.Pixels()[i], 0);
  uint8_t* before = image.Pixels();
  EXPECT_FALSE(image.Create(kPixel32bitA8R8G8B8, 5, 5));  // still has a size
  EXPECT_EQ(image.Pixels(), before);
  EXPECT_EQ(image.Format(), kPixel24bitR8G8B8);

  GImage bits;
  ASSERT_TRUE(bits.Create(kPixel1bitIndexed, 33, 1));
  // 33 pixels of one bit need 5 bytes, rounded up to 8.
  EXPECT_EQ(bits.Stride(), 8);

  GImage huge;
  // 70000 x 70000 x 4 is 19.6 billion bytes, and the refusal must leave the image empty.
  EXPECT_FALSE(huge.Create(kPixel32bitA8R8G8B8, 70000, 70000));  // over 31 bits
  EXPECT_EQ(huge.Width(), 0);
  EXPECT_EQ(huge.Pixels(), nullptr);

  // Free drops the size and the pixels, while the key colour and dither setting set here have to
  // survive it.
  image.SetKeyColour(0x123);
  image.SetDither(1);
  image.Free();
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Pixels(), nullptr);
  EXPECT_EQ(image.KeyColour(), 0x123u);
  EXPECT_EQ(image.Dither(), 1u);
  EXPECT_EQ(image.AttributeBlock()[3], 0x004B0000u);
}

TEST(Image, Attach) {
  std::vector<uint8_t> pixels(64);
  GImage image;
  // Zeros for stride and byte size ask for computed values: 4 x 4 = 16 bytes per row and 64 in
  // total.
  ASSERT_TRUE(image.Attach(0, 0, 4, 4, kPixel32bitA8R8G8B8, pixels.data()));
  EXPECT_EQ(image.Stride(), 16);
  EXPECT_EQ(image.ByteSize(), 64);
  EXPECT_TRUE(image.IsExternal());
  image.Free();
  EXPECT_FALSE(image.Attach(10, 0, 4, 4, kPixel32bitA8R8G8B8, pixels.data()));  // below 16
  EXPECT_FALSE(image.Attach(16, 60, 4, 4, kPixel32bitA8R8G8B8, pixels.data()));  // below 64
  EXPECT_FALSE(image.Attach(0, 0, 0, 4, kPixel32bitA8R8G8B8, pixels.data()));
  EXPECT_FALSE(image.Attach(0, 0, 4, 4, kPixel32bitA8R8G8B8, nullptr));
  EXPECT_FALSE(image.Attach(0, 0, 50000, 50000, kPixel32bitA8R8G8B8, pixels.data()));
  // Negative sizes are accepted and their absolute value is stored.
  ASSERT_TRUE(image.Attach(0, 0, -4, -4, kPixel32bitA8R8G8B8, pixels.data()));
  EXPECT_EQ(image.Width(), 4);
  image.Free();
  EXPECT_EQ(pixels.size(), 64u);  // still the caller's
}

// The shortest row is (width x bits + 7) / 8 bytes for every depth, below 8 bits too.
TEST(Image, AttachAndConvertPixelsRefuseStridesShorterThanARow) {
  // Row lengths behind the table: 33 x 1 bit needs 5 bytes, 5 x 2 bits needs 2, 3 x 4 bits needs 2
  // and 3 x 24 bits needs 9. Accepted strides need not be multiples of 4, and -16 is refused
  // although its magnitude would fit.
  struct Case {
    GPixelFormat format;
    int32_t width, stride;
    bool accepted;
  } const cases[] = {
      {kPixel1bitIndexed, 33, 4, false},  {kPixel1bitIndexed, 33, 5, true},
      {kPixel1bitIndexed, 7, 0, true},    {kPixel2bitIndexed, 5, 1, false},
      {kPixel2bitIndexed, 5, 2, true},    {kPixel4bitIndexed, 3, 1, false},
      {kPixel4bitIndexed, 3, 2, true},    {kPixel24bitR8G8B8, 3, 8, false},
      {kPixel24bitR8G8B8, 3, 9, true},    {kPixel32bitA8R8G8B8, 4, -16, false},
  };
  // Larger than four rows of the longest case, so the stride alone decides the outcome.
  std::vector<uint8_t> pixels(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " width " << c.width << " stride " << c.stride);
    GImage image;
    EXPECT_EQ(image.Attach(c.stride, 0, c.width, 4, c.format, pixels.data()), c.accepted);
  }
  // A caller's target buffer is held to the same rule.
  GImage source;
  ASSERT_TRUE(source.Create(kPixel32bitA8R8G8B8, 33, 2));
  // Two rows of exactly 33 x 3 = 99 bytes.
  std::vector<uint8_t> target(2 * 99);
  EXPECT_FALSE(source.ConvertPixels(kPixel24bitR8G8B8, target.data(), 98));
  EXPECT_FALSE(source.ConvertPixels(kPixel24bitR8G8B8, target.data(), -99));
  EXPECT_TRUE(source.ConvertPixels(kPixel24bitR8G8B8, target.data(), 99));
}

TEST(Image, ConvertToRoutesAndReusesTheTarget) {
  GImage rgb;
  ASSERT_TRUE(rgb.Create(kPixel24bitR8G8B8, 5, 3));
  Fill(rgb, 1);
  rgb.SetKeyColour(0xFF00FF00);
  rgb.SetAttribute(1, 77);
  // 24 to 48 bits through 32bitA8R8G8B8: each channel x 257.
  GImage wide;
  // The key colour and the attributes travel with the pixels into the target.
  ASSERT_TRUE(rgb.ConvertTo(kPixel48bitR16G16B16, wide));
  EXPECT_EQ(wide.Format(), kPixel48bitR16G16B16);
  EXPECT_EQ(wide.KeyColour(), 0xFF00FF00u);
  EXPECT_EQ(wide.Attribute(1), 77u);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x)
      for (int32_t c = 0; c < 3; ++c) {
        uint16_t w;
        std::memcpy(&w, wide.Row(y) + 6 * x + 2 * c, 2);
        // v * 257 repeats the byte in both halves of the word, 0x12 to 0x1212, so 0 and 255 map to
        // the ends of the 16-bit range and the way back is exact.
        EXPECT_EQ(w, rgb.Row(y)[3 * x + c] * 257);
      }
  // And back.
  GImage back;
  ASSERT_TRUE(wide.ConvertTo(kPixel24bitR8G8B8, back));
  // 15 bytes are the five pixels; the sixteenth byte of the row is padding that Fill filled with
  // noise in the source.
  for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(0, std::memcmp(back.Row(y), rgb.Row(y), 15));

  // Repeated conversions keep the target's buffer.
  GImage argb;
  ASSERT_TRUE(rgb.ConvertTo(kPixel32bitA8R8G8B8, argb));
  uint8_t* buffer = argb.Pixels();
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(rgb.ConvertTo(kPixel32bitA8R8G8B8, argb));
    EXPECT_EQ(argb.Pixels(), buffer);
  }
  // A buffer far too large (100 KiB over) is replaced.
  GImage big;
  // 200 x 200 x 4 is 160000 bytes where the conversion needs 5 x 3 x 4 = 60, which puts the
  // surplus above 102400.
  ASSERT_TRUE(big.Create(kPixel32bitA8R8G8B8, 200, 200));
  uint8_t* bigBuffer = big.Pixels();
  ASSERT_TRUE(rgb.ConvertTo(kPixel32bitA8R8G8B8, big));
  EXPECT_NE(big.Pixels(), bigBuffer);
  EXPECT_EQ(big.Width(), 5);

  // A failed conversion leaves the target as it was.
  GImage keep;
  ASSERT_TRUE(keep.Create(kPixel8bitGrayscale, 2, 2));
  EXPECT_FALSE(rgb.ConvertTo(kPixel24bitY8Cb8Cr8, keep));
  EXPECT_EQ(keep.Format(), kPixel8bitGrayscale);
  EXPECT_EQ(keep.Width(), 2);
}

TEST(Image, ConvertIntoAnAttachedBufferKeepsIt) {
  GImage rgb;
  ASSERT_TRUE(rgb.Create(kPixel24bitR8G8B8, 8, 8));
  Fill(rgb, 2);
  std::vector<uint8_t> mine(100000, 0xCC);  // far larger than needed
  GImage target;
  ASSERT_TRUE(target.Attach(0, int32_t(mine.size()), 8, 8, kPixel32bitX8R8G8B8, mine.data()));
  target.Free();
  ASSERT_TRUE(target.Attach(0, int32_t(mine.size()), 8, 8, kPixel32bitX8R8G8B8, mine.data()));
  // The pixels must land in the caller's buffer, with the image still marked external and no
  // allocation of its own put in its place.
  ASSERT_TRUE(rgb.ConvertTo(kPixel32bitX8R8G8B8, target));
  EXPECT_EQ(target.Pixels(), mine.data());
  EXPECT_TRUE(target.IsExternal());
  EXPECT_EQ(mine[0], rgb.Row(0)[0]);
}

TEST(Image, CopiesAreDeep) {
  GImage a;
  ASSERT_TRUE(a.Create(kPixel32bitA8R8G8B8, 4, 3));
  Fill(a, 3);
  a.Palette().PushBack(0xFF112233);
  GImage b(a);
  // Different pointers with equal bytes: a shared buffer would pass the comparison but let a
  // change in one image reach the other.
  EXPECT_NE(b.Pixels(), a.Pixels());
  EXPECT_EQ(0, std::memcmp(a.Pixels(), b.Pixels(), size_t(a.ByteSize())));
  EXPECT_EQ(b.Palette().Count(), 1);
  GImage c(a, kPixel24bitR8G8B8);
  EXPECT_EQ(c.Format(), kPixel24bitR8G8B8);
  EXPECT_EQ(c.Stride(), 12);
  GImage d;
  d = a;
  EXPECT_EQ(0, std::memcmp(a.Pixels(), d.Pixels(), size_t(a.ByteSize())));
}

TEST(Image, ConvertsIntoItself) {
  GImage rgb;
  ASSERT_TRUE(rgb.Create(kPixel24bitR8G8B8, 5, 3));
  Fill(rgb, 4);
  GImage expected;
  // Taken from a separate source first, since converting in place leaves nothing to compare with.
  ASSERT_TRUE(rgb.ConvertTo(kPixel32bitA8R8G8B8, expected));

  GImageList list;
  std::vector<uint8_t> mine(rgb.ByteSize());
  std::memcpy(mine.data(), rgb.Pixels(), mine.size());
  GImage image;
  ASSERT_TRUE(image.Attach(rgb.Stride(), rgb.ByteSize(), 5, 3, kPixel24bitR8G8B8, mine.data()));
  image.SetOwner(&list);
  // Source and target are the same object. The wider result goes into a buffer the image owns, the
  // caller's bytes stay as they were, and the owner link is kept.
  ASSERT_TRUE(image.ConvertTo(kPixel32bitA8R8G8B8, image));
  EXPECT_EQ(image.Format(), kPixel32bitA8R8G8B8);
  EXPECT_EQ(image.Stride(), expected.Stride());
  EXPECT_FALSE(image.IsExternal());
  EXPECT_EQ(image.Owner(), &list);
  EXPECT_EQ(0, std::memcmp(image.Pixels(), expected.Pixels(), size_t(expected.ByteSize())));
  EXPECT_EQ(0, std::memcmp(mine.data(), rgb.Pixels(), mine.size()));
  // The image names the list as its owner but was never added to it, so the link is cut before the
  // destructor runs.
  image.SetOwner(nullptr);
}

TEST(Image, LeavesItsOwnerListOnDestruction) {
  GImageList list;
  // Created on the heap so that the test decides when each destructor runs. Membership takes both
  // steps below: the entry in the list and the owner pointer in the image.
  auto* a = new GImage;
  auto* b = new GImage;
  list.images.PushBack(a);
  list.images.PushBack(b);
  a->SetOwner(&list);
  b->SetOwner(&list);
  list.current = 1;
  delete a;
  EXPECT_EQ(list.images.Count(), 1);
  // Entry 0 is gone and b has moved from index 1 to 0, so current follows it and still selects b.
  EXPECT_EQ(list.current, 0);
  delete b;
  EXPECT_EQ(list.images.Count(), 0);
}

// --- CopyTo -------------------------------------------------------------

TEST(ImageCopy, CropRectangleMustLieInside) {
  // Right and bottom are inclusive: a 10 x 8 image ends at 9 and 7, so a right edge of 10 is one
  // column too far.
  GImage s, t;
  ASSERT_TRUE(s.Create(kPixel32bitA8R8G8B8, 10, 8));
  EXPECT_FALSE(s.CopyTo(RECT{0, 0, 10, 7}, t, SIZE{4, 4}, 1, 0, 0, false));
  EXPECT_FALSE(s.CopyTo(RECT{-1, 0, 5, 5}, t, SIZE{4, 4}, 1, 0, 0, false));
  EXPECT_EQ(t.Width(), 0);
  EXPECT_TRUE(s.CopyTo(RECT{0, 0, 9, 7}, t, SIZE{4, 4}, 1, 0, 0, false));
}

TEST(ImageCopy, EqualSizesCopyAndFlip) {
  GImage s, t, f;
  ASSERT_TRUE(s.Create(kPixel24bitR8G8B8, 7, 5));
  Fill(s, 4);
  // The rectangle 0..6 by 0..4 is 7 x 5 pixels, the same as the target size, so filter 2 must not
  // alter a byte.
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 6, 4}, t, SIZE{7, 5}, 2, 0, 0, false));
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 6, 4}, f, SIZE{7, 5}, 2, 0, 0, true));
  for (int32_t y = 0; y < 5; ++y) {
    EXPECT_EQ(0, std::memcmp(t.Row(y), s.Row(y), 21));
    EXPECT_EQ(0, std::memcmp(f.Row(4 - y), s.Row(y), 21));
  }
}

TEST(ImageCopy, FitInsideLeavesEqualMarginsUntouched) {
  GImage s, t;
  ASSERT_TRUE(s.Create(kPixel32bitX8R8G8B8, 640, 480));
  Fill(s, 5);
  ASSERT_TRUE(t.Create(kPixel32bitX8R8G8B8, 320, 180));
  for (int32_t y = 0; y < 180; ++y)
    for (int32_t x = 0; x < 320; ++x) SetPixel32(t, x, y, 0x12345678);
  // The target already has the requested size, and format 0 keeps the source's format, which it
  // shares. Its buffer is therefore reused and the marker survives in the margins. The scale is
  // the smaller of 320/640 and 180/480, that is 0.375, giving 240 x 180.
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 639, 479}, t, SIZE{320, 180}, 1, 1, 0, false));
  // 4:3 in 16:9: 240 x 180 in the middle, 40 columns each side.
  int32_t left = 0, right = 0;
  for (int32_t x = 0; x < 320 && Pixel32(t, x, 90) == 0x12345678; ++x) ++left;
  for (int32_t x = 319; x >= 0 && Pixel32(t, x, 90) == 0x12345678; --x) ++right;
  EXPECT_EQ(left, 40);
  EXPECT_EQ(right, 40);
  for (int32_t y = 0; y < 180; ++y) EXPECT_EQ(Pixel32(t, 0, y), 0x12345678u);
}

TEST(ImageCopy, CropToAspectDropsBandsAtTopAndBottom) {
  // Rows 0..59 and 420..479 marked red; a 16:9 crop of 640x480 is rows 60..419.
  GImage s, t;
  ASSERT_TRUE(s.Create(kPixel32bitX8R8G8B8, 640, 480));
  for (int32_t y = 0; y < 480; ++y)
    for (int32_t x = 0; x < 640; ++x)
      SetPixel32(s, x, y, (y < 60 || y >= 420) ? 0x00FF0000 : 0x000000FF);
  // 640 x 9 / 16 keeps 360 rows, so (480 - 360) / 2 = 60 go at each end. Filter 0 picks single
  // pixels, so no red can be mixed in at the edge of the crop.
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 639, 479}, t, SIZE{64, 36}, 0, 2, 0, false));
  for (int32_t y = 0; y < 36; ++y)
    for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(Pixel32(t, x, y), 0x000000FFu) << x << "," << y;
}

TEST(ImageCopy, RoutesByDepth) {
  GImage s;
  ASSERT_TRUE(s.Create(kPixel24bitR8G8B8, 40, 30));
  Fill(s, 6);
  GImage larger, smaller;
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 39, 29}, larger, SIZE{80, 60}, 1, 0, kPixel32bitX8R8G8B8, false));
  // The converter keeps the mode of its latest run, so it has to be read before the next copy
  // overwrites it.
  EXPECT_EQ(s.Converter().m_pixelMode, 2);  // converted first, scaled as 32-bit
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 39, 29}, smaller, SIZE{20, 15}, 1, 0, kPixel32bitX8R8G8B8, false));
  EXPECT_EQ(s.Converter().m_pixelMode, 1);  // scaled as 24-bit, then converted
  EXPECT_EQ(smaller.Format(), kPixel32bitX8R8G8B8);
  EXPECT_EQ(smaller.Width(), 20);
  // Either way the pixels are those of scaling in 24 bits.
  GImage reference;
  // Format 0 stays in 24 bits, which makes this the scaling step alone. The comparison masks off
  // the X byte, which has no counterpart here.
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 39, 29}, reference, SIZE{20, 15}, 1, 0, 0, false));
  for (int32_t y = 0; y < 15; ++y)
    for (int32_t x = 0; x < 20; ++x)
      EXPECT_EQ(Pixel32(smaller, x, y) & 0xFFFFFF,
                uint32_t(reference.Row(y)[3 * x] | reference.Row(y)[3 * x + 1] << 8 |
                         reference.Row(y)[3 * x + 2] << 16));
}

// Filters on images small enough to work out by hand.
TEST(ImageCopy, FiltersByHand) {
  // Blue is set in the right column, green in the bottom row and red in the bottom right pixel
  // alone, so swapped axes or weights show up as a wrong channel.
  GImage s;
  ASSERT_TRUE(s.Create(kPixel32bitA8R8G8B8, 2, 2));
  SetPixel32(s, 0, 0, 0x00000000);
  SetPixel32(s, 1, 0, 0x00000080);
  SetPixel32(s, 0, 1, 0x00008000);
  SetPixel32(s, 1, 1, 0x00808080);
  // The weights follow from the sample centres: target column 1 of 4 lies at 1.5 x 2 / 4 - 0.5 =
  // 0.25, giving 96/32 out of 128. Column 0 falls at -0.25 and is held to the edge, giving 128/0.
  // Two axes multiply to 128 x 128, hence the shift by 14.
  struct Case {
    int32_t filter;
    SIZE size;
    int32_t x, y;
    uint32_t expected;
  } cases[] = {
      // Nearest: 4x4 repeats every pixel twice.
      {0, {4, 4}, 1, 1, 0x00000000},
      {0, {4, 4}, 2, 1, 0x00000080},
      {0, {4, 4}, 3, 3, 0x00808080},
      // Two taps, weights 128/0, 96/32, 32/96, 0/128 per axis.
      {1, {4, 4}, 0, 0, 0x00000000},
      {1, {4, 4}, 1, 0, 0x00000020},          // blue 128 x 32 / 128
      {1, {4, 4}, 1, 1, 0x00082020},          // blue, green 128 x 32 x 128 >> 14; red 128 x 32 x 32 >> 14
      {1, {4, 4}, 3, 3, 0x00808080},
      // 2x2 to 1x1: one sample in the middle, all four equally.
      {1, {1, 1}, 0, 0, 0x00204040},
  };
  for (const Case& c : cases) {
    GImage t;
    ASSERT_TRUE(s.CopyTo(RECT{0, 0, 1, 1}, t, c.size, c.filter, 0, 0, false));
    EXPECT_EQ(Pixel32(t, c.x, c.y), c.expected) << "filter " << c.filter << " " << c.x << "," << c.y;
  }
}

TEST(ImageCopy, ScalerFlipAndPortableTwin) {
  for (GPixelFormat format : {kPixel32bitA8R8G8B8, kPixel24bitR8G8B8}) {
    for (int32_t filter : {0, 1, 2}) {
      GImage s;
      ASSERT_TRUE(s.Create(format, 37, 23));
      Fill(s, 7);
      GImage a, b, flipped;
      ASSERT_TRUE(s.CopyTo(RECT{3, 2, 35, 21}, a, SIZE{17, 9}, filter, 0, 0, false));
      ASSERT_TRUE(s.CopyTo(RECT{3, 2, 35, 21}, flipped, SIZE{17, 9}, filter, 0, 0, true));
      // The same tables through the portable kernels.
      ASSERT_TRUE(b.Create(format, 17, 9));
      // Has to follow the two copies, which run with the converter's default kernels and leave the
      // tables behind. The source is new in each round, so the setting does not carry over.
      s.Converter().m_portable = 1;
      const int32_t bpp = GetPixelFormatInfo(format).bits / 8;
      // Scale knows nothing of the rectangle, so it is handed the address of its top left pixel,
      // column 3 of row 2. Flipping is not part of the tables: the last copy was flipped, yet this
      // result must match the upright one.
      ASSERT_TRUE(s.Converter().Scale(s.Row(2) + 3 * bpp, s.Stride(), b.Pixels(), b.Stride()));
      for (int32_t y = 0; y < 9; ++y) {
        EXPECT_EQ(0, std::memcmp(a.Row(y), b.Row(y), size_t(17 * bpp))) << filter << " row " << y;
        EXPECT_EQ(0, std::memcmp(a.Row(y), flipped.Row(8 - y), size_t(17 * bpp)));
      }
    }
  }
}

// Scaling kernels never touch a byte outside an attached buffer that ends
// exactly at the last pixel.
TEST(ImageCopy, StaysInsideAttachedBuffers) {
  for (int32_t filter : {1, 2}) {
    const int32_t w = 13, h = 7;
    std::vector<uint8_t> source(size_t(w) * 3 * h);
    std::mt19937 rng(8);
    for (auto& b : source) b = uint8_t(rng());
    GImage s;
    ASSERT_TRUE(s.Attach(w * 3, int32_t(source.size()), w, h, kPixel24bitB8G8R8, source.data()));
    const int32_t tw = 4, th = 11;
    // One guard byte follows the 4 x 3 x 11 = 132 bytes the image is told about. Writing the last
    // 3-byte pixel as four bytes would overwrite it.
    std::vector<uint8_t> out(size_t(tw) * 3 * th + 1, 0xAB);  // stride 12: no padding
    GImage t;
    ASSERT_TRUE(t.Attach(tw * 3, tw * 3 * th, tw, th, kPixel24bitB8G8R8, out.data()));
    ASSERT_TRUE(s.CopyTo(RECT{0, 0, w - 1, h - 1}, t, SIZE{tw, th}, filter, 0, 0, false));
    EXPECT_EQ(out.back(), 0xAB);
    EXPECT_TRUE(t.IsExternal());
  }
  // A too small attached target is refused.
  GImage s, t;
  ASSERT_TRUE(s.Create(kPixel32bitA8R8G8B8, 8, 8));
  std::vector<uint8_t> small(16);
  // 2 x 2 pixels take 16 bytes, while the copy asks for 4 x 4, or 64. An external buffer cannot be
  // grown in place of the caller's.
  ASSERT_TRUE(t.Attach(0, 0, 2, 2, kPixel32bitA8R8G8B8, small.data()));
  EXPECT_FALSE(s.CopyTo(RECT{0, 0, 7, 7}, t, SIZE{4, 4}, 1, 0, 0, false));
}

// Repeated copies at one size reuse the tables and the target's buffer.
static int g_allocations = 0;
// Set around the measured loop alone, because the test framework and the set-up allocate through
// the same operator new.
static bool g_counting = false;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the allocator for the whole program, which is why it stands outside the unnamed
// namespace. malloc(0) may return null, which would look like a failure, so an empty request takes
// one byte.
void* operator new(size_t bytes) {
  if (g_counting) ++g_allocations;
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form instead, so it too has to hand the memory back to free, the
// partner of malloc above.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(ImageCopy, RepeatedCopiesAllocateNothing) {
  GImage s, t, u;
  ASSERT_TRUE(s.Create(kPixel32bitX8R8G8B8, 320, 240));
  Fill(s, 9);
  // This copy and the conversion after it build the tables and buffers that the loop reuses. The
  // loop copies without the flip, so a change of direction must not cause an allocation either.
  ASSERT_TRUE(s.CopyTo(RECT{0, 0, 319, 239}, t, SIZE{160, 90}, 1, 1, kPixel32bitA8R8G8B8, true));
  ASSERT_TRUE(s.ConvertTo(kPixel32bitA8R8G8B8, u));
  const uint8_t* buffer = t.Pixels();
  g_allocations = 0;
  g_counting = true;
  for (int32_t i = 0; i < 5; ++i) {
    // Results are not checked inside the loop; the expectations wait until counting is off, so
    // that nothing they allocate is counted.
    s.CopyTo(RECT{0, 0, 319, 239}, t, SIZE{160, 90}, 1, 1, kPixel32bitA8R8G8B8, false);
    s.ConvertTo(kPixel32bitA8R8G8B8, u);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_EQ(t.Pixels(), buffer);
}

}  // namespace
