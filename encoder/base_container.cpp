/*
 * Gives the container formats a growing memory buffer in front of a file, together with the timing
 * and header search that encoded pictures need. The Put methods append, Flush moves out as much as
 * the disk takes and keeps the rest, and the Patch methods rewrite places already on disk.
 * m_flushed plus m_used is where the next byte will land, and m_unitEnds marks where whole units
 * end, so that Close can cut a file the disk refused to complete. A picture passes through
 * TimePictureAfterHeaders, which lets ScanHeaders find the parameter sets and hand them to the
 * format's SetVideoHeaders before timing it.
 */
#include "encoder/base_container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/lasterror.h"

namespace {

// Position of the next start code at or after from (its first zero byte,
// the 4-byte form included); -1 when none. *codeLength gets 3 or 4.
int64_t FindStartCode(const uint8_t* data, uint32_t size, uint32_t from, int* codeLength) {
  for (uint32_t i = from; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // A zero in front makes it the 4-byte form: in 00 00 00 01 the match is at 1 and 0 is
      // returned. The test against from keeps a byte before the search range from being claimed.
      if (i > from && data[i - 1] == 0) {
        *codeLength = 4;
        return int64_t(i) - 1;
      }
      *codeLength = 3;
      return i;
    }
  }
  return -1;
}

// With extend, a unit lying directly behind the stored one joins it as a single range, start code
// or length prefix included. Without it the latest unit replaces the earlier.
void Assign(MediaBytes& entry, const uint8_t* unit, uint32_t length, bool extend) {
  if (extend && entry.data && entry.data + entry.size == unit) {
    entry.size += length;
    return;
  }
  if (entry.data && extend) return;  // a later, separate unit of the same kind
  entry.data = unit;
  entry.size = length;
}

}  // namespace

// Held bytes are not written here; a format that must finish its file has to call Close in its own
// destructor. After a Close both steps find nothing to do.
CBaseContainer::~CBaseContainer() {
  if (m_file >= 0) close(m_file);
  std::free(m_buffer);
}

bool CBaseContainer::Open(const char16_t* path, int64_t timeOffset) {
  if (m_file >= 0) return false;
  GAutoLock hold(m_lock);
  m_headerTags.Clear();
  m_timeOffset = timeOffset < 0 ? 0 : timeOffset;
  std::string file = os::Utf16ToUtf8(path ? path : u"");
  // A recording is the user's file: the mode any program gives a new one.
  int fd = os::OpenForWriting(file, O_TRUNC, 0666);
  if (fd < 0) {
    os::SetLastErrorFromErrno(errno);
    return false;
  }
  m_file = fd;
  m_open = 1;
  m_maxHeld = HeldBytesLimit();
  m_awaitKey = m_dropReported = false;
  return true;
}

// The variable gives whole mebibytes from 1 to 65536: "64" becomes 67108864 bytes. Text with a
// tail such as "64M", or a number out of range, gives the default.
int64_t CBaseContainer::HeldBytesLimit() {
  const char* text = std::getenv("FERROX_MAX_HELD_MB");
  if (!text || !*text) return kDefaultMaxHeldBytes;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != 0 || value < 1 || value > 65536) return kDefaultMaxHeldBytes;
  return int64_t(value) << 20;
}

// Called once a whole frame has been appended, with mark as m_used from before it. Either the
// frame leaves the buffer or stays in it for a later Flush, or its bytes are taken back and
// dropped is set; the caller then has to undo its own records of the frame.
bool CBaseContainer::FlushOrDrop(uint32_t mark, bool video, bool key, bool* dropped) {
  *dropped = false;
  const uint32_t added = m_used >= mark ? m_used - mark : 0;
  if (AwaitingKey(video, key)) {
    // Part of the drop already reported, also when space came back meanwhile.
    m_used -= added;
    *dropped = true;
    // The older units still held get another try, though this frame is not kept.
    if (m_used > 0) Flush();
    return true;
  }
  if (Flush()) {
    if (video) m_awaitKey = false;
    m_dropReported = false;
    return true;
  }
  // Some of the frame reached the file, or the held bytes are within the
  // bound: the frame stays and goes out with them.
  if (int64_t(m_used) <= m_maxHeld || m_used < added) {
    // Fewer bytes left than the frame added means that its start is on disk: with mark 100, 50
    // added and 120 written, 30 remain, and removing them would leave a torn frame.
    if (video) m_awaitKey = false;
    return false;
  }
  // The Flush above noted this frame's end as a unit end. That mark must go with the bytes, or
  // Close could later cut the file in the middle of another unit.
  m_used -= added;
  while (!m_unitEnds.empty() && m_unitEnds.back() > WriteOffset()) m_unitEnds.pop_back();
  *dropped = true;
  if (video) m_awaitKey = true;
  return DroppedFrame();
}

