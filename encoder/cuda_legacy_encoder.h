// H.264 through NVIDIA's legacy CUDA encoder library, loaded at run time.
// The probe chooses the GPU with the best score; Open sets the library's
// parameters from the settings; frames go in from system memory, and the
// library hands each coded picture back through a callback, stamped with the
// ids of the frames in the order they were submitted. The output carries
// 4-byte length prefixes in place of start codes.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/gringarray.h"
#include "encoder/nvcuvenc_api.h"
#include "encoder/video_encoder.h"

struct CudaFunctions;
struct VideoStreamParams;

class CCudaLegacyEncoder : public IVideoEncoder {
 public:
  static constexpr int32_t kBitstreamBytes = 0x100000;
  static constexpr int32_t kLoadFailed = 999;
  static constexpr int32_t kPresetMask = 127;
  static constexpr int32_t kPixelFormatMask = 23;  // I420, YV12, NV12, I422

  CCudaLegacyEncoder();
  ~CCudaLegacyEncoder() override;
  CCudaLegacyEncoder(const CCudaLegacyEncoder&) = delete;
  CCudaLegacyEncoder& operator=(const CCudaLegacyEncoder&) = delete;

  // 0, or 999 when the library or one of its functions is missing.
  int32_t Load();
  bool Probe(int* profileMask, int* presetMask, int* pixelFormatMask) override;
  bool Open(IEncodedVideoSink* output) override;
  bool Encode(const EncoderFrame* frame) override;
  void Close() override;
  bool IsOpen() const override { return m_encoder != nullptr; }
  bool WritesAnnexB() const override { return false; }

  const NvcGpuAttributes& ChosenGpu() const { return m_gpu; }
  const NvcFrameParams& FrameParams() const { return m_frame; }

  static int32_t CoresPerMultiprocessor(int32_t major, int32_t minor);
  static int64_t Score(const NvcGpuAttributes& gpu);
  // The library's surface format of an encoder pixel format.
  static int32_t SurfaceFormatOf(int32_t pixelFormat);

 private:
  struct Functions {
    PNVCreateEncoder NVCreateEncoder;
    PNVDestroyEncoder NVDestroyEncoder;
    PNVIsSupportedCodec NVIsSupportedCodec;
    PNVIsSupportedCodecProfile NVIsSupportedCodecProfile;
    PNVSetCodec NVSetCodec;
    PNVGetCodec NVGetCodec;
    PNVIsSupportedParam NVIsSupportedParam;
    PNVSetParamValue NVSetParamValue;
    PNVGetParamValue NVGetParamValue;
    PNVSetDefaultParam NVSetDefaultParam;
    PNVCreateHWEncoder NVCreateHWEncoder;
    PNVGetSPSPPS NVGetSPSPPS;
    PNVEncodeFrame NVEncodeFrame;
    PNVGetHWEncodeCaps NVGetHWEncodeCaps;
    PNVRegisterCB NVRegisterCB;
  };

  int32_t CudaDeviceCount();
  void SetParameters(const VideoStreamParams& video);
  void SetValue(uint32_t param, int32_t value);

  static uint8_t* AcquireBitstream(int32_t* sizeBytes, void* user);
  static void ReleaseBitstream(int32_t byteCount, uint8_t* buffer, void* user);
  static void BeginFrame(const void* info, void* user);
  static void EndFrame(const void* info, void* user);

  void* m_library = nullptr;
  Functions m_fn{};
  CudaFunctions* m_cuda = nullptr;
  NvcEncoder m_encoder = nullptr;
  NvcGpuAttributes m_gpu{};
  int32_t m_profileMask = 0;
  int32_t m_presetMask = 0;
  int32_t m_pixelFormatMask = 0;
  NvcFrameParams m_frame{};
  std::vector<uint8_t> m_bitstream;
  // Appended on the encode thread, taken by the release callback, which may
  // run on the library's own thread.
  GRingArray<int64_t> m_pendingIds;
  std::mutex m_pendingLock;
  IEncodedVideoSink* m_output = nullptr;
};
