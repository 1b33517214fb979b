// SSE2 kernels. Each gives the bytes of its portable twin in kernels_c.cpp;
// leftover pixels at the end of a row go through the same scalar formulas.
// Every load and store stays inside the pixels the kernel owns: 3-byte
// pixels are read and written three bytes at a time.
#include "base/image/kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>

namespace image_kernels {
namespace {

// Puts one pixel in the low four bytes of a register whose other twelve bytes are zero. The 3-byte
// case must not use the 4-byte copy, which would read one byte past the last pixel of a row.
template <int32_t Bytes>
inline __m128i LoadPixel(const uint8_t* p) {
  uint32_t value;
  if constexpr (Bytes == 4)
    std::memcpy(&value, p, 4);
  else
    value = Load3(p);
  return _mm_cvtsi32_si128(int32_t(value));
}

// Four 16-bit copies of a weight, as the table keeps them.
inline __m128i LoadPair(const int32_t* pair) {
  // Reads eight bytes, so the field must hold two consecutive 32-bit values. The upper half of the
  // register becomes zero.
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair));
}

// Two-tap sample of one pixel: 32-bit lanes blue, green, red, fourth byte.
// The vertical blend stays in 16 bits (at most 255 x 128); the horizontal
// multiply-add gives the exact sum of the four products.
template <int32_t Bytes>
inline __m128i SampleTwoTap(const uint8_t* top, const uint8_t* bottom, const GScaleEntry& h,
                            __m128i wt, __m128i wb, __m128i forceAlpha) {
  const __m128i zero = _mm_setzero_si128();
  // Interleaving the two taps puts the same channel of both side by side: blue first, blue last,
  // green first, green last and so on. The multiply-add below relies on these neighbours.
  __m128i t = _mm_unpacklo_epi8(LoadPixel<Bytes>(top + h.firstTap), LoadPixel<Bytes>(top + h.lastTap));
  __m128i b = _mm_unpacklo_epi8(LoadPixel<Bytes>(bottom + h.firstTap),
                                LoadPixel<Bytes>(bottom + h.lastTap));
  // In this layout bytes 6 and 7 are the fourth bytes of the two taps. A mask set there replaces
  // them before weighting; a zero mask leaves the pixels alone.
  t = _mm_or_si128(t, forceAlpha);
  b = _mm_or_si128(b, forceAlpha);
  // The multiply-add reads these words as signed. Vertical weights totalling 128 give at most
  // 32640, which fits; a total of 129 could reach 32895 and would turn negative.
  const __m128i vertical = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(t, zero), wt),
                                         _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wb));
  // Alternates first and last weights, in step with the interleaved taps, so that each 32-bit lane
  // becomes first x its weight + last x its weight for one channel.
  const __m128i weights = _mm_unpacklo_epi16(LoadPair(h.firstPair), LoadPair(h.lastPair));
  return _mm_srai_epi32(_mm_madd_epi16(vertical, weights), 14);
}

// Writes the low four or three bytes of the register. The 3-byte form stores byte by byte so that
// the first byte of the next pixel, or the byte after the row, stays untouched.
template <int32_t Bytes>
inline void StorePixel(uint8_t* out, __m128i packed) {
  const uint32_t value = uint32_t(_mm_cvtsi128_si32(packed));
  if constexpr (Bytes == 4) {
    std::memcpy(out, &value, 4);
  } else {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
  }
}

// Narrows four 32-bit lanes to bytes in two saturating steps: first to signed 16 bits, then to
// 0..255. A lane of 300 ends as 255 and a lane of -5 as 0. The pixel is in the low four bytes.
inline __m128i PackLanes(__m128i lanes) {
  const __m128i words = _mm_packs_epi32(lanes, lanes);
  return _mm_packus_epi16(words, words);
}

