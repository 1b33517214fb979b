/*
 * Turns encoded pictures and sound into the chunks of an AVI file, using the base class's buffer
 * and adding little-endian fields. WriteHeaders leaves zeros for sizes and counts it can't know
 * yet and keeps their offsets, which Finish later patches on disk. Until the headers are out,
 * sound waits in m_earlyAudio; after that each frame is checked against the size limit, appended
 * with its index entry, and flushed or taken back. The write and close methods hold m_lock and
 * reach each other while holding it (a first picture leads to SetVideoHeaders), so the lock must
 * allow re-entry.
 */
#include "encoder/avi_container.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>

#include "platform/os/lasterror.h"

namespace {

constexpr uint32_t kKeyFrame = 0x10;          // AVIIF_KEYFRAME
constexpr uint32_t kMainHeaderFlags = 0x910;  // has index, interleaved, trust chunk type
constexpr uint32_t kSuggestedBuffer = 0x100000;
// At 16 bytes an entry, one batch is 16368 bytes, so a long index never has to stand whole in the
// write buffer.
constexpr uint32_t kIndexBatch = 1023;  // entries written per flush at close

std::atomic<uint64_t> g_defaultSizeLimit{CAviContainer::kMaxFileBytes};

// The first character lands in the lowest byte, so Le32 puts the text out in reading order: "00dc"
// is 0x63643030 and is written as 30 30 64 63.
constexpr uint32_t FourCC(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
         uint32_t(uint8_t(text[3])) << 24;
}

}  // namespace

CAviContainer::CAviContainer() : m_sizeLimit(g_defaultSizeLimit.load()) {}

// The base destructor only releases the descriptor and the buffer, so the index and the sizes have
// to be written here. The qualified name states that no override of a further derived class can be
// reached from a destructor.
CAviContainer::~CAviContainer() { CAviContainer::Close(); }

void CAviContainer::SetDefaultSizeLimitForTesting(uint64_t bytes) {
  g_defaultSizeLimit.store(bytes ? std::min(bytes, kMaxFileBytes) : kMaxFileBytes);
}

// Each round divides by the smallest common divisor until none is left. 1920 and 1080 go by 2 to
// 240 and 135, by 3 to 80 and 45 and by 5 to 16 and 9. A zero makes the bound 0, so both numbers
// then stay as they are.
void CAviContainer::ReduceRatio(uint32_t* a, uint32_t* b) {
  for (;;) {
    const uint32_t bound = std::min({*a, *b, std::max(*a / 2, *b / 2)});
    uint32_t divisor = 0;
    for (uint32_t d = 2; d <= bound; ++d) {
      if (*a % d == 0 && *b % d == 0) {
        divisor = d;
        break;
      }
    }
    if (divisor == 0) return;
    *a /= divisor;
    *b /= divisor;
  }
}

void CAviContainer::Le16(uint16_t value) {
  uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
  PutBytes(2, b);
}

void CAviContainer::Le32(uint32_t value) {
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  PutBytes(4, b);
}

// Subtracting m_flushed turns a file offset into a place in the buffer. An offset that has already
// gone to the file is silently skipped, so WriteHeaders must not flush before its list sizes are
// patched.
void CAviContainer::PatchBuffered(int64_t fileOffset, uint32_t value) {
  const int64_t at = fileOffset - m_flushed;
  if (!m_buffer || at < 0 || at + 4 > int64_t(m_used)) return;
  uint8_t* p = m_buffer + at;
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 16);
  p[3] = uint8_t(value >> 24);
}

