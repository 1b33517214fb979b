// JPEG compression of thumbnails: scaled during the call, compressed on one
// thread, one callback a picture. The frames are the recorders' 32-bit
// pictures; this library scales them itself, as the capture library it
// stands in for does, and needs nothing of the suite's image library.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/files.h"
#include "platform/plexa/plexa.h"
#include "platform/plexa/x11.h"

namespace plexa {
namespace {

constexpr size_t kQueueLimit = 8;

// The picture formats taken (ids of the suite's pixel-format table): 32-bit
// ARGB and XRGB, blue first in memory; the fourth byte is not read.
constexpr int kFormatArgb32 = 25;
constexpr int kFormatXrgb32 = 29;

// Bilinear scaling of 4-byte pixels, sample centres aligned; the fourth
// byte of the result is 0xFF. bottomUp: the source's first row is the
// picture's last.
void ScaleBgrx(const uint8_t* source, int width, int rows, int stride, bool bottomUp, uint8_t* target,
               int targetWidth, int targetHeight) {
  // 16.16 fixed point: where the centre of each target pixel falls.
  auto position = [](int index, int from, int to) {
    const int64_t p = ((2 * int64_t(index) + 1) * from * 65536) / (2 * int64_t(to)) - 32768;
    return p < 0 ? int64_t(0) : p;
  };
  std::vector<int> x0(static_cast<size_t>(targetWidth)), fx(static_cast<size_t>(targetWidth));
  for (int x = 0; x < targetWidth; ++x) {
    const int64_t p = position(x, width, targetWidth);
    x0[size_t(x)] = std::min(int(p >> 16), width - 1);
    fx[size_t(x)] = x0[size_t(x)] + 1 < width ? int(p & 0xFFFF) >> 8 : 0;
  }
  auto row = [&](int y) { return source + ptrdiff_t(bottomUp ? rows - 1 - y : y) * stride; };
  for (int y = 0; y < targetHeight; ++y) {
    const int64_t p = position(y, rows, targetHeight);
    const int y0 = std::min(int(p >> 16), rows - 1);
    const int fy = y0 + 1 < rows ? int(p & 0xFFFF) >> 8 : 0;
    const uint8_t* top = row(y0);
    const uint8_t* bottom = row(std::min(y0 + 1, rows - 1));
    uint8_t* out = target + size_t(y) * size_t(targetWidth) * 4;
    for (int x = 0; x < targetWidth; ++x) {
      const int left = x0[size_t(x)] * 4;
      const int right = std::min(x0[size_t(x)] + 1, width - 1) * 4;
      const int wx = fx[size_t(x)];
      for (int c = 0; c < 3; ++c) {
        const int upper = top[left + c] * (256 - wx) + top[right + c] * wx;
        const int lower = bottom[left + c] * (256 - wx) + bottom[right + c] * wx;
        out[x * 4 + c] = uint8_t((upper * (256 - fy) + lower * fy + 32768) >> 16);
      }
      out[x * 4 + 3] = 0xFF;
    }
  }
}

struct Job {
  std::vector<uint8_t> bgra;
  int width = 0, height = 0;
  int quality = 90;
  std::string path;
  PlexaJpegCb cb = nullptr;
  void* user = nullptr;
};

class Compressor {
 public:
  ~Compressor() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
      m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
  }

  bool Add(Job job) {
    std::lock_guard lock(m_mutex);
    if (m_stop || m_jobs.size() >= kQueueLimit) return false;
    m_jobs.push_back(std::move(job));
    if (!m_thread.joinable()) m_thread = std::thread(&Compressor::Run, this);
    m_wake.notify_all();
    return true;
  }

 private:
  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      std::vector<uint8_t> jpeg;
      if (!EncodeJpeg(job.bgra.data(), job.width, job.height, job.width * 4, job.quality, jpeg)) continue;
      if (!job.path.empty()) {
        const int fd = os::OpenForWriting(job.path, O_TRUNC, 0644);
        if (FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr) {
          std::fwrite(jpeg.data(), 1, jpeg.size(), f);
          std::fclose(f);
        } else if (fd >= 0) {
          close(fd);
        }
      }
      if (job.cb) job.cb(jpeg.data(), int(jpeg.size()), job.user);
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  bool m_stop = false;
  std::thread m_thread;
};

Compressor& TheCompressor() {
  static Compressor compressor;
  return compressor;
}

}  // namespace
}  // namespace plexa

using namespace plexa;

int AddImgToCompress(int width, int height, int stride, int pixelFormat, const void* pixels, const char16_t* path,
                     PlexaJpegCb cb, void* user, int, int targetWidth, int targetHeight, int quality, int, int) {
  if (!pixels || width <= 0 || height == 0 || targetWidth <= 0 || targetHeight <= 0) return 0;
  if (targetWidth > 16384 || targetHeight > 16384) return 0;
  if (pixelFormat != kFormatArgb32 && pixelFormat != kFormatXrgb32) return 0;
  const int rows = height < 0 ? -height : height;
  if (width > 65536 || rows > 65536) return 0;
  if (stride == 0) stride = width * 4;
  if (stride < width * 4) return 0;
  Job job;
  job.width = targetWidth;
  job.height = targetHeight;
  job.quality = quality > 0 && quality <= 100 ? quality : 90;
  job.path = path ? Utf8(path) : std::string();
  job.cb = cb;
  job.user = user;
  job.bgra.resize(size_t(targetWidth) * targetHeight * 4);
  // The caller's pixels are only read here, during the call.
  ScaleBgrx(static_cast<const uint8_t*>(pixels), width, rows, stride, height < 0, job.bgra.data(), targetWidth,
            targetHeight);
  return TheCompressor().Add(std::move(job)) ? 1 : 0;
}
