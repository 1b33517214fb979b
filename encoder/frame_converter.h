// The encoder's frame converter: RGB pictures into planar YUV 4:2:0, scaled
// with the two-tap filter, split into horizontal bands that up to five
// worker threads convert at once.
#pragma once

#include <cstdint>

class CEncFrameConverter {
 public:
  static constexpr int32_t kMaxWorkers = 5;

  CEncFrameConverter();
  ~CEncFrameConverter();
  CEncFrameConverter(const CEncFrameConverter&) = delete;
  CEncFrameConverter& operator=(const CEncFrameConverter&) = delete;

  // pixelMode: 0 = 3 bytes R,G,B; 1 = 3 bytes B,G,R; 2, 3 = 4 bytes B,G,R,X.
  bool Setup(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight,
             int32_t pixelMode, bool allowWorkers);
  // Converts the whole target rectangle; returns when every band is done.
  bool ConvertFrame(const uint8_t* src, int32_t srcStride, uint8_t* y, int32_t yStride, uint8_t* u,
                    int32_t uStride, uint8_t* v, int32_t vStride);

  bool IsReady() const { return m_ready; }
  int32_t PixelMode() const { return m_pixelMode; }
  int32_t WorkerCount() const { return m_workerCount; }
  // Worker threads started so far (they start with their first band).
  int32_t ThreadsStarted() const;

  // Workers for a frame: processors, target pixels / 65536, 5 and source
  // rows / 4, the smallest; 1 becomes 0.
  static int32_t WorkerCountFor(int32_t cpus, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight);
  // Rows of each band: the smallest even number not below the even target
  // height / workers; 0 without workers.
  static int32_t BandRows(int32_t dstHeight, int32_t workers);

 private:
  struct Impl;
  Impl* m_impl;
  bool m_ready = false;
  int32_t m_pixelMode = -1;
  int32_t m_workerCount = 0;
};
