/*
 * Builds an FLV stream in the base class's buffer and passes it on, block by block, through Flush
 * to a file or a sink. SetStreams comes first with the file header and metadata, SetVideoHeaders
 * adds the decoder configurations, and WriteVideo and WriteAudio then add one tag per frame. Sound
 * that arrives before the first picture is held until the time that counts as 0 is known. Close
 * writes what is still held and, for a file, patches metadata numbers that are known only at the
 * end.
 */
#include "encoder/flv_container.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 18;


}  // namespace

// The qualified call runs this class's Close while its members still exist, so held sound and the
// metadata patches are not lost.
CFlvContainer::~CFlvContainer() { CFlvContainer::Close(); }

void CFlvContainer::BeginSinkStream(int64_t timeOffsetMs) {
  GAutoLock hold(m_lock);
  m_headerTags.Clear();
  m_timeOffset = timeOffsetMs;
}

// Takes no lock itself; the operations here call it with m_lock held. When the sink refuses a
// block, m_used and m_flushed stay as they were, so the bytes remain in the buffer.
bool CFlvContainer::Flush() {
  if (!m_sink) return CBaseContainer::Flush();
  if (m_used == 0) return true;
  if (!m_sink->TakeTags(m_buffer, int32_t(m_used))) return false;
  m_flushed += m_used;
  m_used = 0;
  return true;
}

CFlvContainer::Timeline CFlvContainer::CurrentTimeline() const {
  return {m_ptsMs, m_presentationOffset, m_videoFrames, m_audioFrames};
}

// Raising an origin makes later times smaller, since they are measured from it. Both presentation
// offsets move by the same amount, which keeps their difference, the last picture's length in
// Close, unchanged.
void CFlvContainer::ShiftTimeline(int64_t frames, int64_t ms) {
  m_firstVideoDts += frames;
  m_presentationOffset -= frames;
  m_prevPresentationOffset -= frames;
  m_audioOriginMs += ms;
}

// The high four bits say AAC; below them come two bits of rate, one of sample size and one for
// stereo. 48000 Hz, 16 bits and 2 channels give 0xA0 + 12 + 2 + 1 = 0xAF.
uint8_t CFlvContainer::AudioTagFlags(const AudioStreamParams& audio) {
  uint8_t flags = 0xA0;
  if (audio.sampleRate >= 44100) flags |= 12;
  else if (audio.sampleRate >= 22050) flags |= 8;
  else if (audio.sampleRate >= 11025) flags |= 4;
  if (audio.bitsPerSample != 8) flags |= 2;
  if (audio.channels != 1) flags |= 1;
  return flags;
}

// Puts the 11 bytes that begin a tag. The time's low 24 bits come first and its top 8 bits after
// them: 0x01234567 is stored as 23 45 67 01.
void CFlvContainer::BeginTag(uint8_t type, uint32_t dataSize, int64_t timeMs) {
  PutByte(type);
  PutU24(dataSize);
  PutU24(uint32_t(timeMs) & 0xFFFFFF);
  PutByte(uint8_t(uint32_t(timeMs) >> 24));
  PutU24(0);
}

void CFlvContainer::SetTagDataSize(uint32_t tagStart, uint32_t dataSize) {
  if (!m_buffer || m_used < tagStart + 4) return;
  m_buffer[tagStart + 1] = uint8_t(dataSize >> 16);
  m_buffer[tagStart + 2] = uint8_t(dataSize >> 8);
  m_buffer[tagStart + 3] = uint8_t(dataSize);
}

// Must run before Flush, because a flush resets m_used and start then no longer marks the block.
void CFlvContainer::KeepHeaderBlock(uint32_t start) {
  if (m_used > start) m_headerTags.PushBack(GBuffer(m_buffer + start, int32_t(m_used - start)));
}

