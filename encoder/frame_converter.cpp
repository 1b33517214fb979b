#include "encoder/frame_converter.h"

struct CEncFrameConverter::Impl {};

CEncFrameConverter::CEncFrameConverter() : m_impl(new Impl) {}
CEncFrameConverter::~CEncFrameConverter() { delete m_impl; }

int32_t CEncFrameConverter::WorkerCountFor(int32_t cpus, int32_t srcHeight, int32_t dstWidth,
                                           int32_t dstHeight) {
  int64_t n = cpus;
  n = n < int64_t(dstWidth) * dstHeight / 65536 ? n : int64_t(dstWidth) * dstHeight / 65536;
  n = n < kMaxWorkers ? n : kMaxWorkers;
  n = n < srcHeight / 4 ? n : srcHeight / 4;
  if (n <= 1) return 0;
  return int32_t(n);
}

int32_t CEncFrameConverter::BandRows(int32_t dstHeight, int32_t workers) {
  if (workers <= 0) return 0;
  int32_t rows = dstHeight / 2 * 2;
  int32_t band = (rows + workers - 1) / workers;
  return (band + 1) / 2 * 2;
}

bool CEncFrameConverter::Setup(int32_t, int32_t, int32_t, int32_t, int32_t pixelMode, bool) {
  m_pixelMode = pixelMode;
  return false;
}

bool CEncFrameConverter::ConvertFrame(const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*, int32_t,
                                      uint8_t*, int32_t) {
  return false;
}