// Only the first drop of a run returns false and sets the error; further ones return true until a
// flush in FlushOrDrop succeeds or the file is opened anew.
bool CBaseContainer::DroppedFrame() {
  if (m_dropReported) return true;
  m_dropReported = true;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return false;
}

bool CBaseContainer::SetStreams(const VideoStreamParams* video, const AudioStreamParams* audio) {
  GAutoLock hold(m_lock);
  // Clearing first means that a stream refused below reads as not enabled everywhere else.
  std::memset(&m_videoParams, 0, sizeof(m_videoParams));
  std::memset(&m_audioParams, 0, sizeof(m_audioParams));
  m_framePeriod = 0;
  m_nalType = 0;
  m_keyPicture = false;
  m_prevPresentationOffset = m_presentationOffset = 0;
  bool any = false;
  if (video && video->enabled && video->encWidth > 0 && video->encHeight > 0 && video->fps > 0) {
    m_videoParams = *video;
    m_framePeriod = 1.0 / double(video->fps);
    any = true;
  }
  if (audio && audio->enabled && audio->channels && audio->sampleRate && audio->bitsPerSample) {
    m_audioParams = *audio;
    any = true;
  }
  return any;
}

// Writes no bytes: it checks the picture's first unit, works out its times and counts it. The
// derived class appends the data.
bool CBaseContainer::WriteVideo(const MediaPacket& packet) {
  const uint8_t* data = packet.bytes.data;
  const uint32_t size = packet.bytes.size;
  const int64_t pts = packet.pts;
  const int64_t dts = packet.dts;
  if (!data) return false;
  if (m_videoParams.annexB) {
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
      m_nalType = NalType(data[3]);
    } else if (size >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
      m_nalType = NalType(data[4]);
    } else {
      return false;
    }
  } else {
    if (size < 5) return false;
    // The unit follows a 4-byte length, so its header byte is at 4.
    m_nalType = NalType(data[4]);
  }
  // Type 5 is an IDR slice in H.264, a key picture even if the packet does not say so.
  m_keyPicture = packet.key || m_nalType == 5;
  if (m_videoFrames == 0) {
    // A stream can't be decoded from the middle, so pictures are refused until the first key
    // picture.
    if (!m_keyPicture) return false;
    m_firstVideoDts = VideoOrigin(dts);
  }
  const double msPerFrame = m_framePeriod * 1000.0;
  // Each time is worked out from the origin and rounded, so rounding errors don't add up: at 30
  // fps, frames 1, 2 and 3 fall at 33, 67 and 100 ms.
  m_dtsMs = int64_t(double(dts - m_firstVideoDts) * msPerFrame + 0.5);
  m_ptsMs = int64_t(double(pts - m_firstVideoDts) * msPerFrame + 0.5);
  m_prevPresentationOffset = m_presentationOffset;
  m_presentationOffset = pts - m_firstVideoDts;
  ++m_videoFrames;
  return true;
}

bool CBaseContainer::TimePictureAfterHeaders(MediaPacket* frame) {
  // The result is not used, as m_headersWritten tells whether the headers are in place. The base
  // WriteVideo is then named in full, since a plain call would go back into the format's override.
  if (!m_headersWritten) ScanHeaders(&frame->bytes.data, &frame->bytes.size);
  if (!m_headersWritten) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return CBaseContainer::WriteVideo(*frame);
}

bool CBaseContainer::WriteAudio(const MediaPacket& packet) {
  if (m_audioFrames++ == 0) m_firstAudioPts = packet.pts;
  m_lastAudioPts = packet.pts;
  return true;
}

bool CBaseContainer::Close() {
  GAutoLock hold(m_lock);
  if (m_file >= 0) {
    // What the disk still refuses is lost: the file ends with its last
    // whole unit (a tag, a chunk, a frame), not with part of one.
    if (!Flush() && m_used > 0) {
      const uint32_t error = GetLastError();
      // With units ending at 1000 and 1500 and 1200 bytes on disk, the file is cut back to 1000.
      if (::ftruncate(m_file, off_t(m_wholeEnd)) == 0) m_flushed = m_wholeEnd;
      SetLastError(error);
    }
    if (::close(m_file) != 0) os::SetLastErrorFromErrno(errno);
  }
  std::free(m_buffer);
  Reset();
  return true;
}

