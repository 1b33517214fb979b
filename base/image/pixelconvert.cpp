/*
 * Converts rectangles of packed pixels between formats identified by number. ConvertDirectPixels
 * picks a routine from the two bit depths; that routine checks the format numbers and the
 * geometry, then describes the work as one or two steps. RunSteps carries the steps out as a row
 * copy, a byte shuffle or a general loop that takes each pixel apart by channel masks and rebuilds
 * it. Blending 32-bit pixels with alpha into 24 bits is the exception and has its own loop.
 * Nothing is kept between calls, and a false result means that no pixel was written.
 */
#include "base/image/pixelconvert.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The order matters: loops run from kRed to kBlue, and the background colours in Convert32To24 are
// indexed by these values. kChannels must stay last, as it serves as the count.
enum Channel { kRed, kGreen, kBlue, kAlpha, kX, kChannels };

// Position of one channel within a pixel value. A width of 0 means that the format lacks the
// channel.
struct Field {
  uint8_t shift = 0;
  uint8_t width = 0;
};

// A format's description turned into shifts and widths, so that pixel loops need no masks or table
// lookups.
struct Layout {
  GPixelFormat id = 0;
  int32_t bits = 0;
  int32_t bytes = 0;
  bool grey = false;
  Field field[kChannels];
};

// Tells which formats have filler bits that belong to no channel. LayoutOf gives only these a kX
// field, so a new format of that kind must be listed here.
bool IsXFormat(GPixelFormat id) {
  return id == 12 || (id >= 19 && id <= 22) || (id >= 29 && id <= 32) || (id >= 37 && id <= 40) ||
         (id >= 47 && id <= 50);
}

bool InRange(GPixelFormat id, int32_t low, int32_t high) { return id >= low && id <= high; }

// Assumes that the mask is one unbroken run of bits: 0x7E0 gives shift 5 and width 6. An empty
// mask returns early, because its count of trailing zeros would be 64, which is not a valid shift
// for Get.
Field FieldOf(uint64_t mask) {
  if (!mask) return Field();
  return Field{uint8_t(std::countr_zero(mask)), uint8_t(std::popcount(mask))};
}

Layout LayoutOf(GPixelFormat id) {
  const GPixelFormatInfo& info = GetPixelFormatInfo(id);
  Layout l;
  l.id = info.id;
  l.bits = info.bits;
  l.bytes = info.bits / 8;
  l.grey = id == kPixel8bitGrayscale || id == kPixel16bitGrayscale;
  l.field[kRed] = FieldOf(info.redMask);
  l.field[kGreen] = FieldOf(info.greenMask);
  l.field[kBlue] = FieldOf(info.blueMask);
  l.field[kAlpha] = FieldOf(info.alphaMask);
  if (IsXFormat(id)) {
    // A shift by 64 is undefined in C++, so the 64-bit case is written out.
    const uint64_t all = info.bits == 64 ? ~uint64_t(0) : (uint64_t(1) << info.bits) - 1;
    // The filler is whatever no channel mask covers. In a 16-bit pixel with three 5-bit channels
    // in the low bits, that is 0x8000: shift 15, width 1.
    l.field[kX] = FieldOf(all & ~(info.redMask | info.greenMask | info.blueMask | info.alphaMask));
  }
  return l;
}

// Gives 0 for width 0, so Get reads an absent channel as 0.
uint64_t Ones(int32_t width) { return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; }

// Handles pixels of up to eight bytes. The value starts at zero because the copy fills only the
// low bytes.
inline uint64_t ReadPixel(const uint8_t* p, int32_t bytes) {
  uint64_t v = 0;
  std::memcpy(&v, p, size_t(bytes));  // little-endian host
  return v;
}

inline void WritePixel(uint8_t* p, int32_t bytes, uint64_t v) { std::memcpy(p, &v, size_t(bytes)); }

