// AddImgToCompress: scaled during the call, one JPEG callback, read back by
// ffprobe and by libjpeg-turbo.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/plexa/plexa.h"
#include "tests/fixtures/pulse/pulse_daemon.h"

namespace {

// Feeds generated pictures to AddImgToCompress and checks the JPEGs that come back. The call
// answers 1 or 0 at once, while the JPEG arrives later through a callback. Result is that
// callback's user pointer: it copies the bytes and counts the calls under its mutex, and Wait
// blocks until the total reaches n or gives false after 20 seconds. A Result has to outlive its
// callback, so a test waits before letting one go out of scope. The queue test uses a gate of its
// own instead, to hold the compressor.
struct Result {
  std::mutex mutex;
  std::condition_variable wake;
  int calls = 0;
  std::vector<uint8_t> jpeg;
  static void Callback(const void* bytes, int count, void* user) {
    auto* r = static_cast<Result*>(user);
    std::lock_guard lock(r->mutex);
    ++r->calls;
    r->jpeg.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
    r->wake.notify_all();
  }
  bool Wait(int n) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }
};

TEST(JpegTest, ScaledCompressedOnceAndReadable) {
  const int w = 1280, h = 720, stride = w * 4;
  // Four coloured quarters; the source is freed straight after the call.
  auto* pixels = new uint8_t[size_t(stride) * h];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = pixels + size_t(y) * stride + x * 4;
      const bool right = x >= w / 2, bottom = y >= h / 2;
      p[0] = bottom ? 200 : 20;   // blue
      p[1] = right ? 180 : 40;    // green
      // Red is high in the top right and bottom left quarters, so a flipped picture would show.
      // Top right holds 20, 180, 220, which the check at 500, 60 expects.
      p[2] = right != bottom ? 220 : 30;  // red
      p[3] = 0xFF;
    }
  Result result;
  // The target keeps the shape: 720 x 600 / 1280 = 337.5, cut to 337.
  ASSERT_EQ(AddImgToCompress(w, h, stride, 29, pixels, u"", Result::Callback, &result, 0, 600, 337, 90, -1, -1), 1);
  delete[] pixels;
  ASSERT_TRUE(result.Wait(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.calls, 1);

  const std::string path = ::testing::TempDir() + "/thumb.jpg";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(result.jpeg.data(), 1, result.jpeg.size(), f);
  std::fclose(f);
  const auto probe = castdesk::test::RunProcess(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path}, 20000);
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.output, "mjpeg,600,337\n");

  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> decoded(600 * 337 * 4);
  ASSERT_EQ(tjDecompress2(tj, result.jpeg.data(), (unsigned long)result.jpeg.size(), decoded.data(), 600, 600 * 4, 337,
                          TJPF_BGRX, 0),
            0);
  tjDestroy(tj);
  // JPEG is lossy, so a channel may be off by 8. The points checked lie well inside their
  // quarters, which meet at 300 across and about 168 down.
  auto near = [&](int x, int y, int b, int g, int r) {
    const uint8_t* p = decoded.data() + (size_t(y) * 600 + x) * 4;
    EXPECT_NEAR(p[0], b, 8) << x << "," << y;
    EXPECT_NEAR(p[1], g, 8) << x << "," << y;
    EXPECT_NEAR(p[2], r, 8) << x << "," << y;
  };
  near(100, 60, 20, 40, 30);
  near(500, 60, 20, 180, 220);
  near(100, 280, 200, 40, 220);
  near(500, 280, 200, 180, 30);
}

TEST(JpegTest, PathGetsTheFileAndBadArgumentsAreRefused) {
  const std::string path = ::testing::TempDir() + "/file.jpg";
  std::remove(path.c_str());
  std::vector<uint8_t> pixels(64 * 48 * 4, 0x80);
  Result result;
  const std::u16string wide(path.begin(), path.end());
  ASSERT_EQ(AddImgToCompress(64, 48, 0, 29, pixels.data(), wide.c_str(), Result::Callback, &result, 0, 32, 24, 90, -1, -1),
            1);
  ASSERT_TRUE(result.Wait(1));
  // Opened straight after the callback, so the file has to be in place by then.
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // From here each call spoils one argument: no pixels, no width, no target width, an unknown
  // format. Each is refused by the return value 0.
  EXPECT_EQ(AddImgToCompress(64, 48, 0, 29, nullptr, u"", Result::Callback, &result, 0, 32, 24, 90, -1, -1), 0);
  EXPECT_EQ(AddImgToCompress(0, 48, 0, 29, pixels.data(), u"", Result::Callback, &result, 0, 32, 24, 90, -1, -1), 0);
  EXPECT_EQ(AddImgToCompress(64, 48, 0, 29, pixels.data(), u"", Result::Callback, &result, 0, 0, 24, 90, -1, -1), 0);
  EXPECT_EQ(AddImgToCompress(64, 48, 0, 99, pixels.data(), u"", Result::Callback, &result, 0, 32, 24, 90, -1, -1), 0);
}

