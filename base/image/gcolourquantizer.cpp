/*
 * Turns pixels into palette indices and indices back into pixels. One path gathers colours with
 * AddImage and cuts them into a palette with BuildPalette; SetPalette takes over an existing
 * palette instead. Mapping also needs the inverse map, which SetPalette builds itself but which
 * takes a separate call of BuildInverseMap after BuildPalette. MapImage and MapImageDithered read
 * both and return without writing while there is no map. ConvertFromIndexed works without a
 * quantizer, from a table of ready target pixels, while ConvertIndexedToIndexed runs a temporary
 * one.
 */
#include "base/image/gcolourquantizer.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "base/image/gimage.h"
#include "base/image/pixelconvert.h"

namespace {

struct Channel {
  int32_t shift = 0;
  int32_t width = 0;
};

// The bit count equals the width only for a mask that is one unbroken run of bits: 0xF800 gives
// shift 11 and width 5.
Channel ChannelOf(uint64_t mask) {
  // Width 0 marks a channel the format lacks. The trailing zeros of 0 would count as 64, which is
  // no valid shift for a 64-bit pixel.
  if (!mask) return Channel();
  return Channel{std::countr_zero(mask), std::popcount(mask)};
}

struct Channels {
  Channel red, green, blue, alpha;
  int32_t bytes;
};

Channels ChannelsOf(GPixelFormat format) {
  const GPixelFormatInfo& info = GetPixelFormatInfo(format);
  return Channels{ChannelOf(info.redMask), ChannelOf(info.greenMask), ChannelOf(info.blueMask),
                  ChannelOf(info.alphaMask), info.bits / 8};
}

// memcpy reads a pixel at any alignment and leaves the unread high bytes zero. bytes must not
// exceed 8; on a little-endian machine the first byte becomes the lowest.
inline uint64_t ReadPixel(const uint8_t* p, int32_t bytes) {
  uint64_t v = 0;
  std::memcpy(&v, p, size_t(bytes));
  return v;
}

// The generic mover into 8 bits: top-aligned, zero low bits.
inline uint32_t To8(uint64_t pixel, const Channel& c) {
  // An absent channel reads as 0, so callers that want missing alpha to be opaque test the width
  // first.
  if (!c.width) return 0;
  const uint64_t v = (pixel >> c.shift) & ((uint64_t(1) << c.width) - 1);
  return uint32_t(ShiftBits(v, c.width, 8));
}

// Byte positions of red, green and blue in a pixel of the formats 23-32.
void BytePositions(GPixelFormat format, int32_t& red, int32_t& green, int32_t& blue) {
  const GPixelFormatInfo& info = GetPixelFormatInfo(format);
  // A mask of 0xFF0000 has 16 trailing zeros, so its channel is byte 2 of the pixel.
  red = std::countr_zero(info.redMask) / 8;
  green = std::countr_zero(info.greenMask) / 8;
  blue = std::countr_zero(info.blueMask) / 8;
}

// Sizes between the steps go up, 3 to 4 and 5 to 8. Zero and negative sizes become 1, and anything
// above 8 becomes 16.
int32_t RoundIndexBits(int32_t bits) {
  if (bits <= 1) return 1;
  if (bits <= 2) return 2;
  if (bits <= 4) return 4;
  if (bits <= 8) return 8;
  return 16;
}

// Indices of 1, 2 and 4 bits are packed first pixel in the top bits.
inline uint32_t ReadIndex(const uint8_t* row, int32_t x, int32_t bits) {
  switch (bits) {
    case 1: case 2: case 4: {
      const int32_t bit = x * bits;
      // Pixel 1 of a 2-bit row starts at bit 2, so the shift is 8 - 2 - 2 = 4 and the index sits
      // in bits 5 and 4 of byte 0.
      const int32_t shift = 8 - bits - (bit & 7);
      return (row[bit >> 3] >> shift) & ((1u << bits) - 1);
    }
    case 8:
      return row[x];
    default:
      return row[2 * x];  // the low byte of "16bitA8Index8"
  }
}

// Packed rows must start zeroed.
inline void WriteIndex(uint8_t* row, int32_t x, int32_t bits, uint32_t index, uint32_t alpha) {
  switch (bits) {
    case 1: case 2: case 4: {
      const int32_t bit = x * bits;
      const int32_t shift = 8 - bits - (bit & 7);
      // The index is ORed in, so bits left from earlier contents would mix with it. The mask cuts
      // an index that is too large instead of letting it spill into neighbouring pixels.
      row[bit >> 3] = uint8_t(row[bit >> 3] | ((index & ((1u << bits) - 1)) << shift));
      break;
    }
    case 8:
      row[x] = uint8_t(index);
      break;
    default:
      row[2 * x] = uint8_t(index);
      row[2 * x + 1] = uint8_t(alpha);
      break;
  }
}

void ClearPackedRow(uint8_t* row, int32_t width, int32_t bits) {
  // Rounds up to whole bytes: 10 pixels of 1 bit clear 2 bytes, so the unused bits of the last
  // byte end as 0. Wider indices overwrite their bytes and need no clearing.
  if (bits < 8) std::memset(row, 0, (size_t(width) * size_t(bits) + 7) / 8);
}

int32_t Square(int32_t v) { return v * v; }

}  // namespace

