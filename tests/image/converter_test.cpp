#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/image/gframeconverter.h"
#include "base/image/gscale.h"

extern char** environ;

namespace {

struct Planes {
  int32_t width, height, yStride, cStride;
  std::vector<uint8_t> y, u, v;
  Planes(int32_t w, int32_t h, int32_t ys, int32_t cs, uint8_t fill)
      : width(w), height(h), yStride(ys), cStride(cs),
        y(size_t(ys) * h, fill), u(size_t(cs) * ((h + 1) / 2), fill),
        v(size_t(cs) * ((h + 1) / 2), fill) {}
};

std::vector<uint8_t> RandomPixels(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(bytes);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

using Kernel = bool (*)(const GFrameConverter*, const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*,
                        int32_t, uint8_t*, int32_t, int32_t, int32_t);

void RunKernel(Kernel kernel, const GFrameConverter& c, const std::vector<uint8_t>& src, int32_t stride,
         Planes& p, int32_t firstRow, int32_t rows) {
  ASSERT_TRUE(kernel(&c, src.data(), stride, p.y.data(), p.yStride, p.u.data(), p.cStride,
                     p.v.data(), p.cStride, firstRow, rows));
}

// The block kernel's forms that this processor runs.
std::vector<Kernel> BlockKernels() {
  std::vector<Kernel> kernels = {RgbToYuv420_C, RgbToYuv420_SSE2};
  if (ImageHasAvx2Kernels()) kernels.push_back(RgbToYuv420_AVX2);
  return kernels;
}

// The scaling kernel's forms that this processor runs.
std::vector<Kernel> ScaledKernels() {
  std::vector<Kernel> kernels = {ScaleRgbToYuv420_C, ScaleRgbToYuv420_SSE2};
  if (ImageHasAvx2Kernels()) kernels.push_back(ScaleRgbToYuv420_AVX2);
  return kernels;
}

// One pixel repeated over a frame, through the block kernel (34 x 2) or the
// scaling kernel (70 x 6 to 34 x 2): wide enough for every form's vector
// steps and a leftover column; all samples of each plane must be equal.
void Solid(uint8_t b, uint8_t g, uint8_t r, Kernel kernel, bool scaled, int out[3]) {
  const int32_t sw = scaled ? 70 : 34, sh = scaled ? 6 : 2;
  GFrameConverter c;
  c.Setup(2, sw, sh, 34, 2, 1);
  std::vector<uint8_t> src;
  for (int i = 0; i < sw * sh; ++i) src.insert(src.end(), {b, g, r, 0});
  Planes p(34, 2, 34, 17, 0xEE);
  RunKernel(kernel, c, src, sw * 4, p, 0, 2);
  for (const auto* plane : {&p.y, &p.u, &p.v})
    for (uint8_t sample : *plane) EXPECT_EQ(sample, plane->front());
  out[0] = p.y[0];
  out[1] = p.u[0];
  out[2] = p.v[0];
}

TEST(FrameConverter, Bt601ValuesOfEveryKernel) {
  // The nearest level of 16 + 219 x, 128 + 224 x.
  struct Case {
    uint8_t b, g, r;
    int y, u, v;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},
      {255, 255, 255, 235, 128, 128},
      {0, 0, 255, 81, 90, 240},    // red
      {255, 0, 0, 41, 240, 110},   // blue
      {0, 255, 0, 145, 54, 34},    // green
  };
  for (bool scaled : {false, true}) {
    for (Kernel k : scaled ? ScaledKernels() : BlockKernels()) {
      for (const Case& t : cases) {
        int out[3];
        Solid(t.b, t.g, t.r, k, scaled, out);
        EXPECT_EQ(out[0], t.y) << int(t.r) << "," << int(t.g) << "," << int(t.b);
        EXPECT_EQ(out[1], t.u);
        EXPECT_EQ(out[2], t.v);
      }
    }
  }
}

// Every grey keeps its colour: chroma exactly 128, luma the nearest level
// of 16 + 219 g / 255, through every form of both kernels.
TEST(FrameConverter, GreysAreNeutral) {
  for (bool scaled : {false, true}) {
    for (Kernel k : scaled ? ScaledKernels() : BlockKernels()) {
      for (int g = 0; g < 256; ++g) {
        int out[3];
        Solid(uint8_t(g), uint8_t(g), uint8_t(g), k, scaled, out);
        EXPECT_EQ(out[0], (16 * 255 * 2 + 219 * 2 * g + 255) / (255 * 2)) << g;
        EXPECT_EQ(out[1], 128) << g;
        EXPECT_EQ(out[2], 128) << g;
      }
    }
  }
}

// A flat colour comes out of the scaling kernel as out of the block kernel:
// its chroma is the mean of two equal samples, rounded once (odd values
// included).
TEST(FrameConverter, ScalingKernelRoundsChromaLikeTheBlockKernel) {
  std::mt19937 rng(5);
  for (int i = 0; i < 64; ++i) {
    const uint8_t b = uint8_t(rng()), g = uint8_t(rng()), r = uint8_t(rng());
    int block[3];
    Solid(b, g, r, RgbToYuv420_C, false, block);
    for (Kernel k : ScaledKernels()) {
      int scaled[3];
      Solid(b, g, r, k, true, scaled);
      EXPECT_EQ(scaled[0], block[0]) << int(r) << "," << int(g) << "," << int(b);
      EXPECT_EQ(scaled[1], block[1]) << int(r) << "," << int(g) << "," << int(b);
      EXPECT_EQ(scaled[2], block[2]) << int(r) << "," << int(g) << "," << int(b);
    }
  }
}

// Three-byte pixels, scaled 4x4 -> 2x2: mode 1 reads blue first, mode 0 red
// first; the same colour gives the same planes either way.
TEST(FrameConverter, ThreeBytePixelsInEitherOrder) {
  const uint8_t colours[][3] = {{0, 0, 255}, {30, 200, 90}, {255, 0, 0}};  // blue, green, red
  for (const auto& bgr : colours) {
    for (Kernel k : ScaledKernels()) {
      Planes out[2] = {Planes(2, 2, 2, 1, 0xEE), Planes(2, 2, 2, 1, 0xEE)};
      for (int32_t mode : {0, 1}) {
        GFrameConverter c;
        c.Setup(mode, 4, 4, 2, 2, 1);
        std::vector<uint8_t> src;
        for (int i = 0; i < 16; ++i) {
          if (mode == 1)
            src.insert(src.end(), {bgr[0], bgr[1], bgr[2]});
          else
            src.insert(src.end(), {bgr[2], bgr[1], bgr[0]});
        }
        RunKernel(k, c, src, 12, out[mode], 0, 2);
      }
      EXPECT_EQ(out[0].y, out[1].y);
      EXPECT_EQ(out[0].u, out[1].u);
      EXPECT_EQ(out[0].v, out[1].v);
    }
  }
  // Red through mode 0.
  GFrameConverter c;
  c.Setup(0, 4, 4, 2, 2, 1);
  std::vector<uint8_t> red;
  for (int i = 0; i < 16; ++i) red.insert(red.end(), {255, 0, 0});
  Planes p(2, 2, 2, 1, 0xEE);
  RunKernel(ScaleRgbToYuv420_C, c, red, 12, p, 0, 2);
  EXPECT_EQ(p.y[0], 81);
  EXPECT_EQ(p.u[0], 90);
  EXPECT_EQ(p.v[0], 240);
}

TEST(FrameConverter, ChromaComesFromTheLeftColumnRoundedUp) {
  // Each block: left column red over blue, right column green (ignored).
  // 17 blocks, so that every form's vector steps see it.
  const uint8_t top[] = {0, 0, 255, 0, 0, 255, 0, 0}, bottom[] = {255, 0, 0, 0, 0, 255, 0, 0};
  std::vector<uint8_t> src;
  for (const uint8_t* row : {top, bottom})
    for (int i = 0; i < 17; ++i) src.insert(src.end(), row, row + 8);
  GFrameConverter c;
  c.Setup(2, 34, 2, 34, 2, 1);
  const int16_t* k = c.m_coefficients;
  // (128, 0, 128) as red, green, blue.
  const int u = (128 * k[4] + 0 * k[5] + 128 * k[6] + 255 * k[7]) >> 15;
  const int v = (128 * k[8] + 0 * k[9] + 128 * k[10] + 255 * k[11]) >> 15;
  for (Kernel kernel : BlockKernels()) {
    Planes p(34, 2, 34, 17, 0);
    RunKernel(kernel, c, src, 136, p, 0, 2);
    for (int32_t b = 0; b < 17; ++b) {
      EXPECT_EQ(p.u[b], u) << b;
      EXPECT_EQ(p.v[b], v) << b;
      EXPECT_EQ(p.y[2 * b + 1], 145) << b;  // green
    }
  }
}

// One frame of the equivalence tests. shift moves the start of every buffer
// off alignment; each buffer ends exactly at its last byte in use.
struct MatchCase {
  int32_t sw, sh, tw, th, mode, pad, shift;
};

// The frame through both kernels, from buffers pre-filled alike: the SIMD
// form writes exactly the bytes of the portable one, and nothing else.
void ExpectMatchesPortable(const MatchCase& t, Kernel portable, Kernel simd, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << t.sw << "x" << t.sh << "->" << t.tw << "x" << t.th
                                  << " mode " << t.mode << " pad " << t.pad << " shift " << t.shift);
  GFrameConverter c;
  c.Setup(t.mode, t.sw, t.sh, t.tw, t.th, 1);
  const int32_t bpp = GFrameConverter::BytesPerPixel(t.mode);
  const bool scaled = t.sw != t.tw || t.sh != t.th;
  const size_t rowBytes = size_t(t.sw) * (scaled ? bpp : 4);
  const int32_t stride = int32_t(rowBytes) + t.pad;
  // Over-reads past the end trip the sanitizers.
  const std::vector<uint8_t> src =
      RandomPixels(t.shift + size_t(stride) * (t.sh - 1) + rowBytes, seed);
  // Planes sized to end at the last row's width (one more Y byte where the
  // scaling kernel has room to fill an odd last chroma column); an odd last
  // row and an unwritten odd last chroma column stay inside.
  const int32_t yStride = t.tw + t.pad, cStride = (t.tw + 1) / 2 + t.pad;
  const int32_t chromaRows = (t.th + 1) / 2;
  const bool room = scaled && (t.tw & 1) && t.pad > 0;
  const size_t ySize = t.shift + size_t(yStride) * (t.th - 1) + t.tw + room;
  const size_t cSize = t.shift + size_t(cStride) * (chromaRows - 1) + (t.tw + 1) / 2;
  std::vector<uint8_t> planes[2][3];
  for (int32_t i = 0; i < 2; ++i) {
    planes[i][0].assign(ySize, 0x5A);
    planes[i][1].assign(cSize, 0x5A);
    planes[i][2].assign(cSize, 0x5A);
    Kernel kernel = i ? simd : portable;
    ASSERT_TRUE(kernel(&c, src.data() + t.shift, stride, planes[i][0].data() + t.shift, yStride,
                       planes[i][1].data() + t.shift, cStride, planes[i][2].data() + t.shift,
                       cStride, 0, t.th));
  }
  EXPECT_EQ(planes[0][0], planes[1][0]);
  EXPECT_EQ(planes[0][1], planes[1][1]);
  EXPECT_EQ(planes[0][2], planes[1][2]);
  // Something was written (a width of 1 has no block), and an odd last row
  // stays untouched.
  if (t.tw >= 2) {
    EXPECT_TRUE(std::any_of(planes[0][0].begin() + t.shift, planes[0][0].end(),
                            [](uint8_t b) { return b != 0x5A; }));
  }
  if (t.th & 1) {
    EXPECT_EQ(planes[0][0][t.shift + size_t(yStride) * (t.th - 1)], 0x5A);
  }
}

