/*
 * Reads a file's records through a short-lived engine handle, and reduces them to a length for
 * callers that need only that.
 */
#include "dubbing/media_probe.h"

#include <QFileInfo>
#include <cstring>
#include <string>

#include "dubbing/shared.h"

namespace tessaro {

bool ProbeMediaFile(const QString& path, AVFileInfo* file, AVVideoInfo* video, AVAudioInfo* audio) {
  if (!file || !video || !audio) return false;
  std::memset(file, 0, sizeof *file);
  std::memset(video, 0, sizeof *video);
  std::memset(audio, 0, sizeof *audio);
  std::string ansi;
  if (!ToAnsiPath(path, ansi)) return false;
  int32_t h = AV_Open();
  if (!h) return false;
  // A refused path skips the attribute call, yet the handle is closed either way.
  bool ok = AV_SetInputpath(h, ansi.c_str()) && AV_GetInputFileAttr(h, file, audio, video);
  AV_Close(h);
  return ok;
}

int64_t GetMediaDuration(const QString& path) {
  if (!QFileInfo::exists(path)) return 0;
  AVFileInfo f;
  AVVideoInfo v;
  AVAudioInfo a;
  if (!ProbeMediaFile(path, &f, &v, &a)) return 0;
  // Integer division drops the remainder: a duration of 2500999 gives 2500. Negative durations
  // count as 0.
  return f.duration > 0 ? f.duration / 1000 : 0;
}

}  // namespace tessaro
