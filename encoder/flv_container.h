// CFlvContainer: H.264 and AAC as FLV tags. Every operation assembles
// complete tags in the base buffer and ends with Flush, which writes them to
// the file, or hands them to a byte sink (the RTMP publisher's send queue).
// The blocks that begin the stream are kept in the header tags for replay
// after a reconnection.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/base_container.h"

// Where the FLV writer's finished blocks go when they go to no file.
class FlvByteSink {
 public:
  virtual ~FlvByteSink() = default;
  // One finished block (the file header with the metadata, a decoder
  // configuration, or one frame's tags), which the sink may change in place.
  // False with the last error set when it cannot take it: the block stays.
  virtual bool TakeTags(uint8_t* bytes, int32_t size) = 0;
};

class CFlvContainer : public CBaseContainer {
 public:
  // sink: the blocks go there instead of into a file.
  explicit CFlvContainer(FlvByteSink* sink = nullptr) : m_sink(sink) {}
  ~CFlvContainer() override;

  // A stream to the sink begins: the header tags of the last one dropped,
  // the times moved by timeOffsetMs.
  void BeginSinkStream(int64_t timeOffsetMs);
  bool Flush() override;
  // The timing of the block being handed to the sink.
  struct Timeline {
    int64_t ptsMs;
    int64_t presentationOffset;  // frame periods
    int64_t videoFrames;
    int64_t audioFrames;
  };
  Timeline CurrentTimeline() const;
  // The tags still to come start earlier by frames picture periods and ms
  // of sound (a sink that moved what it holds after a reconnection).
  void ShiftTimeline(int64_t frames, int64_t ms);
  // The lock every operation holds; a sink takes it for what it shares
  // with them.
  GLock& Lock() { return m_lock; }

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
  // Writes the sound held for the first picture; originMs is the file's 0
  // when no picture set it.
  bool ReleaseHeldAudio(int64_t originMs = 0);
  int64_t VideoOrigin(int64_t firstDts) override;

  // Picture and sound stand on one timeline, whose 0 is the earlier of the
  // first picture and the first sound. FLV stores no time below 0: a stream
  // whose first picture is shown after it is decoded (B-frames) starts its
  // decoding at 0 and its showing at the reorder delay, and the sound keeps
  // with it. The sound that comes before the first picture waits for it.
  static constexpr int64_t kMaxHeldAudioMs = 10000;
  struct HeldAudio {
    int64_t ptsMs;
    std::vector<uint8_t> bytes;
  };
  std::vector<HeldAudio> m_heldAudio;
  bool m_originKnown = false;
  // The sound's time that is the file's 0 (moved with the pictures' when a
  // reconnected stream starts again).
  int64_t m_audioOriginMs = 0;

  uint8_t m_audioTagFlags = 0;
  uint32_t m_framerateOffset = 0;
  uint32_t m_durationOffset = 0;
  uint32_t m_filesizeOffset = 0;
  uint32_t m_videoDataRateOffset = 0;
  uint32_t m_videoDataBytes = 0;
  bool m_aacHeaderWritten = false;
  FlvByteSink* m_sink = nullptr;
};
