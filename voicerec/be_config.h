// The encoder interface the voice recorder speaks: the configuration record
// of its LAME form (byte-packed, 331 bytes, no pointers) and the stream
// calls. lame_adapter.cpp provides them over Debian's libmp3lame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/wintypes.h"

namespace sorvane {

constexpr DWORD BE_CONFIG_LAME = 256;
constexpr DWORD CURRENT_STRUCT_VERSION = 1;

constexpr LONG BE_MP3_MODE_STEREO = 0;
constexpr LONG BE_MP3_MODE_JSTEREO = 1;
constexpr LONG BE_MP3_MODE_DUALCHANNEL = 2;
constexpr LONG BE_MP3_MODE_MONO = 3;

constexpr DWORD MPEG1 = 1;
constexpr DWORD MPEG2 = 0;

constexpr LONG LQP_NOPRESET = -1;
constexpr LONG LQP_NORMAL_QUALITY = 0;
constexpr LONG LQP_CBR = 12;

using BE_ERR = DWORD;
constexpr BE_ERR BE_ERR_SUCCESSFUL = 0;
constexpr BE_ERR BE_ERR_INVALID_FORMAT = 1;
constexpr BE_ERR BE_ERR_INVALID_FORMAT_PARAMETERS = 2;
constexpr BE_ERR BE_ERR_NO_MORE_HANDLES = 3;
constexpr BE_ERR BE_ERR_INVALID_HANDLE = 4;
constexpr BE_ERR BE_ERR_BUFFER_TOO_SMALL = 5;

#pragma pack(push, 1)
struct BE_CONFIG {
  DWORD dwConfig;
  union {
    struct {
      DWORD dwStructVersion;
      DWORD dwStructSize;
      DWORD dwSampleRate;
      DWORD dwReSampleRate;
      LONG nMode;
      DWORD dwBitrate;
      DWORD dwMaxBitrate;
      LONG nPreset;
      DWORD dwMpegVersion;
      DWORD dwPsyModel;
      DWORD dwEmphasis;
      BOOL bPrivate;
      BOOL bCRC;
      BOOL bCopyright;
      BOOL bOriginal;
      BOOL bWriteVBRHeader;
      BOOL bEnableVBR;
      int32_t nVBRQuality;
      DWORD dwVbrAbr_bps;
      int32_t nVbrMethod;
      BOOL bNoRes;
      BOOL bStrictIso;
      WORD nQuality;
    } LHV1;
    BYTE btReserved[327];
  } format;
};
#pragma pack(pop)
static_assert(sizeof(BE_CONFIG) == 331);
static_assert(offsetof(BE_CONFIG, format.LHV1.nMode) == 20);
static_assert(offsetof(BE_CONFIG, format.LHV1.bPrivate) == 48);
static_assert(offsetof(BE_CONFIG, format.LHV1.nQuality) == 92);

// The stream is an opaque, pointer-sized handle.
using HBE_STREAM = uintptr_t;

// Samples are 16-bit and counted over all channels (interleaved).
// beInitStream: the samples per chunk and the output size a chunk needs.
BE_ERR beInitStream(const BE_CONFIG* config, DWORD* samples, DWORD* bufferSize, HBE_STREAM* stream);
// The output buffer must hold EncodeBoundBytes(samples) bytes.
BE_ERR beEncodeChunk(HBE_STREAM stream, DWORD samples, const int16_t* pcm, BYTE* output, DWORD* outputBytes);
// The encoder's buffered tail; the output must hold kFlushBoundBytes.
BE_ERR beDeinitStream(HBE_STREAM stream, BYTE* output, DWORD* outputBytes);
BE_ERR beCloseStream(HBE_STREAM stream);

// LAME's worst case for one call: 1.25 x the samples per channel + 7200 bytes.
constexpr size_t EncodeBoundBytes(size_t framesPerChannel) { return framesPerChannel * 5 / 4 + 7200; }
constexpr size_t kFlushBoundBytes = 7200;

}  // namespace sorvane
