/*
 * Writes a single elementary stream, video as Annex-B or audio as ADTS, and answers success for
 * the kind it does not keep. Bytes are gathered with PutBytes and leave through Flush, or through
 * FlushOrDrop, which is given the fill level from before the packet. The lock is held across each
 * whole write, so a frame and its header stay together.
 */
#include "encoder/raw_container.h"

#include "encoder/aac_encoder.h"
#include "platform/os/lasterror.h"

namespace {
constexpr uint32_t kAdtsBytes = 7;
constexpr uint32_t kAdtsMaxFrame = 0x1FFF;  // 13-bit frame length, header included
}  // namespace

bool CNakedStreamContainer::AdtsHeader(const AudioStreamParams& audio, uint32_t frameBytes, uint8_t out[7]) {
  const uint8_t* asc = audio.audioSpecificConfig;
  // The config packs 5 bits of object type, 4 of rate index and 4 of channels: bytes 0x12 0x10
  // give type 2, index 4 (44100 Hz) and 2 channels.
  uint32_t objectType = asc[0] >> 3;
  int32_t rateIndex = int32_t((asc[0] & 7) << 1 | asc[1] >> 7);
  uint32_t channels = (asc[1] >> 3) & 0xF;
  // ADTS has two bits for the profile, so only object types 1 to 4 fit. Anything else falls back
  // to the stream record.
  if (objectType < 1 || objectType > 4 || rateIndex > 12 || channels == 0) {
    objectType = AacEncoder::kObjectLc;
    rateIndex = AacEncoder::SampleRateIndex(audio.sampleRate);
    channels = audio.channels;
  }
  const uint32_t length = frameBytes + kAdtsBytes;
  if (rateIndex < 0 || rateIndex > 12 || channels == 0 || channels > 7 || length > kAdtsMaxFrame)
    return false;
  const uint32_t profile = objectType - 1;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, no CRC
  // With type 2, index 4, 2 channels and a 200-byte frame, length is 207 and bytes 2 to 6 become
  // 50 80 19 FF FC.
  out[2] = uint8_t(profile << 6 | uint32_t(rateIndex) << 2 | channels >> 2);
  out[3] = uint8_t((channels & 3) << 6 | length >> 11);
  out[4] = uint8_t(length >> 3);
  out[5] = uint8_t((length & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
  out[6] = 0xFC;
  return true;
}

void CNakedStreamContainer::PutAnnexB(const uint8_t* data, uint32_t size, bool* firstUnit) {
  if (m_videoParams.annexB) {
    PutBytes(size, data);
    *firstUnit = false;
    return;
  }
  PutPrefixedAsAnnexB(data, size, firstUnit);
}

bool CNakedStreamContainer::SetVideoHeaders(const VideoCodecConfig& config) {
  GAutoLock hold(m_lock);
  if (m_stream != Stream::kVideo) return true;
  m_headersWritten = 1;
  // Entry by entry: the encoders hand them over one after the other, but
  // nothing here relies on that.
  bool firstUnit = true;
  // One flag runs through all the sets, so they count as one call when the start code form is
  // chosen.
  for (const MediaBytes* set : {&config.sps, &config.pps, &config.sei}) {
    if (set->data && set->size > 0) PutAnnexB(set->data, set->size, &firstUnit);
  }
  return Flush();
}

bool CNakedStreamContainer::WriteVideo(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  if (m_stream != Stream::kVideo) return true;
  const uint32_t mark = m_used;
  bool firstUnit = true;
  if (packet.bytes.data) PutAnnexB(packet.bytes.data, packet.bytes.size, &firstUnit);
  bool dropped = false;
  return FlushOrDrop(mark, true, packet.bytes.data && packet.key, &dropped);
}

bool CNakedStreamContainer::WriteAudio(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  const uint8_t* data = packet.bytes.data;
  const uint32_t size = packet.bytes.size;
  if (m_stream != Stream::kAudio) return true;
  const uint32_t mark = m_used;
  if (data && size > 0) {
    // Frames of a stream marked adts are written as they come; a second header would break the
    // framing.
    if (!m_audioParams.adts) {
      uint8_t header[kAdtsBytes];
      if (!AdtsHeader(m_audioParams, size, header)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      PutBytes(kAdtsBytes, header);
    }
    PutBytes(size, data);
  }
  bool dropped = false;
  return FlushOrDrop(mark, false, false, &dropped);
}
