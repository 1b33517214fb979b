// CBaseContainer: the abstract output writer. Every output (FLV, MP4, AVI,
// raw streams, RTMP) derives from it; the encoder object owns them and
// hands them neutral packets (media_packet.h). The base holds the assembly
// buffer, the file, copies of the stream records, the timing steps that
// turn frame indices and audio times into milliseconds, and the scan that
// finds H.264 parameter sets in an access unit.
#pragma once

#include <cstdint>
#include <deque>

#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gstring.h"
#include "encoder/ferrox.h"
#include "encoder/media_packet.h"

// Visits the NAL units of an Annex-B access unit: (body, length) each.
template <typename Visit>
inline void ForEachAnnexBUnit(const uint8_t* data, uint32_t size, Visit visit) {
  uint32_t i = 0;
  int64_t bodyStart = -1;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (bodyStart >= 0) {
        uint32_t end = i;
        if (end > uint32_t(bodyStart) && data[end - 1] == 0) --end;  // the 4-byte form
        visit(data + bodyStart, end - uint32_t(bodyStart));
      }
      i += 3;
      bodyStart = i;
    } else {
      ++i;
    }
  }
  if (bodyStart >= 0 && uint32_t(bodyStart) < size) visit(data + bodyStart, size - uint32_t(bodyStart));
}

// Visits the units of data with 4-byte big-endian length prefixes: (body,
// length) each. A zero length or one that runs past the data ends the walk.
template <typename Visit>
inline void ForEachPrefixedUnit(const uint8_t* data, uint32_t size, Visit visit) {
  uint32_t pos = 0;
  while (size - pos > 4) {
    const uint32_t length = uint32_t(data[pos]) << 24 | uint32_t(data[pos + 1]) << 16 |
                            uint32_t(data[pos + 2]) << 8 | data[pos + 3];
    if (length == 0 || length > size - pos - 4) break;
    visit(data + pos + 4, length);
    pos += 4 + length;
  }
}

inline constexpr uint8_t kLongStartCode[4] = {0, 0, 0, 1};
inline constexpr uint8_t kShortStartCode[3] = {0, 0, 1};

class CBaseContainer {
 public:
  CBaseContainer() = default;
  virtual ~CBaseContainer();
  CBaseContainer(const CBaseContainer&) = delete;
  CBaseContainer& operator=(const CBaseContainer&) = delete;

  virtual bool Open(const char16_t* path, int64_t timeOffset);
  virtual bool SetStreams(const VideoStreamParams* video, const AudioStreamParams* audio);
  virtual VideoStreamParams* GetVideoParams() { return &m_videoParams; }
  virtual AudioStreamParams* GetAudioParams() { return &m_audioParams; }
  // The parameter sets; an empty config where a stream has none.
  virtual bool SetVideoHeaders(const VideoCodecConfig& config) = 0;
  // One access unit or AAC frame, to WriteVideo or WriteAudio by its kind.
  bool WritePacket(const MediaPacket& packet) {
    return packet.kind == MediaKind::kVideo ? WriteVideo(packet) : WriteAudio(packet);
  }
  virtual bool Close();
  virtual bool Flush();

  bool IsOpen() const { return m_open != 0; }

  // What the encoder object asks of every output, whatever it writes to.
  // Connected: what it is given reaches its destination (a file: while open).
  virtual bool IsConnected() const { return IsOpen(); }
  // In its own reconnection loop after a loss.
  virtual bool IsReconnecting() const { return false; }
  // Media held for sending, in ms of stream time (a file holds none).
  virtual int64_t QueuedMs() const { return 0; }
  // The output's own policy asks for fewer pictures now: it is falling
  // behind real time. The encoder drops input frames while any output asks.
  virtual bool WantsInputDropped() const { return false; }
  // Bytes assembled or taken that the file has not received yet (a full
  // disk); they go out first at the next write.
  virtual int64_t HeldBytes() {
    GAutoLock hold(m_lock);
    return m_used;
  }

  // The bound of a file output's held bytes: FERROX_MAX_HELD_MB (1 to
  // 65536) when set, else 256 MiB. Read by each Open.
  static int64_t HeldBytesLimit();
  static constexpr int64_t kDefaultMaxHeldBytes = int64_t(256) << 20;
  int64_t BytesFlushed() const { return m_flushed; }
  const GRingArray<GBuffer>& HeaderTags() const { return m_headerTags; }

  struct HeaderBody {
    const uint8_t* data;
    uint32_t size;
  };
  // SPS, PPS and SEI bodies without start code or length; {null, 0} when absent.
  void GetHeaderBodies(const VideoCodecConfig& config, HeaderBody out[3]) const;

