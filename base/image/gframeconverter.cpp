/*
 * Scales RGB frames with precomputed tables, one per axis, and passes conversion to YUV 4:2:0 on
 * to the kernel that suits the processor. Init sets the starting state; Setup stops the workers
 * and has UpdateTables rebuild whatever changed, and only then can Scale run on the tables. Pixel
 * mode, filter and sizes are shared state: the mode decides the colour weights and the byte
 * offsets in the horizontal table, the filter the weights in both tables. PackedYuv422ToBgra
 * stands apart and uses none of this.
 */
#include "base/image/gframeconverter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <new>

#include "base/image/kernels.h"

namespace {

// BT.601 limited range in Q15; the alpha term times 255 is the offset, 16
// and 128 plus one half, so that the shift rounds to the nearest level. The
// colour-difference weights add up to 0: every grey has Cb = Cr = 128.
constexpr int16_t kBt601[12] = {
    3208,  16519,  8414,  2121,   // Y
    14392, -9535,  -4857, 16512,  // Cb
    -2340, -12052, 14392, 16512,  // Cr
};

// Puts the weight into both 16-bit halves, so 128 becomes 0x00800080. The mask keeps the sign bits
// of a negative weight out of the upper half.
int32_t PackPair(int32_t weight) {
  return int32_t(uint32_t(weight & 0xFFFF) | uint32_t(weight & 0xFFFF) << 16);
}

}  // namespace

// 0 stands for an unknown mode: Scale refuses to run on it, and UpdateTables checks for it before
// dividing.
int32_t GFrameConverter::BytesPerPixel(int32_t pixelMode) {
  switch (pixelMode) {
    case 0:
    case 1:
      return 3;
    case 2:
    case 3:
      return 4;
    default:
      return 0;
  }
}

// Overwrites the pointers without freeing anything, so an object that already owns tables or
// workers must go through Release first.
void GFrameConverter::Init() {
  m_horizontalTable = nullptr;
  m_verticalTable = nullptr;
  m_horizontalRatio = m_verticalRatio = 0;
  m_horizontalCapacity = m_verticalCapacity = 0;
  m_sourceWidth = m_sourceHeight = m_targetWidth = m_targetHeight = 0;
  m_pixelMode = 1;
  m_filter = 0;
  m_portable = 0;
  for (auto& worker : m_workers) worker = nullptr;
  m_workerCount = 0;
  m_job = GYuvJob();
  // Comes after the mode is set, because the order of the weights depends on it.
  SetYuvCoefficients();
}

// The workers are joined before the tables are freed, so no thread can still be reading them. With
// the sizes at 0 the next update builds both axes anew.
void GFrameConverter::Release() {
  DropWorkers();
  std::free(m_horizontalTable);
  std::free(m_verticalTable);
  m_horizontalTable = m_verticalTable = nullptr;
  m_horizontalCapacity = m_verticalCapacity = 0;
  m_sourceWidth = m_sourceHeight = m_targetWidth = m_targetHeight = 0;
}

void GFrameConverter::SetYuvCoefficients() {
  if (m_pixelMode < 0 || m_pixelMode > 3) return;
  // Copying the constants afresh each time keeps the swap below from undoing itself on a second
  // call. For mode 0 the luma weights become 8414, 16519, 3208. An unknown mode leaves the
  // previous weights in place.
  std::memcpy(m_coefficients, kBt601, sizeof(m_coefficients));
  if (m_pixelMode == 0) {
    // Red comes first: the kernels read the bytes in blue-first order, so
    // the weights of the first and third byte trade places.
    for (int set = 0; set < 3; ++set) std::swap(m_coefficients[4 * set], m_coefficients[4 * set + 2]);
  }
  m_alphaMask = 0xFF000000u;
}