void CAviContainer::PutVideoStreamList(const HeaderBody& sps, const HeaderBody& pps,
                                       const VideoCodecConfig& config) {
  const uint32_t width = uint32_t(m_videoParams.encWidth);
  const uint32_t height = uint32_t(m_videoParams.encHeight);
  // The place of the size field, just after "LIST". A RIFF size counts from the end of its own
  // field, hence the 4 taken off when it is patched: a field at 16 and a list ending at 100 give
  // 80.
  const int64_t listSize = WriteOffset() + 4;
  PutFourCC("LIST");
  Le32(0);
  PutFourCC("strl");

  // Rate over scale is frames per second: 30 fps starts as 30000000 over 1000000 and is reduced to
  // 30 over 1.
  uint32_t scale = 1000000;
  uint32_t rate = uint32_t(1000000.0f * m_videoParams.fps);
  ReduceRatio(&scale, &rate);
  PutFourCC("strh");
  Le32(56);
  PutFourCC("vids");
  PutFourCC("H264");
  Le32(0);  // flags
  Le16(0);  // priority
  Le16(0);  // language
  Le32(0);  // initial frames
  Le32(scale);
  Le32(rate);
  Le32(0);  // start
  // Remembered so that Finish can put the number of video chunks here, the empty ones included.
  m_videoLengthOffset = uint32_t(WriteOffset());
  Le32(0);
  Le32(kSuggestedBuffer);
  Le32(0xFFFFFFFF);  // quality
  Le32(0);           // sample size
  Le16(0);
  Le16(0);
  Le16(uint16_t(width));
  Le16(uint16_t(height));

  // The parameter sets after the bitmap header, in Annex-B form.
  std::vector<uint8_t> extra;
  // Annex-B sets already carry their start codes and go in whole; the others were stripped of
  // their length prefix and get start codes here. WriteHeaders has already refused a missing SPS
  // or PPS, so neither range is empty.
  if (m_videoParams.annexB) {
    for (const MediaBytes* set : {&config.sps, &config.pps})
      extra.insert(extra.end(), set->data, set->data + set->size);
  } else {
    extra.insert(extra.end(), kLongStartCode, kLongStartCode + 4);
    extra.insert(extra.end(), sps.data, sps.data + sps.size);
    extra.insert(extra.end(), kShortStartCode, kShortStartCode + 3);
    extra.insert(extra.end(), pps.data, pps.data + pps.size);
  }
  const uint32_t headerSize = 40 + uint32_t(extra.size());
  PutFourCC("strf");
  // The chunk size is rounded up to even while the bitmap header keeps the exact one. With 33
  // bytes of parameter sets headerSize is 73, the chunk says 74, and a zero byte follows the sets.
  Le32((headerSize + 1) & ~1u);
  Le32(headerSize);
  Le32(width);
  Le32(height);
  Le16(1);   // planes
  Le16(24);  // bit count
  PutFourCC("H264");
  Le32(width * height * 3);
  for (int i = 0; i < 4; ++i) Le32(0);
  PutBytes(uint32_t(extra.size()), extra.data());
  if (headerSize & 1) PutByte(0);

  uint32_t aspectW = width, aspectH = height;
  ReduceRatio(&aspectW, &aspectH);
  PutFourCC("vprp");
  Le32(68);
  Le32(0);   // format token
  Le32(0);   // standard
  Le32(30);  // vertical refresh
  Le32(width);
  Le32(height);
  // Width ratio in the high half, height ratio in the low half: 1920 by 1080 gives 16 and 9, or
  // 0x00100009.
  Le32(aspectW << 16 | aspectH);
  Le32(width);
  Le32(height);
  Le32(1);  // fields per frame
  Le32(height);
  Le32(width);
  Le32(height);
  Le32(width);
  for (int i = 0; i < 4; ++i) Le32(0);
  PatchBuffered(listSize, uint32_t(WriteOffset() - listSize - 4));
}

