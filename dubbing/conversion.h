// One conversion, run on a worker thread from a copy of what the GUI holds.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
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
  // Written by the worker before it ends, read once it has been joined.
  // A conversion that ran and failed (a full disk included): where the part
  // that plays was kept ("" when it was removed), and whether an output that
  // was there before stays as it was.
  bool ranAndFailed = false;
  QString partialFile;
  bool outputKept = false;

  int32_t Progress();
  bool IsRunning();
  void Stop();
};

enum ConvertResult : int32_t { kConvertFailed = 0, kConvertDone = 1, kConvertDiskFull = 2 };

// True when the output names the video or one of the clips (same file).
bool OutputIsAnInput(const ConversionJob& job);

// The engine calls of one conversion; onStarted runs just before the blocking
// convert call. The output is written to a hidden temporary file in its
// folder (created 0666 less the umask, or with the mode of the output it
// replaces) and renamed onto it on success. When the conversion fails (a
// full disk included) an existing output stays as it was; the partial result
// is kept only when it plays: under the output's name when there was none,
// else under a new name beside it. Hidden partials that an ended or killed
// run left in the folder are removed first.
int32_t RunConversion(const ConversionJob& job, ConvertState& state, void (*onStarted)(void*), void* user);

// A picture size the user did not choose bounds the picture: the largest
// size of the source's aspect (its display aspect when it states one) that
// fits, in even numbers. Unknown source sizes leave width and height alone.
void FitPictureSize(int32_t sourceWidth, int32_t sourceHeight, double sourceAspect, int32_t& width,
                    int32_t& height);

// The line under the disk-full text of the result box: what became of an
// existing output and of the partial result (its file name, elided).
QString DiskFullDetails(bool outputKept, const QString& partialFile);

// The text of the result box for what RunConversion returned.
QString ConvertResultText(int32_t result, const ConvertState& state);

// Removes the hidden partials in the folder that no conversion holds any
// more (their run was killed) and that were last written a minute ago or
// more. Links and other files are left alone. Returns how many went.
int RemoveStalePartials(const std::string& folder);

}  // namespace tessaro