// The two ways differ only when a channel gets wider. From 5 to 8 bits, 31 becomes 255 by
// replication and 248 by shifting; narrowing drops the low bits in both.
enum class Widen : uint8_t { kReplicate, kShift };

// One move from a format into another, by channel name.
struct Step {
  GPixelFormat from;
  GPixelFormat to;
  Widen widen;
  bool carryX;
};

// A Step with its layouts worked out once, before the pixel loop.
struct StepPlan {
  Layout s, d;
  Widen widen;
  bool copy;
  bool carryX;
};

uint64_t Widened(uint64_t value, int32_t n, int32_t m, Widen widen) {
  return widen == Widen::kReplicate ? ReplicateBits(value, n, m) : ShiftBits(value, n, m);
}

uint64_t Get(uint64_t pixel, const Field& f) { return (pixel >> f.shift) & Ones(f.width); }

// The grey value of a pixel for the 8- and 16-bit grey targets; the formulas
// differ by source family.
uint64_t GreyOf(const StepPlan& p, uint64_t pixel) {
  // The red field carries the value of a grey source. The order of multiplication and division
  // differs between the cases below and affects the result, so the formulas cannot be merged.
  const Layout& s = p.s;
  const GPixelFormat from = s.id;
  const uint64_t r = Get(pixel, s.field[kRed]), g = Get(pixel, s.field[kGreen]),
                 b = Get(pixel, s.field[kBlue]);
  const int32_t rw = s.field[kRed].width, gw = s.field[kGreen].width, bw = s.field[kBlue].width;
  if (p.d.id == kPixel8bitGrayscale) {
    if (from == kPixel16bitGrayscale) return r >> 8;
    // Channels are shifted, not replicated, so white with widths 5, 6 and 5 gives (248 + 252 +
    // 248) / 3 = 249.
    return (ShiftBits(r, rw, 8) + ShiftBits(g, gw, 8) + ShiftBits(b, bw, 8)) / 3;
  }
  // 16-bit grey.
  auto rep8 = [&] {
    return ReplicateBits(r, rw, 8) + ReplicateBits(g, gw, 8) + ReplicateBits(b, bw, 8);
  };
  switch (from) {
    case kPixel8bitGrayscale:
      // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535.
      return r * 257;
    case 11: case 12:
      // Uses the raw channel values. Three 5-bit channels at 31 give 93 x 2112 / 3 = 65472.
      return ((r + g + b) * 2112) / 3;
    case 13: case 14:
      // Dividing first makes white 255 x 257 = 65535. The next case multiplies by 256 first, and
      // its white is 765 x 256 / 3 = 65280.
      return (rep8() / 3) * 257;
    case 15: case 16: case 19: case 20:
      return (rep8() * 256) / 3;
    case 17: case 18: case 21: case 22:
      return (rep8() / 3) * 257;
    default:
      break;
  }
  if (InRange(from, 23, 32)) return ((r + g + b) * 256) / 3;
  // The factor 64 suits 10-bit channels: 3 x 1023 x 64 / 3 = 65472.
  if (InRange(from, 33, 40)) return ((r + g + b) * 64) / 3;
  // Other sources reach 16-bit grey through 8-bit channels.
  return ((ShiftBits(r, rw, 8) + ShiftBits(g, gw, 8) + ShiftBits(b, bw, 8)) * 256) / 3;
}

