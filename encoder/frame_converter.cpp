/*
 * Converts RGB pictures to planar YUV 4:2:0, scaling where the sizes differ, with the rows split
 * into bands for worker threads. Setup must succeed first: it chooses the worker count and builds
 * the tables. ConvertFrame then stores one shared job, wakes the workers and waits for them. The
 * events are what orders access to that job, so calls on one converter must not overlap.
 */
#include "encoder/frame_converter.h"

#include <algorithm>

#include "base/image/gframeconverter.h"
#include "encoder/x264_encoder.h"
#include "platform/os/wintypes.h"

struct CEncFrameConverter::Impl {
  GFrameConverter converter;
};

namespace {

bool ConvertBand(const GFrameConverter* c, int32_t rowCount, int32_t firstRow) {
  if (c->m_filter != 1) return false;
  // The block kernel reads 4-byte pixels: 3-byte sources take the scaling
  // kernel, which reads them at the table's offsets, even at equal sizes.
  const bool sameSize = c->m_sourceWidth == c->m_targetWidth && c->m_sourceHeight == c->m_targetHeight;
  if (sameSize && GFrameConverter::BytesPerPixel(c->m_pixelMode) == 4)
    return RgbToYuv420(c, c->m_job, firstRow, rowCount);
  return ScaleRgbToYuv420(c, c->m_job, firstRow, rowCount);
}

void WorkerBody(GFrameWorker* worker) {
  for (;;) {
    worker->startEvent.Wait(INFINITE);
    // Checked only after a wake-up, so stopping a worker takes both the quit flag and a start
    // signal.
    if (worker->quit.load()) return;
    ConvertBand(worker->converter, worker->rowCount, worker->firstRow);
    worker->doneEvent.Set();
  }
}

}  // namespace

CEncFrameConverter::CEncFrameConverter() : m_impl(new Impl) {}
CEncFrameConverter::~CEncFrameConverter() { delete m_impl; }

// The smallest limit wins: CPUs, one worker per 65536 target pixels, kMaxWorkers, and a quarter of
// the source rows. A 320x240 target gives 76800 / 65536 = 1, hence 0 workers. The 64-bit product
// cannot overflow.
int32_t CEncFrameConverter::WorkerCountFor(int32_t cpus, int32_t srcHeight, int32_t dstWidth,
                                           int32_t dstHeight) {
  int64_t n = cpus;
  n = std::min<int64_t>(n, int64_t(dstWidth) * dstHeight / 65536);
  n = std::min<int64_t>(n, kMaxWorkers);
  n = std::min<int64_t>(n, srcHeight / 4);
  // One worker is no better than the caller's own thread.
  return n <= 1 ? 0 : int32_t(n);
}

// Bands are even because two picture rows share one chroma row, which two workers must not both
// write. 1080 rows for 7 workers give 155, rounded up to 156.
int32_t CEncFrameConverter::BandRows(int32_t dstHeight, int32_t workers) {
  if (workers <= 0) return 0;
  const int32_t rows = dstHeight / 2 * 2;
  const int32_t band = (rows + workers - 1) / workers;
  return (band + 1) / 2 * 2;
}

bool CEncFrameConverter::Setup(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight,
                               int32_t pixelMode, bool allowWorkers) {
  GFrameConverter& c = m_impl->converter;
  const int32_t n =
      allowWorkers ? WorkerCountFor(CX264Encoder::AffinityCpuCount(), srcHeight, dstWidth, dstHeight) : 0;
  // Workers still needed keep their threads; the others are stopped.
  const int32_t slots = std::max(n, c.m_workerCount);
  for (int32_t i = 0; i < slots && i < kMaxWorkers; ++i) {
    if (i >= n) {
      c.DropWorker(i);
    } else if (!c.m_workers[i]) {
      c.m_workers[i] = new GFrameWorker;
      c.m_workers[i]->converter = &c;
    }
  }
  c.m_workerCount = n;
  m_workerCount = n;
  m_pixelMode = pixelMode;
  m_ready = c.UpdateTables(pixelMode, srcWidth, srcHeight, dstWidth, dstHeight, 1);
  return m_ready;
}

bool CEncFrameConverter::ConvertFrame(const uint8_t* src, int32_t srcStride, uint8_t* y, int32_t yStride,
                                      uint8_t* u, int32_t uStride, uint8_t* v, int32_t vStride) {
  if (!m_ready) return false;
  GFrameConverter& c = m_impl->converter;
  // Stored before any start signal, since the workers read it as soon as they wake.
  c.m_job = GYuvJob{src, srcStride, y, yStride, u, uStride, v, vStride};
  const int32_t rows = c.m_targetHeight / 2 * 2;
  const int32_t n = c.m_workerCount;
  const int32_t band = BandRows(c.m_targetHeight, n);
  if (n == 0 || band == 0) return ConvertBand(&c, rows, 0);
  int32_t handed = 0;
  int32_t started = 0;
  for (int32_t i = 0; i < n; ++i) {
    GFrameWorker* worker = c.m_workers[i];
    const int32_t count = std::min(band, rows - handed);
    // Rounding up can use the rows before the last worker: 16 rows for 7 workers make bands of 4,
    // and the fifth finds none left.
    if (count <= 0) break;
    worker->firstRow = handed;
    worker->rowCount = count;
    handed += count;
    worker->startEvent.Set();
    // The thread may start after its signal, because the event stays set until it is waited for.
    if (!worker->thread.joinable()) worker->thread = std::thread(WorkerBody, worker);
    ++started;
  }
  // Waits only for workers that were given a band; another would never signal. Returning earlier
  // would leave them using the caller's buffers.
  for (int32_t i = 0; i < started; ++i) c.m_workers[i]->doneEvent.Wait(INFINITE);
  return true;
}

int32_t CEncFrameConverter::ThreadsStarted() const {
  const GFrameConverter& c = m_impl->converter;
  int32_t count = 0;
  for (int32_t i = 0; i < kMaxWorkers; ++i)
    if (c.m_workers[i] && c.m_workers[i]->thread.joinable()) ++count;
  return count;
}
