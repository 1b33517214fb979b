/*
 * Drives one NVENC session through the driver's function table: it opens the session on a device,
 * configures an H.264 encoder in it, and passes buffers, frames and bitstream locks to the driver.
 * Initialize must succeed first, since it fills m_api and m_encoder, which the other calls use;
 * CreateEncoder then sets the session up for encoding. Frames go in through EncodeFrame, which
 * numbers them with m_encodeIndex, and finished data is read between LockBitstream and
 * UnlockBitstream. Results come back as NVENCSTATUS codes. Deinitialize clears the function table,
 * so buffers and events have to be released before it.
 */
#include "encoder/nv_hw_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/gringarray.h"  // GuidEquals

// __VA_OPT__ adds the comma only when arguments follow the format, so a call with a bare message
// still compiles.
#define NV_DIAG(format, ...) \
  std::fprintf(stderr, "%s line %d: " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The preset's GUID is marked deprecated in the NVENC header, hence the warning is silenced around
// this one use.
bool IsLosslessHighPerformance(const GUID& preset) { return GuidEquals(preset, NV_ENC_PRESET_LOSSLESS_HP_GUID); }
#pragma GCC diagnostic pop

// qp × |factor| + offset, truncated; a factor of 0 keeps qp.
uint32_t ScaledQp(uint32_t qp, float factor, float offset) {
  // The offset is skipped too when the factor is 0. Otherwise the sign of the factor is ignored:
  // qp 28, factor -0.8 and offset 0 give 22.4, which becomes 22.
  if (factor == 0.0f) return qp;
  return uint32_t(float(qp) * std::fabs(factor) + offset);
}

// A count-then-list query of the session (args go between the session and
// the count or list): the list is emptied first, and again when the second
// call fails.
template <typename T, typename Count, typename List, typename... Args>
NVENCSTATUS ReadList(void* session, Count count, List list, std::vector<T>* out, const Args&... args) {
  // Emptying before the session check means a caller that ignores the status sees an empty list,
  // not the entries of an earlier query.
  out->clear();
  if (!session) return NV_ENC_ERR_NO_ENCODE_DEVICE;
  uint32_t total = 0;
  NVENCSTATUS status = count(session, args..., &total);
  if (status != NV_ENC_SUCCESS) return status;
  // The driver writes straight into the vector, so it must have its full size before the second
  // call.
  out->resize(total);
  uint32_t written = 0;
  status = list(session, args..., out->data(), total, &written);
  // Trims to what was really filled in: with 5 announced and 3 written, 3 remain. The bound by
  // total keeps the resize from adding entries the driver never wrote.
  out->resize(status == NV_ENC_SUCCESS ? std::min(written, total) : 0);
  return status;
}

}  // namespace

NVENCSTATUS CNvHWEncoder::Initialize(void* device, NV_ENC_DEVICE_TYPE deviceType) {
  // Makes a repeated Initialize start afresh: an earlier session is destroyed and its library
  // released before m_library and m_api are overwritten.
  Deinitialize();
  if (LoadNvencDriver(&m_library) != 0 || !m_library) {
    m_library = nullptr;
    // Any failure to load the driver is reported with this one code, whatever the cause was.
    return NV_ENC_ERR_OUT_OF_MEMORY;
  }
  m_api = NV_ENCODE_API_FUNCTION_LIST{};
  m_api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  NVENCSTATUS status = m_library->NvEncodeAPICreateInstance(&m_api);
  if (status != NV_ENC_SUCCESS) {
    Deinitialize();
    return status;
  }
  // The table can be created without this entry being filled in, so it is checked before the call
  // through it.
  if (!m_api.nvEncOpenEncodeSessionEx) {
    Deinitialize();
    return NV_ENC_ERR_INVALID_PTR;
  }
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
  params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  params.device = device;
  params.deviceType = deviceType;
  params.apiVersion = NVENCAPI_VERSION;
  void* encoder = nullptr;
  status = m_api.nvEncOpenEncodeSessionEx(&params, &encoder);
  if (status != NV_ENC_SUCCESS || !encoder) {
    Deinitialize();
    // A session call that succeeds but yields no handle still has to be an error to the caller, so
    // it gets a code of its own.
    return status != NV_ENC_SUCCESS ? status : NV_ENC_ERR_NO_ENCODE_DEVICE;
  }
  m_encoder = encoder;
  // Frame numbers start again from 0 with each new session.
  m_encodeIndex = 0;
  return NV_ENC_SUCCESS;
}