bool IsIndexedFormat(GPixelFormat format) { return GetPixelFormatInfo(format).indexed != 0; }

// Interleaves the top five bits of each channel, giving 15 bits in the repeating order green, red,
// blue. Red 0x80 alone gives 1 << 13 = 8192, and white gives 32767. Colours with close cell
// numbers tend to look alike, which is what lets BuildPalette group neighbouring cells.
int32_t GColourQuantizer::CellOf(uint32_t red, uint32_t green, uint32_t blue) {
  auto spread = [](uint32_t v) {
    int32_t out = 0;
    for (int32_t i = 0; i < 5; ++i)
      if (v & (0x80u >> i)) out |= 1 << (12 - 3 * i);
    return out;
  };
  return spread(red) << 1 | spread(green) << 2 | spread(blue);
}

void GColourQuantizer::Init() {
  m_level = kLevel;
  m_cellCount = 1 << (3 * m_level);
  // The three tables occupy separate bits, so Add can combine them with OR instead of spreading
  // the bits again for every pixel.
  for (uint32_t v = 0; v < 256; ++v) {
    const int32_t spread = CellOf(0, 0, v);
    m_redSpread[v] = spread << 1;
    m_greenSpread[v] = spread << 2;
    m_blueSpread[v] = spread;
  }
}

void GColourQuantizer::Release() {
  m_inverse.reset();
  m_histogram.reset();
  m_palette.Clear();
}

// The sums keep all 8 bits of each channel although the cell is chosen by 5, so the later mean is
// finer than the cell grid. Channels must be 0 to 255 and the histogram must exist.
void GColourQuantizer::Add(uint32_t red, uint32_t green, uint32_t blue) {
  Cell& cell = m_histogram[m_redSpread[red] | m_greenSpread[green] | m_blueSpread[blue]];
  cell.red += red;
  cell.green += green;
  cell.blue += blue;
  ++cell.count;
}

bool GColourQuantizer::AddImage(int32_t height, const uint8_t* pixels, GPixelFormat format,
                                int32_t stride, int32_t width) {
  // The histogram is made on first use, zeroed by the trailing parentheses, and kept between
  // calls, so several images can feed one palette.
  if (!m_histogram) {
    m_histogram.reset(new (std::nothrow) Cell[size_t(m_cellCount)]());
    if (!m_histogram) return false;
  }
  m_palette.Clear();
  const GPixelFormatInfo& info = GetPixelFormatInfo(format);
  // An image with nothing to count is still a success; false is reserved for a failed allocation.
  if (info.indexed || !pixels || width <= 0 || height <= 0) return true;
  if (format >= 23 && format <= 32)
    AddPixels8888(height, pixels, format, stride, width);
  else if (info.bits == 64)
    AddPixels64(height, pixels, format, stride, width);
  else if (info.bits < 48)
    AddPixelsMasked(height, pixels, format, stride, width);
  return true;
}

