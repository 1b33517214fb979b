// The record behind a handle and the steps of a recording; the exports in
// exports.cpp call these under one lock. Also used by the benchmark.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "voicerec/be_config.h"

namespace sorvane {

// Linux paths: 4095 bytes and the terminator.
constexpr size_t kPathBytes = 4096;
// The output of one encoder call; pieces of a buffer are sized to fit it.
constexpr size_t kEncodeOutputBytes = 176400;
constexpr size_t kMaxPieceFrames = (kEncodeOutputBytes - 7200) * 4 / 5;
static_assert(EncodeBoundBytes(kMaxPieceFrames) <= kEncodeOutputBytes);

struct EncoderState {
  BE_CONFIG config{};
  HBE_STREAM stream = 0;
  DWORD outputBufferSize = 0;
  DWORD samplesPerChunk = 0;
};

struct RecorderRecord {
  std::atomic<int32_t> stopFlag{0};  // read by the capture thread
  char path[kPathBytes] = {};
  int32_t bitrate = 128;
  int32_t channels = 2;
  int32_t sampleRate = 44100;
  std::unique_ptr<EncoderState> encoder;
  FILE* file = nullptr;
  bool flushed = false;  // the encoder's tail is in the file
};

// The configuration record as the recorder fills it.
void FillConfig(const RecorderRecord& record, BE_CONFIG& config);
// Step 4 of Start after loading: a new encoder stream; false when refused.
bool InitEncoder(RecorderRecord& record);
// The capture callback: encodes the buffer into the file while not stopped.
int32_t CaptureCallback(int32_t, int32_t, int32_t, const void* pcm, uint32_t bytes, intptr_t user);
// Writes the encoder's buffered tail once capture has ended.
void FlushEncoder(RecorderRecord& record);
// Closes the encoder stream and the file.
void ReleaseRecording(RecorderRecord& record);
// The ANSI path converted for the file system; false when it does not convert.
bool FileSystemPath(const char* ansiPath, std::string& out);

}  // namespace sorvane
