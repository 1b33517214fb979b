// AVX2 kernels, compiled for AVX2 function by function so that nothing here
// (inline functions of shared headers included) leaks into code that runs on
// processors without it; the dispatcher in gframeconverter.cpp calls them
// only when the processor has AVX2. Each gives the bytes of its portable twin
// in kernels_c.cpp. Stores stay inside the pixels the kernel owns; loads stay
// inside the source rows (the scaling kernel reads them whole).
#include "base/image/kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

// Everything below, and only that, may use AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

using image_kernels::Saturate;
using image_kernels::YuvSets;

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

// Sums of eight blue-green-red-alpha pixels (32-bit lanes), shifted. Sums
// of one register with several sets share its split (the compiler sees it).
template <int Shift>
inline __m256i Sum8(__m256i pixels, const YuvSet& set) {
  const __m256i low = _mm256_set1_epi32(0x00FF00FF);
  const __m256i blueRed = _mm256_and_si256(pixels, low);
  const __m256i greenAlpha = _mm256_srli_epi16(pixels, 8);
  const __m256i sums = _mm256_add_epi32(_mm256_madd_epi16(blueRed, set.blueRed),
                                        _mm256_madd_epi16(greenAlpha, set.greenAlpha));
  if constexpr (Shift == 0)
    return sums;
  else
    return _mm256_srai_epi32(sums, Shift);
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
  const YuvSets scalar(k);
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
      // Words u 0-3, v 0-3 | u 4-7, v 4-7; bytes reordered to u 0-7, v 0-7.
      const __m256i uvWords = _mm256_packs_epi32(Sum8<15>(chroma, uSet), Sum8<15>(chroma, vSet));
      const __m256i uv =
          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uvWords, uvWords), order);
      const __m128i uvLow = _mm256_castsi256_si128(uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(uRow + b), uvLow);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(vRow + b), _mm_unpackhi_epi64(uvLow, uvLow));
    }
    for (; b < blocks; ++b)
      image_kernels::ConvertBlock(scalar, top + 8 * ptrdiff_t(b), bottom + 8 * ptrdiff_t(b),
                                  y0 + 2 * b, y1 + 2 * b, uRow + b, vRow + b);
  }
  return true;
}

namespace {

// Scaling kernel, vertical taps first: for each target row the two source
// rows are blended into 16-bit words (top * wt + bottom * wb <= 255 * 128),
// then each target pixel takes its two columns of words with one
// multiply-add. wf * (t * wt + b * wb) + wl * (...) is the portable twin's
// sum of four products, regrouped, so the bytes are the same.
struct ScaleBuffers {
  int16_t* rows[2];  // blended rows: one word per source byte, then spare
  int16_t* weights;  // per target column: wf, wl four times
  void* block;  // the thread's scratch block
};

// Words past a blended row: a column read there (three-byte pixels read
// the next pixel's first byte as a fourth) stays inside.
constexpr size_t kSpareWords = 16;

// One scratch block per thread, kept and grown as needed, so that converting
// frame after frame at one size allocates nothing.
struct ScratchBlock {
  void* data = nullptr;
  size_t size = 0;
  ~ScratchBlock() { std::free(data); }
};

bool AllocateScaleBuffers(ScaleBuffers& buffers, size_t rowBytes, int32_t columns) {
  thread_local ScratchBlock scratch;
  const size_t rowWords = (rowBytes + kSpareWords + 15) & ~size_t(15);
  const size_t bytes = (2 * rowWords + 8 * size_t(columns)) * sizeof(int16_t);
  const size_t rounded = (bytes + 31) & ~size_t(31);
  if (scratch.size < rounded) {
    void* fresh = std::aligned_alloc(32, rounded);
    if (!fresh) return false;
    std::free(scratch.data);
    scratch.data = fresh;
    scratch.size = rounded;
  }
  buffers.block = scratch.data;
  std::memset(buffers.block, 0, bytes);
  int16_t* words = static_cast<int16_t*>(buffers.block);
  buffers.rows[0] = words;
  buffers.rows[1] = words + rowWords;
  buffers.weights = words + 2 * rowWords;
  return true;
}

void BlendRows(const uint8_t* top, const uint8_t* bottom, size_t rowBytes, int32_t topWeight,
               int32_t bottomWeight, int16_t* out) {
  const __m256i wt = _mm256_set1_epi16(int16_t(topWeight));
  const __m256i wb = _mm256_set1_epi16(int16_t(bottomWeight));
  size_t i = 0;
  for (; i + 16 <= rowBytes; i += 16) {
    const __m256i t = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_add_epi16(_mm256_mullo_epi16(t, wt), _mm256_mullo_epi16(b, wb)));
  }
  for (; i < rowBytes; ++i) out[i] = int16_t(top[i] * topWeight + bottom[i] * bottomWeight);
}

inline __m128i LoadWords(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Two target pixels (32-bit lanes blue, green, red, fourth byte | the same)
// from a blended row: columns x and x + 1.
inline __m256i SampleTwo(const int16_t* row, const GScaleEntry* h, const int16_t* weights) {
  const __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(LoadWords(row + h[0].firstTap)),
                                                LoadWords(row + h[1].firstTap), 1);
  const __m256i last = _mm256_inserti128_si256(_mm256_castsi128_si256(LoadWords(row + h[0].lastTap)),
                                               LoadWords(row + h[1].lastTap), 1);
  const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights));
  return _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(first, last), w), 14);
}

