// Packets for the writer tests, made as the encoder object makes them.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/base_container.h"

inline MediaPacket VideoPacket(const uint8_t* data, uint32_t size, int64_t pts, int64_t dts) {
  const bool annexB = data && size >= 4 && data[0] == 0 && data[1] == 0 &&
                      (data[2] == 1 || (data[2] == 0 && data[3] == 1));
  return {MediaKind::kVideo, data && HoldsIdrPicture(data, size, annexB), pts, dts, {data, size}};
}

inline MediaPacket AudioPacket(int64_t ptsMs, const uint8_t* data, uint32_t size) {
  return {MediaKind::kAudio, true, ptsMs, ptsMs, {data, size}};
}

// The parameter sets held apart, each in its own allocation.
inline VideoCodecConfig CodecConfig(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                                    const std::vector<uint8_t>& sei) {
  auto bytes = [](const std::vector<uint8_t>& v) { return MediaBytes{v.data(), uint32_t(v.size())}; };
  return {bytes(sps), bytes(pps), bytes(sei)};
}
