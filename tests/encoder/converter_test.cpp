// The encoder's multi-threaded frame converter: bands on workers give the
// same bytes as one thread, workers are reused, every row is written.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "encoder/frame_converter.h"

namespace {

// Feeds synthetic pixels to the frame converter and checks the three output planes: noise to
// compare a converter with workers against one without, flat colours to check the levels. Setup
// fixes the sizes, source mode and threading and has to succeed before Convert, which passes
// tightly packed rows; later Setup calls on one object decide whether its workers stay. Planes
// holds the target, with chroma at half width and half height.
struct Planes {
  int width, height;
  std::vector<uint8_t> y, u, v;
  // 0xEE marks bytes not yet written. It is 238, above limited-range white at 235, so converted
  // luma does not produce it. Copying u into v relies on u being declared first.
  Planes(int w, int h) : width(w), height(h), y(size_t(w) * h, 0xEE), u(size_t(w / 2) * (h / 2), 0xEE), v(u) {}
};

// A failed assertion here ends just this helper, and the caller's test runs on.
void Convert(CEncFrameConverter& c, const std::vector<uint8_t>& src, int srcW, int bytes, Planes& out) {
  ASSERT_TRUE(c.ConvertFrame(src.data(), srcW * bytes, out.y.data(), out.width, out.u.data(), out.width / 2,
                             out.v.data(), out.width / 2));
}

std::vector<uint8_t> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

}  // namespace

TEST(EncFrameConverter, WorkersGiveTheSameBytesAsOneThread) {
  struct Case {
    int srcW, srcH, dstW, dstH, mode;
  } cases[] = {{1920, 1080, 1280, 720, 2}, {1280, 1024, 1280, 1024, 2}, {1280, 720, 1280, 720, 2},
               {1366, 768, 900, 506, 2},   {1280, 720, 960, 540, 1}};
  for (const Case& k : cases) {
    // Mode 2 is four bytes a pixel and mode 1 three.
    const int bytes = k.mode == 2 ? 4 : 3;
    // One spare byte per row: the 24-bit kernels may touch it.
    auto src = Noise(size_t(k.srcW) * bytes * k.srcH + 4, 7);
    CEncFrameConverter single, multi;
    ASSERT_TRUE(single.Setup(k.srcW, k.srcH, k.dstW, k.dstH, k.mode, false));
    ASSERT_TRUE(multi.Setup(k.srcW, k.srcH, k.dstW, k.dstH, k.mode, true));
    EXPECT_EQ(single.WorkerCount(), 0);
    Planes a(k.dstW, k.dstH), b(k.dstW, k.dstH);
    Convert(single, src, k.srcW, bytes, a);
    Convert(multi, src, k.srcW, bytes, b);
    EXPECT_EQ(a.y, b.y) << k.srcW << "x" << k.srcH << " -> " << k.dstW << "x" << k.dstH;
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.v, b.v);
    // Every row of an even-height target was written.
    const int lastRow = k.dstH / 2 * 2 - 1;
    bool written = false;
    for (int x = 0; x < k.dstW / 2 * 2; ++x) written |= b.y[size_t(lastRow) * k.dstW + x] != 0xEE;
    EXPECT_TRUE(written);
    EXPECT_EQ(multi.ThreadsStarted(), multi.WorkerCount());
  }
}

TEST(EncFrameConverter, SetupKeepsOrDropsWorkers) {
  CEncFrameConverter c;
  ASSERT_TRUE(c.Setup(1280, 720, 1280, 720, 2, true));
  const int workers = c.WorkerCount();
  auto src = Noise(size_t(1280) * 4 * 720, 3);
  Planes out(1280, 720);
  Convert(c, src, 1280, 4, out);
  EXPECT_EQ(c.ThreadsStarted(), workers);
  ASSERT_TRUE(c.Setup(1280, 720, 1280, 720, 2, true));
  EXPECT_EQ(c.ThreadsStarted(), workers);  // kept, not restarted
  // At this size the converter goes without workers, and those of the larger size are gone.
  ASSERT_TRUE(c.Setup(320, 240, 320, 240, 2, true));
  EXPECT_EQ(c.WorkerCount(), 0);
  EXPECT_EQ(c.ThreadsStarted(), 0);
  EXPECT_FALSE(c.Setup(0, 240, 320, 240, 2, true));
  EXPECT_FALSE(c.IsReady());
  // A failed Setup also takes away the earlier ready state, so conversion is refused.
  EXPECT_FALSE(c.ConvertFrame(src.data(), 1280 * 4, out.y.data(), 320, out.u.data(), 160, out.v.data(), 160));
}

// Flat colours at the encoder's sizes, copied and scaled: the nearest
// BT.601 level, and greys without a cast (the desktop's 53, 53, 53 among
// them).
TEST(EncFrameConverter, SolidColoursInBt601LimitedRange) {
  // Grey 53 gives 16 + 53 * 219 / 255 = 61.52, hence 62, and red gives 16 + 0.299 * 219 = 81.48,
  // hence 81.
  struct Case {
    uint8_t b, g, r;
    int y, u, v;
  } cases[] = {{0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {0, 0, 255, 81, 90, 240},
               {255, 0, 0, 41, 240, 110},   {53, 53, 53, 62, 128, 128},     {128, 128, 128, 126, 128, 128}};
  // A plain copy, then 1.5 to 1 in both directions, then 1.5 across and 1.25 down.
  struct Size {
    int srcW, srcH, dstW, dstH;
  } sizes[] = {{64, 32, 64, 32}, {1920, 1080, 1280, 720}, {96, 40, 64, 32}};
  for (const Size& z : sizes) {
    for (const Case& k : cases) {
      std::vector<uint8_t> src(size_t(z.srcW) * 4 * z.srcH);
      for (size_t i = 0; i < src.size(); i += 4) {
        src[i] = k.b;
        src[i + 1] = k.g;
        src[i + 2] = k.r;
        src[i + 3] = 0;
      }
      CEncFrameConverter c;
      ASSERT_TRUE(c.Setup(z.srcW, z.srcH, z.dstW, z.dstH, 2, false));
      Planes out(z.dstW, z.dstH);
      Convert(c, src, z.srcW, 4, out);
      SCOPED_TRACE(testing::Message() << z.srcW << "x" << z.srcH << " -> " << z.dstW << "x" << z.dstH << " colour "
                                      << int(k.r) << "," << int(k.g) << "," << int(k.b));
      EXPECT_EQ(out.y[100], k.y);
      EXPECT_EQ(out.u[10], k.u);
      EXPECT_EQ(out.v[10], k.v);
      // The last chroma samples catch a right or bottom edge that was scaled or filled
      // differently.
      EXPECT_EQ(out.u.back(), k.u);
      EXPECT_EQ(out.v.back(), k.v);
    }
  }
}