// Eight target pixels of one blended row as bytes: pixels 0, 2, 4, 6 in the
// low half, 1, 3, 5, 7 in the high half, the fourth byte forced to alpha.
inline __m256i SampleEight(const int16_t* row, const GScaleEntry* h, const int16_t* weights,
                           __m256i alpha) {
  const __m256i p01 = SampleTwo(row, h, weights);
  const __m256i p23 = SampleTwo(row, h + 2, weights + 16);
  const __m256i p45 = SampleTwo(row, h + 4, weights + 32);
  const __m256i p67 = SampleTwo(row, h + 6, weights + 48);
  return _mm256_or_si256(
      _mm256_packus_epi16(_mm256_packs_epi32(p01, p23), _mm256_packs_epi32(p45, p67)), alpha);
}

}  // namespace

bool ScaleRgbToYuv420_AVX2(const GFrameConverter* converter, const uint8_t* source,
                           int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                           int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                           int32_t rowCount) {
  if (!converter->m_horizontalTable || !converter->m_verticalTable ||
      !image_kernels::ClampRows(converter, firstRow, rowCount))
    return true;
  const int32_t bytesPerPixel = GFrameConverter::BytesPerPixel(converter->m_pixelMode);
  const int32_t columns =
      image_kernels::ScaledColumns(converter->m_targetWidth, yStride, uStride, vStride);
  const size_t rowBytes = size_t(converter->m_sourceWidth) * size_t(bytesPerPixel);
  ScaleBuffers buffers;
  if (bytesPerPixel == 0 || !AllocateScaleBuffers(buffers, rowBytes, columns))
    return ScaleRgbToYuv420_SSE2(converter, source, sourceStride, y, yStride, u, uStride, v,
                                 vStride, firstRow, rowCount);

  const GScaleEntry* h = converter->m_horizontalTable;
  for (int32_t x = 0; x < columns; ++x)
    for (int32_t i = 0; i < 4; ++i) {
      buffers.weights[8 * x + 2 * i] = int16_t(h[x].firstWeight);
      buffers.weights[8 * x + 2 * i + 1] = int16_t(h[x].lastWeight);
    }
  const int16_t* k = converter->m_coefficients;
  const YuvSets scalar(k);
  const YuvSet ySet = MakeSet(k), uSet = MakeSet(k + 4), vSet = MakeSet(k + 8);
  const __m256i alpha = _mm256_set1_epi32(int32_t(converter->m_alphaMask));

  for (int32_t pair = 0; pair < rowCount / 2; ++pair) {
    const int32_t r = firstRow + 2 * pair;
    for (int32_t half = 0; half < 2; ++half) {
      const GScaleEntry& ve = converter->m_verticalTable[r + half];
      BlendRows(source + ptrdiff_t(ve.firstTap) * sourceStride,
                source + ptrdiff_t(ve.lastTap) * sourceStride, rowBytes, ve.firstWeight,
                ve.lastWeight, buffers.rows[half]);
    }
    uint8_t* yRow0 = y + ptrdiff_t(r) * yStride;
    uint8_t* yRow1 = yRow0 + yStride;
    uint8_t* uRow = u + ptrdiff_t(r / 2) * uStride;
    uint8_t* vRow = v + ptrdiff_t(r / 2) * vStride;

    int32_t x = 0;
    for (; x + 8 <= columns; x += 8) {
      const int16_t* w = buffers.weights + 8 * x;
      const __m256i top = SampleEight(buffers.rows[0], h + x, w, alpha);
      const __m256i bottom = SampleEight(buffers.rows[1], h + x, w, alpha);
      // Luma: even pixels of both rows, then odd ones; interleaved back.
      const __m256i yWords = _mm256_packs_epi32(Sum8<15>(top, ySet), Sum8<15>(bottom, ySet));
      const __m256i yBytes = _mm256_packus_epi16(yWords, yWords);
      const __m128i luma =
          _mm_unpacklo_epi8(_mm256_castsi256_si128(yBytes), _mm256_extracti128_si256(yBytes, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(yRow0 + x), luma);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(yRow1 + x), _mm_unpackhi_epi64(luma, luma));
      // Chroma: the sums of the even pixels of both rows, halved together.
      const __m256i even = _mm256_permute2x128_si256(top, bottom, 0x20);
      const __m256i uSums = Sum8<0>(even, uSet), vSums = Sum8<0>(even, vSet);
      const __m128i u4 = _mm_srai_epi32(
          _mm_add_epi32(_mm256_castsi256_si128(uSums), _mm256_extracti128_si256(uSums, 1)), 16);
      const __m128i v4 = _mm_srai_epi32(
          _mm_add_epi32(_mm256_castsi256_si128(vSums), _mm256_extracti128_si256(vSums, 1)), 16);
      // Both are below 256: the low byte of each word is the sample.
      const __m128i uv = _mm_packs_epi32(u4, v4);
      const uint64_t both = uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(uv, uv)));
      const uint32_t uBytes = uint32_t(both), vBytes = uint32_t(both >> 32);
      std::memcpy(uRow + x / 2, &uBytes, 4);
      std::memcpy(vRow + x / 2, &vBytes, 4);
    }
    image_kernels::ScaleColumns(scalar, h,
                                image_kernels::ScaledRowsOf(converter, source, sourceStride, y,
                                                            yStride, u, uStride, v, vStride, r),
                                x, columns);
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

bool ScaleRgbToYuv420_AVX2(const GFrameConverter* converter, const uint8_t* source,
                           int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                           int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                           int32_t rowCount) {
  return ScaleRgbToYuv420_C(converter, source, sourceStride, y, yStride, u, uStride, v, vStride,
                            firstRow, rowCount);
}

#endif
