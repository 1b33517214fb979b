// The engine's probe as the forms use it: a video's records and the length of
// sound files.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/dorvik/dorvik.h"

namespace tessaro {

// All three records must be given; they are zeroed first. False when the
// engine cannot open or read the file.
bool ProbeMediaFile(const QString& path, AVFileInfo* file, AVVideoInfo* video, AVAudioInfo* audio);
// Length in ms; 0 when the file is missing or cannot be probed.
int64_t GetMediaDuration(const QString& path);

}  // namespace tessaro
