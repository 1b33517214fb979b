// JPEG compression of thumbnails: scaled during the call, compressed on one
// thread, one callback a picture.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/image/gimage.h"
#include "platform/os/files.h"
#include "platform/plexa/plexa.h"
#include "platform/plexa/x11.h"

namespace plexa {
namespace {

constexpr size_t kQueueLimit = 8;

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
  const int rows = height < 0 ? -height : height;
  const GPixelFormatInfo& info = GetPixelFormatInfo(pixelFormat);
  if (info.bits == 0) return 0;
  GImage source;
  // The caller's pixels are only read here, during the call.
  if (!source.Attach(stride, 0, width, rows, pixelFormat, static_cast<uint8_t*>(const_cast<void*>(pixels))))
    return 0;
  GImage scaled;
  if (!source.CopyTo(RECT{0, 0, width - 1, rows - 1}, scaled, SIZE{targetWidth, targetHeight}, 1, 0, kPixel32bitX8R8G8B8,
                     height < 0))
    return 0;
  Job job;
  job.width = targetWidth;
  job.height = targetHeight;
  job.quality = quality > 0 && quality <= 100 ? quality : 90;
  job.path = path ? Utf8(path) : std::string();
  job.cb = cb;
  job.user = user;
  job.bgra.resize(size_t(targetWidth) * targetHeight * 4);
  for (int y = 0; y < targetHeight; ++y)
    std::memcpy(job.bgra.data() + size_t(y) * targetWidth * 4, scaled.Row(y), size_t(targetWidth) * 4);
  return TheCompressor().Add(std::move(job)) ? 1 : 0;
}
