// The legacy CUDA H.264 encoder library as this encoder drives it: C
// functions on an opaque encoder, parameters set by numeric id, callbacks for
// the bitstream buffer. Frames are passed in system memory.
#pragma once

#include <cstdint>

extern "C" {

using NvcEncoder = void*;
using NvcResult = int32_t;  // 0 = success

constexpr NvcResult kNvcOk = 0;
constexpr uint32_t kNvcCodecH264 = 4;
constexpr const char* kNvcLibraryName = "libnvcuvenc.so";

// Parameter ids.
enum NvcParam : uint32_t {
  kNvcOutputSize = 1,        // int32[2] width, height
  kNvcAspectRatio = 2,       // int32[3] width, height, type (0 display aspect)
  kNvcFieldEncoding = 3,
  kNvcPInterval = 4,
  kNvcIdrPeriod = 5,
  kNvcDynamicGop = 6,
  kNvcRateControl = 7,
  kNvcAverageBitrate = 8,    // bit/s
  kNvcPeakBitrate = 9,       // bit/s
  kNvcQpIntra = 10,
  kNvcQpP = 11,
  kNvcQpB = 12,
  kNvcFrameRate = 13,        // int32[2] numerator, denominator
  kNvcDeblocking = 14,
  kNvcProfileLevel = 15,     // 0xFF00 | profile_idc: level chosen by the library
  kNvcForceIntra = 16,
  kNvcForceIdr = 17,
  kNvcClearStatistics = 18,
  kNvcDeinterlace = 19,
  kNvcPreset = 20,
  kNvcInputSize = 21,        // int32[2] width, height
  kNvcDisableCabac = 34,
  kNvcNalFraming = 35,       // 0 start codes, 4 four-byte big-endian lengths
  kNvcDisableSpsPps = 36,
  kNvcSliceCount = 37,
  kNvcOffloadLevel = 38,     // 8 estimators only, 16 everything
  kNvcGpuCount = 41,
  kNvcGpuAttributes = 42,    // NvcGpuAttributes, ordinal filled in by the caller
  kNvcGpuSelect = 43,
  kNvcLowLatency = 46,
};

enum NvcSurfaceFormat : int32_t { kNvcYuy2 = 0, kNvcUyvy = 1, kNvcYv12 = 2, kNvcNv12 = 3, kNvcIyuv = 4 };

struct NvcGpuAttributes {
  int32_t ordinal;
  char name[256];
  uint64_t memoryBytes;
  int32_t major;
  int32_t minor;
  int32_t clockRateKHz;
  int32_t multiprocessors;
  int32_t maxOffloadLevel;
};

struct NvcFrameParams {
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t surfaceFormat;     // NvcSurfaceFormat
  int32_t pictureStructure;  // 3 frame
  int32_t topFieldFirst;
  int32_t repeatFirstField;
  int32_t progressive;
  int32_t lastFrame;
  uint8_t* picture;          // the planes one after the other, pitch bytes a luma row
};

// The callbacks run inside NvcEncodeFrame or on the library's own threads.
struct NvcCallbacks {
  uint8_t* (*acquireBitstream)(int32_t* sizeBytes, void* user);
  void (*releaseBitstream)(int32_t byteCount, uint8_t* buffer, void* user);
  void (*beginFrame)(const void* info, void* user);
  void (*endFrame)(const void* info, void* user);
};

typedef NvcResult (*PNVCreateEncoder)(NvcEncoder* encoder);
typedef NvcResult (*PNVDestroyEncoder)(NvcEncoder encoder);
typedef NvcResult (*PNVIsSupportedCodec)(NvcEncoder encoder, uint32_t codec);
typedef NvcResult (*PNVIsSupportedCodecProfile)(NvcEncoder encoder, uint32_t codec, uint32_t profile);
typedef NvcResult (*PNVSetCodec)(NvcEncoder encoder, uint32_t codec);
typedef NvcResult (*PNVGetCodec)(NvcEncoder encoder, uint32_t* codec);
typedef NvcResult (*PNVIsSupportedParam)(NvcEncoder encoder, uint32_t param);
typedef NvcResult (*PNVSetParamValue)(NvcEncoder encoder, uint32_t param, const void* value);
typedef NvcResult (*PNVGetParamValue)(NvcEncoder encoder, uint32_t param, void* value);
typedef NvcResult (*PNVSetDefaultParam)(NvcEncoder encoder);
typedef NvcResult (*PNVCreateHWEncoder)(NvcEncoder encoder);
typedef NvcResult (*PNVGetSPSPPS)(NvcEncoder encoder, uint8_t* buffer, int32_t bufferSize, int32_t* written);
typedef NvcResult (*PNVEncodeFrame)(NvcEncoder encoder, const NvcFrameParams* frame, uint32_t flags,
                                    void* devicePointer);
typedef NvcResult (*PNVGetHWEncodeCaps)();
typedef NvcResult (*PNVRegisterCB)(NvcEncoder encoder, const NvcCallbacks* callbacks, void* user);

}  // extern "C"
