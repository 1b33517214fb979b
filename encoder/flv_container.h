// CFlvContainer: H.264 and AAC in an FLV file. Every operation assembles
// complete tags in the base buffer and ends with Flush, which writes them to
// the file here and, in the RTMP publisher that derives from this class,
// queues them for sending. The blocks that begin the stream are kept in the
// header tags for replay after a reconnection.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/base_container.h"

class CFlvContainer : public CBaseContainer {
 public:
  CFlvContainer() = default;
  ~CFlvContainer() override;

  bool SetStreams(const VideoStreamParams* video, const AudioStreamParams* audio) override;
  bool SetVideoHeaders(const VideoCodecConfig& config) override;
  bool Close() override;

  // The first byte of every audio tag for a stream record.
  static uint8_t AudioTagFlags(const AudioStreamParams& audio);

 protected:
  bool WriteVideo(const MediaPacket& packet) override;
  bool WriteAudio(const MediaPacket& packet) override;
  void BeginTag(uint8_t type, uint32_t dataSize, int64_t timeMs);
  void EndTag(uint32_t dataSize) { PutU32(dataSize + 11); }
  // Sets the data size of the tag that begins at tagStart in the buffer.
  void SetTagDataSize(uint32_t tagStart, uint32_t dataSize);
  // Keeps the buffer's bytes from start on as one header-tag block.
  void KeepHeaderBlock(uint32_t start);
  void PutAacSequenceHeader();
  bool PutAudioTag(int64_t ptsMs, const uint8_t* data, uint32_t size);
  // Writes the sound held for the first picture, shifted as it says.
  bool ReleaseHeldAudio();

  // FLV stores no time below 0: a stream whose first picture is shown after
  // it is decoded (B-frames) starts its decoding at 0 and its showing at the
  // reorder delay, and the sound is shifted by the same delay to keep with
  // it. The sound that comes before the first picture waits for it.
  static constexpr int64_t kMaxHeldAudioMs = 10000;
  struct HeldAudio {
    int64_t ptsMs;
    std::vector<uint8_t> bytes;
  };
  std::vector<HeldAudio> m_heldAudio;
  bool m_audioShiftKnown = false;
  int64_t m_audioShiftMs = 0;

  uint8_t m_audioTagFlags = 0;
  uint32_t m_framerateOffset = 0;
  uint32_t m_durationOffset = 0;
  uint32_t m_filesizeOffset = 0;
  uint32_t m_videoDataRateOffset = 0;
  uint32_t m_videoDataBytes = 0;
  bool m_aacHeaderWritten = false;
};
