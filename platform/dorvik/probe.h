// libavformat probing shared by the engine's calls.
#pragma once

#include <cstdint>
#include <string>

namespace dorvik {

struct ProbeResult {
  int64_t durationUs = 0;
  int64_t videoDurationUs = 0;  // the picture stream's own, 0 when not stated
  bool durationGuessed = false;  // from the bit rate and the file's size
  bool hasVideo = false;
  bool hasAudio = false;
  std::string videoCodec, audioCodec;
  int32_t width = 0, height = 0, videoBitrate = 0;
  double frameRate = 0, aspectRatio = 0;
  int32_t channels = 0, sampleRate = 0, audioBitrate = 0;
};

// Opens the path as a plain file (no other protocol) and reads its streams.
bool ProbeFile(const std::string& path, ProbeResult& out);

}  // namespace dorvik