// Scaled frames of odd and even sizes, both pixel sizes, then both kernels
// at widths around their vector steps.
void ExpectFormMatchesPortable(Kernel block, Kernel scaled) {
  const MatchCase cases[] = {
      {37, 21, 37, 21, 2, 0, 0},   {64, 48, 64, 48, 2, 12, 1},   {33, 17, 33, 17, 3, 4, 3},
      {101, 77, 64, 40, 2, 0, 2},  {101, 77, 63, 41, 2, 3, 0},   {31, 9, 70, 30, 2, 2, 1},
      {101, 77, 64, 40, 1, 0, 3},  {45, 33, 17, 11, 1, 5, 2},    {1920, 16, 1280, 10, 2, 0, 0},
      {16, 16, 33, 7, 0, 1, 1},    {1921, 9, 1921, 9, 2, 0, 1},  {50, 12, 31, 8, 3, 2, 3},
      {24, 12, 31, 8, 0, 1, 2},
  };
  uint32_t seed = 1;
  for (const MatchCase& t : cases) {
    const bool isScaled = t.sw != t.tw || t.sh != t.th;
    ExpectMatchesPortable(t, isScaled ? ScaleRgbToYuv420_C : RgbToYuv420_C,
                          isScaled ? scaled : block, seed++);
  }
  for (int32_t width = 1; width <= 70; ++width) {
    const int32_t height = 4 + width % 2;
    const MatchCase t{width, height, width, height, 2 + width % 2, width % 3, width % 4};
    ExpectMatchesPortable(t, RgbToYuv420_C, block, seed++);
  }
  for (int32_t width = 1; width <= 40; ++width) {
    const MatchCase t{width * 3 / 2 + 1, 7, width, 6 - width % 2, width % 4, width % 3, width % 4};
    ExpectMatchesPortable(t, ScaleRgbToYuv420_C, scaled, seed++);
  }
}