void GColourQuantizer::AddPixels8888(int32_t height, const uint8_t* pixels, GPixelFormat format,
                                     int32_t stride, int32_t width) {
  int32_t r, g, b;
  BytePositions(format, r, g, b);
  const int32_t bytes = GetPixelFormatInfo(format).bits / 8;
  for (int32_t y = 0; y < height; ++y) {
    // The row offset is computed as ptrdiff_t, so a negative stride steps backwards through a
    // bottom-up image.
    const uint8_t* p = pixels + ptrdiff_t(y) * stride;
    for (int32_t x = 0; x < width; ++x, p += bytes) Add(p[r], p[g], p[b]);
  }
}

void GColourQuantizer::AddPixelsMasked(int32_t height, const uint8_t* pixels, GPixelFormat format,
                                       int32_t stride, int32_t width) {
  const Channels c = ChannelsOf(format);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* p = pixels + ptrdiff_t(y) * stride;
    for (int32_t x = 0; x < width; ++x, p += c.bytes) {
      const uint64_t pixel = ReadPixel(p, c.bytes);
      Add(To8(pixel, c.red), To8(pixel, c.green), To8(pixel, c.blue));
    }
  }
}

void GColourQuantizer::AddPixels64(int32_t height, const uint8_t* pixels, GPixelFormat format,
                                   int32_t stride, int32_t width) {
  AddPixelsMasked(height, pixels, format, stride, width);  // top byte of each 16-bit channel
}

// Splits the cells, in their Morton order, into runs of similar pixel count and makes each run one
// colour. The histogram is used up in the process, so a second call without new pixels returns 0
// and leaves the palette empty. A limit of 0 or less returns earlier and keeps the histogram.
int32_t GColourQuantizer::BuildPalette(int32_t maxColours) {
  m_palette.Clear();
  if (!m_histogram || maxColours <= 0) return 0;
  Cell* cells = m_histogram.get();
  // 1. The non-empty cells, in cell order, at the front.
  int32_t j = 0;
  uint64_t total = 0;
  for (int32_t i = 0; i < m_cellCount; ++i) {
    if (!cells[i].count) continue;
    total += cells[i].count;
    if (i != j) {
      // Packing in place works because j never passes i: a cell is read before anything can
      // overwrite it.
      cells[j] = cells[i];
      cells[i] = Cell();
    }
    ++j;
  }
  // 2, 3. Runs of neighbouring cells of about total / maxColours pixels.
  uint64_t quota = total / uint64_t(maxColours);
  // Keeps sparse regions from being averaged over too wide a span. With 1000 cells and 256 colours
  // maxRun is 7, so a run holds at most 8 cells.
  const int64_t maxRun = 2 * int64_t(j) / maxColours;
  uint64_t remaining = total;
  int32_t runs = 0;
  int32_t first = 0;
  Cell run = j ? cells[0] : Cell();
  // Stores the run's sums in its first cell and empties the others, so that from here on a
  // non-zero count marks exactly one run. The quota is then spread anew: if the first of 4 runs
  // takes 700 of 1000 pixels, the other three aim at 300 / 3 = 100 each.
  auto close = [&](int32_t end) {
    cells[first] = run;
    for (int32_t i = first + 1; i < end; ++i) cells[i] = Cell();
    remaining -= run.count;
    ++runs;
    // The test also prevents a division by zero once maxColours runs are closed; from then on only
    // maxRun splits.
    quota = runs < maxColours ? remaining / uint64_t(maxColours - runs) : 0;
  };
  for (int32_t k = 1; k < j; ++k) {
    if ((quota != 0 && run.count + cells[k].count > quota) || k - first > maxRun) {
      close(k);
      first = k;
      run = cells[k];
    } else {
      run.red += cells[k].red;
      run.green += cells[k].green;
      run.blue += cells[k].blue;
      run.count += cells[k].count;
    }
  }
  // The loop closes a run only when the next cell does not fit, so the last one is still open
  // here.
  if (j && run.count) close(j);
  // 4. Too many runs: the smallest joins its nearest neighbour.
  while (runs > maxColours) {
    // The limit on run length can produce more runs than colours. Merging the least populated run
    // first changes the fewest pixels; among equals the earliest goes.
    int32_t smallest = -1;
    for (int32_t i = 0; i < j; ++i)
      if (cells[i].count && (smallest < 0 || cells[i].count < cells[smallest].count)) smallest = i;
    int32_t before = smallest - 1, after = smallest + 1;
    while (before >= 0 && !cells[before].count) --before;
    while (after < j && !cells[after].count) ++after;
    const bool hasAfter = after < j, hasBefore = before >= 0;
    int32_t into;
    // Distance is counted in positions of the packed cells, not in colour, and a tie goes to the
    // run before.
    if (hasAfter && (!hasBefore || after - smallest < smallest - before))
      into = after;
    else if (hasBefore)
      into = before;
    else
      break;
    cells[into].red += cells[smallest].red;
    cells[into].green += cells[smallest].green;
    cells[into].blue += cells[smallest].blue;
    cells[into].count += cells[smallest].count;
    cells[smallest] = Cell();
    --runs;
  }
  // 5. One colour per run.
  for (int32_t i = 0; i < j; ++i) {
    const Cell& c = cells[i];
    if (!c.count) continue;
    // The mean is cut to a whole number, so a sum of 500 over 3 pixels gives 166. Entries are
    // opaque, with red in bits 16 to 23, and follow cell order.
    m_palette.PushBack(0xFF000000u | uint32_t(c.red / c.count) << 16 |
                       uint32_t(c.green / c.count) << 8 | uint32_t(c.blue / c.count));
  }
  m_histogram.reset();
  return m_palette.Count();
}

