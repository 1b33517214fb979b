// The interface every video encoder (x264, NVENC, legacy CUDA) offers the
// encoder object: opened at Start with the object as its output, fed one
// frame at a time on the encode thread, drained and closed at Stop.
#pragma once

#include <cstdint>

class CBaseContainer;
struct EncoderFrame;

class IVideoEncoder {
 public:
  virtual ~IVideoEncoder() = default;
  // Reads the settings through output->GetVideoParams() and writes headers
  // and access units to output.
  virtual bool Open(CBaseContainer* output) = 0;
  virtual bool Encode(const EncoderFrame* frame) = 0;
  // Writes what the encoder still holds, then closes; nothing when closed.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Whether it writes Annex-B start codes (else 4-byte lengths).
  virtual bool WritesAnnexB() const = 0;
  // The masks EncoderIsUsable reports; false when unusable here.
  virtual bool Probe(int* profileMask, int* presetMask, int* pixelFormatMask) = 0;
};
