// Conversion of one source's packets (any PCM or float layout the device
// model hands out) into float frames of the recording's rate and channel
// count: the first two channels are kept (mono is spread or averaged), the
// rate is changed by linear interpolation.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/os/wintypes.h"

namespace sopra {

class SourceConverter {
 public:
  // False when the input format cannot be read.
  bool Init(const WAVEFORMATEX& in, uint32_t outRate, uint16_t outChannels);
  // Appends the converted frames to out (interleaved, outChannels each).
  void Push(const uint8_t* data, uint32_t frames, bool silent, std::vector<float>& out);

 private:
  float Read(const uint8_t* sample) const;

  bool m_float = false;
  uint32_t m_bytesPerSample = 0;
  uint32_t m_inChannels = 0;
  uint32_t m_blockAlign = 0;
  uint32_t m_inRate = 0;
  uint32_t m_outRate = 0;
  uint16_t m_outChannels = 0;
  double m_step = 1.0;  // input frames per output frame
  double m_pos = 0.0;   // where the next output lies after m_prev, in input frames
  bool m_havePrev = false;
  float m_prev[2] = {0, 0};
};

// True when the format is one SourceConverter reads.
bool ReadableFormat(const WAVEFORMATEX& format);

// Float frames to PCM of 8 (unsigned) or 16 bits, saturating.
void ToPcm(const float* in, size_t samples, uint16_t bits, uint8_t* out);

}  // namespace sopra