bool CFlvContainer::SetStreams(const VideoStreamParams* video, const AudioStreamParams* audio) {
  GAutoLock hold(m_lock);
  if (!CBaseContainer::SetStreams(video, audio)) return false;
  // An offset of 0 means that there is no number to patch, and Close skips it.
  m_framerateOffset = m_durationOffset = m_filesizeOffset = m_videoDataRateOffset = 0;
  m_videoDataBytes = 0;
  m_aacHeaderWritten = false;
  m_audioTagFlags = 0;
  m_heldAudio.clear();
  m_originKnown = false;
  m_audioOriginMs = 0;
  const bool hasVideo = m_videoParams.enabled != 0;
  const bool hasAudio = m_audioParams.enabled != 0;
  const uint32_t start = m_used;

  PutFourCC("FLV");
  PutByte(1);
  PutByte(uint8_t((hasVideo ? 1 : 0) + (hasAudio ? 4 : 0)));
  PutU32(9);
  PutU32(0);

  const uint32_t scriptTag = m_used;
  // The size is 0 for now and is set below, once the length of the metadata is known.
  BeginTag(kTagScript, 0, 0);
  PutByte(2);
  PutAmfString("onMetaData");
  PutByte(8);
  // These counts must match the number calls below: 7 for video and 4 for audio.
  PutU32((hasVideo ? 7 : 0) + (hasAudio ? 4 : 0));
  // Offsets point at the 8-byte number, after its marker byte.
  auto number = [&](const char* key, double value) -> uint32_t {
    PutAmfString(key);
    uint32_t offset = uint32_t(WriteOffset() + 1);
    PutAmfNumber(value);
    return offset;
  };
  if (hasVideo) {
    number("width", m_videoParams.encWidth);
    number("height", m_videoParams.encHeight);
    uint32_t framerate = number("framerate", m_videoParams.fps);
    // Only variable-rate input gets its frame rate patched at the end; otherwise the configured
    // fps stands.
    if (m_videoParams.vfrInput == 1) m_framerateOffset = framerate;
    number("videocodecid", 7);
    m_durationOffset = number("duration", 0);
    m_filesizeOffset = number("filesize", 0);
    m_videoDataRateOffset = number("videodatarate", m_videoParams.bitrate);
  }
  if (hasAudio) {
    number("audiodatarate", m_audioParams.kbps);
    number("audiosamplerate", double(m_audioParams.sampleRate));
    number("stereo", m_audioParams.channels);
    number("audiocodecid", 10);
    m_audioTagFlags = AudioTagFlags(m_audioParams);
  }
  PutU16(0);
  PutByte(9);
  // The 11 bytes of the tag's own header are not part of its data size; EndTag adds them back for
  // the trailing size.
  const uint32_t dataSize = m_used - scriptTag - 11;
  SetTagDataSize(scriptTag, dataSize);
  EndTag(dataSize);
  KeepHeaderBlock(start);
  return Flush();
}

// The 4 data bytes are the flags, the packet type 0 for a configuration, and two bytes of
// AudioSpecificConfig.
void CFlvContainer::PutAacSequenceHeader() {
  BeginTag(kTagAudio, 4, 0);
  PutByte(m_audioTagFlags);
  PutByte(0x00);
  PutBytes(2, m_audioParams.audioSpecificConfig);
  EndTag(4);
  m_aacHeaderWritten = true;
}

