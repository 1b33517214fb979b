// GFrameConverter: per-frame pixel work of the image library. It holds the
// two scale tables for one pair of sizes, the fixed-point BT.601 (limited
// range) RGB-to-YUV coefficients, and the worker slots of the encoder's
// multi-threaded frame converter, which keeps its records here so that every
// Setup and Release drops them.
//
// Not synchronised: workers may read the tables and the job concurrently and
// write disjoint row bands, but nothing writes the converter meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/os/event.h"

class GFrameConverter;

// One entry per target column (horizontal) or row (vertical).
struct GScaleEntry {
  int32_t firstTap;   // horizontal: byte offset in the row; vertical: row index
  int32_t centreTap;
  int32_t lastTap;
  int32_t firstWeight;  // 0..128; the three weights add up to 128
  int32_t centreWeight;
  int32_t lastWeight;
  int32_t firstPair[2];   // the weight in all four 16-bit halves
  int32_t centrePair[2];
  int32_t lastPair[2];
};
static_assert(sizeof(GScaleEntry) == 48);

// A worker of the encoder's frame converter: owned by the converter through
// its worker slots. The body waits on startEvent, returns when it wakes with
// quit set, otherwise converts its band and sets doneEvent.
struct GFrameWorker {
  GFrameConverter* converter = nullptr;
  os::Event startEvent{false, false};  // auto-reset
  os::Event doneEvent{false, false};   // auto-reset
  std::thread thread;                  // not joinable until the first job
  uint32_t threadId = 0;
  int32_t firstRow = 0;
  int32_t rowCount = 0;  // even
  std::atomic<bool> quit{false};
};

// The frame being converted, read by every worker.
struct GYuvJob {
  const uint8_t* source = nullptr;
  int32_t sourceStride = 0;
  uint8_t* y = nullptr;
  int32_t yStride = 0;
  uint8_t* u = nullptr;
  int32_t uStride = 0;
  uint8_t* v = nullptr;
  int32_t vStride = 0;
};

class GFrameConverter {
 public:
  static constexpr int32_t kMaxWorkers = 5;

  GFrameConverter() { Init(); }
  ~GFrameConverter() { Release(); }
  GFrameConverter(const GFrameConverter&) = delete;
  GFrameConverter& operator=(const GFrameConverter&) = delete;

  // Empty tables, pixel mode 1, filter 0, no workers; the coefficients set.
  // Only for a converter that holds nothing (construction does it).
  void Init();
  // Drops every worker (orderly: wakes it with quit set and joins it) and
  // frees both tables.
  void Release();
  // The BT.601 set and the alpha mask for the pixel mode (mode 0 with the
  // red and blue weights exchanged).
  void SetYuvCoefficients();

  // Drops all workers, then UpdateTables. Always true.
  bool Setup(int32_t pixelMode, int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth,
             int32_t targetHeight, int32_t filter);
  // Setup without touching the workers: stores mode and filter, rebuilds a
  // table only when its sizes or the filter changed, and otherwise rescales
  // the horizontal byte offsets when the bytes per pixel changed with the
  // mode. False (nothing changed) for non-positive sizes or a failed
  // allocation.
  bool UpdateTables(int32_t pixelMode, int32_t sourceWidth, int32_t sourceHeight,
                    int32_t targetWidth, int32_t targetHeight, int32_t filter);
  void BuildScaleTable(bool horizontal);

  // Scales sourceSize (from source) to targetSize (at target) with the
  // prepared tables and filter, 24-bit (mode 0, 1) or 32-bit (mode 2, 3)
  // pixels. False for a filter other than 0, 1, 2 or tables not built.
  bool Scale(const uint8_t* source, int32_t sourceStride, uint8_t* target,
             int32_t targetStride) const;

  // Worker slots: DropWorker stops the slot's thread (if any) and frees the
  // record; DropWorkers does so for every slot below the worker count and
  // sets the count to 0.
  void DropWorker(int32_t slot);
  void DropWorkers();

  static int32_t BytesPerPixel(int32_t pixelMode);

  // Fields, in the order of the record they stand for.
  GScaleEntry* m_horizontalTable = nullptr;
  GScaleEntry* m_verticalTable = nullptr;
  double m_horizontalRatio = 0;
  double m_verticalRatio = 0;
  int32_t m_horizontalCapacity = 0;
  int32_t m_verticalCapacity = 0;
  int32_t m_sourceWidth = 0;
  int32_t m_sourceHeight = 0;
  int32_t m_targetWidth = 0;
  int32_t m_targetHeight = 0;
  // Q15: Y, Cb, Cr sets, each multiplying blue, green, red and the alpha byte.
  int16_t m_coefficients[12] = {};
  uint32_t m_alphaMask = 0;
  int32_t m_pixelMode = 1;  // 0 RGB, 1 BGR (3 bytes); 2, 3 BGRX (4 bytes)
  int32_t m_filter = 0;     // 0 nearest, 1 two taps, 2 three taps
  uint8_t m_portable = 0;   // 1: portable kernels instead of SSE2 or AVX2
  GFrameWorker* m_workers[kMaxWorkers] = {};
  int32_t m_workerCount = 0;
  GYuvJob m_job;

