// H.264 on an NVIDIA GPU through NVENC, opened on a CUDA context. The probe
// keeps the last usable GPU; Open builds the encode configuration from the
// settings, makes a context and a session and a ring of input and bitstream
// buffers; each frame is copied into the next free input buffer, and the
// bitstream of a buffer is written out when the buffer is needed again or at
// the flush.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "encoder/nv_hw_encoder.h"
#include "encoder/video_encoder.h"

struct VideoStreamParams;

class CNvencEncoder : public IVideoEncoder {
 public:
  static constexpr uint32_t kBitstreamBytes = 0x200000;
  static constexpr uint32_t kEndOfStreamWaitMs = 500;

  CNvencEncoder();
  ~CNvencEncoder() override;
  CNvencEncoder(const CNvencEncoder&) = delete;
  CNvencEncoder& operator=(const CNvencEncoder&) = delete;

  bool Probe(int* profileMask, int* presetMask, int* pixelFormatMask) override;
  bool Open(IEncodedVideoSink* output) override;
  bool Encode(const EncoderFrame* frame) override;
  // Flush, then Release.
  void Close() override;
  bool IsOpen() const override { return m_session->IsEncoderInitialized(); }
  bool WritesAnnexB() const override { return true; }

  // Ends the stream, writes every buffer in flight and waits for the end of
  // the stream; a generic error when that does not come in time.
  NVENCSTATUS Flush();
  // Buffers, events, session and context go; the libraries are unloaded.
  void Release();

  int32_t DeviceId() const { return m_deviceId; }
  int32_t BufferCount() const { return int32_t(m_buffers.size()); }
  bool UsesCompletionEvents() const { return m_settings.asyncEncode; }

  // The encode configuration of the settings under the probe's masks; false
  // when the pixel format is not an input format of the GPU.
  static bool BuildSettings(const VideoStreamParams& video, int32_t profileMask, int32_t presetMask,
                            int32_t inputFormatMask, NvEncodeSettings* settings);
  // Buffers kept in flight for a picture size.
  static int32_t BufferCountFor(uint32_t maxWidth, uint32_t maxHeight, uint32_t bFrames);
  // NVENC's buffer format of an encoder pixel format; undefined for none.
  static NV_ENC_BUFFER_FORMAT BufferFormatOf(int32_t pixelFormat);
  // Copies a frame into a locked input buffer of the given pitch and height.
  static void CopyToInputBuffer(const EncoderFrame& frame, NV_ENC_BUFFER_FORMAT format, uint32_t height,
                                uint8_t* destination, uint32_t pitch);

 private:
  struct Buffer {
    NV_ENC_INPUT_PTR input = nullptr;
    uint32_t pitch = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    NV_ENC_OUTPUT_PTR bitstream = nullptr;
    uint32_t bitstreamSize = 0;
    void* event = nullptr;
    bool waitOnEvent = false;
    bool endOfStream = false;
    int64_t pts = 0;
    int64_t dts = 0;
  };

  bool LoadCuda();
  void UnloadCuda();
  // Loads and initialises CUDA and counts its devices; false, reported on
  // standard error, when that fails.
  bool StartCuda(int* count);
  int32_t CudaDeviceCount();
  bool MakeContext(int32_t device, CUcontext* context);
  void DestroyContext(CUcontext context);
  bool OpenSession(CUcontext context);
  void ReadMasks(int32_t* profileMask, int32_t* presetMask, int32_t* inputFormatMask);
  bool CreateBuffers(int32_t count);
  // A completion event registered with the session for a buffer; false,
  // with no event left, when that fails.
  bool AttachEvent(Buffer& buffer);
  // Unregisters (while the session is open) and closes a buffer's event.
  void DetachEvent(Buffer& buffer, bool sessionOpen);
  // Writes out one buffer's bitstream; also waits for the end of stream.
  NVENCSTATUS Output(Buffer& buffer);
  void StampOutput(uint64_t codedIndex, int64_t* pts, int64_t* dts);

  std::unique_ptr<CNvHWEncoder> m_session;
  CudaFunctions* m_cuda = nullptr;
  CUcontext m_context = nullptr;
  int32_t m_deviceId = -1;
  int32_t m_profileMask = 0;
  int32_t m_presetMask = 0;
  int32_t m_inputFormatMask = 0;
  NvEncodeSettings m_settings;
  std::vector<Buffer> m_buffers;
  int32_t m_inFlight = 0;
  int32_t m_nextFree = 0;
  int32_t m_oldest = 0;
  Buffer m_endOfStream;
  IEncodedVideoSink* m_output = nullptr;

  // Frame ids by encode index, from the oldest one an output still needs;
  // a buffer's bitstream holds the picture coded in that place, which with
  // B-frames is not always the picture submitted with it.
  std::deque<int64_t> m_ids;
  uint64_t m_idsBase = 0;
  uint64_t m_outputsWritten = 0;
  int64_t m_firstId = 0;
  uint32_t m_reorderDepth = 0;
};
