// Stream records as the encoder object hands them to the writers.
#pragma once

#include <cstdint>

#include "encoder/ferrox.h"

// An AAC stream of 16-bit samples at 128 kbps with its two config bytes.
inline AudioStreamParams AacStreamParams(uint32_t rate, uint16_t channels, uint8_t asc0, uint8_t asc1) {
  AudioStreamParams a{};
  a.enabled = 1;
  a.channels = channels;
  a.bitsPerSample = 16;
  a.sampleRate = rate;
  a.kbps = 128;
  a.audioSpecificConfig[0] = asc0;
  a.audioSpecificConfig[1] = asc1;
  return a;
}