void CAviContainer::PutAudioStreamList() {
  const AudioStreamParams& a = m_audioParams;
  const int64_t listSize = WriteOffset() + 4;
  PutFourCC("LIST");
  Le32(0);
  PutFourCC("strl");

  // An AAC-LC frame holds 1024 samples per channel.
  uint32_t samplesPerFrame = a.channels ? uint32_t(a.frameSamples) / a.channels : 0;
  // frameSamples covers all channels, so 2048 in stereo is 1024 for each. The fallback keeps the
  // stream's scale from being 0 when either value is missing.
  if (samplesPerFrame == 0) samplesPerFrame = 1024;
  PutFourCC("strh");
  Le32(56);
  PutFourCC("auds");
  Le32(1);  // handler
  Le32(0);
  Le16(0);
  Le16(0);
  Le32(0);
  // Scale and rate make one chunk the unit of time: 1024 over 48000 is about 21.3 ms. The length
  // field that follows therefore counts chunks, not samples.
  Le32(samplesPerFrame);
  Le32(a.sampleRate);
  Le32(0);
  m_audioLengthOffset = uint32_t(WriteOffset());
  Le32(0);
  Le32(uint32_t(a.frameSamples) * 8);
  Le32(0xFFFFFFFF);
  Le32(0);
  for (int i = 0; i < 4; ++i) Le16(0);

  // WAVEFORMATEX of raw AAC with the stream's own AudioSpecificConfig.
  PutFourCC("strf");
  // 18 bytes of WAVEFORMATEX, its own extra-size field included, and the 2 bytes of
  // AudioSpecificConfig.
  Le32(20);
  Le16(0x00FF);
  Le16(a.channels);
  Le32(a.sampleRate);
  Le32(uint32_t(a.kbps) * 1000 / 8);
  // The size of one frame as PCM: 16 bits times 2048 samples is 4096 bytes.
  Le16(uint16_t(uint32_t(a.bitsPerSample) * uint32_t(a.frameSamples) / 8));
  Le16(a.bitsPerSample);
  Le16(2);
  PutBytes(2, a.audioSpecificConfig);
  PatchBuffered(listSize, uint32_t(WriteOffset() - listSize - 4));
}

