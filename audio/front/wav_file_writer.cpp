/*
 * Writes a WAV file front to back and corrects its two size fields at the end. Open writes a
 * header for an empty data chunk, Write appends and counts the bytes that reached the file, and
 * Close computes both sizes from that count. Until Close runs, the header still states no data.
 */
#include "audio/front/wav_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/lasterror.h"

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

bool WriteAll(int fd, const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= size_t(n);
  }
  return true;
}

}  // namespace

WavFileWriter::~WavFileWriter() { Close(); }

bool WavFileWriter::Open(const char16_t* fileName, const WAVEFORMATEX& format) {
  if (m_file >= 0 || !fileName || !*fileName) return false;
  const std::string path = os::Utf16ToUtf8(fileName);
  int fd = os::OpenForWriting(path, O_TRUNC, 0644);
  if (fd < 0) {
    os::SetLastErrorFromErrno(errno);
    return false;
  }
  // The format is written straight from the caller's memory, so cbSize further bytes must really
  // follow the structure.
  m_formatBytes = 18u + format.cbSize;
  // Write divides by this, so zero becomes 1.
  m_blockAlign = format.nBlockAlign ? format.nBlockAlign : 1;
  m_dataBytes = 0;
  m_full = false;

  uint8_t head[20];
  std::memcpy(head, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 8 for each of the two chunk
  // headers, plus the format. An 18-byte format gives 38.
  PutU32(head + 4, 20u + m_formatBytes);
  std::memcpy(head + 8, "WAVEfmt ", 8);
  PutU32(head + 16, m_formatBytes);
  uint8_t tail[8];
  std::memcpy(tail, "data", 4);
  PutU32(tail + 4, 0);
  if (!WriteAll(fd, head, sizeof(head)) || !WriteAll(fd, &format, m_formatBytes) ||
      !WriteAll(fd, tail, sizeof(tail))) {
    os::SetLastErrorFromErrno(errno);
    ::close(fd);
    return false;
  }
  m_file = fd;
  return true;
}

uint32_t WavFileWriter::Write(const void* bytes, uint32_t count) {
  if (m_file < 0 || !bytes || count == 0 || m_full) return 0;
  // RIFF size = 20 + format + data must stay within 32 bits; whole frames only.
  const uint64_t room = m_riffLimit - 20u - m_formatBytes - m_dataBytes;
  if (count > room) {
    // With 10 bytes of room and 4-byte frames, 8 are written. m_full then refuses later blocks,
    // even ones that would fit.
    count = uint32_t(room - room % m_blockAlign);
    m_full = true;
    if (count == 0) return 0;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t written = 0;
  while (written < count) {
    ssize_t n = ::write(m_file, p + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += uint32_t(n);
  }
  m_dataBytes += written;
  return written;
}

void WavFileWriter::Close() {
  if (m_file < 0) return;
  uint8_t size[4];
  PutU32(size, uint32_t(20u + m_formatBytes + m_dataBytes));
  if (::pwrite(m_file, size, 4, 4) != 4) os::SetLastErrorFromErrno(errno);
  PutU32(size, m_dataBytes);
  // The data size follows 20 header bytes, the format and the 4-byte tag: offset 42 for an 18-byte
  // format.
  if (::pwrite(m_file, size, 4, off_t(24u + m_formatBytes)) != 4) os::SetLastErrorFromErrno(errno);
  ::close(m_file);
  m_file = -1;
}