// Moves one pixel through one step. An equal format returns the pixel untouched, filler bits
// included, and a grey target leaves before the channel loop because it needs a formula instead.
uint64_t Apply(const StepPlan& p, uint64_t pixel) {
  if (p.copy) return pixel;
  if (p.d.grey) return GreyOf(p, pixel);
  uint64_t out = 0;
  for (int32_t c = kRed; c <= kBlue; ++c) {
    const Field& df = p.d.field[c];
    const Field& sf = p.s.field[c];
    out |= Widened(Get(pixel, sf), sf.width, df.width, p.widen) << df.shift;
  }
  const Field& da = p.d.field[kAlpha];
  if (da.width) {
    const Field& sa = p.s.field[kAlpha];
    // A source without alpha becomes fully opaque: every alpha bit of the target is set.
    const uint64_t a = sa.width ? Widened(Get(pixel, sa), sa.width, da.width, p.widen) : Ones(da.width);
    out |= a << da.shift;
  }
  const Field& dx = p.d.field[kX];
  const Field& sx = p.s.field[kX];
  // Filler bits survive only if both formats have them and the step asks for it; otherwise they
  // are zero.
  if (dx.width && sx.width && p.carryX)
    out |= Widened(Get(pixel, sx), sx.width, dx.width, p.widen) << dx.shift;
  return out;
}

StepPlan PlanOf(const Step& step) {
  StepPlan p;
  p.s = LayoutOf(step.from);
  p.d = LayoutOf(step.to);
  p.widen = step.widen;
  p.copy = step.from == step.to;
  p.carryX = step.carryX;
  return p;
}

struct Args {
  const uint8_t* source;
  GPixelFormat sourceFormat;
  int32_t sourceStride;
  uint8_t* target;
  GPixelFormat targetFormat;
  int32_t targetStride;
  int32_t width;
  int32_t height;
  uint32_t background;
};

// Rows are measured in 64 bits so that a large width cannot overflow. Each stride must hold a full
// row, which also rules out negative strides. A width or height of zero is accepted and converts
// nothing.
bool Valid(const Args& a) {
  if (a.width < 0 || a.height < 0 || !a.source || !a.target) return false;
  const int64_t sourceRow = int64_t(a.width) * (GetPixelFormatInfo(a.sourceFormat).bits / 8);
  const int64_t targetRow = int64_t(a.width) * (GetPixelFormatInfo(a.targetFormat).bits / 8);
  return a.sourceStride >= sourceRow && a.targetStride >= targetRow;
}

// Source and target at the same place with the same stride need no work. memmove allows the two
// ranges of a row to overlap.
bool CopyRows(const Args& a) {
  if (a.source == a.target && a.sourceStride == a.targetStride) return true;
  const size_t bytes = size_t(a.width) * size_t(GetPixelFormatInfo(a.sourceFormat).bits / 8);
  for (int32_t y = 0; y < a.height; ++y)
    std::memmove(a.target + ptrdiff_t(y) * a.targetStride, a.source + ptrdiff_t(y) * a.sourceStride,
                 bytes);
  return true;
}

// Byte positions of the channels of the formats with 8-bit channels (23-32);
// -1 where a format has none.
struct BytePositions {
  int8_t at[kChannels];
};

// Only channels exactly 8 bits wide get a position. On a little-endian host, shift / 8 is the
// byte's offset in memory.
BytePositions PositionsOf(const Layout& l) {
  BytePositions p;
  for (int32_t c = 0; c < kChannels; ++c)
    p.at[c] = l.field[c].width == 8 ? int8_t(l.field[c].shift / 8) : int8_t(-1);
  return p;
}

bool EightBitChannels(GPixelFormat id) { return InRange(id, 23, 32); }

// A move between the formats 23-32 is a byte shuffle: each target byte is a
// source byte or a constant.
struct ByteShuffle {
  int8_t from[4];  // source byte, or -1 for the constant
  uint8_t constant[4];
};

ByteShuffle ShuffleOf(const Step& step) {
  const Layout s = LayoutOf(step.from), d = LayoutOf(step.to);
  const BytePositions sp = PositionsOf(s), dp = PositionsOf(d);
  ByteShuffle shuffle;
  // Target bytes that no channel claims keep this default and are written as 0.
  for (int32_t j = 0; j < 4; ++j) {
    shuffle.from[j] = -1;
    shuffle.constant[j] = 0;
  }
  for (int32_t c = 0; c < kChannels; ++c) {
    if (dp.at[c] < 0) continue;
    int8_t from = sp.at[c];
    uint8_t constant = 0;
    // Alpha that the source lacks becomes opaque, as in Apply; the shuffle must agree with the
    // general path.
    if (c == kAlpha && from < 0) constant = 0xFF;
    // Filler that is not carried is written as 0, even if the source has it.
    if (c == kX && !step.carryX) from = -1;
    shuffle.from[dp.at[c]] = from;
    shuffle.constant[dp.at[c]] = constant;
  }
  return shuffle;
}

