// CAviContainer: H.264 and AAC in a RIFF AVI file. AVI has no timestamps,
// so the video stream keeps a constant frame rate: a missing frame index
// becomes an empty video chunk. The header goes out with the parameter sets;
// the counts and sizes known only at the end are patched in by Close, which
// also writes the "idx1" index.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/base_container.h"

class CAviContainer : public CBaseContainer {
 public:
  // RIFF sizes and index offsets are 32 bits.
  static constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFull;
  // Win32 ERROR_FILE_TOO_LARGE: the file was ended at its size limit.
  static constexpr uint32_t kErrorFileTooLarge = 223;

  CAviContainer();
  ~CAviContainer() override;

  bool SetVideoHeaders(const VideoCodecConfig& config) override;
  bool Close() override;

  // The largest file this object writes, index included. A write that would
  // pass it ends the file (complete and closed) and fails with
  // kErrorFileTooLarge; later writes are dropped.
  void SetSizeLimit(uint64_t bytes) { m_sizeLimit = bytes; }
  // For tests: the limit of the objects made from now on; 0 restores
  // kMaxFileBytes.
  static void SetDefaultSizeLimitForTesting(uint64_t bytes);
  bool EndedAtLimit() const { return m_ended; }

  // Divides both numbers by their smallest common divisors, as the stream
  // headers carry frame rates and aspect ratios.
  static void ReduceRatio(uint32_t* a, uint32_t* b);

 protected:
  bool WriteVideo(const MediaPacket& packet) override;
  bool WriteAudio(const MediaPacket& packet) override;

 private:
  struct IndexEntry {
    uint32_t chunkId;  // FourCC as read little-endian
    uint32_t flags;
    uint32_t offset;  // of the chunk header from the "movi" FourCC
    uint32_t size;
  };
  static_assert(sizeof(IndexEntry) == 16);

  void Le16(uint16_t value);
  void Le32(uint32_t value);
  // Patches a little-endian size into bytes that are still in the buffer.
  void PatchBuffered(int64_t fileOffset, uint32_t value);
  bool WriteHeaders(const VideoCodecConfig& config);
  void PutVideoStreamList(const HeaderBody& sps, const HeaderBody& pps, const VideoCodecConfig& config);
  void PutAudioStreamList();
  void PutChunk(uint32_t chunkId, uint32_t flags, const uint8_t* data, uint32_t size);
  // Whether bytes more in "movi" and entries more in "idx1" stay in the limit.
  bool Fits(uint64_t moviBytes, uint64_t entries) const;
  // Completes and closes the file at the size limit; always false.
  bool EndAtLimit();
  // The final step of Close: counts, "idx1" and sizes.
  bool Finish();
  // One audio chunk into "movi".
  bool PutAudio(const MediaPacket& packet);

  uint32_t m_riffSizeOffset = 0;
  uint32_t m_totalFramesOffset = 0;
  uint32_t m_videoLengthOffset = 0;
  uint32_t m_audioLengthOffset = 0;
  uint32_t m_moviOffset = 0;
  uint32_t m_videoChunkId = 0;
  uint32_t m_audioChunkId = 0;
  uint32_t m_alignment = 16;
  std::vector<uint8_t> m_codecPrivate;  // SPS, PPS, SEI in Annex-B form
  std::vector<IndexEntry> m_index;
  bool m_haveDecodeIndex = false;
  int64_t m_lastDecodeIndex = 0;
  uint64_t m_sizeLimit;
  bool m_ended = false;
  // Sound encoded before the picture's first packet: the first chunks of the
  // sound stream once "movi" begins (dropping it would put the rest early).
  struct EarlyAudio {
    int64_t pts;
    std::vector<uint8_t> bytes;
  };
  std::vector<EarlyAudio> m_earlyAudio;
  size_t m_earlyAudioBytes = 0;
  static constexpr size_t kMaxEarlyAudioBytes = size_t(4) << 20;
};