// Runs the two-tap blend over the whole target. Only 4-byte pixels are grouped in fours, because
// four of them fill a 16-byte store exactly; 3-byte pixels go one at a time.
template <int32_t Bytes>
void TwoTapRows(const ScaleJob& job) {
  // With a zero mask the fourth byte is interpolated like the colours. For 3-byte pixels its lane
  // is computed too, but StorePixel drops it.
  const __m128i noAlpha = _mm_setzero_si128();
  for (int32_t y = 0; y < job.targetHeight; ++y) {
    const GScaleEntry& v = job.vertical[y];
    const uint8_t* top = job.source + ptrdiff_t(v.firstTap) * job.sourceStride;
    const uint8_t* bottom = job.source + ptrdiff_t(v.lastTap) * job.sourceStride;
    const __m128i wt = _mm_set1_epi16(int16_t(v.firstWeight));
    const __m128i wb = _mm_set1_epi16(int16_t(v.lastWeight));
    uint8_t* out = job.target + ptrdiff_t(y) * job.targetStride;
    // Declared outside both loops because the second loop goes on where the first stops. With a
    // width of 10, the first handles columns 0 to 7 and the second columns 8 and 9.
    int32_t x = 0;
    if constexpr (Bytes == 4) {
      for (; x + 4 <= job.targetWidth; x += 4, out += 16) {
        const __m128i p0 = SampleTwoTap<4>(top, bottom, job.horizontal[x], wt, wb, noAlpha);
        const __m128i p1 = SampleTwoTap<4>(top, bottom, job.horizontal[x + 1], wt, wb, noAlpha);
        const __m128i p2 = SampleTwoTap<4>(top, bottom, job.horizontal[x + 2], wt, wb, noAlpha);
        const __m128i p3 = SampleTwoTap<4>(top, bottom, job.horizontal[x + 3], wt, wb, noAlpha);
        // The packs keep the argument order, so p0 to p3 land left to right in memory, and they
        // clamp in the same way as PackLanes.
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
      }
    }
    for (; x < job.targetWidth; ++x, out += Bytes)
      StorePixel<Bytes>(out, PackLanes(SampleTwoTap<Bytes>(top, bottom, job.horizontal[x], wt, wb,
                                                            noAlpha)));
  }
}

// Three taps: the first and centre columns share one register as 16-bit
// pairs, the last column pairs with zero.
template <int32_t Bytes>
inline __m128i SampleThreeTap(const uint8_t* const rows[3], const __m128i wv[3],
                              const GScaleEntry& h) {
  const __m128i zero = _mm_setzero_si128();
  // Running totals over the three rows, in 16-bit words. The additions wrap, so what counts is
  // that each final column total fits a signed word, as it does for non-negative row weights that
  // add up to 128.
  __m128i firstCentre = zero, last = zero;
  for (int32_t j = 0; j < 3; ++j) {
    // Each word pair holds the first and centre taps of one channel, widened from bytes.
    const __m128i fc = _mm_unpacklo_epi8(
        _mm_unpacklo_epi8(LoadPixel<Bytes>(rows[j] + h.firstTap), LoadPixel<Bytes>(rows[j] + h.centreTap)),
        zero);
    // The second unpack puts a zero word after each sample, so that the last column has the same
    // pair layout as the other two and can use the same multiply-add.
    const __m128i l = _mm_unpacklo_epi16(_mm_unpacklo_epi8(LoadPixel<Bytes>(rows[j] + h.lastTap), zero),
                                         zero);
    firstCentre = _mm_add_epi16(firstCentre, _mm_mullo_epi16(fc, wv[j]));
    last = _mm_add_epi16(last, _mm_mullo_epi16(l, wv[j]));
  }
  // The weights are paired exactly as the samples are: first with centre here, last with zero
  // below.
  const __m128i wfc = _mm_unpacklo_epi16(LoadPair(h.firstPair), LoadPair(h.centrePair));
  const __m128i wl = _mm_unpacklo_epi16(LoadPair(h.lastPair), zero);
  // Adding the two multiply-adds before shifting gives the sum of all nine products, so the result
  // is cut only once, as in the portable kernel.
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(firstCentre, wfc), _mm_madd_epi16(last, wl)),
                        14);
}