TEST(FrameConverter, Sse2MatchesPortable) {
  ASSERT_TRUE(ImageHasSse2Kernels());
  ExpectFormMatchesPortable(RgbToYuv420_SSE2, ScaleRgbToYuv420_SSE2);
}

TEST(FrameConverter, Avx2MatchesPortable) {
  if (!ImageHasAvx2Kernels()) GTEST_SKIP() << "this processor has no AVX2";
  ExpectFormMatchesPortable(RgbToYuv420_AVX2, ScaleRgbToYuv420_AVX2);
}

// The entry points give the portable bytes whether or not the portable
// flag is set.
TEST(FrameConverter, EntryPointsHonourThePortableFlag) {
  GFrameConverter c;
  c.Setup(2, 99, 6, 99, 6, 1);
  const std::vector<uint8_t> src = RandomPixels(size_t(99) * 4 * 6, 11);
  Planes reference(99, 6, 99, 50, 0), fast(99, 6, 99, 50, 0), portable(99, 6, 99, 50, 0);
  RunKernel(RgbToYuv420_C, c, src, 396, reference, 0, 6);
  RunKernel(static_cast<Kernel>(RgbToYuv420), c, src, 396, fast, 0, 6);
  c.m_portable = 1;
  RunKernel(static_cast<Kernel>(RgbToYuv420), c, src, 396, portable, 0, 6);
  for (const Planes* p : {&fast, &portable}) {
    EXPECT_EQ(p->y, reference.y);
    EXPECT_EQ(p->u, reference.u);
    EXPECT_EQ(p->v, reference.v);
  }
}