bool GColourQuantizer::SetPalette(int32_t count, const GImage& image) {
  m_palette.Clear();
  const GRingArray<uint32_t>& source = image.Palette();
  // A count beyond the source palette is cut to its size, so the loop reads only existing entries.
  const int32_t n = (count <= 0 || count > source.Count()) ? source.Count() : count;
  for (int32_t i = 0; i < n; ++i) m_palette.PushBack(source[i]);
  return BuildInverseMap();
}

// Stores the palette index for every 15-bit colour, so that Lookup is one array read. It must run
// again whenever the palette changes, because the entries are positions in it.
bool GColourQuantizer::BuildInverseMap() {
  if (!m_inverse) {
    m_inverse.reset(new (std::nothrow) uint16_t[size_t(m_cellCount)]);
    if (!m_inverse) return false;
  }
  const int32_t count = m_palette.Count();
  const size_t n = static_cast<size_t>(count);
  std::vector<int32_t> red(n), green(n), blue(n);
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t c = m_palette[i];
    red[size_t(i)] = int32_t((c >> 16) & 0xFF);
    green[size_t(i)] = int32_t((c >> 8) & 0xFF);
    blue[size_t(i)] = int32_t(c & 0xFF);
  }
  // Candidate lists: a fine grid of 32 levels and a coarse one of 64 per
  // channel, each colour listed in every cell within half a cell of it.
  struct Grid {
    int32_t cells;  // per channel
    int32_t size;   // levels per cell
    std::vector<std::vector<uint16_t>> lists;
  };
  Grid grids[2] = {{8, 32, {}}, {4, 64, {}}};
  for (Grid& grid : grids) {
    grid.lists.resize(size_t(grid.cells * grid.cells * grid.cells));
    // Level 100 in the fine grid gives low = 84 / 32 = 2 and high = 116 / 32 = 3, so the colour is
    // listed in both cells. Near the top, level 250 would reach cell 8 and is held at 7.
    auto range = [&grid](int32_t c, int32_t& low, int32_t& high) {
      const int32_t half = grid.size / 2;
      low = c < half ? 0 : (c - half) / grid.size;
      high = (c + half) / grid.size;
      if (high >= grid.cells) high = grid.cells - 1;
    };
    for (int32_t i = 0; i < count; ++i) {
      int32_t r0, r1, g0, g1, b0, b1;
      range(red[size_t(i)], r0, r1);
      range(green[size_t(i)], g0, g1);
      range(blue[size_t(i)], b0, b1);
      for (int32_t r = r0; r <= r1; ++r)
        for (int32_t g = g0; g <= g1; ++g)
          for (int32_t b = b0; b <= b1; ++b) {
            auto& list = grid.lists[size_t((r * grid.cells + g) * grid.cells + b)];
            // The cap bounds the search per entry; in a crowded cell the colours with the lowest
            // indices stay.
            if (list.size() < 256) list.push_back(uint16_t(i));
          }
    }
  }
  std::vector<uint16_t> all(n);
  for (int32_t i = 0; i < count; ++i) all[size_t(i)] = uint16_t(i);
  for (int32_t entry = 0; entry < m_cellCount; ++entry) {
    // The entry is taken apart in the order Lookup packs it, red in the top five bits, not in the
    // histogram's interleaved order. Each channel stands for the low end of its step, so 31 is
    // compared as 248.
    const int32_t R = ((entry >> 10) & 31) * 8, G = ((entry >> 5) & 31) * 8, B = (entry & 31) * 8;
    const std::vector<uint16_t>* candidates =
        &grids[0].lists[size_t(((R / 32) * 8 + G / 32) * 8 + B / 32)];
    // An empty fine cell falls back to the coarse one and then to the whole palette. The result is
    // the nearest of the candidates searched, not necessarily of all colours.
    if (candidates->empty()) candidates = &grids[1].lists[size_t(((R / 64) * 4 + G / 64) * 4 + B / 64)];
    if (candidates->empty()) candidates = &all;
    int32_t best = 0, bestDistance = -1;
    for (uint16_t i : *candidates) {
      const int32_t d = Square(R - red[i]) + Square(G - green[i]) + Square(B - blue[i]);
      // The strict comparison keeps the lowest index on a tie, so of duplicate colours the first
      // is used.
      if (bestDistance < 0 || d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    m_inverse[size_t(entry)] = uint16_t(best);
  }
  return true;
}

// Each pixel is brought to 8 bits per channel, looked up and written as an index. Alpha reaches
// the target only in the 16-bit form and is 255 when the source has none.
void GColourQuantizer::MapImage(uint8_t* target, int32_t height, GPixelFormat sourceFormat,
                                const uint8_t* source, int32_t sourceStride, int32_t targetBits,
                                int32_t targetStride, int32_t width) {
  if (!m_inverse || !target || !source) return;
  // The palette should hold no more than 1 << bits colours, since WriteIndex drops the higher
  // index bits.
  const int32_t bits = RoundIndexBits(targetBits);
  const GPixelFormatInfo& info = GetPixelFormatInfo(sourceFormat);
  const Channels c = ChannelsOf(sourceFormat);
  int32_t rp = 0, gp = 0, bp = 0;
  const bool bytes8888 = sourceFormat >= 23 && sourceFormat <= 32;
  if (bytes8888) BytePositions(sourceFormat, rp, gp, bp);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = source + ptrdiff_t(y) * sourceStride;
    uint8_t* out = target + ptrdiff_t(y) * targetStride;
    ClearPackedRow(out, width, bits);
    for (int32_t x = 0; x < width; ++x) {
      uint32_t r, g, b, alpha = 0xFF;
      if (info.indexed) {  // MapIndexed: through the quantizer's own palette
        // Gives the right colours only if this palette came from the source image, as
        // ConvertIndexedToIndexed arranges through SetPalette.
        const uint32_t colour = m_palette[int32_t(ReadIndex(in, x, info.bits))];
        r = (colour >> 16) & 0xFF;
        g = (colour >> 8) & 0xFF;
        b = colour & 0xFF;
        if (sourceFormat == kPixel16bitA8Index8) alpha = in[2 * x + 1];
      } else if (bytes8888) {  // Map8888
        const uint8_t* p = in + ptrdiff_t(x) * c.bytes;
        r = p[rp];
        g = p[gp];
        b = p[bp];
        if (c.alpha.width) alpha = To8(ReadPixel(p, c.bytes), c.alpha);
      } else {  // MapMasked and Map64: the top bits of each channel
        const uint64_t pixel = ReadPixel(in + ptrdiff_t(x) * c.bytes, c.bytes);
        r = To8(pixel, c.red);
        g = To8(pixel, c.green);
        b = To8(pixel, c.blue);
        if (c.alpha.width) alpha = To8(pixel, c.alpha);
      }
      WriteIndex(out, x, bits, Lookup(r, g, b), alpha);
    }
  }
}