void GFrameConverter::DropWorker(int32_t slot) {
  if (slot < 0 || slot >= kMaxWorkers || !m_workers[slot]) return;
  GFrameWorker* worker = m_workers[slot];
  m_workers[slot] = nullptr;
  if (worker->thread.joinable()) {
    // The flag is set before the event, so a thread that wakes up finds it already true. The join
    // must precede the delete, since the thread's own object lives in the worker.
    worker->quit.store(true);
    worker->startEvent.Set();
    worker->thread.join();
  }
  delete worker;
}

void GFrameConverter::DropWorkers() {
  // Goes through every slot and not just m_workerCount of them; empty slots are skipped by
  // DropWorker.
  for (int32_t i = 0; i < kMaxWorkers; ++i) DropWorker(i);
  m_workerCount = 0;
}

bool GFrameConverter::Setup(int32_t pixelMode, int32_t sourceWidth, int32_t sourceHeight,
                            int32_t targetWidth, int32_t targetHeight, int32_t filter) {
  // UpdateTables may free and rewrite the tables but stops no threads itself, so the workers have
  // to be gone first.
  DropWorkers();
  return UpdateTables(pixelMode, sourceWidth, sourceHeight, targetWidth, targetHeight, filter);
}

// Makes room for count entries and a spare. The old contents are not carried over, because
// UpdateAxis rebuilds the whole table after each call.
bool GFrameConverter::GrowTable(GScaleEntry*& table, int32_t& capacity, int32_t count) {
  if (capacity >= count + 1) return true;
  // Room for the spare entry of an odd count, in steps of 64 entries.
  const int64_t entries = ((int64_t(count) + 127) / 64) * 64;
  // Allocating before freeing leaves the old table and its capacity intact if memory runs out.
  void* fresh = std::malloc(size_t(entries) * sizeof(GScaleEntry));
  if (!fresh) return false;
  std::free(table);
  table = static_cast<GScaleEntry*>(fresh);
  capacity = int32_t(entries);
  return true;
}

bool GFrameConverter::UpdateTables(int32_t pixelMode, int32_t sourceWidth, int32_t sourceHeight,
                                   int32_t targetWidth, int32_t targetHeight, int32_t filter) {
  // Read before the fields change, since both old values are needed below to decide what to
  // rebuild.
  const int32_t oldBytes = BytesPerPixel(m_pixelMode);
  const int32_t oldFilter = m_filter;
  if (pixelMode != m_pixelMode) {
    m_pixelMode = pixelMode;
    SetYuvCoefficients();
  }
  m_filter = filter;
  if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) {
    // Nothing may run on tables of other sizes.
    m_sourceWidth = m_sourceHeight = m_targetWidth = m_targetHeight = 0;
    return false;
  }

  const int horizontal = UpdateAxis(true, sourceWidth, targetWidth, filter != oldFilter);
  if (horizontal < 0) return false;
  const bool horizontalBuilt = horizontal > 0;
  if (UpdateAxis(false, sourceHeight, targetHeight, filter != oldFilter) < 0) return false;

  const int32_t newBytes = BytesPerPixel(m_pixelMode);
  // Horizontal taps are byte offsets, so a table that was kept must follow a new pixel size: pixel
  // 10 moves from byte 30 to byte 40. Dividing first is exact, as every tap is a multiple of the
  // old size. Vertical taps are row numbers and stay.
  if (!horizontalBuilt && newBytes != oldBytes && oldBytes != 0) {
    // Includes the copied entry behind an odd width.
    const int32_t entries = m_targetWidth + (m_targetWidth & 1);
    for (int32_t i = 0; i < entries; ++i) {
      GScaleEntry& e = m_horizontalTable[i];
      e.firstTap = e.firstTap / oldBytes * newBytes;
      e.centreTap = e.centreTap / oldBytes * newBytes;
      e.lastTap = e.lastTap / oldBytes * newBytes;
    }
  }
  return true;
}