void RunShuffle(const Args& a, const ByteShuffle& shuffle) {
  const int32_t sb = GetPixelFormatInfo(a.sourceFormat).bits / 8;
  const int32_t db = GetPixelFormatInfo(a.targetFormat).bits / 8;
  // Same byte order and a constant fourth byte: one AND and one OR per pixel.
  bool maskOnly = sb == 4 && db == 4;
  // If bytes 0 to 2 stay in place and byte 3 is the constant 0xFF, the AND mask is 0x00FFFFFF and
  // the OR mask 0xFF000000. The first byte that moves ends the attempt.
  uint32_t andMask = 0, orMask = 0;
  for (int32_t j = 0; j < 4 && maskOnly; ++j) {
    if (shuffle.from[j] == j) {
      andMask |= 0xFFu << (8 * j);
    } else if (shuffle.from[j] < 0) {
      orMask |= uint32_t(shuffle.constant[j]) << (8 * j);
    } else {
      maskOnly = false;
    }
  }
  for (int32_t y = 0; y < a.height; ++y) {
    const uint8_t* in = a.source + ptrdiff_t(y) * a.sourceStride;
    uint8_t* out = a.target + ptrdiff_t(y) * a.targetStride;
    int32_t x = 0;
    if (maskOnly) {
#if defined(__SSE2__)
      const __m128i andV = _mm_set1_epi32(int32_t(andMask)), orV = _mm_set1_epi32(int32_t(orMask));
      for (; x + 4 <= a.width; x += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                         _mm_or_si128(_mm_and_si128(p, andV), orV));
      }
#endif
      // Takes the last up to three pixels of a row, or the whole row in builds without SSE2.
      for (; x < a.width; ++x) {
        uint32_t p;
        std::memcpy(&p, in + 4 * x, 4);
        p = (p & andMask) | orMask;
        std::memcpy(out + 4 * x, &p, 4);
      }
      continue;
    }
    for (; x < a.width; ++x, in += sb, out += db) {
      // The pixel is assembled aside before it is written. Writing directly would break a swap of
      // red and blue in place, as the first write would destroy a byte still to be read.
      uint8_t pixel[4];
      for (int32_t j = 0; j < db; ++j)
        pixel[j] = shuffle.from[j] >= 0 ? in[shuffle.from[j]] : shuffle.constant[j];
      std::memcpy(out, pixel, size_t(db));
    }
  }
}

// Runs a chain of at most two steps pixel by pixel.
bool RunSteps(const Args& a, const Step* steps, int32_t count) {
  // The two shortcuts apply only to single steps. The plain copy comes first, so equal formats
  // keep their filler bits.
  if (count == 1 && steps[0].from == steps[0].to) return CopyRows(a);
  if (count == 1 && EightBitChannels(steps[0].from) && EightBitChannels(steps[0].to)) {
    RunShuffle(a, ShuffleOf(steps[0]));
    return true;
  }
  // Room for two plans, so count must be 1 or 2.
  StepPlan plans[2];
  for (int32_t i = 0; i < count; ++i) plans[i] = PlanOf(steps[i]);
  const int32_t sb = plans[0].s.bytes, db = plans[count - 1].d.bytes;
  for (int32_t y = 0; y < a.height; ++y) {
    const uint8_t* in = a.source + ptrdiff_t(y) * a.sourceStride;
    uint8_t* out = a.target + ptrdiff_t(y) * a.targetStride;
    for (int32_t x = 0; x < a.width; ++x, in += sb, out += db) {
      uint64_t pixel = ReadPixel(in, sb);
      // Between the steps the pixel exists only as a value in the intermediate format; no
      // intermediate image is needed.
      for (int32_t i = 0; i < count; ++i) pixel = Apply(plans[i], pixel);
      WritePixel(out, db, pixel);
    }
  }
  return true;
}