// Has the same loop structure as TwoTapRows: groups of four for 4-byte pixels, then single pixels
// for the rest of the row.
template <int32_t Bytes>
void ThreeTapRows(const ScaleJob& job) {
  for (int32_t y = 0; y < job.targetHeight; ++y) {
    const GScaleEntry& v = job.vertical[y];
    const uint8_t* rows[3] = {job.source + ptrdiff_t(v.firstTap) * job.sourceStride,
                              job.source + ptrdiff_t(v.centreTap) * job.sourceStride,
                              job.source + ptrdiff_t(v.lastTap) * job.sourceStride};
    // The row weights are narrowed to 16 bits and copied to every word, so they apply to all
    // channels and both columns of a pair alike.
    const __m128i wv[3] = {_mm_set1_epi16(int16_t(v.firstWeight)),
                           _mm_set1_epi16(int16_t(v.centreWeight)),
                           _mm_set1_epi16(int16_t(v.lastWeight))};
    uint8_t* out = job.target + ptrdiff_t(y) * job.targetStride;
    int32_t x = 0;
    if constexpr (Bytes == 4) {
      for (; x + 4 <= job.targetWidth; x += 4, out += 16) {
        const __m128i p0 = SampleThreeTap<4>(rows, wv, job.horizontal[x]);
        const __m128i p1 = SampleThreeTap<4>(rows, wv, job.horizontal[x + 1]);
        const __m128i p2 = SampleThreeTap<4>(rows, wv, job.horizontal[x + 2]);
        const __m128i p3 = SampleThreeTap<4>(rows, wv, job.horizontal[x + 3]);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
      }
    }
    for (; x < job.targetWidth; ++x, out += Bytes)
      StorePixel<Bytes>(out, PackLanes(SampleThreeTap<Bytes>(rows, wv, job.horizontal[x])));
  }
}

}  // namespace

// The size is tested once per job, so the inner loops carry no branch on it. As in the portable
// nearest kernel, whatever is not 4 is handled as 3.
void ScaleTwoTap_SSE2(const ScaleJob& job) {
  if (job.bytesPerPixel == 4)
    TwoTapRows<4>(job);
  else
    TwoTapRows<3>(job);
}

void ScaleThreeTap_SSE2(const ScaleJob& job) {
  if (job.bytesPerPixel == 4)
    ThreeTapRows<4>(job);
  else
    ThreeTapRows<3>(job);
}

}  // namespace image_kernels

using image_kernels::Saturate;
using image_kernels::YuvSets;

namespace {

// Multiply-add constants of one coefficient set: blue and red multiply the
// low bytes of each 16-bit half of a pixel, green and alpha the high bytes.
struct YuvSet {
  // Blue's coefficient is in the low half of each 32-bit lane and red's in the high half.
  __m128i blueRed;
  // Green's coefficient is in the low half and alpha's in the high half.
  __m128i greenAlpha;
};

// Expects four coefficients in the order blue, green, red, alpha. The casts to uint16_t matter for
// negative values: -1 must become 0x0000FFFF, because a sign-extended 0xFFFFFFFF would overwrite
// the coefficient in the upper half.
YuvSet MakeSet(const int16_t* set) {
  return YuvSet{_mm_set1_epi32(int32_t(uint32_t(uint16_t(set[0])) | uint32_t(uint16_t(set[2])) << 16)),
                _mm_set1_epi32(int32_t(uint32_t(uint16_t(set[1])) | uint32_t(uint16_t(set[3])) << 16))};
}

// A shift of 0 returns the raw sums, which lets a caller add the sums of two rows before it scales
// them down.
template <int Shift>
inline __m128i Shifted(__m128i sums) {
  if constexpr (Shift == 0)
    return sums;
  else
    return _mm_srai_epi32(sums, Shift);
}

// Sums of four blue-green-red-alpha pixels (32-bit lanes), shifted.
template <int Shift>
inline __m128i Sum4(__m128i pixels, const YuvSet& set) {
  // Leaves blue and red as 16-bit words, since a multiply-add works on words, not bytes. Green and
  // alpha get the same treatment on the next line. Alpha takes part in the sum, so callers must
  // set the fourth byte first.
  const __m128i blueRed = _mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF));
  const __m128i greenAlpha = _mm_srli_epi16(pixels, 8);
  return Shifted<Shift>(_mm_add_epi32(_mm_madd_epi16(blueRed, set.blueRed),
                                      _mm_madd_epi16(greenAlpha, set.greenAlpha)));
}

