// The image library's 57 pixel formats. A pixel is a little-endian integer of
// the format's bits; the masks give each channel's bits inside it.
#pragma once

#include <cstdint>

using GPixelFormat = int32_t;

enum : GPixelFormat {
  kPixelInvalid = 0,
  kPixel1bitIndexed = 1,
  kPixel2bitIndexed = 2,
  kPixel4bitIndexed = 3,
  kPixel8bitIndexed = 4,
  kPixel8bitGrayscale = 5,
  kPixel8bitR3G3B2 = 6,
  kPixel8bitB2G3R3 = 7,
  kPixel8bitA1R2G3B2 = 8,
  kPixel16bitA8Index8 = 9,
  kPixel16bitGrayscale = 10,
  kPixel16bitA1R5G5B5 = 11,
  kPixel16bitX1R5G5B5 = 12,
  kPixel16bitR5G6B5 = 13,
  kPixel16bitB5G6R5 = 14,
  kPixel16bitA4R4G4B4 = 15,
  kPixel16bitA4B4G4R4 = 16,
  kPixel16bitR4G4B4A4 = 17,
  kPixel16bitB4G4R4A4 = 18,
  kPixel16bitX4R4G4B4 = 19,
  kPixel16bitX4B4G4R4 = 20,
  kPixel16bitR4G4B4X4 = 21,
  kPixel16bitB4G4R4X4 = 22,
  kPixel24bitR8G8B8 = 23,
  kPixel24bitB8G8R8 = 24,
  kPixel32bitA8R8G8B8 = 25,
  kPixel32bitA8B8G8R8 = 26,
  kPixel32bitR8G8B8A8 = 27,
  kPixel32bitB8G8R8A8 = 28,
  kPixel32bitX8R8G8B8 = 29,
  kPixel32bitX8B8G8R8 = 30,
  kPixel32bitR8G8B8X8 = 31,
  kPixel32bitB8G8R8X8 = 32,
  kPixel32bitA2R10G10B10 = 33,
  kPixel32bitA2B10G10R10 = 34,
  kPixel32bitR10G10B10A2 = 35,
  kPixel32bitB10G10R10A2 = 36,
  kPixel32bitX2R10G10B10 = 37,
  kPixel32bitX2B10G10R10 = 38,
  kPixel32bitR10G10B10X2 = 39,
  kPixel32bitB10G10R10X2 = 40,
  kPixel48bitR16G16B16 = 41,
  kPixel48bitB16G16R16 = 42,
  kPixel64bitA16R16G16B16 = 43,
  kPixel64bitA16B16G16R16 = 44,
  kPixel64bitR16G16B16A16 = 45,
  kPixel64bitB16G16R16A16 = 46,
  kPixel64bitX16R16G16B16 = 47,
  kPixel64bitX16B16G16R16 = 48,
  kPixel64bitR16G16B16X16 = 49,
  kPixel64bitB16G16R16X16 = 50,
  kPixel24bitY8Cb8Cr8 = 51,
  kPixel32bitC8M8Y8K8 = 52,
  kPixel32bitY8Cb8Cr8K8 = 53,
  kPixel24bitH8S8L8 = 54,
  kPixel24bitH8S8V8 = 55,
  kPixel32bitA8H8S8L8 = 56,
  kPixel32bitA8H8S8V8 = 57,
  kPixelFormatCount = 58,
};

struct GPixelFormatInfo {
  int32_t id;
  char name[20];
  uint8_t bits;
  uint8_t alpha;
  uint8_t indexed;
  uint8_t DIB;
  uint64_t redMask;
  uint64_t greenMask;
  uint64_t blueMask;
  uint64_t alphaMask;
};

// Ids outside 1..57 give the "Invalid" entry.
const GPixelFormatInfo& GetPixelFormatInfo(GPixelFormat id);

// Cuts mask to the bit count of channelMask (keeping its top bits) when it
// has more; returns how far mask's top bit lies above channelMask's
// (negative: the value moves up).
int32_t AlignChannelMask(uint64_t& mask, uint64_t channelMask);

// The format's pixel value for a colour given as 0xAARRGGBB. Formats without
// alpha get the colour blended over background (same layout) first.
uint64_t PackColour(uint32_t colour, GPixelFormat format, uint32_t background);
