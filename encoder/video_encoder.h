// The interface every video encoder (x264, NVENC, legacy CUDA) offers the
// encoder object: opened at Start with the object's sink, fed one frame at
// a time on the encode thread, drained and closed at Stop.
#pragma once

#include <cstdint>

#include "encoder/ferrox.h"

struct EncoderFrame;
struct x264_nal_t;

// Where a video encoder writes: the encoder object, which turns what it
// gets into packets for its outputs.
class IEncodedVideoSink {
 public:
  virtual ~IEncodedVideoSink() = default;
  // The settings the encoder opens with.
  virtual VideoStreamParams* GetVideoParams() = 0;
  // SPS, PPS and SEI in x264's NAL records (the NVIDIA encoders' headers
  // come in the same shape); each payload with its start code or length.
  virtual bool SetVideoHeaders(const x264_nal_t* nals) = 0;
  // One access unit; pts and dts count frame periods.
  virtual bool WriteVideo(const uint8_t* data, uint32_t size, int64_t pts, int64_t dts) = 0;
};

class IVideoEncoder {
 public:
  virtual ~IVideoEncoder() = default;
  // Reads the settings through output->GetVideoParams() and writes headers
  // and access units to output.
  virtual bool Open(IEncodedVideoSink* output) = 0;
  virtual bool Encode(const EncoderFrame* frame) = 0;
  // Writes what the encoder still holds, then closes; nothing when closed.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Whether it writes Annex-B start codes (else 4-byte lengths).
  virtual bool WritesAnnexB() const = 0;
  // The masks EncoderIsUsable reports; false when unusable here.
  virtual bool Probe(int* profileMask, int* presetMask, int* pixelFormatMask) = 0;
};