void GColourQuantizer::MapImageDithered(uint8_t* target, int32_t height, GPixelFormat sourceFormat,
                                        const uint8_t* source, int32_t sourceStride,
                                        int32_t targetBits, int32_t targetStride, int32_t width) {
  if (RoundIndexBits(targetBits) != 8 || sourceFormat < 23 || sourceFormat > 32) {
    MapImage(target, height, sourceFormat, source, sourceStride, targetBits, targetStride, width);
    return;
  }
  if (!m_inverse || !target || !source || width <= 0) return;
  int32_t pos[3];
  BytePositions(sourceFormat, pos[0], pos[1], pos[2]);
  const int32_t bytes = GetPixelFormatInfo(sourceFormat).bits / 8;
  // Errors carried down (per column) and right (per row), halved each step.
  std::vector<int8_t> below(size_t(width) * 3, 0);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = source + ptrdiff_t(y) * sourceStride;
    uint8_t* out = target + ptrdiff_t(y) * targetStride;
    int32_t carry[3] = {0, 0, 0};
    for (int32_t x = 0; x < width; ++x, in += bytes) {
      int32_t v[3];
      for (int32_t c = 0; c < 3; ++c) {
        // The slot still holds the error of the row above, because it is replaced only after this
        // pixel is mapped. The sum can leave 0 to 255, and without the clamp Lookup would compute
        // a wrong entry.
        const int32_t value = in[pos[c]] + below[size_t(x) * 3 + c] + carry[c];
        v[c] = value < 0 ? 0 : value > 255 ? 255 : value;
      }
      const uint16_t index = Lookup(uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[2]));
      out[x] = uint8_t(index);
      const uint32_t colour = m_palette[index];
      const int32_t palette[3] = {int32_t((colour >> 16) & 0xFF), int32_t((colour >> 8) & 0xFF),
                                  int32_t(colour & 0xFF)};
      for (int32_t c = 0; c < 3; ++c) {
        // The same half goes right and down: a value of 100 mapped to 90 passes 5 to each
        // neighbour.
        const int32_t e = (v[c] - palette[c]) / 2;
        below[size_t(x) * 3 + c] = int8_t(e);
        carry[c] = e;
      }
    }
  }
}