void CNvHWEncoder::Deinitialize() {
  // The order matters: the session is destroyed through m_api, whose functions live in the driver
  // library, so the table is cleared and the library freed only afterwards. Each step checks or
  // resets its member, so this can run after a partly failed Initialize or twice in a row.
  if (m_encoder && m_api.nvEncDestroyEncoder) m_api.nvEncDestroyEncoder(m_encoder);
  m_encoder = nullptr;
  m_encoderInitialized = false;
  m_api = NV_ENCODE_API_FUNCTION_LIST{};
  if (m_library) FreeNvencDriver(&m_library);
  m_library = nullptr;
}

NVENCSTATUS CNvHWEncoder::GetEncodeGuids(std::vector<GUID>* guids) {
  return ReadList(m_encoder, m_api.nvEncGetEncodeGUIDCount, m_api.nvEncGetEncodeGUIDs, guids);
}

NVENCSTATUS CNvHWEncoder::GetInputFormats(const GUID& codec, std::vector<NV_ENC_BUFFER_FORMAT>* formats) {
  return ReadList(m_encoder, m_api.nvEncGetInputFormatCount, m_api.nvEncGetInputFormats, formats, codec);
}

NVENCSTATUS CNvHWEncoder::GetPresetGuids(const GUID& codec, std::vector<GUID>* guids) {
  return ReadList(m_encoder, m_api.nvEncGetEncodePresetCount, m_api.nvEncGetEncodePresetGUIDs, guids, codec);
}

NVENCSTATUS CNvHWEncoder::GetProfileGuids(const GUID& codec, std::vector<GUID>* guids) {
  return ReadList(m_encoder, m_api.nvEncGetEncodeProfileGUIDCount, m_api.nvEncGetEncodeProfileGUIDs, guids,
                  codec);
}

bool CNvHWEncoder::SupportsAsyncEncode(const GUID& codec) {
  if (!m_encoder || !m_api.nvEncGetEncodeCaps) return false;
  NV_ENC_CAPS_PARAM caps{};
  caps.version = NV_ENC_CAPS_PARAM_VER;
  caps.capsToQuery = NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT;
  int value = 0;
  // A failed query counts as no support, so callers fall back to synchronous encoding.
  return m_api.nvEncGetEncodeCaps(m_encoder, codec, &caps, &value) == NV_ENC_SUCCESS && value != 0;
}

