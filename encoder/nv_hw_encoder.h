// CNvHWEncoder: one NVENC session. It loads the NVENC library, opens a
// session on a device (a CUDA context here), answers the capability queries,
// initialises the H.264 encoder from the encode configuration, and wraps the
// buffer, event, encode and lock calls the encoder object makes.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/nvenc_api.h"

// The encode configuration that CNvencEncoder builds from the settings.
struct NvEncodeSettings {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  uint32_t fpsNum = 25;
  uint32_t fpsDen = 1;
  bool variableFrameRate = false;
  uint32_t averageBitRate = 0;  // bit/s
  uint32_t peakBitRate = 0;     // bit/s
  uint32_t vbvBufferSize = 0;   // bit
  NV_ENC_PARAMS_RC_MODE rateControl = NV_ENC_PARAMS_RC_CONSTQP;
  uint32_t qp = 28;
  float intraQuantFactor = -0.8f;
  float bQuantFactor = 1.25f;
  float intraQuantOffset = 0.0f;
  float bQuantOffset = 1.25f;
  GUID codec{};
  GUID profile{};
  GUID preset{};
  uint32_t refFrames = 16;
  bool intraRefresh = true;
  uint32_t intraRefreshPeriod = 8;
  uint32_t intraRefreshCount = 10;
  NV_ENC_DEVICE_TYPE deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  uint32_t gopLength = 0;
  uint32_t bFrames = 0;
  NV_ENC_PIC_STRUCT pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  // Completion events signal each picture; the Linux driver offers only the
  // synchronous mode, where locking a bitstream waits for its picture.
  bool asyncEncode = true;
};

class CNvHWEncoder {
 public:
  // Pictures between two anchor pictures: the GOP pattern is I, B, P.
  static constexpr int32_t kFrameIntervalP = 2;

  CNvHWEncoder() = default;
  ~CNvHWEncoder() { Deinitialize(); }
  CNvHWEncoder(const CNvHWEncoder&) = delete;
  CNvHWEncoder& operator=(const CNvHWEncoder&) = delete;

  // Loads the library, fills the function list and opens a session on the
  // device.
  NVENCSTATUS Initialize(void* device, NV_ENC_DEVICE_TYPE deviceType);
  // Destroys the session and unloads the library.
  void Deinitialize();
  bool IsSessionOpen() const { return m_encoder != nullptr; }
  bool IsEncoderInitialized() const { return m_encoderInitialized; }

  NVENCSTATUS GetEncodeGuids(std::vector<GUID>* guids);
  NVENCSTATUS GetInputFormats(const GUID& codec, std::vector<NV_ENC_BUFFER_FORMAT>* formats);
  NVENCSTATUS GetPresetGuids(const GUID& codec, std::vector<GUID>* guids);
  NVENCSTATUS GetProfileGuids(const GUID& codec, std::vector<GUID>* guids);
  bool SupportsAsyncEncode(const GUID& codec);

  NVENCSTATUS CreateEncoder(const NvEncodeSettings& settings);
  const NV_ENC_INITIALIZE_PARAMS& InitializeParams() const { return m_initializeParams; }
  const NV_ENC_CONFIG& EncodeConfig() const { return m_encodeConfig; }

  NVENCSTATUS CreateInputBuffer(uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format,
                                NV_ENC_INPUT_PTR* buffer);
  NVENCSTATUS DestroyInputBuffer(NV_ENC_INPUT_PTR buffer);
  NVENCSTATUS CreateBitstreamBuffer(uint32_t sizeBytes, NV_ENC_OUTPUT_PTR* buffer);
  NVENCSTATUS DestroyBitstreamBuffer(NV_ENC_OUTPUT_PTR buffer);
  NVENCSTATUS RegisterAsyncEvent(void* event);
  NVENCSTATUS UnregisterAsyncEvent(void* event);
  NVENCSTATUS LockInputBuffer(NV_ENC_INPUT_PTR buffer, void** data, uint32_t* pitch);
  NVENCSTATUS UnlockInputBuffer(NV_ENC_INPUT_PTR buffer);
  // Submits one picture; the input timestamp is the encode index, which
  // counts accepted pictures. Asking for more input counts as accepted.
  NVENCSTATUS EncodeFrame(NV_ENC_INPUT_PTR input, uint32_t pitch, NV_ENC_OUTPUT_PTR output, void* event,
                          NV_ENC_BUFFER_FORMAT format, uint32_t width, uint32_t height,
                          uint64_t* encodeIndex);
  NVENCSTATUS EncodeEndOfStream(void* event);
  NVENCSTATUS LockBitstream(NV_ENC_LOCK_BITSTREAM* lock);
  NVENCSTATUS UnlockBitstream(NV_ENC_OUTPUT_PTR buffer);

 private:
  NvencFunctions* m_library = nullptr;
  NV_ENCODE_API_FUNCTION_LIST m_api{};
  void* m_encoder = nullptr;
  bool m_encoderInitialized = false;
  uint64_t m_encodeIndex = 0;
  NV_ENC_INITIALIZE_PARAMS m_initializeParams{};
  NV_ENC_CONFIG m_encodeConfig{};
};