// A false result does not lose data: unwritten bytes stay at the front of the buffer and the next
// call begins with them.
bool CBaseContainer::Flush() {
  if (m_file < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Every flush comes after whole units: where the buffer ends, one ends.
  if (m_used > 0 && (m_unitEnds.empty() || m_unitEnds.back() < m_flushed + m_used)) {
    try {
      // If there is no memory for the mark, it is left out; a cut in Close then merely goes back
      // to an earlier unit.
      m_unitEnds.push_back(m_flushed + m_used);
    } catch (const std::bad_alloc&) {
    }
  }
  uint32_t done = 0;
  bool ok = true;
  while (done < m_used) {
    ssize_t n = ::write(m_file, m_buffer + done, m_used - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk; trying again could loop
    // forever.
    if (n <= 0) {
      os::SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      ok = false;
      break;
    }
    done += uint32_t(n);
  }
  // What reached the file leaves the buffer; the rest waits for the next Flush.
  if (done > 0) {
    std::memmove(m_buffer, m_buffer + done, m_used - done);
    m_used -= done;
    m_flushed += done;
  }
  while (!m_unitEnds.empty() && m_unitEnds.front() <= m_flushed) {
    m_wholeEnd = m_unitEnds.front();
    m_unitEnds.pop_front();
  }
  return ok;
}

// Only forgets the file and the buffer; Close has to release both first. The stream parameters
// stay.
void CBaseContainer::Reset() {
  m_open = 0;
  m_file = -1;
  m_buffer = nullptr;
  m_used = m_capacity = 0;
  m_flushed = 0;
  m_wholeEnd = 0;
  m_unitEnds.clear();
  m_firstVideoDts = 0;
  m_firstAudioPts = m_lastAudioPts = 0;
  m_dtsMs = m_ptsMs = 0;
  m_videoFrames = m_audioFrames = 0;
  m_headersWritten = 0;
}

bool CBaseContainer::Grow(uint32_t extra) {
  if (uint64_t(m_used) + extra <= m_capacity) return true;
  // Rounds up to a multiple of 128 and adds 128 more, so small writes rarely reallocate: 1000 used
  // and 200 extra give 1408.
  uint64_t want = (uint64_t(m_used) + extra + 127) / 128 * 128 + 128;
  if (want > UINT32_MAX) return false;
  void* grown = std::realloc(m_buffer, size_t(want));
  // A failed realloc leaves the old block valid, and m_buffer still points to it.
  if (!grown) return false;
  m_buffer = static_cast<uint8_t*>(grown);
  m_capacity = uint32_t(want);
  return true;
}

void CBaseContainer::PutByte(uint8_t value) { PutBytes(1, &value); }

void CBaseContainer::PutU16(uint16_t value) {
  uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
  PutBytes(2, b);
}

void CBaseContainer::PutU24(uint32_t value) {
  uint8_t b[3] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  PutBytes(3, b);
}

void CBaseContainer::PutU32(uint32_t value) {
  uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  PutBytes(4, b);
}

bool CBaseContainer::PutBytes(uint32_t size, const void* bytes) {
  // Returning here lets an empty chunk pass a null pointer, which memcpy must not get.
  if (size == 0) return true;
  if (!Grow(size)) return false;
  std::memcpy(m_buffer + m_used, bytes, size);
  m_used += size;
  return true;
}

// The flag belongs to the caller and gives the long start code to the first unit only. The AVI
// writer works out its chunk sizes by the same rule.
void CBaseContainer::PutPrefixedAsAnnexB(const uint8_t* data, uint32_t size, bool* firstUnit) {
  ForEachPrefixedUnit(data, size, [&](const uint8_t* unit, uint32_t length) {
    if (*firstUnit)
      PutBytes(4, kLongStartCode);
    else
      PutBytes(3, kShortStartCode);
    *firstUnit = false;
    PutBytes(length, unit);
  });
}

void CBaseContainer::PutFourCC(const char* text) { PutBytes(uint32_t(std::strlen(text)), text); }

void CBaseContainer::PutAmfString(const char* text) {
  size_t length = std::strlen(text);
  PutU16(uint16_t(length));
  PutBytes(uint32_t(length), text);
}

namespace {
void DoubleBigEndian(double value, uint8_t out[8]) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(bits >> (56 - 8 * i));
}

// pwrite leaves the file position alone, so later appends carry on at the end. Short writes are
// continued until everything is out.
bool WriteAt(int fd, int64_t offset, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      os::SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += n;
    size -= size_t(n);
    offset += n;
  }
  return true;
}
}  // namespace