bool RunStep(const Args& a, Widen widen, bool carryX = false) {
  const Step step{a.sourceFormat, a.targetFormat, widen, carryX};
  return RunSteps(a, &step, 1);
}

// The first step replicates and drops filler bits, so routines that must keep them build their
// steps by hand.
bool RunVia(const Args& a, GPixelFormat via, Step second) {
  const Step steps[2] = {{a.sourceFormat, via, Widen::kReplicate, false}, second};
  return RunSteps(a, steps, 2);
}

// The 16-bit format of the same channel order as an 8-bit one (and so on).
bool BothX(GPixelFormat a, GPixelFormat b) { return IsXFormat(a) && IsXFormat(b); }

Step Step16To16(GPixelFormat from, GPixelFormat to) {
  // Between colour formats the special movers replicate; the grey paths shift.
  const bool grey = from == kPixel16bitGrayscale || to == kPixel16bitGrayscale;
  // Filler passes between 16-bit formats only in this one direction; other pairs of different
  // formats clear it.
  const bool carryX = InRange(from, 19, 22) && to == kPixel16bitX1R5G5B5;
  return Step{from, to, grey ? Widen::kShift : Widen::kReplicate, carryX};
}

Step Step32To32(GPixelFormat from, GPixelFormat to) {
  return Step{from, to, Widen::kReplicate, BothX(from, to)};
}

Step Step64To64(GPixelFormat from, GPixelFormat to) {
  return Step{from, to, Widen::kReplicate, BothX(from, to)};
}

// Compares the channel masks to learn the channel order. Convert16To24 uses this to pick an
// intermediate format.
bool RedAboveBlue(GPixelFormat id) {
  const GPixelFormatInfo& info = GetPixelFormatInfo(id);
  return info.redMask > info.blueMask;
}

Args MakeArgs(const uint8_t* source, GPixelFormat sourceFormat, int32_t sourceStride,
              uint8_t* target, GPixelFormat targetFormat, int32_t targetStride, int32_t width,
              int32_t height, uint32_t background) {
  return Args{source, sourceFormat, sourceStride, target, targetFormat, targetStride,
              width,  height,       background};
}

// Expands to the routine's parameters by name, so it works only in functions that use exactly
// these names.
#define ARGS MakeArgs(source, sourceFormat, sourceStride, target, targetFormat, targetStride, width, height, background)

}  // namespace

// Widens by repeating the value and keeping the top m bits. For 22 (10110) from 5 to 8 bits, two
// copies make 726 in 10 bits, and a shift by 2 gives 181. The value must fit in n bits. The early
// return matters for n = 0, with which the loop would never end.
uint64_t ReplicateBits(uint64_t value, int32_t n, int32_t m) {
  if (n <= 0 || m <= 0) return 0;
  if (m <= n) return value >> (n - m);
  uint64_t out = 0;
  int32_t filled = 0;
  while (filled < m) {
    out = (out << n) | value;
    filled += n;
  }
  return out >> (filled - m);
}

// Widens with zeros at the bottom, so 22 from 5 to 8 bits becomes 176.
uint64_t ShiftBits(uint64_t value, int32_t n, int32_t m) {
  if (n <= 0 || m <= 0) return 0;
  return m <= n ? value >> (n - m) : value << (m - n);
}

// Accepts sources up to format 40; the 48- and 64-bit formats have no direct way to 8 bits.
GIMAGE_DIRECT_ROUTINE(ConvertToDirect8) {
  const Args a = ARGS;
  if (!(InRange(sourceFormat, 5, 8) || InRange(sourceFormat, 10, 40)) ||
      !InRange(targetFormat, 5, 8) || !Valid(a))
    return false;
  return RunStep(a, Widen::kShift);
}

