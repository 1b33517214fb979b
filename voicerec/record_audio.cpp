/*
 * Encodes captured 16-bit PCM to MP3 and appends it to a file through the be* stream calls. All
 * steps share one RecorderRecord: InitEncoder opens the stream, CaptureCallback encodes each
 * buffer, FlushEncoder writes what the encoder still holds, and ReleaseRecording closes both.
 * Release does not flush, so FlushEncoder has to run before it or the tail is lost.
 */
#include "voicerec/record_audio.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/os/codepage.h"
#include "voicerec/debug_output.h"

namespace sorvane {

// Adds no line break, so the format must carry its own.
void DebugOutput(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void FillConfig(const RecorderRecord& record, BE_CONFIG& config) {
  std::memset(&config, 0, sizeof(config));
  auto& c = config.format.LHV1;
  config.dwConfig = BE_CONFIG_LAME;
  c.dwStructVersion = 1;
  c.dwStructSize = sizeof(BE_CONFIG);
  c.dwSampleRate = DWORD(record.sampleRate);
  c.dwReSampleRate = 0;
  c.nMode = BE_MP3_MODE_JSTEREO;
  c.dwBitrate = DWORD(record.bitrate);
  c.dwMaxBitrate = 0;
  c.nPreset = LQP_CBR;
  // Chosen by bitrate alone: 128 gives MPEG1, 32 gives MPEG2.
  c.dwMpegVersion = record.bitrate > 32 ? MPEG1 : MPEG2;
  c.dwPsyModel = 0;
  c.dwEmphasis = 0;
  c.bPrivate = 1;
  c.bCRC = 0;
  c.bCopyright = 1;
  c.bOriginal = 1;
  c.bWriteVBRHeader = 0;
  c.bEnableVBR = 0;
  c.nVBRQuality = 0;
  c.dwVbrAbr_bps = 0;
  c.nVbrMethod = 0;
  c.bNoRes = 1;
  c.bStrictIso = 0;
  c.nQuality = 0;
}

bool InitEncoder(RecorderRecord& record) {
  // The caller must have allocated record.encoder already.
  EncoderState& e = *record.encoder;
  FillConfig(record, e.config);
  return beInitStream(&e.config, &e.samplesPerChunk, &e.outputBufferSize, &e.stream) == BE_ERR_SUCCESSFUL;
}

int32_t CaptureCallback(int32_t, int32_t, int32_t, const void* pcm, uint32_t bytes, intptr_t user) {
  auto* record = reinterpret_cast<RecorderRecord*>(user);
  // A dropped buffer also returns 1, so the result does not show whether audio was encoded.
  if (!record || !pcm || record->stopFlag.load() > 0 || !record->encoder || !record->file) return 1;
  const auto channels = uint32_t(record->channels);
  // Two bytes per sample: 4096 bytes in stereo are 1024 frames. An incomplete last frame is left
  // out.
  const uint32_t frames = bytes / 2u / channels;
  const auto* samples = static_cast<const int16_t*>(pcm);
  uint8_t output[kEncodeOutputBytes];
  // Pieces whose worst case fits the output, so no buffer size overruns it.
  for (uint32_t done = 0; done < frames;) {
    // The limit is 135360 frames, so 200000 frames go out as 135360 and then 64640.
    const uint32_t piece = std::min<uint32_t>(frames - done, uint32_t(kMaxPieceFrames));
    DWORD written = 0;
    // Encoding errors and short writes are not reported.
    if (beEncodeChunk(record->encoder->stream, piece * channels, samples + size_t(done) * channels, output,
                      &written) == BE_ERR_SUCCESSFUL &&
        written > 0)
      std::fwrite(output, 1, written, record->file);
    done += piece;
  }
  std::fflush(record->file);  // a reader sees whole buffers
  return 1;
}

void FlushEncoder(RecorderRecord& record) {
  // The flag makes a repeated call do nothing, so the tail is not written twice.
  if (record.flushed || !record.encoder || !record.encoder->stream || !record.file) return;
  uint8_t output[kFlushBoundBytes];
  DWORD written = 0;
  if (beDeinitStream(record.encoder->stream, output, &written) == BE_ERR_SUCCESSFUL && written > 0)
    std::fwrite(output, 1, written, record.file);
  std::fflush(record.file);
  record.flushed = true;
}

void ReleaseRecording(RecorderRecord& record) {
  if (record.encoder) {
    // EncoderState has no destructor that closes the stream, so this must precede the reset.
    if (record.encoder->stream) beCloseStream(record.encoder->stream);
    record.encoder.reset();
  }
  if (record.file) {
    std::fclose(record.file);
    record.file = nullptr;
  }
  // Lets the next recording on this record flush its own tail.
  record.flushed = false;
}

bool FileSystemPath(const char* ansiPath, std::string& out) {
  const size_t length = std::strlen(ansiPath);
  std::u16string wide;
  size_t consumed = 0;
  // A path converted only in part is refused, as it would name a different file.
  if (!os::MultiByteToWide(os::CP_ACP, ansiPath, length, wide, &consumed) || consumed != length) return false;
  out = os::Utf16ToUtf8(wide);
  return true;
}

}  // namespace sorvane