TEST(FrameConverter, BandsTogetherEqualTheWholeFrame) {
  GFrameConverter c;
  c.Setup(2, 300, 200, 160, 100, 1);
  std::vector<uint8_t> src = RandomPixels(size_t(300) * 4 * 200, 7);
  Planes whole(160, 100, 160, 80, 0), bands(160, 100, 160, 80, 0);
  RunKernel(static_cast<Kernel>(ScaleRgbToYuv420), c, src, 1200, whole, 0, 100);
  for (int32_t first = 0; first < 100; first += 34)
    RunKernel(static_cast<Kernel>(ScaleRgbToYuv420), c, src, 1200, bands, first, std::min(34, 100 - first));
  EXPECT_EQ(whole.y, bands.y);
  EXPECT_EQ(whole.u, bands.u);
  EXPECT_EQ(whole.v, bands.v);
}

TEST(FrameConverter, OddTargetWidthWritesTheLastChromaColumnOnlyWithRoom) {
  GFrameConverter c;
  c.Setup(2, 20, 8, 5, 4, 1);
  std::vector<uint8_t> src = RandomPixels(20 * 4 * 8, 3);
  for (Kernel k : ScaledKernels()) {
    Planes tight(5, 4, 5, 2, 0x5A);  // chroma stride 2 = 5 / 2: no room
    RunKernel(k, c, src, 80, tight, 0, 4);
    EXPECT_EQ(tight.y[4], 0x5A);
    EXPECT_NE(tight.y[3], 0x5A);
    Planes roomy(5, 4, 6, 3, 0x5A);
    RunKernel(k, c, src, 80, roomy, 0, 4);
    EXPECT_NE(roomy.u[2], 0x5A);
    EXPECT_NE(roomy.y[4], 0x5A);
  }
}