// Both colour differences of four pixels from one split of their channels.
template <int Shift>
inline void Sum4Chroma(__m128i pixels, const YuvSet& uSet, const YuvSet& vSet, __m128i& u,
                       __m128i& v) {
  const __m128i blueRed = _mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF));
  // Moving the whole register down by one byte brings green and alpha to the low bytes. It also
  // pulls in the blue of the next pixel, which the mask then removes.
  const __m128i greenAlpha = _mm_and_si128(_mm_srli_si128(pixels, 1), _mm_set1_epi32(0x00FF00FF));
  u = Shifted<Shift>(_mm_add_epi32(_mm_madd_epi16(blueRed, uSet.blueRed),
                                   _mm_madd_epi16(greenAlpha, uSet.greenAlpha)));
  v = Shifted<Shift>(_mm_add_epi32(_mm_madd_epi16(blueRed, vSet.blueRed),
                                   _mm_madd_epi16(greenAlpha, vSet.greenAlpha)));
}

// Takes pixels 0 and 2 of a, then 0 and 2 of b. Chroma therefore comes from the left column of
// each two-by-two block. The casts to float change only the type, not the bits.
inline __m128i EvenPixels(__m128i a, __m128i b) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m128i LoadU(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

// Vector form of the unscaled conversion, with the same row pairing and the same treatment of
// refused ranges as RgbToYuv420_C.
bool RgbToYuv420_SSE2(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount) {
  if (!image_kernels::ClampRows(converter, firstRow, rowCount)) return true;
  const int16_t* k = converter->m_coefficients;
  // The coefficient array holds twelve values: four for Y, then four for U, then four for V.
  const YuvSet ySet = MakeSet(k), uSet = MakeSet(k + 4), vSet = MakeSet(k + 8);
  const YuvSets scalar(k);
  // ORed into each pixel before the sums, since the fourth byte is multiplied by the alpha
  // coefficient.
  const __m128i alpha = _mm_set1_epi32(int32_t(converter->m_alphaMask));
  const int32_t blocks = converter->m_targetWidth / 2;
  for (int32_t pair = 0; pair < rowCount / 2; ++pair) {
    const int32_t r = firstRow + 2 * pair;
    const uint8_t* top = source + ptrdiff_t(r) * sourceStride;
    const uint8_t* bottom = top + sourceStride;
    uint8_t* y0 = y + ptrdiff_t(r) * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* uRow = u + ptrdiff_t(r / 2) * uStride;
    uint8_t* vRow = v + ptrdiff_t(r / 2) * vStride;
    int32_t b = 0;
    // Eight blocks (16 pixels of each row) per step, in two halves of four;
    // no arrays, so that everything stays in registers.
    for (; b + 8 <= blocks; b += 8) {
      // Each step reads 64 bytes from both rows, hence the condition that eight whole blocks
      // remain.
      const uint8_t* t = top + 8 * ptrdiff_t(b);
      const uint8_t* d = bottom + 8 * ptrdiff_t(b);
      __m128i p0 = _mm_or_si128(LoadU(t), alpha), p1 = _mm_or_si128(LoadU(t + 16), alpha);
      __m128i q0 = _mm_or_si128(LoadU(d), alpha), q1 = _mm_or_si128(LoadU(d + 16), alpha);
      const __m128i yTop0 = _mm_packs_epi32(Sum4<15>(p0, ySet), Sum4<15>(p1, ySet));
      const __m128i yBottom0 = _mm_packs_epi32(Sum4<15>(q0, ySet), Sum4<15>(q1, ySet));
      // Averages the two rows at byte precision before the multiplication, and rounds halves up:
      // 10 and 13 give 12. ScaleToYuvRows instead averages after the multiplication, so the two
      // orders must not be swapped.
      const __m128i chroma0 = _mm_avg_epu8(EvenPixels(p0, p1), EvenPixels(q0, q1));
      // The four pixel registers are reused here, so the luma and chroma of the first half must
      // already have been taken from them.
      p0 = _mm_or_si128(LoadU(t + 32), alpha);
      p1 = _mm_or_si128(LoadU(t + 48), alpha);
      q0 = _mm_or_si128(LoadU(d + 32), alpha);
      q1 = _mm_or_si128(LoadU(d + 48), alpha);
      const __m128i yTop1 = _mm_packs_epi32(Sum4<15>(p0, ySet), Sum4<15>(p1, ySet));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 2 * b), _mm_packus_epi16(yTop0, yTop1));
      const __m128i yBottom1 = _mm_packs_epi32(Sum4<15>(q0, ySet), Sum4<15>(q1, ySet));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 2 * b), _mm_packus_epi16(yBottom0, yBottom1));
      const __m128i chroma1 = _mm_avg_epu8(EvenPixels(p0, p1), EvenPixels(q0, q1));
      __m128i u0, v0, u1, v1;
      Sum4Chroma<15>(chroma0, uSet, vSet, u0, v0);
      Sum4Chroma<15>(chroma1, uSet, vSet, u1, v1);
      // U in the low eight bytes, V in the high eight.
      const __m128i uv = _mm_packus_epi16(_mm_packs_epi32(u0, u1), _mm_packs_epi32(v0, v1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(uRow + b), uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(vRow + b), _mm_unpackhi_epi64(uv, uv));
    }
    // Converts the blocks that do not fill a group of eight. With 21 blocks, 16 are done above and
    // 5 here.
    for (; b < blocks; ++b)
      image_kernels::ConvertBlock(scalar, top + 8 * ptrdiff_t(b), bottom + 8 * ptrdiff_t(b),
                                  y0 + 2 * b, y1 + 2 * b, uRow + b, vRow + b);
  }
  return true;
}

