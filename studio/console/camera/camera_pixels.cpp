/*
 * Converts camera pictures row by row into the byte order a subscriber wants. convertPixels
 * chooses one row function per call and runs it over the rows; convertIndexedPixels first turns
 * the palette into target pixels and then looks up each index. Both settle and check the strides
 * before writing anything, and take mirroring and flipping from the signs of width and height. The
 * SIMD switch is the one piece of shared mutable state, so calls on separate buffers may run in
 * parallel.
 */
#include "studio/console/camera/camera_pixels.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards both the SSSE3 row and its choice in PickRow; other processors build with the portable
// rows alone.
#define CAMERA_PIXELS_X86 1
#endif

namespace console {
namespace {

// Byte places of one pixel; -1 where the format has no such byte.
struct Layout {
  CameraPixelFormat code;
  int bytes;
  int r, g, b;
  int alpha;   // a real alpha byte
  int filler;  // a byte that carries nothing
};

// For cpfBGRX32 the entry reads: 4 bytes, red at 2, green at 1, blue at 0, no alpha, filler at 3.
constexpr Layout kLayouts[] = {
    {cpfBGR24, 3, 2, 1, 0, -1, -1},  {cpfRGB24, 3, 0, 1, 2, -1, -1},  {cpfBGRX32, 4, 2, 1, 0, -1, 3},
    {cpfRGBX32, 4, 0, 1, 2, -1, 3},  {cpfXBGR32, 4, 3, 2, 1, -1, 0},  {cpfXRGB32, 4, 1, 2, 3, -1, 0},
    {cpfBGRA32, 4, 2, 1, 0, 3, -1},  {cpfRGBA32, 4, 0, 1, 2, 3, -1},  {cpfABGR32, 4, 3, 2, 1, 0, -1},
    {cpfARGB32, 4, 1, 2, 3, 0, -1},
};

const Layout* LayoutOf(CameraPixelFormat code) {
  for (const Layout& l : kLayouts) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

int IndexedBits(CameraPixelFormat code) {
  switch (code) {
    case cpfIndexed1: return 1;
    case cpfIndexed2: return 2;
    case cpfIndexed4: return 4;
    case cpfIndexed8: return 8;
    // 0 doubles as the answer to "is this indexed at all" for the callers.
    default: return 0;
  }
}

// Widened before negating, so even INT_MIN has a magnitude.
int64_t Magnitude(int value) { return value < 0 ? -int64_t(value) : int64_t(value); }

// The strides to use, or false when a given one is shorter than its row.
bool ResolveStrides(int64_t sourceRowBytes, int64_t sourceDefault, int sourceStride, int64_t targetRowBytes,
                    int64_t targetDefault, int targetStride, int64_t& sourceOut, int64_t& targetOut) {
  if (sourceStride < 0 || targetStride < 0) return false;
  sourceOut = sourceStride ? sourceStride : sourceDefault;
  targetOut = targetStride ? targetStride : targetDefault;
  // Five cpfBGR24 pixels fill 15 bytes and default to a stride of 16; a given 15 is accepted, 14
  // refused.
  return sourceOut >= sourceRowBytes && targetOut >= targetRowBytes;
}

// One row; the byte places are constants so that the compiler can unroll
// and vectorise the common pairs.
template <int SB, int SR, int SG, int SBL, int SA, int TR, int TG, int TB, int TA>
void ConvertRow(const uint8_t* src, uint8_t* dst, int64_t width, bool mirror) {
  if (!mirror) {
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* s = src + x * SB;
      uint8_t* d = dst + x * 4;
      d[TR] = s[SR];
      d[TG] = s[SG];
      d[TB] = s[SBL];
      // Sources without alpha become opaque. The inner choice keeps the index non-negative in
      // instances where SA is -1, since that arm is compiled too.
      d[TA] = SA >= 0 ? s[SA < 0 ? 0 : SA] : 255;
    }
  } else {
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* s = src + x * SB;
      // With a width of 4, source pixel 0 lands in target pixel 3.
      uint8_t* d = dst + (width - 1 - x) * 4;
      d[TR] = s[SR];
      d[TG] = s[SG];
      d[TB] = s[SBL];
      d[TA] = SA >= 0 ? s[SA < 0 ? 0 : SA] : 255;
    }
  }
}

using RowFunction = void (*)(const uint8_t*, uint8_t*, int64_t, bool);

// Read once per convertPixels call at most, so a change applies from the next picture.
std::atomic<bool> g_simd{true};

#ifdef CAMERA_PIXELS_X86
// The camera window's common case, 4 pixels a step; the portable row above
// is its twin and does the mirror and the row's tail.
__attribute__((target("ssse3"))) void Bgr24ToBgra32Ssse3(const uint8_t* src, uint8_t* dst, int64_t width,
                                                          bool mirror) {
  if (mirror) return ConvertRow<3, 2, 1, 0, -1, 2, 1, 0, 3>(src, dst, width, true);
  // An index of -1 yields a zero byte, leaving the fourth byte of each pixel free for the alpha to
  // be OR-ed in.
  const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
  int64_t x = 0;
  // A 16-byte load covers 4 pixels and 4 bytes more, which stay in the row.
  for (; x + 6 <= width; x += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x * 4),
                     _mm_or_si128(_mm_shuffle_epi8(pixels, order), alpha));
  }
  ConvertRow<3, 2, 1, 0, -1, 2, 1, 0, 3>(src + x * 3, dst + x * 4, width - x, false);
}
#endif