TEST(FrameConverter, ScaleTableOfATwoByTwoEnlargement) {
  GFrameConverter c;
  c.Setup(2, 2, 2, 4, 4, 1);
  const int32_t firstWeights[] = {128, 96, 32, 128};
  for (int32_t i = 0; i < 4; ++i) {
    for (const GScaleEntry* table : {c.m_horizontalTable, c.m_verticalTable}) {
      const GScaleEntry& e = table[i];
      EXPECT_EQ(e.firstWeight + e.centreWeight + e.lastWeight, 128);
      EXPECT_EQ(e.firstWeight, firstWeights[i]) << i;
      EXPECT_EQ(e.firstPair[0], e.firstWeight * 0x10001);
      EXPECT_EQ(e.lastPair[1], e.lastWeight * 0x10001);
    }
    EXPECT_GE(c.m_verticalTable[i].firstTap, 0);
    EXPECT_LE(c.m_verticalTable[i].lastTap, 1);
    EXPECT_LE(c.m_horizontalTable[i].lastTap, 4);  // bytes: pixel 1
  }
}

TEST(FrameConverter, TablesOfEveryFilterStayInsideAndSumTo128) {
  for (int32_t filter : {0, 1, 2}) {
    for (auto [s, t] : {std::pair{1920, 1280}, {7, 3}, {3, 7}, {1000, 9}, {5, 5}, {1, 9}, {640, 641}, {40000, 3}}) {
      GFrameConverter c;
      c.Setup(2, s, s, t, t, filter);
      for (int32_t i = 0; i < t + (t & 1); ++i) {
        const GScaleEntry& e = c.m_verticalTable[i];
        EXPECT_EQ(e.firstWeight + e.centreWeight + e.lastWeight, 128);
        for (int32_t w : {e.firstWeight, e.centreWeight, e.lastWeight}) {
          EXPECT_GE(w, 0);
          EXPECT_LE(w, 128);
        }
        for (int32_t tap : {e.firstTap, e.centreTap, e.lastTap}) {
          EXPECT_GE(tap, 0);
          EXPECT_LT(tap, s);
        }
      }
      if (t & 1) {
        EXPECT_EQ(0, std::memcmp(&c.m_horizontalTable[t], &c.m_horizontalTable[t - 1],
                                 sizeof(GScaleEntry)));
      }
    }
  }
}

TEST(FrameConverter, SetupRebuildsOnlyWhatChanged) {
  GFrameConverter c;
  c.Setup(1, 640, 480, 320, 240, 1);
  GScaleEntry* h = c.m_horizontalTable;
  const int32_t tap = h[5].firstTap;
  h[5].firstWeight = 999;  // a rebuild would restore it
  c.Setup(1, 640, 480, 320, 240, 1);
  EXPECT_EQ(c.m_horizontalTable[5].firstWeight, 999);
  c.Setup(2, 640, 480, 320, 240, 1);  // mode only: 3 to 4 bytes per pixel
  EXPECT_EQ(c.m_horizontalTable[5].firstWeight, 999);
  EXPECT_EQ(c.m_horizontalTable[5].firstTap, tap / 3 * 4);
  c.Setup(2, 640, 480, 320, 240, 2);  // filter change rebuilds
  EXPECT_NE(c.m_horizontalTable[5].firstWeight, 999);
  EXPECT_FALSE(c.Setup(2, 0, 480, 320, 240, 1));
  EXPECT_FALSE(c.Scale(nullptr, 0, nullptr, 0));
}

