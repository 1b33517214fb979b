// Software H.264 through x264: the object's settings become x264 parameters
// at Open, frames are encoded one at a time, delayed frames are drained at
// Close.
#pragma once

#include <cstdint>

extern "C" {
#include <x264.h>
}

#include "encoder/video_encoder.h"

struct VideoStreamParams;

class CX264Encoder : public IVideoEncoder {
 public:
  static constexpr int kProfileMask = 15;
  static constexpr int kPresetMask = 0x3FF;
  static constexpr int kPixelFormatMask = 0xEC7F;

  CX264Encoder() = default;
  ~CX264Encoder() override { Close(); }

  bool Open(IEncodedVideoSink* output) override;
  bool Encode(const EncoderFrame* frame) override;
  void Close() override;
  bool IsOpen() const override { return m_encoder != nullptr; }
  bool WritesAnnexB() const override { return true; }
  bool Probe(int* profileMask, int* presetMask, int* pixelFormatMask) override;

  const x264_param_t& Params() const { return m_params; }

  // Fills an x264 parameter block from the settings as Open does, without
  // opening; false when x264 or the settings refuse. cpus = processors the
  // process may run on.
  static bool BuildParams(const VideoStreamParams& video, int cpus, x264_param_t* params);
  static int ThreadCount(int encHeight, int cpus);
  // fps as a reduced fraction num / den.
  static void FpsFraction(float fps, uint32_t* num, uint32_t* den);
  // x264 colour space of an encoder pixel format; 0 = none.
  static int ColourSpace(int32_t pixelFormat);
  static int AffinityCpuCount();

 private:
  bool WriteNals(int size, const x264_nal_t* nals, const x264_picture_t& out);

  x264_t* m_encoder = nullptr;
  x264_param_t m_params{};
  x264_picture_t m_in{};
  x264_picture_t m_out{};
  int64_t m_lastDts = 0;
  int64_t m_frameCount = 0;
  IEncodedVideoSink* m_output = nullptr;
};