template <int SB, int SR, int SG, int SBL, int SA>
RowFunction RowFor(CameraPixelFormat target) {
  if (target == cpfBGRA32) return ConvertRow<SB, SR, SG, SBL, SA, 2, 1, 0, 3>;
  return ConvertRow<SB, SR, SG, SBL, SA, 0, 1, 2, 3>;  // cpfRGBA32
}

RowFunction PickRow(CameraPixelFormat source, CameraPixelFormat target) {
  // Null marks an unsupported pair, which convertPixels reports as false.
  if (target != cpfBGRA32 && target != cpfRGBA32) return nullptr;
#ifdef CAMERA_PIXELS_X86
  // The SSSE3 row is compiled for that instruction set by its attribute, so the processor has to
  // be asked at run time.
  if (source == cpfBGR24 && target == cpfBGRA32 && g_simd.load() && __builtin_cpu_supports("ssse3"))
    return Bgr24ToBgra32Ssse3;
#endif
  // These places repeat kLayouts, so a change to one must be made in both. The X formats pass -1
  // for alpha, so their filler byte is never copied.
  switch (source) {
    case cpfBGR24: return RowFor<3, 2, 1, 0, -1>(target);
    case cpfRGB24: return RowFor<3, 0, 1, 2, -1>(target);
    case cpfBGRX32: return RowFor<4, 2, 1, 0, -1>(target);
    case cpfRGBX32: return RowFor<4, 0, 1, 2, -1>(target);
    case cpfXBGR32: return RowFor<4, 3, 2, 1, -1>(target);
    case cpfXRGB32: return RowFor<4, 1, 2, 3, -1>(target);
    case cpfBGRA32: return RowFor<4, 2, 1, 0, 3>(target);
    case cpfRGBA32: return RowFor<4, 0, 1, 2, 3>(target);
    case cpfABGR32: return RowFor<4, 3, 2, 1, 0>(target);
    case cpfARGB32: return RowFor<4, 1, 2, 3, 0>(target);
    default: return nullptr;
  }
}

}  // namespace

void SetCameraPixelSimd(bool enabled) { g_simd.store(enabled); }

int64_t DefaultSourceStride(CameraPixelFormat format, int64_t width) {
  const int bits = IndexedBits(format) ? IndexedBits(format) : (LayoutOf(format) ? LayoutOf(format)->bytes * 8 : 0);
  if (!bits || width < 0) return 0;
  // Five pixels of 4 bits are 20 bits and round up to one 4-byte unit.
  return (width * bits + 31) / 32 * 4;
}

