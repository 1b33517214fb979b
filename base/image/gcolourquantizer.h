// Conversions that involve the indexed formats (1, 2, 4, 8-bit indices and
// "16bitA8Index8"): the palette quantizer with its inverse colour map and
// error diffusion, palette lookup into direct colour, and index remapping.
#pragma once

#include <cstdint>
#include <memory>

#include "base/gringarray.h"
#include "base/image/gpixelformat.h"

class GImage;

// Builds a palette from a histogram of 5 bits per channel (cells in a Morton
// order, green first), maps colours to it through a 32768-entry inverse map.
// Lives for one conversion on one thread.
class GColourQuantizer {
 public:
  static constexpr int32_t kLevel = 5;
  static constexpr int32_t kCells = 1 << (3 * kLevel);

  GColourQuantizer() { Init(); }
  ~GColourQuantizer() { Release(); }
  GColourQuantizer(const GColourQuantizer&) = delete;
  GColourQuantizer& operator=(const GColourQuantizer&) = delete;

  void Init();
  void Release();

  // Adds every pixel's colour (indexed sources add nothing). False when the
  // histogram cannot be allocated.
  bool AddImage(int32_t height, const uint8_t* pixels, GPixelFormat format, int32_t stride,
                int32_t width);
  // Turns the histogram into at most maxColours palette entries; frees it.
  int32_t BuildPalette(int32_t maxColours);
  // The first count colours of image's palette (all when count <= 0), then
  // the inverse map.
  bool SetPalette(int32_t count, const GImage& image);
  bool BuildInverseMap();

  // Writes the index image; targetBits is rounded up to 1, 2, 4, 8 or 16.
  void MapImage(uint8_t* target, int32_t height, GPixelFormat sourceFormat, const uint8_t* source,
                int32_t sourceStride, int32_t targetBits, int32_t targetStride, int32_t width);
  // Error diffusion for 8-bit indices from the formats 23-32; other pairs
  // map as MapImage.
  void MapImageDithered(uint8_t* target, int32_t height, GPixelFormat sourceFormat,
                        const uint8_t* source, int32_t sourceStride, int32_t targetBits,
                        int32_t targetStride, int32_t width);

  GRingArray<uint32_t>& Palette() { return m_palette; }
  const GRingArray<uint32_t>& Palette() const { return m_palette; }
  // The palette index of a colour's inverse-map entry.
  uint16_t Lookup(uint32_t red, uint32_t green, uint32_t blue) const {
    return m_inverse[(red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3)];
  }
  static int32_t CellOf(uint32_t red, uint32_t green, uint32_t blue);

 private:
  struct Cell {
    uint64_t red, green, blue, count;
  };

  void AddPixels8888(int32_t height, const uint8_t* pixels, GPixelFormat format, int32_t stride,
                     int32_t width);
  void AddPixelsMasked(int32_t height, const uint8_t* pixels, GPixelFormat format, int32_t stride,
                       int32_t width);
  void AddPixels64(int32_t height, const uint8_t* pixels, GPixelFormat format, int32_t stride,
                   int32_t width);
  void Add(uint32_t red, uint32_t green, uint32_t blue);

  int32_t m_level = kLevel;
  int32_t m_redSpread[256];
  int32_t m_greenSpread[256];
  int32_t m_blueSpread[256];
  std::unique_ptr<uint16_t[]> m_inverse;
  std::unique_ptr<Cell[]> m_histogram;
  int32_t m_cellCount = kCells;
  GRingArray<uint32_t> m_palette;
};

// Palette lookup: sources 1-4 and 9, targets 5-40.
bool ConvertFromIndexed(const uint8_t* source, GPixelFormat sourceFormat, int32_t sourceStride,
                        uint8_t* target, GPixelFormat targetFormat, int32_t targetStride,
                        int32_t width, int32_t height, uint32_t background, const GImage& image);
// Index to index through the first colours of the source palette.
bool ConvertIndexedToIndexed(const uint8_t* source, GPixelFormat sourceFormat, int32_t sourceStride,
                             uint8_t* target, GPixelFormat targetFormat, int32_t targetStride,
                             int32_t width, int32_t height, uint32_t background,
                             const GImage& image);

bool IsIndexedFormat(GPixelFormat format);