bool CFlvContainer::SetVideoHeaders(const VideoCodecConfig& config) {
  GAutoLock hold(m_lock);
  const uint32_t start = m_used;
  if (m_videoParams.enabled) {
    HeaderBody body[3];
    GetHeaderBodies(config, body);
    const HeaderBody& sps = body[0];
    const HeaderBody& pps = body[1];
    // The configuration record copies bytes 1 to 3 of the SPS (profile, compatibility, level), so
    // a shorter one gets no video tag.
    if (sps.size >= 4) {
      // 5 bytes of video tag prefix, 6 of record start, then each parameter set behind its count
      // and 16-bit length. An SPS of 20 bytes and a PPS of 4 give 5 + 6 + 2 + 20 + 1 + 2 + 4 = 40.
      const uint32_t dataSize = 5 + 6 + 2 + sps.size + 1 + 2 + pps.size;
      BeginTag(kTagVideo, dataSize, 0);
      PutByte(0x17);
      PutByte(0x00);
      PutU24(0);
      PutByte(1);
      PutByte(sps.data[1]);
      PutByte(sps.data[2]);
      PutByte(sps.data[3]);
      // The low two bits hold the length-prefix size minus one, so 3 announces the 4-byte lengths
      // that WriteVideo puts before each unit.
      PutByte(0xFF);
      PutByte(0xE1);
      PutU16(uint16_t(sps.size));
      PutBytes(sps.size, sps.data);
      PutByte(1);
      PutU16(uint16_t(pps.size));
      PutBytes(pps.size, pps.data);
      EndTag(dataSize);
    }
  }
  if (m_audioParams.enabled && !m_aacHeaderWritten) PutAacSequenceHeader();
  KeepHeaderBlock(start);
  bool ok = Flush();
  m_headersWritten = 1;
  return ok;
}

bool CFlvContainer::WriteVideo(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  // ScanHeaders gets pointers to the data and size, so it works on a copy and the caller's packet
  // stays as it is.
  MediaPacket frame = packet;
  if (!m_videoParams.enabled || !frame.bytes.data || frame.bytes.size <= 4) return false;
  if (!m_headersWritten) m_headersWritten = ScanHeaders(&frame.bytes.data, &frame.bytes.size) ? 1 : 0;
  if (!CBaseContainer::WriteVideo(frame)) return false;
  const uint8_t* data = frame.bytes.data;
  const uint32_t size = frame.bytes.size;

  // Annex-B units get their lengths on the way in: the tag's size is set
  // once they are all in, so the access unit is walked only once.
  const uint32_t tagStart = m_used;
  BeginTag(kTagVideo, 0, m_dtsMs);
  PutByte(m_keyPicture ? 0x17 : 0x27);
  PutByte(0x01);
  // How much later the picture is shown than decoded: a dts of 40 ms and a pts of 120 ms give 80.
  PutU24(uint32_t(m_ptsMs - m_dtsMs) & 0xFFFFFF);
  uint32_t payload = 0;
  if (m_videoParams.annexB) {
    ForEachAnnexBUnit(data, size, [&](const uint8_t* unit, uint32_t length) {
      PutU32(length);
      PutBytes(length, unit);
      payload += 4 + length;
    });
  } else {
    PutBytes(size, data);
    payload = size;
  }
  const uint32_t dataSize = 5 + payload;
  SetTagDataSize(tagStart, dataSize);
  EndTag(dataSize);
  bool dropped = false;
  bool ok = FlushOrDrop(tagStart, true, m_keyPicture, &dropped);
  // Dropped tags are left out, so the data rate patched in Close covers only what was kept.
  if (!dropped) m_videoDataBytes += dataSize;
  // The first picture fixes the sound's zero: a first dts of 25 at 0.04 s per frame is 1000 ms.
  // The flag is set before the release, which would otherwise take its default origin of 0.
  if (!m_originKnown) {
    m_originKnown = true;
    m_audioOriginMs = std::llround(double(m_firstVideoDts) * m_framePeriod * 1000.0);
    if (!ReleaseHeldAudio()) ok = false;
  }
  return ok;
}

// Gives the timeline's zero in frame periods. Rounding down keeps the first sound at or after it:
// sound held from 990 ms at 40 ms per frame gives 24, which is 960 ms, even if the first picture
// is at 25.
int64_t CFlvContainer::VideoOrigin(int64_t firstDts) {
  const double frameMs = m_framePeriod * 1000.0;
  if (!(frameMs > 0)) return firstDts;
  // The sound before the first picture, already written (no picture came
  // for that long) or held for it, stands on the same timeline.
  if (m_originKnown) return std::min(firstDts, int64_t(std::floor(double(m_audioOriginMs) / frameMs)));
  if (!m_heldAudio.empty()) return std::min(firstDts, int64_t(std::floor(double(m_heldAudio.front().ptsMs) / frameMs)));
  return firstDts;
}