int64_t DefaultTargetStride(CameraPixelFormat format, int64_t width) {
  const Layout* l = LayoutOf(format);
  if (!l || width < 0) return 0;
  return l->bytes == 4 ? width * 4 : (width * 24 + 31) / 32 * 4;
}

bool convertPixels(CameraPixelFormat sourceFormat, const void* source, int sourceStride,
                   CameraPixelFormat targetFormat, void* target, int targetStride, int width, int height) {
  const RowFunction row = PickRow(sourceFormat, targetFormat);
  if (!row || !source || !target || width == 0 || height == 0) return false;
  const int64_t w = Magnitude(width), h = Magnitude(height);
  // LayoutOf cannot return null here: each source PickRow accepts has an entry in kLayouts.
  const int64_t sourceBytes = LayoutOf(sourceFormat)->bytes;
  int64_t ss = 0, ts = 0;
  if (!ResolveStrides(w * sourceBytes, DefaultSourceStride(sourceFormat, w), sourceStride, w * 4,
                      DefaultTargetStride(targetFormat, w), targetStride, ss, ts))
    return false;
  const auto* src = static_cast<const uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(target);
  const bool mirror = width < 0, flip = height < 0;
  // The target is filled from the top; flipped, a picture of 480 rows starts reading at row 479.
  // Padding at the end of target rows is left untouched.
  for (int64_t y = 0; y < h; ++y) row(src + (flip ? h - 1 - y : y) * ss, dst + y * ts, w, mirror);
  return true;
}

bool convertIndexedPixels(CameraPixelFormat sourceFormat, const void* source, int sourceStride,
                          CameraPixelFormat targetFormat, void* target, int targetStride, int width, int height,
                          const void* palette) {
  const int bits = IndexedBits(sourceFormat);
  const Layout* t = LayoutOf(targetFormat);
  if (!bits || !t || !source || !target || !palette || width == 0 || height == 0) return false;
  const int64_t w = Magnitude(width), h = Magnitude(height);
  int64_t ss = 0, ts = 0;
  // A partly used byte counts in full: 10 pixels of 1 bit need 2 bytes.
  if (!ResolveStrides((w * bits + 7) / 8, DefaultSourceStride(sourceFormat, w), sourceStride, w * t->bytes,
                      DefaultTargetStride(targetFormat, w), targetStride, ss, ts))
    return false;
  // The palette as target pixels, once.
  const auto* quads = static_cast<const uint8_t*>(palette);
  const int entries = 1 << bits;
  uint8_t colours[256][4] = {};
  for (int i = 0; i < entries; ++i) {
    uint8_t* c = colours[i];
    // Palette entries are stored blue first, and their reserved byte is ignored, so alpha is set
    // to 255 instead.
    c[t->r] = quads[i * 4 + 2];
    c[t->g] = quads[i * 4 + 1];
    c[t->b] = quads[i * 4 + 0];
    if (t->alpha >= 0) c[t->alpha] = 255;
    if (t->filler >= 0) c[t->filler] = 0;
  }
  const auto* src = static_cast<const uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(target);
  const bool mirror = width < 0, flip = height < 0;
  const unsigned mask = (1u << bits) - 1;
  const int perByte = 8 / bits;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* s = src + (flip ? h - 1 - y : y) * ss;
    uint8_t* d = dst + y * ts;
    for (int64_t x = 0; x < w; ++x) {
      // The first pixel of a byte sits in its most significant bits.
      const int shift = 8 - bits * (int(x % perByte) + 1);
      // With 4 bits, pixel 0 uses shift 4 and pixel 1 shift 0. The mask keeps the index below the
      // number of entries, so the lookup stays inside the table.
      const unsigned index = (unsigned(s[x / perByte]) >> shift) & mask;
      std::memcpy(d + (mirror ? w - 1 - x : x) * t->bytes, colours[index], size_t(t->bytes));
    }
  }
  return true;
}

}  // namespace console