TEST(FrameConverter, DroppingWorkersStopsTheirThreads) {
  GFrameConverter c;
  std::atomic<int> bands{0};
  for (int32_t i = 0; i < 3; ++i) {
    auto* w = new GFrameWorker;
    w->converter = &c;
    c.m_workers[i] = w;
    w->thread = std::thread([w, &bands] {
      while (w->startEvent.Wait(INFINITE) && !w->quit.load()) {
        ++bands;
        w->doneEvent.Set();
      }
    });
  }
  c.m_workerCount = 3;
  c.m_workers[1]->startEvent.Set();
  ASSERT_TRUE(c.m_workers[1]->doneEvent.Wait(5000));
  c.Setup(2, 10, 10, 10, 10, 1);  // drops them all
  EXPECT_EQ(c.m_workerCount, 0);
  EXPECT_EQ(c.m_workers[0], nullptr);
  EXPECT_EQ(bands.load(), 1);
}

TEST(AspectFit, Table) {
  struct Case {
    SIZE source, box;
    int32_t mode;
    SIZE out;
  } cases[] = {
      {{640, 480}, {1280, 720}, 1, {640, 360}},
      {{640, 480}, {1280, 720}, 0, {853, 480}},
      {{640, 480}, {0, 720}, 1, {640, 480}},
      {{640, 480}, {1280, 0}, 0, {640, 480}},
      {{1280, 720}, {4, 3}, 1, {960, 720}},
      {{1280, 720}, {4, 3}, 2, {1280, 960}},
      {{1920, 1080}, {16, 9}, 1, {1920, 1080}},
  };
  for (const Case& t : cases) {
    SIZE box = t.box;
    FitAspectRatio(t.source, box, t.mode);
    EXPECT_EQ(box.cx, t.out.cx);
    EXPECT_EQ(box.cy, t.out.cy);
  }
  SIZE size{16, 9};
  CropSizeForAspect(640, 480, size);
  EXPECT_EQ(size.cx, 640);
  EXPECT_EQ(size.cy, 360);
}

// Our converter against FFmpeg's on a smooth picture: within 2 levels.
TEST(FrameConverter, MatchesFfmpegWithinTwoLevels) {
  const int32_t w = 96, h = 64;
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 255 / (w - 1));
      p[1] = uint8_t(y * 255 / (h - 1));
      p[2] = uint8_t(255 - (x + y) * 255 / (w + h - 2));
      p[3] = 255;
    }
  GFrameConverter c;
  c.Setup(2, w, h, w, h, 1);
  Planes ours(w, h, w, w / 2, 0);
  RunKernel(static_cast<Kernel>(RgbToYuv420), c, bgra, w * 4, ours, 0, h);

  const std::string dir = testing::TempDir();
  const std::string in = dir + "/image_conv_in.bgra", out = dir + "/image_conv_out.yuv";
  FILE* f = std::fopen(in.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(bgra.data(), 1, bgra.size(), f);
  std::fclose(f);
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                   "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i", in,
                                   "-sws_flags", "bilinear+accurate_rnd", "-pix_fmt", "yuv420p",
                                   "-f", "rawvideo", out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<uint8_t> theirs(size_t(w) * h * 3 / 2);
  f = std::fopen(out.c_str(), "rb");
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fread(theirs.data(), 1, theirs.size(), f), theirs.size());
  std::fclose(f);
  std::remove(in.c_str());
  std::remove(out.c_str());

  auto check = [](const std::vector<uint8_t>& a, const uint8_t* b, const char* plane) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    EXPECT_LE(worst, 2) << plane;
  };
  check(ours.y, theirs.data(), "Y");
  check(ours.u, theirs.data() + w * h, "U");
  check(ours.v, theirs.data() + w * h + w * h / 4, "V");
}

}  // namespace