GIMAGE_DIRECT_ROUTINE(Convert8To16) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 5, 8) || !InRange(targetFormat, 10, 14) || !Valid(a)) return false;
  // Indexed by sourceFormat - 5, which is valid only after the range check above. If the
  // intermediate is already the target, the second step changes nothing.
  static constexpr GPixelFormat kVia[] = {10, 13, 14, 11};  // for 5, 6, 7, 8
  const GPixelFormat via = kVia[sourceFormat - 5];
  return RunVia(a, via, Step16To16(via, targetFormat));
}

GIMAGE_DIRECT_ROUTINE(Convert8To24) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 5, 8) || !InRange(targetFormat, 23, 24) || !Valid(a)) return false;
  // Grey goes straight to the target, as it has no channel order to keep.
  if (sourceFormat == kPixel8bitGrayscale) return RunStep(a, Widen::kReplicate);
  const GPixelFormat via = sourceFormat == kPixel8bitB2G3R3 ? 24 : 23;
  return RunVia(a, via, Step{via, targetFormat, Widen::kReplicate, false});
}

GIMAGE_DIRECT_ROUTINE(Convert8To32) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 5, 8) || !InRange(targetFormat, 25, 40) || !Valid(a)) return false;
  static constexpr GPixelFormat kVia[] = {29, 29, 30, 25};  // for 5, 6, 7, 8
  const GPixelFormat via = kVia[sourceFormat - 5];
  return RunVia(a, via, Step32To32(via, targetFormat));
}

GIMAGE_DIRECT_ROUTINE(Convert16To16) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 10, 22) || !InRange(targetFormat, 10, 22) || !Valid(a)) return false;
  const Step step = Step16To16(sourceFormat, targetFormat);
  return RunSteps(a, &step, 1);
}

GIMAGE_DIRECT_ROUTINE(Convert16To24) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 10, 22) || !InRange(targetFormat, 23, 24) || !Valid(a)) return false;
  if (sourceFormat == kPixel16bitGrayscale) return RunStep(a, Widen::kReplicate);
  const GPixelFormat via = RedAboveBlue(sourceFormat) ? 23 : 24;
  return RunVia(a, via, Step{via, targetFormat, Widen::kReplicate, false});
}

GIMAGE_DIRECT_ROUTINE(Convert16To32) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 10, 22) || !InRange(targetFormat, 25, 40) || !Valid(a)) return false;
  // Here format 12 carries its filler as well, unlike in Step16To16.
  const bool carryX = (sourceFormat == 12 || InRange(sourceFormat, 19, 22)) && IsXFormat(targetFormat);
  if (targetFormat <= 32) return RunStep(a, Widen::kReplicate, carryX);
  // 10-bit channels are reached through 8 bits.
  const GPixelFormat via = GetPixelFormatInfo(sourceFormat).alpha ? 25 : 29;
  // Going through 8 bits is visible in the result: a 6-bit green of 4 becomes 16 and then 64,
  // while direct replication to 10 bits would give 65.
  const Step steps[2] = {{sourceFormat, via, Widen::kReplicate, carryX},
                         Step32To32(via, targetFormat)};
  return RunSteps(a, steps, 2);
}

GIMAGE_DIRECT_ROUTINE(Convert24To16) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 23, 24) || !InRange(targetFormat, 10, 22) || !Valid(a)) return false;
  return RunStep(a, Widen::kShift);
}

GIMAGE_DIRECT_ROUTINE(Convert24To24) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 23, 24) || !InRange(targetFormat, 23, 24) || !Valid(a)) return false;
  return RunStep(a, Widen::kReplicate);
}

