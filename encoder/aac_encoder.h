// AAC-LC encoding with FAAC's shape, over libavcodec's native "aac" encoder:
// Open reports the samples one Encode call takes (all channels) and the
// largest frame it can give; the configuration is read, changed and set
// back; Encode takes interleaved PCM and gives raw AAC frames (no ADTS),
// nothing while the encoder fills its start-up delay.
#pragma once

#include <cstdint>
#include <memory>

struct AacConfiguration {
  int32_t mpegVersion = 0;     // 0 = MPEG-4, 1 = MPEG-2
  int32_t aacObjectType = 2;   // 2 = LC, the only one supported
  int32_t allowMidside = 1;
  uint32_t bitRate = 64000;    // bit/s per channel
  int32_t outputFormat = 0;    // 0 = raw frames, 1 = ADTS (not supported)
  int32_t inputFormat = 1;     // kInput16Bit, kInput32Bit, kInputFloat
};

class AacEncoder {
 public:
  static constexpr int32_t kMpeg4 = 0;
  static constexpr int32_t kMpeg2 = 1;
  static constexpr int32_t kObjectLc = 2;
  static constexpr int32_t kInput16Bit = 1;
  static constexpr int32_t kInput32Bit = 3;
  static constexpr int32_t kInputFloat = 4;

  AacEncoder();
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  bool Open(uint32_t sampleRate, uint32_t channels, uint32_t* inputSamples, uint32_t* maxOutputBytes);
  bool IsOpen() const;
  AacConfiguration GetConfiguration() const { return m_config; }
  // False when the configuration cannot be encoded; the encoder is then
  // left as it was.
  bool SetConfiguration(const AacConfiguration& config);
  // The AudioSpecificConfig once configured; size 0 before.
  bool GetDecoderSpecificInfo(const uint8_t** data, uint32_t* size) const;
  // sampleCount interleaved samples (all channels) in the input format; a
  // full call is inputSamples. Returns the bytes of the AAC frame written to
  // out, 0 when none is ready, -1 on failure.
  int32_t Encode(const void* samples, uint32_t sampleCount, uint8_t* out, uint32_t outSize);
  // At the end: the frames the encoder still holds, one a call (the last of
  // them decodes to the end of the last samples given); 0 when none is
  // left, -1 on failure. No Encode after it.
  int32_t Flush(uint8_t* out, uint32_t outSize);
  void Close();

  // Index of a sample rate in the MPEG-4 table; -1 when not in it.
  static int32_t SampleRateIndex(uint32_t sampleRate);

 private:
  struct Codec;
  bool Configure();
  // The next packet into out: its bytes, 0 when none is ready, kNone when
  // none will come, -1 on failure.
  static constexpr int32_t kNone = -2;
  int32_t Receive(uint8_t* out, uint32_t outSize);

  std::unique_ptr<Codec> m_codec;
  AacConfiguration m_config;
  uint32_t m_sampleRate = 0;
  uint32_t m_channels = 0;
};
