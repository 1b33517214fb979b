// What the outputs see of the encoded streams: packets and the video codec
// configuration, with nothing of the encoders that made them. The encoder
// object turns its encoders' NAL units and AAC frames into these and hands
// them to the outputs it owns.
#pragma once

#include <cstdint>

enum class MediaKind : uint8_t { kVideo, kAudio };

// Bytes that stay the caller's; valid for the one call they are passed to.
struct MediaBytes {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// One encoded frame.
// Video: one H.264 access unit, each NAL unit framed as the video stream
// record says (annexB: a start code before it, else its length as 4 bytes
// big-endian). pts and dts count frame periods, 1 / fps of that record.
// Audio: one raw AAC frame (no ADTS header); pts = dts, in milliseconds.
struct MediaPacket {
  MediaKind kind = MediaKind::kVideo;
  bool key = false;  // a decoder can start here: an IDR picture, or any audio frame
  int64_t pts = 0;
  int64_t dts = 0;
  MediaBytes bytes;
};

// The H.264 parameter sets that begin the video stream, each framed as the
// access units are; an entry of size 0 is absent. The AAC configuration
// travels in the audio stream record (audioSpecificConfig).
struct VideoCodecConfig {
  MediaBytes sps;
  MediaBytes pps;
  MediaBytes sei;
};