// Returns 0 when the table still fits, 1 when it was rebuilt and -1 when memory ran out. The
// references let one body serve both axes.
int GFrameConverter::UpdateAxis(bool horizontal, int32_t sourceSize, int32_t targetSize, bool filterChanged) {
  GScaleEntry*& table = horizontal ? m_horizontalTable : m_verticalTable;
  int32_t& capacity = horizontal ? m_horizontalCapacity : m_verticalCapacity;
  int32_t& source = horizontal ? m_sourceWidth : m_sourceHeight;
  int32_t& target = horizontal ? m_targetWidth : m_targetHeight;
  if (sourceSize == source && targetSize == target && !filterChanged && table) return 0;
  if (!GrowTable(table, capacity, targetSize)) {
    // Zero sizes match no valid request, so the next call tries again instead of trusting the old
    // table.
    source = target = 0;
    return -1;
  }
  source = sourceSize;
  target = targetSize;
  BuildScaleTable(horizontal);
  return 1;
}

// Gives every target position up to three source taps with weights that add up to 128. Sizes, mode
// and filter must be stored beforehand, as they are read from the members.
void GFrameConverter::BuildScaleTable(bool horizontal) {
  GScaleEntry* table = horizontal ? m_horizontalTable : m_verticalTable;
  const int32_t S = horizontal ? m_sourceWidth : m_sourceHeight;
  const int32_t T = horizontal ? m_targetWidth : m_targetHeight;
  if (!table || S <= 0 || T <= 0) return;
  const double r = double(S) / double(T);
  (horizontal ? m_horizontalRatio : m_verticalRatio) = r;

  double g = 0.5, e = 0;
  if (r > 1) {
    // Taps lie g to either side of the centre, and when reducing each covers e on both of its
    // sides. With the three-tap filter and r = 3, g is 1 and e is 0.5, so each tap covers one
    // source pixel.
    g = m_filter == 1 ? r / 4 : r / 3;
    e = g / 2;
  }
  const int32_t bytes = horizontal ? BytesPerPixel(m_pixelMode) : 1;
  constexpr double kOne = 1048576.0;  // 20-bit fixed point while computing

  // The centre of the first target pixel in source units; at r = 1.5 the centres are 0.75, 2.25
  // and so on.
  double c = r / 2;
  for (int32_t i = 0; i < T; ++i, c += r) {
    int32_t centre = int32_t(c);
    int32_t first = int32_t(c - g);
    int32_t last = int32_t(c + g);
    double w1 = 0, w2 = 0, w3 = 0;
    if (r <= 1) {
      if (first < 0) first = 0;
      if (last >= S) last = S - 1;
      if (first == last) {
        w1 = 1;
      } else {
        // Linear weights by overlap: enlarging 2 to 4, target 1 has c = 0.75 and spans 0.25 to
        // 1.25, so pixel 0 gets 0.75 and pixel 1 gets 0.25, or 96 and 32 of 128.
        w1 = std::ceil(c - g) - (c - g);
        w3 = (c + g) - std::floor(c + g);
        // On exact pixel borders both fractions are 0, as happens at r = 1. The whole weight then
        // goes to the first tap, which reproduces the source pixel.
        if (w1 == 0 && w3 == 0) w1 = 1;
      }
    } else {
      const double a = c - g, b = c + g;
      // An outer tap that falls on the centre pixel moves one pixel outwards if its span reaches
      // that far and the image has such a pixel; otherwise it stays with weight 1.
      if (m_filter == 2 && first == centre) {
        if (int32_t(std::floor(a - e)) < first && first > 0) {
          --first;
          w1 = std::floor(a) - (a - e);
        } else {
          w1 = 1;
        }
      } else {
        w1 = int32_t(a - e) < first ? 1 : std::ceil(a) - (a - e);
      }
      if (m_filter == 2 && last == centre) {
        if (last < int32_t(b + e) && last < S - 1) {
          ++last;
          w3 = (b + e) - std::ceil(b);
        } else {
          w3 = 1;
        }
      } else {
        w3 = last < int32_t(b + e) ? 1 : (b + e) - std::floor(b);
      }
      // A centre that shares its pixel with an outer tap adds nothing, since that tap already
      // carries the pixel.
      w2 = (centre == first || centre == last || m_filter == 1) ? 0 : 1;
    }
    // Rounding of the accumulated centre must never leave the source.
    auto clampTap = [S](int32_t tap) { return tap < 0 ? 0 : tap >= S ? S - 1 : tap; };
    first = clampTap(first);
    centre = clampTap(centre);
    last = clampTap(last);

    // 64-bit products: the weights of a strong reduction exceed 1.0 by far.
    auto fixed = [](double w) { return w > 0 ? uint64_t(w * kOne) : uint64_t(0); };
    const uint64_t u1 = fixed(w1), u2 = fixed(w2), u3 = fixed(w3);
    int32_t fw, cw, lw;
    if (m_filter == 1) {
      const uint64_t sum = u1 + u3;
      fw = sum ? int32_t(u1 * 128 / sum) : 128;
      lw = 128 - fw;
      cw = 0;
    } else {
      const uint64_t sum = u1 + u2 + u3;
      if (sum) {
        fw = int32_t(u1 * 128 / sum);
        lw = int32_t(u3 * 128 / sum);
        // The centre takes what truncation leaves over, which keeps the total at exactly 128 and
        // the brightness unchanged. Three equal weights give 42, 44 and 42.
        cw = 128 - fw - lw;
      } else {
        fw = lw = 0;
        cw = 128;
      }
    }

    GScaleEntry& out = table[i];
    out.firstTap = first * bytes;
    out.centreTap = centre * bytes;
    out.lastTap = last * bytes;
    out.firstWeight = fw;
    out.centreWeight = cw;
    out.lastWeight = lw;
    out.firstPair[0] = out.firstPair[1] = PackPair(fw);
    out.centrePair[0] = out.centrePair[1] = PackPair(cw);
    out.lastPair[0] = out.lastPair[1] = PackPair(lw);
  }
  // With an odd size, code that takes entries two at a time finds a valid second one; GrowTable
  // reserved the place.
  if (T & 1) table[T] = table[T - 1];
}