NVENCSTATUS CNvHWEncoder::CreateEncoder(const NvEncodeSettings& s) {
  if (!m_encoder) return NV_ENC_ERR_NO_ENCODE_DEVICE;
  // A maximum of 0 means the current size. A width of 1920 with maxWidth 0 gives 1920, while
  // maxWidth 1280 makes the check below reject the settings.
  const uint32_t maxWidth = s.maxWidth > 0 ? s.maxWidth : s.width;
  const uint32_t maxHeight = s.maxHeight > 0 ? s.maxHeight : s.height;
  if (s.width == 0 || s.height == 0 || s.width > maxWidth || s.height > maxHeight)
    return NV_ENC_ERR_INVALID_PARAM;

  std::vector<GUID> codecs;
  // The status can be ignored because a failed query leaves the list empty, which ends in the
  // unsupported codec branch.
  GetEncodeGuids(&codecs);
  bool supported = false;
  for (const GUID& g : codecs) supported = supported || GuidEquals(g, s.codec);
  if (!supported) {
    NV_DIAG("codec not supported \n");
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }

  m_initializeParams = NV_ENC_INITIALIZE_PARAMS{};
  m_initializeParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
  m_initializeParams.encodeGUID = s.codec;
  m_initializeParams.presetGUID = s.preset;
  m_initializeParams.encodeWidth = s.width;
  m_initializeParams.encodeHeight = s.height;
  m_initializeParams.darWidth = s.width;
  m_initializeParams.darHeight = s.height;
  m_initializeParams.frameRateNum = s.fpsNum;
  m_initializeParams.frameRateDen = s.fpsDen;
  m_initializeParams.enableEncodeAsync = s.asyncEncode ? 1 : 0;
  // With picture type decision enabled, the encoder chooses frame types itself, which is why
  // EncodeFrame sets none.
  m_initializeParams.enablePTD = 1;
  m_initializeParams.reportSliceOffsets = 1;
  m_initializeParams.enableSubFrameWrite = 1;
  m_initializeParams.maxEncodeWidth = maxWidth;
  m_initializeParams.maxEncodeHeight = maxHeight;

  NV_ENC_PRESET_CONFIG presetConfig{};
  presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
  // The nested config carries its own version, and the driver checks both structures.
  presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  NVENCSTATUS status = m_api.nvEncGetEncodePresetConfig(m_encoder, s.codec, s.preset, &presetConfig);
#pragma GCC diagnostic pop
  if (status != NV_ENC_SUCCESS) {
    NV_DIAG("nvEncGetEncodePresetConfig returned failure");
    return status;
  }
  // The preset supplies the starting values; the assignments from here on override single fields,
  // so they have to come after this copy.
  m_encodeConfig = presetConfig.presetCfg;
  m_encodeConfig.version = NV_ENC_CONFIG_VER;
  m_encodeConfig.profileGUID = s.profile;
  m_encodeConfig.gopLength = s.gopLength;
  m_encodeConfig.frameIntervalP = kFrameIntervalP;
  m_encodeConfig.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  m_encodeConfig.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;

  NV_ENC_RC_PARAMS& rc = m_encodeConfig.rcParams;
  // One nonzero bit rate is enough to use the requested mode. With both at 0 there is no rate to
  // aim for, and constant QP is used whatever s.rateControl says.
  if (s.averageBitRate != 0 || s.peakBitRate != 0) {
    rc.rateControlMode = s.rateControl;
    rc.averageBitRate = s.averageBitRate;
    rc.maxBitRate = s.peakBitRate;
    rc.vbvBufferSize = s.vbvBufferSize;
    // The buffer starts nine tenths full: a size of 1000000 gives an initial delay of 900000.
    rc.vbvInitialDelay = s.vbvBufferSize * 9 / 10;
  } else {
    rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
  }
  // Tested on the resulting mode, not in the else above, because s.rateControl may itself ask for
  // constant QP. The lossless preset needs QP 0, so s.qp is overridden there.
  if (rc.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP) {
    const uint32_t qp = IsLosslessHighPerformance(s.preset) ? 0 : s.qp;
    rc.constQP.qpInterP = qp;
    rc.constQP.qpInterB = qp;
    rc.constQP.qpIntra = qp;
  }
  if (rc.rateControlMode == NV_ENC_PARAMS_RC_VBR || rc.rateControlMode == NV_ENC_PARAMS_RC_VBR_MINQP ||
      rc.rateControlMode == NV_ENC_PARAMS_RC_2_PASS_VBR) {
    rc.enableInitialRCQP = 1;
    rc.initialRCQP.qpInterP = s.qp;
    rc.initialRCQP.qpIntra = ScaledQp(s.qp, s.intraQuantFactor, s.intraQuantOffset);
    rc.initialRCQP.qpInterB = ScaledQp(s.qp, s.bQuantFactor, s.bQuantOffset);
  }

  NV_ENC_CONFIG_H264& h264 = m_encodeConfig.encodeCodecConfig.h264Config;
  // Compares the enum's numeric values: formats from YUV444 upwards are coded as 4:4:4 (3), those
  // below, such as NV12, as 4:2:0 (1).
  h264.chromaFormatIDC = s.bufferFormat >= NV_ENC_BUFFER_FORMAT_YUV444 ? 3 : 1;
  h264.enableIntraRefresh = s.intraRefresh ? 1 : 0;
  h264.intraRefreshPeriod = s.intraRefreshPeriod;
  h264.intraRefreshCnt = s.intraRefreshCount;
  h264.maxNumRefFrames = s.refFrames;
  h264.enableVFR = s.variableFrameRate ? 1 : 0;
  h264.outputBufferingPeriodSEI = 1;
  // Equal to the GOP length, so that each GOP begins with an IDR picture, from which decoding can
  // start.
  h264.idrPeriod = m_encodeConfig.gopLength;

  // Points at the member, not a local, so the pointer kept in m_initializeParams stays valid after
  // this function returns.
  m_initializeParams.encodeConfig = &m_encodeConfig;
  status = m_api.nvEncInitializeEncoder(m_encoder, &m_initializeParams);
  // A failure leaves the session open and m_encoderInitialized untouched; Deinitialize still has
  // to release the session.
  if (status != NV_ENC_SUCCESS) {
    NV_DIAG("Encode Session Initialization failed");
    return status;
  }
  m_encoderInitialized = true;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS CNvHWEncoder::CreateInputBuffer(uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format,
                                            NV_ENC_INPUT_PTR* buffer) {
  NV_ENC_CREATE_INPUT_BUFFER params{};
  params.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  params.width = width;
  params.height = height;
  params.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  params.bufferFmt = format;
  // On failure the caller's handle is set to null, which DestroyInputBuffer accepts, so cleanup
  // can run without tracking which buffers were created.
  NVENCSTATUS status = m_api.nvEncCreateInputBuffer(m_encoder, &params);
  *buffer = status == NV_ENC_SUCCESS ? params.inputBuffer : nullptr;
  return status;
}

NVENCSTATUS CNvHWEncoder::DestroyInputBuffer(NV_ENC_INPUT_PTR buffer) {
  if (!buffer) return NV_ENC_SUCCESS;
  return m_api.nvEncDestroyInputBuffer(m_encoder, buffer);
}

NVENCSTATUS CNvHWEncoder::CreateBitstreamBuffer(uint32_t sizeBytes, NV_ENC_OUTPUT_PTR* buffer) {
  NV_ENC_CREATE_BITSTREAM_BUFFER params{};
  params.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  params.size = sizeBytes;
  params.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  NVENCSTATUS status = m_api.nvEncCreateBitstreamBuffer(m_encoder, &params);
  *buffer = status == NV_ENC_SUCCESS ? params.bitstreamBuffer : nullptr;
  return status;
}

NVENCSTATUS CNvHWEncoder::DestroyBitstreamBuffer(NV_ENC_OUTPUT_PTR buffer) {
  // Null succeeds without touching m_api, matching the null that CreateBitstreamBuffer stores on
  // failure.
  if (!buffer) return NV_ENC_SUCCESS;
  return m_api.nvEncDestroyBitstreamBuffer(m_encoder, buffer);
}

NVENCSTATUS CNvHWEncoder::RegisterAsyncEvent(void* event) {
  NV_ENC_EVENT_PARAMS params{};
  params.version = NV_ENC_EVENT_PARAMS_VER;
  params.completionEvent = event;
  return m_api.nvEncRegisterAsyncEvent(m_encoder, &params);
}

NVENCSTATUS CNvHWEncoder::UnregisterAsyncEvent(void* event) {
  NV_ENC_EVENT_PARAMS params{};
  params.version = NV_ENC_EVENT_PARAMS_VER;
  params.completionEvent = event;
  return m_api.nvEncUnregisterAsyncEvent(m_encoder, &params);
}

NVENCSTATUS CNvHWEncoder::LockInputBuffer(NV_ENC_INPUT_PTR buffer, void** data, uint32_t* pitch) {
  NV_ENC_LOCK_INPUT_BUFFER params{};
  params.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  params.inputBuffer = buffer;
  // The pitch handed back is the driver's row stride, which may exceed the width in bytes, so rows
  // must be copied one at a time by it.
  NVENCSTATUS status = m_api.nvEncLockInputBuffer(m_encoder, &params);
  *data = status == NV_ENC_SUCCESS ? params.bufferDataPtr : nullptr;
  *pitch = status == NV_ENC_SUCCESS ? params.pitch : 0;
  return status;
}

NVENCSTATUS CNvHWEncoder::UnlockInputBuffer(NV_ENC_INPUT_PTR buffer) {
  return m_api.nvEncUnlockInputBuffer(m_encoder, buffer);
}

NVENCSTATUS CNvHWEncoder::EncodeFrame(NV_ENC_INPUT_PTR input, uint32_t pitch, NV_ENC_OUTPUT_PTR output,
                                      void* event, NV_ENC_BUFFER_FORMAT format, uint32_t width,
                                      uint32_t height, uint64_t* encodeIndex) {
  NV_ENC_PIC_PARAMS params{};
  params.version = NV_ENC_PIC_PARAMS_VER;
  params.inputBuffer = input;
  params.inputPitch = pitch;
  params.outputBitstream = output;
  params.completionEvent = event;
  params.bufferFmt = format;
  params.inputWidth = width;
  params.inputHeight = height;
  // The frame's number serves as its timestamp, so it counts accepted frames rather than time.
  params.inputTimeStamp = m_encodeIndex;
  params.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  NVENCSTATUS status = m_api.nvEncEncodePicture(m_encoder, &params);
  // NEED_MORE_INPUT means the frame was taken but its output comes later, as with B-frames, so it
  // counts as success. The index advances only for accepted frames: after frames 0 and 1, a
  // rejected one leaves 2 for the next try.
  if (status == NV_ENC_SUCCESS || status == NV_ENC_ERR_NEED_MORE_INPUT) {
    if (encodeIndex) *encodeIndex = m_encodeIndex;
    ++m_encodeIndex;
    return NV_ENC_SUCCESS;
  }
  return status;
}

NVENCSTATUS CNvHWEncoder::EncodeEndOfStream(void* event) {
  NV_ENC_PIC_PARAMS params{};
  params.version = NV_ENC_PIC_PARAMS_VER;
  // Tells the encoder that no more input follows, so that it finishes the frames it still holds.
  // It carries no picture and uses up no frame number.
  params.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  params.completionEvent = event;
  return m_api.nvEncEncodePicture(m_encoder, &params);
}

NVENCSTATUS CNvHWEncoder::LockBitstream(NV_ENC_LOCK_BITSTREAM* lock) {
  lock->version = NV_ENC_LOCK_BITSTREAM_VER;
  // The lock blocks until the output is ready. Only the version and this flag are set here, so the
  // caller must have put the output buffer into the structure beforehand.
  lock->doNotWait = 0;
  return m_api.nvEncLockBitstream(m_encoder, lock);
}

NVENCSTATUS CNvHWEncoder::UnlockBitstream(NV_ENC_OUTPUT_PTR buffer) {
  return m_api.nvEncUnlockBitstream(m_encoder, buffer);
}