bool ConvertFromIndexed(const uint8_t* source, GPixelFormat sourceFormat, int32_t sourceStride,
                        uint8_t* target, GPixelFormat targetFormat, int32_t targetStride,
                        int32_t width, int32_t height, uint32_t background, const GImage& image) {
  const GPixelFormatInfo& si = GetPixelFormatInfo(sourceFormat);
  const GPixelFormatInfo& ti = GetPixelFormatInfo(targetFormat);
  if (!si.indexed || targetFormat < 5 || targetFormat > 40 || ti.indexed || width < 0 ||
      height < 0 || !source || !target)
    return false;
  const int32_t tb = ti.bits / 8;
  // Widths are compared in bits because packed pixels share bytes: 10 pixels of 4 bits need a
  // stride of 5. The 64-bit products cannot overflow, and negative strides are refused.
  if (int64_t(sourceStride) * 8 < int64_t(width) * si.bits || targetStride < int64_t(width) * tb)
    return false;
  // Every index's target pixel, once.
  const int32_t indexBits = sourceFormat == kPixel16bitA8Index8 ? 8 : si.bits;
  const int32_t entries = 1 << indexBits;
  uint64_t values[256];
  const bool grey = targetFormat == kPixel8bitGrayscale || targetFormat == kPixel16bitGrayscale;
  for (int32_t i = 0; i < entries; ++i) {
    const uint32_t colour = image.Palette()[i];
    if (grey) {
      // The mean of the colour over the background, as every grey target.
      const uint64_t opaque = PackColour(colour, kPixel24bitR8G8B8, background);
      const uint64_t sum = (opaque & 0xFF) + ((opaque >> 8) & 0xFF) + ((opaque >> 16) & 0xFF);
      // The 16-bit grey keeps the fraction of the mean in its low byte; white gives 765 / 3 = 255
      // in 8 bits and 765 * 256 / 3 = 65280 in 16.
      values[i] = targetFormat == kPixel8bitGrayscale ? sum / 3 : (sum * 256) / 3;
    } else {
      values[i] = PackColour(colour, targetFormat, background);
    }
  }
  const Channel alpha = ChannelOf(ti.alphaMask);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = source + ptrdiff_t(y) * sourceStride;
    uint8_t* out = target + ptrdiff_t(y) * targetStride;
    for (int32_t x = 0; x < width; ++x, out += tb) {
      const uint32_t index = ReadIndex(in, x, si.bits);
      uint64_t value = values[index];
      if (sourceFormat == kPixel16bitA8Index8) {
        const uint32_t a = in[2 * x + 1];
        // A 3-byte target has no place for alpha, so the colour is blended over the pixel already
        // there, and the target must hold a picture beforehand. Colour 200 over 100 with alpha 51
        // gives (10200 + 20400) / 255 = 120.
        if (tb == 3) {
          const uint64_t current = ReadPixel(out, 3);
          uint64_t blended = 0;
          for (int32_t c = 0; c < 3; ++c) {
            const uint64_t p = (value >> (8 * c)) & 0xFF, t = (current >> (8 * c)) & 0xFF;
            blended |= ((p * a + t * (255 - a)) / 255) << (8 * c);
          }
          value = blended;
        } else if (alpha.width) {
          value |= ShiftBits(a, 8, alpha.width) << alpha.shift;
        }
      }
      std::memcpy(out, &value, size_t(tb));
    }
  }
  return true;
}