// Held packets older than the origin are discarded. A failed write makes the result false but does
// not stop the remaining packets.
bool CFlvContainer::ReleaseHeldAudio(int64_t originMs) {
  if (!m_originKnown) {
    m_originKnown = true;
    m_audioOriginMs = originMs;
  }
  std::vector<HeldAudio> held;
  held.swap(m_heldAudio);
  bool ok = true;
  for (const HeldAudio& packet : held)
    if (packet.ptsMs >= m_audioOriginMs && !PutAudioTag(packet.ptsMs, packet.bytes.data(), uint32_t(packet.bytes.size())))
      ok = false;
  return ok;
}

bool CFlvContainer::WriteAudio(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  if (!m_audioParams.enabled) return false;
  const int64_t ptsMs = packet.pts;
  const uint8_t* data = packet.bytes.data;
  const uint32_t size = packet.bytes.size;
  CBaseContainer::WriteAudio(packet);
  if (!m_originKnown) {
    // With the first held packet at 500 ms, packets before 10500 ms are held too; one at 10500
    // ends the wait and makes 500 the origin.
    if (m_videoParams.enabled && (m_heldAudio.empty() || ptsMs - m_heldAudio.front().ptsMs < kMaxHeldAudioMs)) {
      m_heldAudio.push_back({ptsMs, std::vector<uint8_t>(data, data + size)});
      return true;
    }
    // No picture (for that long): the sound's first frame is the file's 0.
    if (!ReleaseHeldAudio(m_heldAudio.empty() ? ptsMs : m_heldAudio.front().ptsMs)) return false;
  }
  // Sound from before the origin would get a negative time, so it is skipped and counts as
  // success.
  if (ptsMs < m_audioOriginMs) return true;
  return PutAudioTag(ptsMs, data, size);
}

bool CFlvContainer::PutAudioTag(int64_t ptsMs, const uint8_t* data, uint32_t size) {
  if (!m_aacHeaderWritten) {
    // Audio that comes before the video headers (or without video) still
    // needs its configuration first, or no player can decode it.
    const uint32_t start = m_used;
    PutAacSequenceHeader();
    KeepHeaderBlock(start);
  }
  const uint32_t dataSize = size + 2;
  // Taken after the configuration tag, so that only the frame's own tag is offered for dropping.
  const uint32_t tagStart = m_used;
  BeginTag(kTagAudio, dataSize, ptsMs - m_audioOriginMs);
  PutByte(m_audioTagFlags);
  PutByte(0x01);
  PutBytes(size, data);
  EndTag(dataSize);
  bool dropped = false;
  return FlushOrDrop(tagStart, false, false, &dropped);
}

bool CFlvContainer::Close() {
  GAutoLock hold(m_lock);
  bool ok = true;
  // Sound still held here means that no picture set the origin, so the first held packet becomes
  // 0.
  if (!m_heldAudio.empty()) ok = ReleaseHeldAudio(m_heldAudio.front().ptsMs);
  if (m_file >= 0) {
    if (!Flush()) {
      ok = false;
    } else {
      // The last picture is taken to last as long as the step before it: offsets 98 and 99 give 2
      // * 99 - 98 = 100 periods, or 4 s at 0.04 s each.
      const double duration =
          double(2 * m_presentationOffset - m_prevPresentationOffset) * m_framePeriod;
      // Without a positive duration the rates cannot be computed, and the numbers written by
      // SetStreams stay.
      if (duration > 0) {
        const struct {
          uint32_t offset;
          double value;
        } patches[] = {
            {m_framerateOffset, double(m_videoFrames) / duration},
            {m_durationOffset, duration},
            {m_filesizeOffset, double(m_flushed)},
            {m_videoDataRateOffset, double(m_videoDataBytes) * 8.0 / (duration * 1000.0)},
        };
        for (const auto& patch : patches) {
          if (patch.offset == 0) continue;
          if (!PatchAmfNumber(patch.offset, patch.value)) {
            ok = false;
            break;
          }
        }
      }
    }
  }
  CBaseContainer::Close();
  return ok;
}
