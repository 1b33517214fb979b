// CNakedStreamContainer: the raw outputs. Output 7 is the H.264 elementary
// stream in Annex-B form, output 8 the AAC stream; each keeps only its own
// stream, so both files stand on their own. AAC frames are written as ADTS
// (a 7-byte header before each frame): raw frames one after the other carry
// neither their lengths nor their format, and no reader could split them.
#pragma once

#include <cstdint>

#include "encoder/base_container.h"

class CNakedStreamContainer : public CBaseContainer {
 public:
  enum class Stream { kVideo, kAudio };

  explicit CNakedStreamContainer(Stream stream) : m_stream(stream) {}

  bool SetVideoHeaders(const VideoCodecConfig& config) override;

  Stream Kind() const { return m_stream; }

  // The ADTS header of one raw AAC frame of a stream: profile, rate and
  // channels from its AudioSpecificConfig (or, when that is unusable, AAC-LC
  // at the record's rate and channels). False when ADTS cannot carry them.
  static bool AdtsHeader(const AudioStreamParams& audio, uint32_t frameBytes, uint8_t out[7]);

 protected:
  bool WriteVideo(const MediaPacket& packet) override;
  bool WriteAudio(const MediaPacket& packet) override;

 private:
  // Appends access units in Annex-B form: unchanged, or with start codes in
  // place of the lengths (the long form before the first unit of a call).
  void PutAnnexB(const uint8_t* data, uint32_t size, bool* firstUnit);

  Stream m_stream;
};