// Builds all headers in the buffer, patches the nested list sizes there, and only then flushes.
// Bad parameter sets are refused before the first byte, so a later call can still start the file
// properly. Without video the configuration may be empty.
bool CAviContainer::WriteHeaders(const VideoCodecConfig& config) {
  const bool hasVideo = m_videoParams.enabled != 0;
  const bool hasAudio = m_audioParams.enabled != 0;
  HeaderBody body[3];
  GetHeaderBodies(config, body);
  if (hasVideo && (body[0].size < 4 || body[1].size == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  m_videoChunkId = FourCC("00dc");
  // The two digits are the stream's number, which follows from the order of the stream lists
  // below: sound is stream 1 after video and stream 0 when alone.
  m_audioChunkId = hasVideo ? FourCC("01wb") : FourCC("00wb");

  m_riffSizeOffset = uint32_t(WriteOffset() + 4);
  PutFourCC("RIFF");
  Le32(0);
  PutFourCC("AVI ");
  const int64_t hdrlSize = WriteOffset() + 4;
  PutFourCC("LIST");
  Le32(0);
  PutFourCC("hdrl");

  PutFourCC("avih");
  Le32(56);
  Le32(hasVideo ? uint32_t(1000000.0f / m_videoParams.fps) : 0);
  Le32(0);  // max bytes per second
  Le32(0);  // padding granularity
  Le32(kMainHeaderFlags);
  m_totalFramesOffset = uint32_t(WriteOffset());
  Le32(0);
  Le32(0);  // initial frames
  Le32((hasVideo ? 1 : 0) + (hasAudio ? 1 : 0));
  Le32(kSuggestedBuffer);
  Le32(hasVideo ? uint32_t(m_videoParams.encWidth) : 0);
  Le32(hasVideo ? uint32_t(m_videoParams.encHeight) : 0);
  for (int i = 0; i < 4; ++i) Le32(0);

  if (hasVideo) PutVideoStreamList(body[0], body[1], config);
  if (hasAudio) PutAudioStreamList();
  PatchBuffered(hdrlSize, uint32_t(WriteOffset() - hdrlSize - 4));

  // Pads with a JUNK chunk so that the "movi" list starts on a multiple of m_alignment. At offset
  // 500 the remainder is 4, the padding is 16 - 12 = 4, and 500 + 8 + 4 = 512.
  const uint32_t misalign = uint32_t(WriteOffset() % m_alignment);
  if (misalign != 0) {
    const uint32_t padding = m_alignment - (misalign + 8) % m_alignment;
    PutFourCC("JUNK");
    Le32(padding);
    for (uint32_t i = 0; i < padding; ++i) PutByte(0);
  }

  // These units are kept to go in front of the first picture, because ScanHeaders moves the
  // frame's pointer past them.
  m_codecPrivate.clear();
  if (hasVideo) {
    if (m_videoParams.annexB) {
      for (const MediaBytes* set : {&config.sps, &config.pps, &config.sei}) {
        if (set->data && set->size > 0)
          m_codecPrivate.insert(m_codecPrivate.end(), set->data, set->data + set->size);
      }
    } else {
      for (int i = 0; i < 3; ++i) {
        if (!body[i].data) continue;
        if (i == 0)
          m_codecPrivate.insert(m_codecPrivate.end(), kLongStartCode, kLongStartCode + 4);
        else
          m_codecPrivate.insert(m_codecPrivate.end(), kShortStartCode, kShortStartCode + 3);
        m_codecPrivate.insert(m_codecPrivate.end(), body[i].data, body[i].data + body[i].size);
      }
    }
  }

  // The offset of the list's size field; the "movi" FourCC, from which index offsets count, lies 4
  // bytes further on.
  m_moviOffset = uint32_t(WriteOffset() + 4);
  PutFourCC("LIST");
  Le32(0);
  PutFourCC("movi");
  // Set before the flush: the headers are in the buffer by now and leave with a later Flush if
  // this one fails, so they must not be built again.
  m_headersWritten = 1;
  if (!Flush()) return false;
  std::vector<EarlyAudio> early;
  early.swap(m_earlyAudio);
  m_earlyAudioBytes = 0;
  for (const EarlyAudio& frame : early) {
    MediaPacket packet;
    packet.kind = MediaKind::kAudio;
    packet.key = true;
    packet.pts = packet.dts = frame.pts;
    packet.bytes = {frame.bytes.data(), uint32_t(frame.bytes.size())};
    // A frame that was dropped or is held back by the disk does not stop the rest. Only the end at
    // the size limit does, as the file is closed by then.
    if (!PutAudio(packet) && m_ended) break;
  }
  return true;
}

bool CAviContainer::SetVideoHeaders(const VideoCodecConfig& config) {
  GAutoLock hold(m_lock);
  // The header is written once; a second one would land inside "movi".
  if (m_headersWritten || m_ended) return true;
  if (m_file < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return WriteHeaders(config);
}

void CAviContainer::PutChunk(uint32_t chunkId, uint32_t flags, const uint8_t* data, uint32_t size) {
  // Taken before anything is appended, while WriteOffset is still the chunk's own start; the first
  // chunk gets offset 4. The size leaves out the padding byte of an odd chunk.
  m_index.push_back({chunkId, flags, uint32_t(WriteOffset() - (int64_t(m_moviOffset) + 4)), size});
  Le32(chunkId);
  Le32(size);
  PutBytes(size, data);
  if (size & 1) PutByte(0);
}

bool CAviContainer::Fits(uint64_t moviBytes, uint64_t entries) const {
  // Counts the index the file will still need: 8 bytes for the "idx1" header and 16 for each
  // entry, old and new. A sound chunk of 301 bytes asks for 8 + 301 + 1 = 310 in "movi" and one
  // entry.
  const uint64_t end = uint64_t(WriteOffset()) + moviBytes + 8 + (m_index.size() + entries) * 16;
  return end <= m_sizeLimit;
}

bool CAviContainer::EndAtLimit() {
  Finish();
  // The base Close, not this class's own, which would clear m_ended. It resets m_headersWritten,
  // so m_ended is what then keeps later writes from starting new headers.
  CBaseContainer::Close();
  m_codecPrivate.clear();
  m_codecPrivate.shrink_to_fit();
  m_index.clear();
  m_index.shrink_to_fit();
  m_ended = true;
  // Set last, because finishing and closing can leave an error of their own.
  SetLastError(kErrorFileTooLarge);
  return false;
}

bool CAviContainer::WriteVideo(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  if (!m_videoParams.enabled) return false;
  if (m_ended) return true;
  // A copy of the descriptor, as TimePictureAfterHeaders may move its data pointer and size past
  // the parameter sets.
  MediaPacket frame = packet;
  if (m_file < 0 || !frame.bytes.data) {
    SetLastError(m_file < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!TimePictureAfterHeaders(&frame)) return false;
  const uint8_t* data = frame.bytes.data;
  const uint32_t size = frame.bytes.size;
  const int64_t dts = frame.dts;

  // The frame in Annex-B form, after the parameter sets when they are still held.
  uint32_t frameBytes = 0;
  if (m_videoParams.annexB) {
    frameBytes = size;
  } else {
    // The chunk size goes out before the data, so the length is worked out first, with the same
    // start codes as PutPrefixedAsAnnexB: units of 100 and 50 bytes take 104 + 53 = 157.
    uint32_t units = 0;
    ForEachPrefixedUnit(
        data, size, [&](const uint8_t*, uint32_t length) { frameBytes += (units++ == 0 ? 4 : 3) + length; });
  }
  const uint32_t chunkBytes = uint32_t(m_codecPrivate.size()) + frameBytes;

  // Frames missing from the decode order become empty chunks so that the
  // rate stays constant; decode indices rise also with B-frames.
  int64_t previous = m_lastDecodeIndex;
  if (!m_haveDecodeIndex) {
    // The sound before the first picture starts the file: a picture that
    // came late follows empty chunks from there.
    previous = dts - 1;
    // dts counts frames while the sound's pts is in milliseconds. At 25 fps, with sound from 0 ms
    // and a first picture at dts 3, previous becomes -1 and three empty chunks come first.
    const double frameMs = 1000.0 / double(m_videoParams.fps);
    if (m_audioFrames > 0 && frameMs > 0)
      previous = std::min(previous, int64_t(std::floor(double(m_firstAudioPts) / frameMs)) - 1);
  }
  uint64_t fill = 0;
  // A dts of 5 after 2 leaves two frames to fill. One that does not pass the previous index fills
  // nothing and is simply appended.
  if (dts > previous + 1) fill = uint64_t(dts - previous - 1);
  // The empty chunks and the picture are checked together, so the limit cannot fall between them.
  if (!Fits(fill * 8 + 8 + chunkBytes + (chunkBytes & 1), fill + 1)) {
    --m_videoFrames;  // counted by the timing step, never written
    return EndAtLimit();
  }
  // What a dropped frame takes back: its chunks, its index entries and its
  // count. Its decode index stays free, so the next frame fills the gap.
  const uint32_t mark = m_used;
  const size_t indexBefore = m_index.size();
  // TimePictureAfterHeaders has already counted this picture, so the count before it is one less.
  const int64_t framesBefore = m_videoFrames - 1;
  const bool hadDecodeIndex = m_haveDecodeIndex;
  const int64_t lastDecodeIndex = m_lastDecodeIndex;
  const bool key = m_keyPicture;
  m_haveDecodeIndex = true;
  m_lastDecodeIndex = dts;
  for (uint64_t k = 0; k < fill; ++k) {
    PutChunk(m_videoChunkId, 0, nullptr, 0);
    ++m_videoFrames;
  }

  // The entry is made by hand instead of by PutChunk, since the payload comes in two parts: the
  // held parameter sets and the picture.
  m_index.push_back({m_videoChunkId, m_keyPicture ? kKeyFrame : 0,
                     uint32_t(WriteOffset() - (int64_t(m_moviOffset) + 4)), chunkBytes});
  Le32(m_videoChunkId);
  Le32(chunkBytes);
  if (!m_codecPrivate.empty()) {
    PutBytes(uint32_t(m_codecPrivate.size()), m_codecPrivate.data());
    m_codecPrivate.clear();
    m_codecPrivate.shrink_to_fit();
  }
  if (m_videoParams.annexB) {
    PutBytes(size, data);
  } else {
    bool firstUnit = true;
    PutPrefixedAsAnnexB(data, size, &firstUnit);
  }
  if (chunkBytes & 1) PutByte(0);
  bool dropped = false;
  // False without a drop means the disk refused some bytes but the picture stays in the buffer, so
  // its index entry and count must stay as well.
  const bool ok = FlushOrDrop(mark, true, key, &dropped);
  if (dropped) {
    m_index.resize(indexBefore);
    m_videoFrames = framesBefore;
    m_haveDecodeIndex = hadDecodeIndex;
    m_lastDecodeIndex = lastDecodeIndex;
  }
  return ok;
}

bool CAviContainer::WriteAudio(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  const uint8_t* data = packet.bytes.data;
  const uint32_t size = packet.bytes.size;
  if (!m_audioParams.enabled) return false;
  if (m_ended) return true;
  if (m_file < 0 || (!data && size > 0)) {
    SetLastError(m_file < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!m_headersWritten) {
    // Audio waits for the video header, in order and whole; without video
    // it starts the file.
    if (!m_videoParams.enabled) return WriteHeaders(VideoCodecConfig{}) && PutAudio(packet);
    if (size == 0) return true;
    // A full queue refuses the new frame and keeps the older ones, so what is held remains an
    // unbroken start of the sound.
    if (m_earlyAudioBytes + size > kMaxEarlyAudioBytes) return DroppedFrame();
    m_earlyAudio.push_back({packet.pts, std::vector<uint8_t>(data, data + size)});
    m_earlyAudioBytes += size;
    return true;
  }
  return PutAudio(packet);
}

// Expects the lock to be held and the headers to be written.
bool CAviContainer::PutAudio(const MediaPacket& packet) {
  const uint8_t* data = packet.bytes.data;
  const uint32_t size = packet.bytes.size;
  if (!Fits(8 + uint64_t(size) + (size & 1), 1)) return EndAtLimit();
  // Counts the frame and notes its time. If the frame is dropped the count goes back, so after a
  // dropped first frame the next one sets m_firstAudioPts anew.
  CBaseContainer::WriteAudio(packet);
  const uint32_t mark = m_used;
  PutChunk(m_audioChunkId, 0, data, size);
  bool dropped = false;
  const bool ok = FlushOrDrop(mark, false, false, &dropped);
  if (dropped) {
    m_index.pop_back();
    --m_audioFrames;
  }
  return ok;
}

bool CAviContainer::Finish() {
  // PatchU32 writes to the file and not to the buffer, so the placeholders must have left the
  // buffer first. After this m_flushed is also the end of "movi".
  if (!Flush()) return false;
  if (m_videoParams.enabled) PatchU32(m_videoLengthOffset, uint32_t(m_videoFrames));
  if (m_audioParams.enabled) PatchU32(m_audioLengthOffset, uint32_t(m_audioFrames));
  PatchU32(m_totalFramesOffset, uint32_t(m_videoFrames > 0 ? m_videoFrames : m_audioFrames));
  PatchU32(m_moviOffset, uint32_t(m_flushed - m_moviOffset - 4));

  PutFourCC("idx1");
  const int64_t idx1Size = WriteOffset();
  Le32(0);
  if (!Flush()) return false;
  uint64_t written = 0;
  for (size_t at = 0; at < m_index.size(); at += kIndexBatch) {
    const size_t count = std::min<size_t>(kIndexBatch, m_index.size() - at);
    for (size_t i = at; i < at + count; ++i) {
      const IndexEntry& e = m_index[i];
      Le32(e.chunkId);
      Le32(e.flags);
      Le32(e.offset);
      Le32(e.size);
    }
    // Only batches that went out whole are counted, so the size patched below covers complete
    // entries.
    if (!Flush()) break;
    written += count * 16;
  }
  m_index.clear();
  PatchU32(idx1Size, uint32_t(written));
  // The RIFF size leaves out its own 8 bytes, the FourCC and the size field.
  PatchU32(m_riffSizeOffset, uint32_t(m_flushed - 8));
  return true;
}

bool CAviContainer::Close() {
  GAutoLock hold(m_lock);
  bool ok = true;
  if (m_file >= 0 && !m_headersWritten && !m_earlyAudio.empty()) {
    // No picture came: the file holds the sound alone.
    m_videoParams.enabled = 0;
    ok = WriteHeaders(VideoCodecConfig{});
  }
  // Finish stands first so that it runs even when WriteHeaders reported a failure. It must come
  // before the base Close, which closes the file and resets the offsets it needs.
  if (m_file >= 0 && m_headersWritten) ok = Finish() && ok;
  CBaseContainer::Close();
  m_riffSizeOffset = m_totalFramesOffset = m_videoLengthOffset = m_audioLengthOffset = m_moviOffset = 0;
  m_codecPrivate.clear();
  m_index.clear();
  m_haveDecodeIndex = false;
  m_lastDecodeIndex = 0;
  m_ended = false;
  m_earlyAudio.clear();
  m_earlyAudioBytes = 0;
  return ok;
}