 protected:
  // In the base the timing steps; every writer runs them first.
  virtual bool WriteVideo(const MediaPacket& packet);
  virtual bool WriteAudio(const MediaPacket& packet);
  // The decode index that is the file's time 0, asked at the first picture
  // (its decode index given): that picture's own, unless a writer puts the
  // sound before it on the same timeline.
  virtual int64_t VideoOrigin(int64_t firstDts) { return firstDts; }
  void PutByte(uint8_t value);
  void PutU16(uint16_t value);
  void PutU24(uint32_t value);
  void PutU32(uint32_t value);
  bool PutBytes(uint32_t size, const void* bytes);
  void PutFourCC(const char* text);
  void PutAmfString(const char* text);
  void PutAmfNumber(double value);
  bool PatchU32(int64_t fileOffset, uint32_t value);
  bool PatchAmfNumber(int64_t fileOffset, double value);
  // Appends length-prefixed units in Annex-B form: the long start code
  // before the first unit while *firstUnit is set, the short one before the
  // others.
  void PutPrefixedAsAnnexB(const uint8_t* data, uint32_t size, bool* firstUnit);
  // Collects the SPS, PPS and SEI that lead an access unit and hands them to
  // SetVideoHeaders; moves data and size to the first other unit.
  bool ScanHeaders(const uint8_t** data, uint32_t* size);
  // For writers that need the parameter sets before any picture: takes them
  // from the frame while none came (its bytes then begin after them), then
  // runs the timing step. False with ERROR_INVALID_PARAMETER while there
  // are still none.
  bool TimePictureAfterHeaders(MediaPacket* frame);
  void Reset();
  // Ends a frame whose bytes begin at mark in the buffer: flushes, and when
  // the file refuses them and the held bytes pass the bound, takes them out
  // again (the newest go first, so what is held stays whole tags). After a
  // dropped picture the pictures up to the next key picture go too, since
  // nothing could decode them (those are part of the drop already reported:
  // true). *dropped tells the writer to forget the frame's other traces; the
  // result is otherwise Flush's, or DroppedFrame's.
  bool FlushOrDrop(uint32_t mark, bool video, bool key, bool* dropped);
  // The result of a dropped frame: false with ERROR_NOT_ENOUGH_MEMORY for
  // the first one while the disk stays full (the output-error event reports
  // it once), true for the others.
  bool DroppedFrame();
  // Whether a picture must go because an earlier one went.
  bool AwaitingKey(bool video, bool key) const { return video && m_awaitKey && !key; }
  // Offset in the file of the next byte put into the buffer.
  int64_t WriteOffset() const { return m_flushed + m_used; }

  uint8_t m_open = 0;
  int m_file = -1;
  uint8_t* m_buffer = nullptr;
  uint32_t m_used = 0;
  uint32_t m_capacity = 0;
  int64_t m_flushed = 0;
  int64_t m_wholeEnd = 0;          // the file holds whole units up to here
  std::deque<int64_t> m_unitEnds;  // where units end in the bytes not yet written
  int64_t m_firstVideoDts = 0;
  int64_t m_firstAudioPts = 0;
  int64_t m_lastAudioPts = 0;
  double m_framePeriod = 0;
  int64_t m_dtsMs = 0;
  int64_t m_ptsMs = 0;
  int64_t m_prevPresentationOffset = 0;
  int64_t m_presentationOffset = 0;
  int64_t m_timeOffset = 0;
  int64_t m_videoFrames = 0;
  int64_t m_audioFrames = 0;
  uint8_t m_headersWritten = 0;
  int32_t m_nalType = 0;      // of the picture's first NAL unit
  bool m_keyPicture = false;  // an IDR picture, also behind parameter sets repeated before it
  VideoStreamParams m_videoParams{};
  AudioStreamParams m_audioParams{};
  GRingArray<GBuffer> m_headerTags;
  GLock m_lock;
  int64_t m_maxHeld = kDefaultMaxHeldBytes;
  bool m_awaitKey = false;      // a picture was dropped: the next must be a key picture
  bool m_dropReported = false;  // the drops since the held bytes last went out were reported

 private:
  bool Grow(uint32_t extra);
};

// NAL unit type (low five bits of the header byte).
inline int NalType(uint8_t header) { return header & 0x1F; }

// Whether an access unit holds an IDR picture.
inline bool HoldsIdrPicture(const uint8_t* data, uint32_t size, bool annexB) {
  bool idr = false;
  auto check = [&](const uint8_t* unit, uint32_t length) { idr |= length > 0 && NalType(unit[0]) == 5; };
  if (annexB)
    ForEachAnnexBUnit(data, size, check);
  else
    ForEachPrefixedUnit(data, size, check);
  return idr;
}