 private:
  bool GrowTable(GScaleEntry*& table, int32_t& capacity, int32_t count);
  // One axis of UpdateTables: its table rebuilt when its sizes or the
  // filter changed (1), kept (0), or not held (-1, its sizes cleared).
  int UpdateAxis(bool horizontal, int32_t sourceSize, int32_t targetSize, bool filterChanged);
};

// RGB (blue, green, red, X bytes) to planar YUV 4:2:0, BT.601 limited range.
// Rows firstRow .. firstRow + rowCount - 1 (pairs; an odd last row is left
// alone) are converted: source row r, Y row r, chroma row r / 2, all
// addressed from the given pointers and strides.
//
// Block kernel: no scaling; the source has the converter's target width in
// 4-byte pixels. Chroma of each 2 x 2 block comes from its left column,
// averaged over its two rows; an odd last column is left unconverted.
bool RgbToYuv420_SSE2(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount);
bool RgbToYuv420_C(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                   uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                   int32_t vStride, int32_t firstRow, int32_t rowCount);
// The same in AVX2: only for processors that have it (ImageHasAvx2Kernels).
bool RgbToYuv420_AVX2(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount);
// Scaling kernel: two-tap sampling of the converter's source size to its
// target size (rows count target rows), 3- or 4-byte source pixels at the
// horizontal table's byte offsets. Chroma of each even column is the mean
// of its samples in both rows, rounded once. With an odd target width, the last
// chroma column is written (with one Y byte past the row) only when the Y
// stride exceeds the width and both chroma strides exceed width / 2.
bool ScaleRgbToYuv420_SSE2(const GFrameConverter* converter, const uint8_t* source,
                           int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                           int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                           int32_t rowCount);
bool ScaleRgbToYuv420_C(const GFrameConverter* converter, const uint8_t* source,
                        int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                        int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                        int32_t rowCount);
// The same in AVX2: only for processors that have it (ImageHasAvx2Kernels).
// Reads whole source rows of the converter's source width.
bool ScaleRgbToYuv420_AVX2(const GFrameConverter* converter, const uint8_t* source,
                           int32_t sourceStride, uint8_t* y, int32_t yStride, uint8_t* u,
                           int32_t uStride, uint8_t* v, int32_t vStride, int32_t firstRow,
                           int32_t rowCount);

// The kernels above as the converter's portable flag and the processor say:
// portable when the flag is set, otherwise AVX2 where the processor has it,
// else SSE2 (chosen once per process). These are the entry points for callers.
bool RgbToYuv420(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                 uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                 int32_t vStride, int32_t firstRow, int32_t rowCount);
bool ScaleRgbToYuv420(const GFrameConverter* converter, const uint8_t* source, int32_t sourceStride,
                      uint8_t* y, int32_t yStride, uint8_t* u, int32_t uStride, uint8_t* v,
                      int32_t vStride, int32_t firstRow, int32_t rowCount);
// Both from the converter's job values.
inline bool RgbToYuv420(const GFrameConverter* c, const GYuvJob& j, int32_t firstRow,
                        int32_t rowCount) {
  return RgbToYuv420(c, j.source, j.sourceStride, j.y, j.yStride, j.u, j.uStride, j.v, j.vStride,
                     firstRow, rowCount);
}
inline bool ScaleRgbToYuv420(const GFrameConverter* c, const GYuvJob& j, int32_t firstRow,
                             int32_t rowCount) {
  return ScaleRgbToYuv420(c, j.source, j.sourceStride, j.y, j.yStride, j.u, j.uStride, j.v,
                          j.vStride, firstRow, rowCount);
}

// Packed 4:2:2 (YUY2: Y0 U Y1 V; UYVY: U Y0 V Y1, BT.601 limited range) into
// 32-bit blue, green, red, 255 with the inverse of the converter's own
// coefficients, so that the converter gives the colours back. Reads at most
// 2 x width bytes a row: an odd last pixel takes the V of the pair before it
// (128 when there is none). False, writing nothing, for a size of 0 or
// less, a null pointer or a stride below a row.
bool PackedYuv422ToBgra(const uint8_t* source, int32_t sourceStride, bool uyvy, int32_t width, int32_t height,
                        uint8_t* target, int32_t targetStride);

// True when this build has the SSE2 kernels.
bool ImageHasSse2Kernels();
// True when this build has the AVX2 kernels and this processor can run them.
bool ImageHasAvx2Kernels();