// Rows bottom-up (a negative height) and padded strides reach the JPEG the
// right way up, scaled or not; both 32-bit formats are taken.
TEST(JpegTest, RowOrderStrideAndFormat) {
  struct Case {
    bool bottomUp;
    int stride;  // 0: width x 4
    int format;
    int targetWidth, targetHeight;
  } cases[] = {{false, 0, 29, 64, 48}, {true, 0, 29, 64, 48}, {true, 64 * 4 + 12, 25, 32, 24},
               {false, 64 * 4 + 12, 29, 40, 30}};
  for (const Case& c : cases) {
    const int w = 64, h = 48, stride = c.stride ? c.stride : w * 4;
    // The picture: a dark blue top half over a light red bottom half.
    std::vector<uint8_t> pixels(size_t(stride) * h, 0x55);
    for (int y = 0; y < h; ++y) {
      const bool top = y < h / 2;
      // Bottom-up puts picture row 0 last in memory: of 48 rows, y = 0 goes to row 47. The pointer
      // passed is still the start of the buffer; the negative height tells the order.
      const int row = c.bottomUp ? h - 1 - y : y;
      for (int x = 0; x < w; ++x) {
        uint8_t* p = pixels.data() + size_t(row) * stride + x * 4;
        p[0] = top ? 160 : 40;
        p[1] = top ? 30 : 60;
        p[2] = top ? 20 : 210;
        // The fourth byte is 0 here and 0xFF in the first test; the colours are expected whole in
        // both, so it must not act as opacity.
        p[3] = 0;
      }
    }
    Result result;
    ASSERT_EQ(AddImgToCompress(w, c.bottomUp ? -h : h, c.stride, c.format, pixels.data(), u"", Result::Callback,
                               &result, 0, c.targetWidth, c.targetHeight, 90, -1, -1),
              1);
    ASSERT_TRUE(result.Wait(1));
    std::lock_guard lock(result.mutex);
    const int tw = c.targetWidth, th = c.targetHeight;
    std::vector<uint8_t> decoded(size_t(tw) * th * 4);
    tjhandle tj = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(tj, result.jpeg.data(), (unsigned long)result.jpeg.size(), decoded.data(), tw, tw * 4, th,
                            TJPF_BGRX, 0),
              0);
    tjDestroy(tj);
    // Samples the middle column a quarter and three quarters down, such as rows 7 and 22 of 30,
    // clear of the colour edge at 15.
    for (const auto& [y, b, g, r] : {std::array<int, 4>{th / 4, 160, 30, 20}, std::array<int, 4>{th * 3 / 4, 40, 60, 210}}) {
      const uint8_t* p = decoded.data() + (size_t(y) * tw + tw / 2) * 4;
      EXPECT_NEAR(p[0], b, 10) << c.bottomUp << " " << c.format << " row " << y;
      EXPECT_NEAR(p[1], g, 10) << c.bottomUp << " " << c.format << " row " << y;
      EXPECT_NEAR(p[2], r, 10) << c.bottomUp << " " << c.format << " row " << y;
    }
  }
}

// A compressor held in a callback lets the queue fill: 8 wait, the next is refused.
TEST(JpegTest, QueueIsBounded) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable wake;
    bool entered = false;
    bool open = false;
    int calls = 0;
  };
  static Gate gate;
  auto cb = [](const void*, int, void*) {
    std::unique_lock lock(gate.mutex);
    ++gate.calls;
    gate.entered = true;
    gate.wake.notify_all();
    // The wait gives up the mutex, so the test can lock it and open the gate. Later callbacks find
    // open already true and pass straight through.
    gate.wake.wait(lock, [] { return gate.open; });
  };
  std::vector<uint8_t> pixels(64 * 48 * 4, 0x40);
  ASSERT_EQ(AddImgToCompress(64, 48, 0, 29, pixels.data(), u"", cb, nullptr, 0, 32, 24, 90, -1, -1), 1);
  {
    std::unique_lock lock(gate.mutex);
    // The first job must have left the queue before the rest are counted, or it could take one of
    // the 8 places.
    ASSERT_TRUE(gate.wake.wait_for(lock, std::chrono::seconds(20), [] { return gate.entered; }));
  }
  int queued = 0;
  for (int i = 0; i < 12; ++i) queued += AddImgToCompress(64, 48, 0, 29, pixels.data(), u"", cb, nullptr, 0, 32, 24, 90, -1, -1);
  // Of 12 tries 8 are taken and 4 answer 0. With the job held in the callback, that makes the 9
  // calls awaited below.
  EXPECT_EQ(queued, 8);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.wake.notify_all();
  }
  std::unique_lock lock(gate.mutex);
  EXPECT_TRUE(gate.wake.wait_for(lock, std::chrono::seconds(20), [] { return gate.calls == 9; }) || gate.calls == 9);
}

}  // namespace