bool ConvertIndexedToIndexed(const uint8_t* source, GPixelFormat sourceFormat, int32_t sourceStride,
                             uint8_t* target, GPixelFormat targetFormat, int32_t targetStride,
                             int32_t width, int32_t height, uint32_t background,
                             const GImage& image) {
  const GPixelFormatInfo& si = GetPixelFormatInfo(sourceFormat);
  const GPixelFormatInfo& ti = GetPixelFormatInfo(targetFormat);
  if (!si.indexed || !ti.indexed || width < 0 || height < 0 || !source || !target) return false;
  if (int64_t(sourceStride) * 8 < int64_t(width) * si.bits ||
      int64_t(targetStride) * 8 < int64_t(width) * ti.bits)
    return false;
  // Equal formats keep their indices as they are, without any palette search. memmove allows the
  // source and target rows to overlap.
  if (sourceFormat == targetFormat) {
    if (source == target && sourceStride == targetStride) return true;
    const size_t bytes = (size_t(width) * size_t(si.bits) + 7) / 8;
    for (int32_t y = 0; y < height; ++y)
      std::memmove(target + ptrdiff_t(y) * targetStride, source + ptrdiff_t(y) * sourceStride, bytes);
    return true;
  }
  const int32_t sb = sourceFormat == kPixel16bitA8Index8 ? 8 : si.bits;
  const int32_t tbits = targetFormat == kPixel16bitA8Index8 ? 8 : ti.bits;
  GColourQuantizer quantizer;
  // The smaller index range sets the palette size: from 8 to 4 bits only the first 16 colours are
  // offered, so every index found fits the target.
  if (!quantizer.SetPalette(1 << (sb < tbits ? sb : tbits), image)) return false;
  quantizer.MapImage(target, height, sourceFormat, source, sourceStride, ti.bits, targetStride, width);
  return true;
}