GIMAGE_DIRECT_ROUTINE(Convert24To32) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 23, 24) || !InRange(targetFormat, 25, 40) || !Valid(a)) return false;
  if (targetFormat <= 32) return RunStep(a, Widen::kReplicate);
  // The intermediate has no alpha, so a target with alpha receives full opacity in the second
  // step.
  const GPixelFormat via = sourceFormat == 23 ? 29 : 30;
  return RunVia(a, via, Step32To32(via, targetFormat));
}

GIMAGE_DIRECT_ROUTINE(Convert32To16) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 25, 40) || !InRange(targetFormat, 10, 22) || !Valid(a)) return false;
  return RunStep(a, Widen::kShift);
}

// Sources without alpha are converted directly. The others are blended, so the result may depend
// on the background or on what the target already holds.
GIMAGE_DIRECT_ROUTINE(Convert32To24) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 25, 40) || !InRange(targetFormat, 23, 24) || !Valid(a)) return false;
  const GPixelFormatInfo& info = GetPixelFormatInfo(sourceFormat);
  if (!info.alpha) return RunStep(a, Widen::kReplicate);
  // Blend over the background, or over the target's own pixel when the
  // background is fully transparent.
  const StepPlan plan = PlanOf(Step{sourceFormat, targetFormat, Widen::kReplicate, false});
  const Layout& s = plan.s;
  const Layout& d = plan.d;
  // In this mode the target is an input too and must hold valid pixels before the call.
  const bool overTarget = (background >> 24) == 0;
  // Red, green, blue, in the order of Channel, since the loop indexes this array with c.
  const uint32_t under[3] = {(background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF};
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = source + ptrdiff_t(y) * sourceStride;
    uint8_t* out = target + ptrdiff_t(y) * targetStride;
    for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
      const uint64_t pixel = ReadPixel(in, 4);
      const Field& af = s.field[kAlpha];
      const uint32_t alpha =
          af.width == 8 ? uint32_t(Get(pixel, af)) : uint32_t(Get(pixel, af)) * 85;  // 2-bit alpha
      const uint64_t current = ReadPixel(out, 3);
      uint64_t result = 0;
      for (int32_t c = kRed; c <= kBlue; ++c) {
        // Brings 10-bit colours down to 8 bits. The shift requires channels at least 8 bits wide.
        const uint32_t colour = uint32_t(Get(pixel, s.field[c]) >> (s.field[c].width - 8));
        const uint32_t below = overTarget ? uint32_t(Get(current, d.field[c])) : under[c];
        // With colour 200, alpha 128 and 100 below, this is (25600 + 12700) / 255 = 150, rounded
        // down. Alpha 255 gives the colour itself and alpha 0 the value below.
        result |= uint64_t((colour * alpha + below * (255 - alpha)) / 255) << d.field[c].shift;
      }
      WritePixel(out, 3, result);
    }
  }
  return true;
}

GIMAGE_DIRECT_ROUTINE(Convert32To32) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 25, 40) || !InRange(targetFormat, 25, 40) || !Valid(a)) return false;
  const Step step = Step32To32(sourceFormat, targetFormat);
  return RunSteps(a, &step, 1);
}

GIMAGE_DIRECT_ROUTINE(Convert32To48) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 25, 40) || !InRange(targetFormat, 41, 42) || !Valid(a)) return false;
  return RunStep(a, Widen::kReplicate);
}

GIMAGE_DIRECT_ROUTINE(Convert32To64) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 25, 40) || !InRange(targetFormat, 43, 50) || !Valid(a)) return false;
  // 25 and 33 widen into 43, 26 and 34 into 44, ..., 32 and 40 into 50.
  const GPixelFormat wide = 43 + (sourceFormat - 25) % 8;
  // Widening comes first and reordering second, so the channel moves happen at 16 bits.
  const Step steps[2] = {{sourceFormat, wide, Widen::kReplicate, BothX(sourceFormat, wide)},
                         Step64To64(wide, targetFormat)};
  return RunSteps(a, steps, 2);
}

