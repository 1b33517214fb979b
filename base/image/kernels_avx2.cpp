// AVX2 kernels, compiled for AVX2 function by function so that nothing here
// leaks into code that runs on processors without it; the dispatcher in
// gframeconverter.cpp calls them only when the processor has AVX2. Each gives
// the bytes of its portable twin in kernels_c.cpp, with the same loads and
// stores kept inside the pixels the kernel owns.
#include "base/image/kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

// Everything below, and only that, may use AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

using image_kernels::Saturate;
using image_kernels::YuvSum;

namespace {

// One coefficient set as multiply-add constants: blue and red multiply the
// low bytes of each 16-bit half of a pixel, green and alpha the high bytes.
struct YuvSet {
  __m256i blueRed;
  __m256i greenAlpha;
};

YuvSet MakeSet(const int16_t* set) {
  return YuvSet{
      _mm256_set1_epi32(int32_t(uint32_t(uint16_t(set[0])) | uint32_t(uint16_t(set[2])) << 16)),
      _mm256_set1_epi32(int32_t(uint32_t(uint16_t(set[1])) | uint32_t(uint16_t(set[3])) << 16))};
}

// Sums of eight blue-green-red-alpha pixels (32-bit lanes), shifted. The
// green-alpha split goes through the shuffle port, which the multiply-adds
// leave idle.
template <int Shift>
inline __m256i Sum8(__m256i pixels, const YuvSet& set) {
  const __m256i low = _mm256_set1_epi32(0x00FF00FF);
  const __m256i blueRed = _mm256_and_si256(pixels, low);
  const __m256i greenAlpha = _mm256_and_si256(_mm256_bsrli_epi128(pixels, 1), low);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(blueRed, set.blueRed),
                                            _mm256_madd_epi16(greenAlpha, set.greenAlpha)),
                           Shift);
}

// Both colour differences of eight pixels from one split of their channels.
template <int Shift>
inline void Sum8Chroma(__m256i pixels, const YuvSet& uSet, const YuvSet& vSet, __m256i& u,
                       __m256i& v) {
  const __m256i low = _mm256_set1_epi32(0x00FF00FF);
  const __m256i blueRed = _mm256_and_si256(pixels, low);
  const __m256i greenAlpha = _mm256_srli_epi16(pixels, 8);
  u = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(blueRed, uSet.blueRed),
                                         _mm256_madd_epi16(greenAlpha, uSet.greenAlpha)),
                        Shift);
  v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(blueRed, vSet.blueRed),
                                         _mm256_madd_epi16(greenAlpha, vSet.greenAlpha)),
                        Shift);
}

// Pixels 0, 2, 8, 10 | 4, 6, 12, 14 of two registers of eight.
inline __m256i EvenPixels(__m256i a, __m256i b) {
  return _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m256i LoadU(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

bool RgbToYuv420_AVX2(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount) {
  if (!image_kernels::ClampRows(converter, firstRow, rowCount)) return true;
  const int16_t* k = converter->m_coefficients;
  const YuvSet ySet = MakeSet(k), uSet = MakeSet(k + 4), vSet = MakeSet(k + 8);
  const __m256i alpha = _mm256_set1_epi32(int32_t(converter->m_alphaMask));
  // Packing works within 128-bit halves; this puts the groups of four bytes
  // back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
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
    // Eight blocks (16 pixels of each row) per step.
    for (; b + 8 <= blocks; b += 8) {
      const ptrdiff_t offset = 8 * ptrdiff_t(b);
      const __m256i p0 = _mm256_or_si256(LoadU(top + offset), alpha);
      const __m256i p1 = _mm256_or_si256(LoadU(top + offset + 32), alpha);
      const __m256i q0 = _mm256_or_si256(LoadU(bottom + offset), alpha);
      const __m256i q1 = _mm256_or_si256(LoadU(bottom + offset + 32), alpha);
      // Words: top 0-3, 8-11 | 4-7, 12-15; then bytes top, bottom per half.
      const __m256i yTop = _mm256_packs_epi32(Sum8<15>(p0, ySet), Sum8<15>(p1, ySet));
      const __m256i yBottom = _mm256_packs_epi32(Sum8<15>(q0, ySet), Sum8<15>(q1, ySet));
      const __m256i luma =
          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(yTop, yBottom), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 2 * b), _mm256_castsi256_si128(luma));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 2 * b), _mm256_extracti128_si256(luma, 1));

      // The left pixel of each block averaged over its two rows, blocks in order.
      const __m256i chroma = _mm256_permute4x64_epi64(
          _mm256_avg_epu8(EvenPixels(p0, p1), EvenPixels(q0, q1)), _MM_SHUFFLE(3, 1, 2, 0));
      __m256i uSum, vSum;
      Sum8Chroma<15>(chroma, uSet, vSet, uSum, vSum);
      // Words u 0-3, v 0-3 | u 4-7, v 4-7; bytes reordered to u 0-7, v 0-7.
      const __m256i uvWords = _mm256_packs_epi32(uSum, vSum);
      const __m256i uv =
          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uvWords, uvWords), order);
      const __m128i uvLow = _mm256_castsi256_si128(uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(uRow + b), uvLow);
      _mm_storeh_pd(reinterpret_cast<double*>(vRow + b), _mm_castsi128_pd(uvLow));
    }
    for (; b < blocks; ++b) {
      const uint8_t* p = top + 8 * ptrdiff_t(b);
      const uint8_t* q = bottom + 8 * ptrdiff_t(b);
      y0[2 * b] = Saturate(YuvSum(k, p[0], p[1], p[2]) >> 15);
      y0[2 * b + 1] = Saturate(YuvSum(k, p[4], p[5], p[6]) >> 15);
      y1[2 * b] = Saturate(YuvSum(k, q[0], q[1], q[2]) >> 15);
      y1[2 * b + 1] = Saturate(YuvSum(k, q[4], q[5], q[6]) >> 15);
      const int32_t cb = (p[0] + q[0] + 1) >> 1, cg = (p[1] + q[1] + 1) >> 1,
                    cr = (p[2] + q[2] + 1) >> 1;
      uRow[b] = Saturate(YuvSum(k + 4, cb, cg, cr) >> 15);
      vRow[b] = Saturate(YuvSum(k + 8, cb, cg, cr) >> 15);
    }
  }
  return true;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

bool RgbToYuv420_AVX2(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount) {
  return RgbToYuv420_C(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                       firstRow, rowCount);
}

#endif
