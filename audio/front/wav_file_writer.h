// WavFileWriter: the front's optional WAV copy of the mixed stream. The RIFF
// and data sizes are 32 bits: once the next block would pass that limit the
// copy ends there, with correct sizes, and later data is not written.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

class WavFileWriter {
 public:
  // Largest RIFF size a WAV file can state.
  static constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;

  explicit WavFileWriter(uint64_t riffLimit = kRiffLimit) : m_riffLimit(riffLimit) {}
  ~WavFileWriter();
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // Creates (or empties) the file and writes the header. False when the file
  // cannot be created or a file is already open.
  bool Open(const char16_t* fileName, const WAVEFORMATEX& format);
  // Appends samples; returns the bytes written (fewer at the size limit).
  uint32_t Write(const void* bytes, uint32_t count);
  // Patches the sizes and closes the file.
  void Close();

  bool IsOpen() const { return m_file >= 0; }
  uint32_t DataBytes() const { return m_dataBytes; }
  bool LimitReached() const { return m_full; }

 private:
  int m_file = -1;
  uint32_t m_dataBytes = 0;
  uint32_t m_formatBytes = 0;
  uint32_t m_blockAlign = 1;
  bool m_full = false;
  uint64_t m_riffLimit;
};