GIMAGE_DIRECT_ROUTINE(Convert48To32) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 41, 42) || !InRange(targetFormat, 25, 40) || !Valid(a)) return false;
  return RunStep(a, Widen::kReplicate);
}

GIMAGE_DIRECT_ROUTINE(Convert48To48) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 41, 42) || !InRange(targetFormat, 41, 42) || !Valid(a)) return false;
  return RunStep(a, Widen::kReplicate);
}

GIMAGE_DIRECT_ROUTINE(Convert48To64) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 41, 42) || !InRange(targetFormat, 43, 50) || !Valid(a)) return false;
  // The fourth word is an opaque alpha.
  const GPixelFormat wide = sourceFormat == 41 ? 43 : 44;
  // Both intermediates have the layout that leaves alpha to be filled in by Apply, so filler in
  // the target ends as zero.
  return RunVia(a, wide, Step64To64(wide, targetFormat));
}

GIMAGE_DIRECT_ROUTINE(Convert64To32) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 43, 50) || !InRange(targetFormat, 25, 40) || !Valid(a)) return false;
  // Keeps the position within the group of eight: 45 narrows to 27 for targets up to 32, and to 35
  // for the 10-bit group.
  const GPixelFormat narrow = (targetFormat <= 32 ? 25 : 33) + (sourceFormat - 43);
  const Step steps[2] = {{sourceFormat, narrow, Widen::kReplicate, BothX(sourceFormat, narrow)},
                         Step32To32(narrow, targetFormat)};
  return RunSteps(a, steps, 2);
}

GIMAGE_DIRECT_ROUTINE(Convert64To48) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 43, 50) || !InRange(targetFormat, 41, 42) || !Valid(a)) return false;
  return RunStep(a, Widen::kReplicate);
}

GIMAGE_DIRECT_ROUTINE(Convert64To64) {
  const Args a = ARGS;
  if (!InRange(sourceFormat, 43, 50) || !InRange(targetFormat, 43, 50) || !Valid(a)) return false;
  const Step step = Step64To64(sourceFormat, targetFormat);
  return RunSteps(a, &step, 1);
}

// Chooses by bit depth only; the chosen routine still checks the exact format numbers and may
// refuse them.
GIMAGE_DIRECT_ROUTINE(ConvertDirectPixels) {
  const int32_t s = GetPixelFormatInfo(sourceFormat).bits;
  const int32_t t = GetPixelFormatInfo(targetFormat).bits;
#define CALL(routine) \
  routine(source, sourceFormat, sourceStride, target, targetFormat, targetStride, width, height, background)
  // Handled before the switch because one routine serves sources of several depths.
  if (t == 8) return CALL(ConvertToDirect8);
  // The key joins the two depths in decimal, so 16 to 32 bits is 1632. Pairs without a case, such
  // as 8 to 48 or 16 to 64, return false.
  switch (s * 100 + t) {
    case 816: return CALL(Convert8To16);
    case 824: return CALL(Convert8To24);
    case 832: return CALL(Convert8To32);
    case 1616: return CALL(Convert16To16);
    case 1624: return CALL(Convert16To24);
    case 1632: return CALL(Convert16To32);
    case 2416: return CALL(Convert24To16);
    case 2424: return CALL(Convert24To24);
    case 2432: return CALL(Convert24To32);
    case 3216: return CALL(Convert32To16);
    case 3224: return CALL(Convert32To24);
    case 3232: return CALL(Convert32To32);
    case 3248: return CALL(Convert32To48);
    case 3264: return CALL(Convert32To64);
    case 4832: return CALL(Convert48To32);
    case 4848: return CALL(Convert48To48);
    case 4864: return CALL(Convert48To64);
    case 6432: return CALL(Convert64To32);
    case 6448: return CALL(Convert64To48);
    case 6464: return CALL(Convert64To64);
    default: return false;
  }
#undef CALL
}