void CBaseContainer::PutAmfNumber(double value) {
  uint8_t b[9];
  // 0 is the AMF type byte of a number; the double follows in big-endian order, so 1.0 begins with
  // 3F F0.
  b[0] = 0;
  DoubleBigEndian(value, b + 1);
  PutBytes(9, b);
}

// Little-endian, unlike PutU32, which appends big-endian. The place must already be flushed, as
// the buffer is not touched.
bool CBaseContainer::PatchU32(int64_t fileOffset, uint32_t value) {
  if (m_file < 0) return false;
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return WriteAt(m_file, fileOffset, b, 4);
}

// The offset is that of the double itself, one byte past the type byte that PutAmfNumber writes.
bool CBaseContainer::PatchAmfNumber(int64_t fileOffset, double value) {
  if (m_file < 0) return false;
  uint8_t b[8];
  DoubleBigEndian(value, b);
  return WriteAt(m_file, fileOffset, b, 8);
}

// Gives each unit without its start code or length prefix, as pointers into the caller's data. A
// missing unit, or one with nothing behind its prefix, gives null and 0.
void CBaseContainer::GetHeaderBodies(const VideoCodecConfig& config, HeaderBody out[3]) const {
  const MediaBytes* entries[3] = {&config.sps, &config.pps, &config.sei};
  for (int i = 0; i < 3; ++i) {
    out[i] = {nullptr, 0};
    const uint8_t* p = entries[i]->data;
    const uint32_t n = entries[i]->size;
    if (!p || n == 0) continue;
    if (m_videoParams.annexB) {
      if (n <= 3) continue;
      const uint32_t skip = (p[0] == 0 && p[1] == 0 && p[2] == 1) ? 3 : 4;
      if (n <= skip) continue;
      out[i] = {p + skip, n - skip};
    } else {
      if (n <= 4) continue;
      out[i] = {p + 4, n - 4};
    }
  }
}

// Collects the parameter sets and SEI at the front of a frame and moves data and size on to the
// first unit of another type. Stored ranges keep their prefixes, which GetHeaderBodies relies on.
bool CBaseContainer::ScanHeaders(const uint8_t** data, uint32_t* size) {
  if (!data || !*data || !size) return false;
  VideoCodecConfig config;
  const uint8_t* p = *data;
  const uint32_t n = *size;
  auto place = [&](int type, const uint8_t* unit, uint32_t length) -> bool {
    switch (type) {
      case 7: Assign(config.sps, unit, length, false); return true;
      case 8: Assign(config.pps, unit, length, true); return true;
      case 6: Assign(config.sei, unit, length, true); return true;
      default: return false;
    }
  };
  if (!m_videoParams.annexB) {
    uint32_t pos = 0;
    while (pos + 4 < n) {
      uint32_t length = uint32_t(p[pos]) << 24 | uint32_t(p[pos + 1]) << 16 |
                        uint32_t(p[pos + 2]) << 8 | p[pos + 3];
      // A length of zero or one beyond the frame ends the search; what was found before it still
      // counts.
      if (length == 0 || length > n - pos - 4) break;
      if (!place(NalType(p[pos + 4]), p + pos, length + 4)) {
        *data = p + pos;
        *size = n - pos;
        break;
      }
      pos += length + 4;
    }
  } else {
    int codeLength = 0;
    int64_t at = FindStartCode(p, n, 0, &codeLength);
    while (at >= 0) {
      uint32_t bodyStart = uint32_t(at) + uint32_t(codeLength);
      if (bodyStart >= n) break;
      int nextLength = 0;
      int64_t next = FindStartCode(p, n, bodyStart, &nextLength);
      uint32_t end = next >= 0 ? uint32_t(next) : n;
      // The range starts at the start code itself and ends where the next one begins, or at the
      // end of the frame.
      if (!place(NalType(p[bodyStart]), p + at, end - uint32_t(at))) {
        *data = p + at;
        *size = n - uint32_t(at);
        break;
      }
      at = next;
      codeLength = nextLength;
    }
  }
  // SPS and PPS are both needed and SEI is optional. The call reaches the format's own version,
  // which writes the file headers.
  if (config.sps.size > 0 && config.pps.size > 0) return SetVideoHeaders(config);
  return false;
}
