/*
 * Describes each pixel format by its bit depth and channel masks, and packs 8-bit-per-channel
 * colours into those layouts. A constant table indexed by format id is the single source of the
 * masks. On the first PackColour call, AlignChannelMask turns those masks into a second table of
 * source masks and shifts, which later calls only read. PackColour then needs just an AND and two
 * shifts per channel, after blending the colour over a background when the format stores no alpha.
 */
#include "base/image/gpixelformat.h"

#include <bit>

namespace {

// A row's position must equal its id, because GetPixelFormatInfo indexes the array directly. After
// the name come bits, alpha, indexed and DIB, then the red, green, blue and alpha masks. Rows with
// four zero masks, such as the 1 to 8 bit indexed ones and the YCbCr, CMYK and HSL ones, pack to
// pixel value 0.
constexpr GPixelFormatInfo kFormats[kPixelFormatCount] = {
    {0, "Invalid", 0, 0, 0, 0, 0, 0, 0, 0},
    {1, "1bitIndexed", 1, 0, 1, 1, 0, 0, 0, 0},
    {2, "2bitIndexed", 2, 0, 1, 0, 0, 0, 0, 0},
    {3, "4bitIndexed", 4, 0, 1, 1, 0, 0, 0, 0},
    {4, "8bitIndexed", 8, 0, 1, 1, 0, 0, 0, 0},
    {5, "8bitGrayscale", 8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0},
    {6, "8bitR3G3B2", 8, 0, 0, 0, 0xE0, 0x1C, 0x3, 0},
    {7, "8bitB2G3R3", 8, 0, 0, 0, 0x7, 0x38, 0xC0, 0},
    {8, "8bitA1R2G3B2", 8, 1, 0, 0, 0x60, 0x1C, 0x3, 0x80},
    {9, "16bitA8Index8", 16, 1, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF00},
    {10, "16bitGrayscale", 16, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0},
    {11, "16bitA1R5G5B5", 16, 1, 0, 0, 0x7C00, 0x3E0, 0x1F, 0x8000},
    {12, "16bitX1R5G5B5", 16, 0, 0, 1, 0x7C00, 0x3E0, 0x1F, 0},
    {13, "16bitR5G6B5", 16, 0, 0, 1, 0xF800, 0x7E0, 0x1F, 0},
    {14, "16bitB5G6R5", 16, 0, 0, 0, 0x1F, 0x7E0, 0xF800, 0},
    {15, "16bitA4R4G4B4", 16, 1, 0, 0, 0xF00, 0xF0, 0xF, 0xF000},
    {16, "16bitA4B4G4R4", 16, 1, 0, 0, 0xF, 0xF0, 0xF00, 0xF000},
    {17, "16bitR4G4B4A4", 16, 1, 0, 0, 0xF000, 0xF00, 0xF0, 0xF},
    {18, "16bitB4G4R4A4", 16, 1, 0, 0, 0xF0, 0xF00, 0xF000, 0xF},
    {19, "16bitX4R4G4B4", 16, 0, 0, 0, 0xF00, 0xF0, 0xF, 0},
    {20, "16bitX4B4G4R4", 16, 0, 0, 0, 0xF, 0xF0, 0xF00, 0},
    {21, "16bitR4G4B4X4", 16, 0, 0, 0, 0xF000, 0xF00, 0xF0, 0},
    {22, "16bitB4G4R4X4", 16, 0, 0, 0, 0xF0, 0xF00, 0xF000, 0},
    {23, "24bitR8G8B8", 24, 0, 0, 1, 0xFF0000, 0xFF00, 0xFF, 0},
    {24, "24bitB8G8R8", 24, 0, 0, 0, 0xFF, 0xFF00, 0xFF0000, 0},
    {25, "32bitA8R8G8B8", 32, 1, 0, 1, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
    {26, "32bitA8B8G8R8", 32, 1, 0, 0, 0xFF, 0xFF00, 0xFF0000, 0xFF000000},
    {27, "32bitR8G8B8A8", 32, 1, 0, 0, 0xFF000000, 0xFF0000, 0xFF00, 0xFF},
    {28, "32bitB8G8R8A8", 32, 1, 0, 0, 0xFF00, 0xFF0000, 0xFF000000, 0xFF},
    {29, "32bitX8R8G8B8", 32, 0, 0, 1, 0xFF0000, 0xFF00, 0xFF, 0},
    {30, "32bitX8B8G8R8", 32, 0, 0, 0, 0xFF, 0xFF00, 0xFF0000, 0},
    {31, "32bitR8G8B8X8", 32, 0, 0, 0, 0xFF000000, 0xFF0000, 0xFF00, 0},
    {32, "32bitB8G8R8X8", 32, 0, 0, 0, 0xFF00, 0xFF0000, 0xFF000000, 0},
    {33, "32bitA2R10G10B10", 32, 1, 0, 0, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
    {34, "32bitA2B10G10R10", 32, 1, 0, 0, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000},
    {35, "32bitR10G10B10A2", 32, 1, 0, 0, 0xFFC00000, 0x3FF000, 0xFFC, 0x3},
    {36, "32bitB10G10R10A2", 32, 1, 0, 0, 0xFFC, 0x3FF000, 0xFFC00000, 0x3},
    {37, "32bitX2R10G10B10", 32, 0, 0, 0, 0x3FF00000, 0xFFC00, 0x3FF, 0},
    {38, "32bitX2B10G10R10", 32, 0, 0, 0, 0x3FF, 0xFFC00, 0x3FF00000, 0},
    {39, "32bitR10G10B10X2", 32, 0, 0, 0, 0xFFC00000, 0x3FF000, 0xFFC, 0},
    {40, "32bitB10G10R10X2", 32, 0, 0, 0, 0xFFC, 0x3FF000, 0xFFC00000, 0},
    {41, "48bitR16G16B16", 48, 0, 0, 0, 0xFFFF00000000, 0xFFFF0000, 0xFFFF, 0},
    {42, "48bitB16G16R16", 48, 0, 0, 0, 0xFFFF, 0xFFFF0000, 0xFFFF00000000, 0},
    {43, "64bitA16R16G16B16", 64, 1, 0, 0, 0xFFFF00000000, 0xFFFF0000, 0xFFFF, 0xFFFF000000000000},
    {44, "64bitA16B16G16R16", 64, 1, 0, 0, 0xFFFF, 0xFFFF0000, 0xFFFF00000000, 0xFFFF000000000000},
    {45, "64bitR16G16B16A16", 64, 1, 0, 0, 0xFFFF000000000000, 0xFFFF00000000, 0xFFFF0000, 0xFFFF},
    {46, "64bitB16G16R16A16", 64, 1, 0, 0, 0xFFFF0000, 0xFFFF00000000, 0xFFFF000000000000, 0xFFFF},
    {47, "64bitX16R16G16B16", 64, 0, 0, 0, 0xFFFF00000000, 0xFFFF0000, 0xFFFF, 0},
    {48, "64bitX16B16G16R16", 64, 0, 0, 0, 0xFFFF, 0xFFFF0000, 0xFFFF00000000, 0},
    {49, "64bitR16G16B16X16", 64, 0, 0, 0, 0xFFFF000000000000, 0xFFFF00000000, 0xFFFF0000, 0},
    {50, "64bitB16G16R16X16", 64, 0, 0, 0, 0xFFFF0000, 0xFFFF00000000, 0xFFFF000000000000, 0},
    {51, "24bitY8Cb8Cr8", 24, 0, 0, 0, 0, 0, 0, 0},
    {52, "32bitC8M8Y8K8", 32, 0, 0, 0, 0, 0, 0, 0},
    {53, "32bitY8Cb8Cr8K8", 32, 0, 0, 0, 0, 0, 0, 0},
    {54, "24bitH8S8L8", 24, 0, 0, 0, 0, 0, 0, 0},
    {55, "24bitH8S8V8", 24, 0, 0, 0, 0, 0, 0, 0},
    {56, "32bitA8H8S8L8", 32, 1, 0, 0, 0, 0, 0, 0},
    {57, "32bitA8H8S8V8", 32, 1, 0, 0, 0, 0, 0, 0},
};

// Gives the position of the highest set bit counted from 1, so 0xFF gives 8, 0xF800 gives 16 and
// an empty mask gives 0.
int32_t TopBit(uint64_t mask) { return mask ? 64 - std::countl_zero(mask) : 0; }

// Per format and channel (red, green, blue, alpha): which top bits of an
// 8-bit value go into the pixel, and how far they move.
struct ChannelShift {
  uint8_t sourceMask;
  // At most one of left and right is nonzero, so PackColour can apply both without testing a
  // direction.
  uint8_t left;
  uint8_t right;
};

// Built from kFormats, with entries indexed by format id and then by channel in the order red,
// green, blue, alpha. PackColour's values array must keep that order.
struct ShiftTable {
  ChannelShift entries[kPixelFormatCount][4];
  ShiftTable() {
    for (int32_t id = 0; id < kPixelFormatCount; ++id) {
      const GPixelFormatInfo& info = kFormats[id];
      const uint64_t masks[4] = {info.redMask, info.greenMask, info.blueMask, info.alphaMask};
      for (int32_t c = 0; c < 4; ++c) {
        uint64_t mask = 0xFF;
        int32_t shift = 0;
        // A channel without bits in the format gets source mask 0, so it adds nothing to the
        // pixel.
        if (masks[c] == 0) {
          mask = 0;
        } else {
          shift = AlignChannelMask(mask, masks[c]);
        }
        // The signed distance is split here: negative moves the value up, positive moves it down.
        entries[id][c] = ChannelShift{uint8_t(mask), uint8_t(shift < 0 ? -shift : 0),
                                       uint8_t(shift > 0 ? shift : 0)};
      }
    }
  }
};

}  // namespace

// Returns a reference into the constant table, so it stays valid for the whole run and is never
// null.
const GPixelFormatInfo& GetPixelFormatInfo(GPixelFormat id) {
  return (id >= 1 && id < kPixelFormatCount) ? kFormats[id] : kFormats[0];
}

// For the red mask 0xF800 and a source mask of 0xFF, the top bits are 16 and 8 and the channel has
// 5 bits: mask becomes 0xF8 and the result is -8. A channel wider than the source leaves mask
// alone, so 8 bits going into 10 end up with two zero low bits.
int32_t AlignChannelMask(uint64_t& mask, uint64_t channelMask) {
  const int32_t e = TopBit(mask), f = TopBit(channelMask);
  const int32_t n = std::popcount(mask), k = std::popcount(channelMask);
  // The test for k == 0 is needed because shifting a 64-bit value by 64 is undefined.
  if (n > k) mask = k == 0 ? 0 : ((~uint64_t(0) >> (64 - k)) << (e - k));
  return e - f;
}

// Example: opaque 0xFFFF8000 into 16bitR5G6B5 gives red 0xF8 << 8 = 0xF800 and green 0x80 << 3 =
// 0x400, so the pixel is 0xFC00.
uint64_t PackColour(uint32_t colour, GPixelFormat format, uint32_t background) {
  // A function-local static is constructed once, on the first call, even when several threads
  // arrive together.
  static const ShiftTable table;
  const GPixelFormatInfo& info = GetPixelFormatInfo(format);
  uint32_t blue = colour & 0xFF, green = (colour >> 8) & 0xFF, red = (colour >> 16) & 0xFF;
  const uint32_t alpha = colour >> 24;
  if (!info.alpha) {
    auto blend = [alpha](uint32_t c, uint32_t under) {
      // Alpha 255 returns the colour and alpha 0 the background; values between are rounded down.
      // The background's own alpha byte is not used.
      return (c * alpha + under * (255 - alpha)) / 255;
    };
    blue = blend(blue, background & 0xFF);
    green = blend(green, (background >> 8) & 0xFF);
    red = blend(red, (background >> 16) & 0xFF);
  }
  const uint32_t values[4] = {red, green, blue, info.alpha ? alpha : 0};
  uint64_t pixel = 0;
  for (int32_t c = 0; c < 4; ++c) {
    // Uses the id of the looked-up entry rather than format itself, so an out-of-range format
    // reads row 0 instead of memory past the table.
    const ChannelShift& s = table.entries[GetPixelFormatInfo(format).id][c];
    // Widened to 64 bits before shifting, since a channel at the top of a 64-bit pixel moves up by
    // 56.
    pixel |= (uint64_t(values[c] & s.sourceMask) << s.left) >> s.right;
  }
  return pixel;
}