bool GFrameConverter::Scale(const uint8_t* source, int32_t sourceStride, uint8_t* target,
                            int32_t targetStride) const {
  const int32_t bytes = BytesPerPixel(m_pixelMode);
  // The size tests also catch a failed update, which leaves its sizes at 0.
  if (m_filter < 0 || m_filter > 2 || bytes == 0 || !m_horizontalTable || !m_verticalTable ||
      m_targetWidth <= 0 || m_targetHeight <= 0 || !source || !target)
    return false;
  image_kernels::ScaleJob job{m_horizontalTable, m_verticalTable, m_targetWidth, m_targetHeight,
                              source, sourceStride, target, targetStride, bytes};
  if (m_filter == 0) {
    // Equal sizes need no tables. Rows are copied one by one because the strides may differ, and
    // source and target must not overlap.
    if (m_sourceWidth == m_targetWidth && m_sourceHeight == m_targetHeight) {
      for (int32_t row = 0; row < m_targetHeight; ++row)
        std::memcpy(target + ptrdiff_t(row) * targetStride, source + ptrdiff_t(row) * sourceStride,
                    size_t(m_targetWidth) * size_t(bytes));
    } else {
      image_kernels::ScaleNearest(job);
    }
    return true;
  }
#if defined(__SSE2__)
  // m_portable forces the plain C kernels even where SSE2 is compiled in.
  if (!m_portable) {
    if (m_filter == 1)
      image_kernels::ScaleTwoTap_SSE2(job);
    else
      image_kernels::ScaleThreeTap_SSE2(job);
    return true;
  }
#endif
  if (m_filter == 1)
    image_kernels::ScaleTwoTap_C(job);
  else
    image_kernels::ScaleThreeTap_C(job);
  return true;
}

