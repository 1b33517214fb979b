// CFerrox: the encoder object. It is the IFerrox interface, the encode
// thread (its GThread run) and the sink of its video encoders. It owns the
// outputs: what the encoders write and the AAC frames become neutral
// packets that it hands to every open output.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gthread.h"
#include "base/rate_meter.h"
#include "encoder/aac_encoder.h"
#include "encoder/base_container.h"
#include "encoder/ferrox.h"
#include "encoder/frame_converter.h"
#include "encoder/output_slot.h"
#include "encoder/picture.h"
#include "encoder/video_encoder.h"
#include "encoder/x264_encoder.h"
#include "platform/os/event.h"

class CCudaLegacyEncoder;
class CNvencEncoder;
class GLogger;
GLogger* FerroxLog();

class CFerrox : public IFerrox, public GThread, public IEncodedVideoSink, public OutputEvents {
 public:
  static constexpr int32_t kQueueLimit = 10;
  // Frames made ready at the start: one being encoded, one being filled and
  // one to spare.
  static constexpr int32_t kPreparedFrames = 3;

  CFerrox();
  ~CFerrox() override;

  // IFerrox
  int EncoderIsUsable(int kind, int* profileMask, int* presetMask, int* pixelFormatMask) override;
  int SelectEncoder(int kind) override;
  int GetSelectedEncoder() override;
  int SetProfile(int kind, int profile) override;
  int GetProfile(int kind) override;
  int SetPreset(int kind, int preset) override;
  int GetPreset(int kind) override;
  int SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit) override;
  void GetBitrate(int* rateControl, int* kbps, int* maxKbps, int* vbvKbit) override;
  int SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames) override;
  void GetFrameParams(int* gopMax, int* gopMin, int* refFrames, int* bFrames) override;
  int SetAudioParam(int channels, int sampleRate, int sampleFormat, int codec, int kbps) override;
  int SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3, int index,
                  const int64_t* timeOffset) override;
  const char16_t* GetSaveFile(int index, int64_t* timeOffset, const char16_t** text2,
                              const char16_t** text3) override;
  int GetWidth() override;
  int GetHeight() override;
  int SetSize(int width, int height, int pixelFormat) override;
  int GetPixelFormat() override;
  float GetFps() override;
  int SetFps(float fps) override;
  void SetCallback(EncoderEventCb callback, void* user) override;
  int Start(uint32_t outputMask) override;
  void Stop() override;
  int IsRunning() override;
  int PushVideoFrame(int64_t frameId, double seconds, int pixelFormat, int stride, const void* pixels,
                     int width, int height) override;
  int SetOverlay(const OverlayPicture* picture) override;
  int PushAudio(int timestampMs, int samplesPerChannel, const void* pcm) override;
  GLogger* GetLogger() override;

  // IEncodedVideoSink: the video encoders' headers and access units, as
  // packets to the open outputs.
  VideoStreamParams* GetVideoParams() override { return &m_videoParams; }
  bool SetVideoHeaders(const x264_nal_t* nals) override;
  bool WriteVideo(const uint8_t* data, uint32_t size, int64_t pts, int64_t dts) override;

  AudioStreamParams* GetAudioParams() { return &m_audioParams; }
  // The stream records to the open outputs.
  bool SetStreams(const VideoStreamParams* video, const AudioStreamParams* audio);
  bool FanOutAudio(uint32_t timestampMs, const uint8_t* data, uint32_t size);
  void FlushAudio();
  // Under m_audioLock: samples (or silence, for null) into the staging
  // buffer at the next position, each frame it fills encoded.
  void TakeAudio(const uint8_t* pcm, uint64_t samplesPerChannel);
  void EncodeStaged();
  void FanOutAacPacket(uint32_t bytes);

  // Called by an RTMP output on its send thread with its event kind
  // (RtmpEventKind) and the kind's data.
  void OnRtmpEvent(int kind, void* data, OutputSlot* slot) override;

  // The encode thread.
  uint32_t run() override;

  // Strips the access unit delimiters and SEI that lead an access unit.
  // False when a length prefix runs past the data.
  static bool SkipLeadingAudSei(bool annexB, const uint8_t** data, uint32_t* size);
  // The AAC bitrate Start uses when the setting is 0.
  static int32_t DefaultAudioKbps(int32_t videoKbps);
  // FAAC's per-channel bit rate for a setting.
  static uint32_t AacBitRatePerChannel(int32_t kbps, uint32_t channels, uint32_t sampleRate);
  // Deletes the oldest "*.log" files of a folder so that keep remain.
  static void RotateLogFiles(const GString& folder, int32_t keep);

  // Puts an encoder into the slot of a kind in place of the built-in one
  // (null puts that back); the object does not own it. Not while running.
  bool InstallEncoder(int kind, IVideoEncoder* encoder);

  // For tests: state that the interface does not show.
  int32_t PendingFrames();
  int32_t DroppedByCongestion() const { return m_congestionDrops; }
  CBaseContainer* OutputObject(int32_t index) const {
    return index >= 0 && index < eOutCount ? m_outputs[index].object : nullptr;
  }
  int32_t AacPendingSamples() const { return m_aacPending; }
  const RECT& MainArea() const { return m_mainArea; }
  const RECT& OverlayArea() const { return m_overlayArea; }

 private:
  IVideoEncoder* EncoderOfKind(int kind);
  bool OpenOutputs();
  bool CloseOutputs();
  void Raise(int event, int param1, void* param2);
  void RecomputeVideoEnabled();
  bool UpdateLetterbox(int32_t width, int32_t height, int32_t format);
  // direct: the picture is copied as it is, not converted.
  void FillFrame(EncoderFrame* frame, const PictureLayout& source, const uint8_t* pixels, bool direct);
  void ConvertInto(CEncFrameConverter& converter, EncoderFrame* frame, const RECT& area,
                   const uint8_t* pixels, int32_t stride);
  // The frame path's one-time costs, paid at the start instead of by the
  // first pictures.
  void PrepareFramePath();
  void FreeFrames();
  GString LoggablePath(int32_t index) const;

  VideoStreamParams m_videoParams{};  // the settings
  AudioStreamParams m_audioParams{};
  std::atomic<int32_t> m_running{0};
  int64_t m_lastFrameId = -1;
  int64_t m_frameSize = 0;
  RateMeter m_encodeMeter;
  RateMeter m_inputMeter;
  EncoderStats m_stats{};
  std::mutex m_statsLock;  // the encode meter and the statistics

  AacEncoder m_aac;
  uint32_t m_aacSamplesPerCall = 0;
  uint32_t m_aacPending = 0;
  // Audio stamps, as sample positions on the callers' clock (samples per
  // channel from its zero; m_audioLock): where the next sample goes, where
  // the samples in the staging buffer begin, and where each frame handed to
  // the AAC encoder began (its packet comes out later).
  bool m_audioPlaced = false;
  int64_t m_audioNext = 0;
  int64_t m_stagingStart = 0;
  std::deque<int64_t> m_aacFrameStarts;
  int64_t m_lastPacketPosition = 0;
  uint32_t m_aacMaxBytes = 0;
  std::vector<uint8_t> m_aacStaging;
  std::vector<uint8_t> m_aacOutput;
  std::vector<uint8_t> m_unpacked;  // packed 4:2:2 input as 32-bit pixels (push lock)
  GLock m_audioLock;  // PushAudio against Stop closing the AAC encoder

  OutputSlot m_outputs[eOutCount];
  uint32_t m_outputMask = 0;

  CX264Encoder m_x264;
  std::unique_ptr<CCudaLegacyEncoder> m_cudaLegacy;
  std::unique_ptr<CNvencEncoder> m_nvenc;
  IVideoEncoder* m_encoders[3] = {&m_x264, nullptr, nullptr};  // by EEncoderKind
  IVideoEncoder* m_activeEncoder = nullptr;

  CEncFrameConverter m_mainConverter;
  CEncFrameConverter m_overlayConverter;

  OverlayPicture m_overlay{};
  int32_t m_overlayGivenStride = 0;
  std::atomic<int32_t> m_overlayState{0};
  bool m_areaHasOverlay = false;  // the main area was shrunk for the overlay
  GLock m_overlayLock;

  RECT m_mainArea{0, 0, -1, -1};
  RECT m_overlayArea{0, 0, -1, -1};
  int32_t m_fittedWidth = -1;
  int32_t m_fittedHeight = -1;
  int32_t m_inputWidth = 0;
  int32_t m_inputHeight = 0;

  GRingArray<EncoderFrame*> m_pending;
  GRingArray<EncoderFrame*> m_pool;
  GLock m_poolLock;
  std::unique_ptr<os::Event> m_frameEvent;
  int32_t m_queueLimit = kQueueLimit;
  int32_t m_dropAllowed = 0;
  int32_t m_congestionDrops = 0;

  GLock m_pushLock;     // one PushVideoFrame at a time, and Stop's teardown of frames
  GLock m_controlLock;  // Start and Stop from controlling threads

  std::atomic<EncoderEventCb> m_callback{nullptr};
  std::atomic<void*> m_user{nullptr};
};