namespace {

// Scales with two taps and converts in one pass, with no intermediate image. Two target rows are
// produced together because they share a chroma row.
template <int32_t Bytes>
void ScaleToYuvRows(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                    uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                    int32_t vStride, int32_t firstRow, int32_t rowCount) {
  using image_kernels::SampleTwoTap;
  const int16_t* k = converter->m_coefficients;
  const YuvSet ySet = MakeSet(k), uSet = MakeSet(k + 4), vSet = MakeSet(k + 8);
  // Applied after the scaled pixels are packed, just before the colour sums.
  const __m128i alpha = _mm_set1_epi32(int32_t(converter->m_alphaMask));
  // The fourth byte of both taps is forced to 255 before weighting.
  const __m128i forceAlpha = _mm_set_epi32(0, 0, int32_t(0xFFFF0000u), 0);
  const YuvSets scalar(k);
  const int32_t columns =
      image_kernels::ScaledColumns(converter->m_targetWidth, yStride, uStride, vStride);
  const GScaleEntry* h = converter->m_horizontalTable;

  for (int32_t pair = 0; pair < rowCount / 2; ++pair) {
    const int32_t r = firstRow + 2 * pair;
    // Rows r and r + 1 each have their own table entry, so they may blend different source rows
    // with different weights.
    const GScaleEntry& v0 = converter->m_verticalTable[r];
    const GScaleEntry& v1 = converter->m_verticalTable[r + 1];
    const uint8_t* top0 = source + ptrdiff_t(v0.firstTap) * sourceStride;
    const uint8_t* bottom0 = source + ptrdiff_t(v0.lastTap) * sourceStride;
    const uint8_t* top1 = source + ptrdiff_t(v1.firstTap) * sourceStride;
    const uint8_t* bottom1 = source + ptrdiff_t(v1.lastTap) * sourceStride;
    const __m128i wt0 = _mm_set1_epi16(int16_t(v0.firstWeight)),
                  wb0 = _mm_set1_epi16(int16_t(v0.lastWeight));
    const __m128i wt1 = _mm_set1_epi16(int16_t(v1.firstWeight)),
                  wb1 = _mm_set1_epi16(int16_t(v1.lastWeight));
    uint8_t* yRow0 = y + ptrdiff_t(r) * yStride;
    uint8_t* yRow1 = yRow0 + yStride;
    uint8_t* uRow = u + ptrdiff_t(r / 2) * uStride;
    uint8_t* vRow = v + ptrdiff_t(r / 2) * vStride;

    // Counts target columns and is handed to the scalar code below, which continues from it. It
    // grows by 8, so x / 2 is always an exact chroma position.
    int32_t x = 0;
    for (; x + 8 <= columns; x += 8) {
      // Indexed by target row, then by group of four pixels. Both rows are kept because the chroma
      // step needs them together.
      __m128i rowPixels[2][2];
      for (int32_t half = 0; half < 2; ++half) {
        const uint8_t* top = half ? top1 : top0;
        const uint8_t* bottom = half ? bottom1 : bottom0;
        const __m128i wt = half ? wt1 : wt0, wb = half ? wb1 : wb0;
        for (int32_t g = 0; g < 2; ++g) {
          const GScaleEntry* e = h + x + 4 * g;
          const __m128i s0 = SampleTwoTap<Bytes>(top, bottom, e[0], wt, wb, forceAlpha);
          const __m128i s1 = SampleTwoTap<Bytes>(top, bottom, e[1], wt, wb, forceAlpha);
          const __m128i s2 = SampleTwoTap<Bytes>(top, bottom, e[2], wt, wb, forceAlpha);
          const __m128i s3 = SampleTwoTap<Bytes>(top, bottom, e[3], wt, wb, forceAlpha);
          rowPixels[half][g] = _mm_or_si128(
              _mm_packus_epi16(_mm_packs_epi32(s0, s1), _mm_packs_epi32(s2, s3)), alpha);
        }
        const __m128i yWords = _mm_packs_epi32(Sum4<15>(rowPixels[half][0], ySet),
                                               Sum4<15>(rowPixels[half][1], ySet));
        // The pack repeats the same eight bytes in both halves, so only the low half is stored.
        _mm_storel_epi64(reinterpret_cast<__m128i*>((half ? yRow1 : yRow0) + x),
                         _mm_packus_epi16(yWords, yWords));
      }
      const __m128i even0 = EvenPixels(rowPixels[0][0], rowPixels[0][1]);
      const __m128i even1 = EvenPixels(rowPixels[1][0], rowPixels[1][1]);
      __m128i u0, v0, u1, v1;
      // The sums of both rows halved together.
      Sum4Chroma<0>(even0, uSet, vSet, u0, v0);
      Sum4Chroma<0>(even1, uSet, vSet, u1, v1);
      // The shift of 16 is the usual 15 plus one for halving. Row sums of 100 x 32768 and 101 x
      // 32768 add up to 6586368, which gives 100; the half is cut, not rounded up.
      const __m128i uSum = _mm_srai_epi32(_mm_add_epi32(u0, u1), 16);
      const __m128i vSum = _mm_srai_epi32(_mm_add_epi32(v0, v1), 16);
      // Both are below 256: the low byte of each lane is the sample.
      const __m128i uvWords = _mm_packs_epi32(uSum, vSum);
      const __m128i uvBytes = _mm_packus_epi16(uvWords, uvWords);
      // The low 32 bits hold four U samples and the high 32 bits four V samples.
      const uint64_t both = uint64_t(_mm_cvtsi128_si64(uvBytes));
      const uint32_t uBytes = uint32_t(both), vBytes = uint32_t(both >> 32);
      std::memcpy(uRow + x / 2, &uBytes, 4);
      std::memcpy(vRow + x / 2, &vBytes, 4);
    }
    // Finishes the columns from x on with the scalar code. With 22 columns, the loop above covers
    // 16 and this call the other 6.
    image_kernels::ScaleColumns(
        scalar, h,
        image_kernels::ScaledRowsOf(converter, source, sourceStride, y, yStride, u, uStride, v,
                                    vStride, r),
        x, columns);
  }
}

}  // namespace

// Checks the tables and the row range in the same way as the portable kernel, then picks the pixel
// size once for the whole call. Sizes other than 3 are read as 4 bytes.
bool ScaleRgbToYuv420_SSE2(const GFrameConverter* converter, const uint8_t* source,
                           int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                           int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                           int32_t rowCount) {
  if (!converter->m_horizontalTable || !converter->m_verticalTable ||
      !image_kernels::ClampRows(converter, firstRow, rowCount))
    return true;
  if (GFrameConverter::BytesPerPixel(converter->m_pixelMode) == 3)
    ScaleToYuvRows<3>(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                      firstRow, rowCount);
  else
    ScaleToYuvRows<4>(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                      firstRow, rowCount);
  return true;
}

#else

// Without SSE2 this name still exists and forwards to the portable kernel, so callers need no
// condition of their own.
bool RgbToYuv420_SSE2(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount) {
  return RgbToYuv420_C(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                       firstRow, rowCount);
}

// Forwards in the same way, and the table checks are then made by the portable kernel.
bool ScaleRgbToYuv420_SSE2(const GFrameConverter* converter, const uint8_t* source,
                           int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                           int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                           int32_t rowCount) {
  return ScaleRgbToYuv420_C(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                            firstRow, rowCount);
}

#endif
