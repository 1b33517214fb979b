// One conversion, run on a worker thread from a copy of what the GUI holds.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dubbing/format_catalogue.h"

namespace tessaro {

struct MixSegment {
  QString filePath;
  int64_t startTime = 0;     // ms
  int64_t continueTime = 0;  // ms
  int32_t volume = 100;      // percent
};

// Everything the worker reads, taken from the GUI when the conversion starts.
struct ConversionJob {
  QString output;
  QString videoFile;
  QString targetExt;  // lower case
  bool keepFormat = false;
  TSelectFormatParam param;
  std::vector<MixSegment> music, records;
  bool disableOriginalAudio = false;
};

// The engine handle of the running conversion. The GUI polls and stops it
// under the same lock the worker holds while it clears and closes it.
struct ConvertState {
  std::mutex lock;
  int32_t handle = 0;
  std::atomic<bool> cancelled{false};

  int32_t Progress();
  bool IsRunning();
  void Stop();
};

enum ConvertResult : int32_t { kConvertFailed = 0, kConvertDone = 1, kConvertDiskFull = 2 };

// True when the output names the video or one of the clips (same file).
bool OutputIsAnInput(const ConversionJob& job);

// The engine calls of one conversion; onStarted runs just before the blocking
// convert call. The output is written to a temporary file in its folder and
// renamed onto it on success or disk full, else removed.
int32_t RunConversion(const ConversionJob& job, ConvertState& state, void (*onStarted)(void*), void* user);

}  // namespace tessaro