// Answers for the build, not for the running processor; the AVX2 query below tests the processor.
bool ImageHasSse2Kernels() {
#if defined(__SSE2__)
  return true;
#else
  return false;
#endif
}

namespace {

using YuvKernel = bool (*)(const GFrameConverter*, const uint8_t*, int32_t, uint8_t*, int32_t,
                           uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

struct YuvKernels {
  bool avx2;
  YuvKernel block;
  YuvKernel scaled;
};

// The fastest forms this processor runs, picked on first use.
const YuvKernels& FastKernels() {
  // A local static is initialised once, even if several threads arrive together, so the processor
  // is queried a single time.
  static const YuvKernels kernels = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
      return YuvKernels{true, RgbToYuv420_AVX2, ScaleRgbToYuv420_AVX2};
#endif
    return YuvKernels{false, RgbToYuv420_SSE2, ScaleRgbToYuv420_SSE2};
  }();
  return kernels;
}

}  // namespace

bool ImageHasAvx2Kernels() { return FastKernels().avx2; }

bool RgbToYuv420(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                 uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                 int32_t vStride, int32_t firstRow, int32_t rowCount) {
  // The converter is read here, before any kernel can check it, so it must not be null.
  const YuvKernel kernel = converter->m_portable ? RgbToYuv420_C : FastKernels().block;
  return kernel(converter, source, sourceStride, y, yStride, u, uStride, v, vStride, firstRow,
                rowCount);
}

bool ScaleRgbToYuv420(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount) {
  const YuvKernel kernel = converter->m_portable ? ScaleRgbToYuv420_C : FastKernels().scaled;
  return kernel(converter, source, sourceStride, y, yStride, u, uStride, v, vStride, firstRow,
                rowCount);
}

bool PackedYuv422ToBgra(const uint8_t* source, int32_t sourceStride, bool uyvy, int32_t width, int32_t height,
                        uint8_t* target, int32_t targetStride) {
  // The 64-bit products keep large widths from overflowing, and negative strides are refused.
  if (!source || !target || width <= 0 || height <= 0 || int64_t(sourceStride) < 2 * int64_t(width) ||
      int64_t(targetStride) < 4 * int64_t(width))
    return false;
  // Offsets of Y0, U, Y1 and V within a pair of pixels.
  const int y0 = uyvy ? 1 : 0, cb = uyvy ? 0 : 1, y1 = uyvy ? 3 : 2, cr = uyvy ? 2 : 3;
  auto clamp = [](int32_t value) { return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value); };
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* in = source + int64_t(row) * sourceStride;
    uint8_t* out = target + int64_t(row) * targetStride;
    int32_t lastV = 128;
    for (int32_t x = 0; x < width; x += 2) {
      const uint8_t* pair = in + 2 * x;
      const bool whole = x + 1 < width;
      // An odd width ends in half a pair, whose V would lie past the row's pixels. The V of the
      // previous pair is used instead, or the neutral 128 if the image is one pixel wide.
      if (whole) lastV = pair[cr];
      const int32_t d = int32_t(pair[cb]) - 128, e = lastV - 128;
      // Fixed point with 8 fraction bits, where 128 is the half that makes the shift round. White,
      // Y = 235 without colour, gives (298 * 219 + 128) >> 8 = 255, and Y = 16 gives 0. Samples
      // outside the nominal range can overshoot, hence the clamp.
      const int32_t red = 409 * e + 128, green = -100 * d - 208 * e + 128, blue = 516 * d + 128;
      for (int32_t i = 0; i < (whole ? 2 : 1); ++i) {
        const int32_t c = 298 * (int32_t(pair[i == 0 ? y0 : y1]) - 16);
        uint8_t* pixel = out + 4 * (x + i);
        pixel[0] = clamp((c + blue) >> 8);
        pixel[1] = clamp((c + green) >> 8);
        pixel[2] = clamp((c + red) >> 8);
        pixel[3] = 255;
      }
    }
  }
  return true;
}
