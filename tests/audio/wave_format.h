// Plain PCM or float format records for the audio tests and benchmarks.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

inline WAVEFORMATEX PlainFormat(WORD tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = WORD(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}
