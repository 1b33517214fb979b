// IFerrox: the encoder object's interface, its settings and event records.
// This header is what callers of libFerrox.so include.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

class GLogger;

#pragma pack(push, 1)
// Packed without padding: 5 one-byte fields and 24 four-byte values make 5 + 96 = 101 bytes. A new
// field or another order changes what callers of the library see.
struct VideoStreamParams {
  // Follows from the other fields: 1 while both encoded sides are non-zero and fps is above 0.
  uint8_t enabled;
  int32_t encoderKind;
  int32_t rateControl;
  // Indexed by encoder kind, as preset is.
  int32_t profile[4];
  int32_t preset[4];
  uint8_t vfrInput;
  // Set at Start from the chosen encoder, before that encoder opens and reads it.
  uint8_t annexB;
  uint8_t multiThread;
  uint8_t lowLatency;
  // The requested size rounded up to even sides where the pixel format shares chroma between
  // pixels: 1279 wide in I420 is encoded as 1280.
  int32_t encWidth;
  int32_t encHeight;
  int32_t reqWidth;
  int32_t reqHeight;
  float fps;
  int32_t pixelFormat;
  int32_t bitrate;     // kbit/s
  int32_t maxBitrate;  // kbit/s
  int32_t vbvSize;     // kbit
  // In frames. Start replaces 0 by four seconds' worth, 100 at 25 fps.
  int32_t gopMax;
  int32_t gopMin;
  int32_t refFrames;
  int32_t bFrames;
  int32_t bPyramid;
};
static_assert(sizeof(VideoStreamParams) == 101);

// Packed as well: the fields add up to 32 bytes with no gaps.
struct AudioStreamParams {
  uint8_t enabled;
  uint8_t adts;
  int32_t codec;
  int32_t reserved;
  int32_t sampleFormat;
  uint16_t channels;
  uint16_t bitsPerSample;
  uint32_t sampleRate;
  int32_t kbps;  // units of 1024 bit/s
  // Counts the samples of all channels together: a stereo frame of 1024 samples per channel is
  // 2048 here.
  int32_t frameSamples;
  uint8_t audioSpecificConfig[2];
};
static_assert(sizeof(AudioStreamParams) == 32);
#pragma pack(pop)

// Handed to the callback as param2 of eEncStatistics. It points to a copy on the encode thread's
// stack, so a callback that needs it later must copy it.
struct EncoderStats {
  int64_t elapsedMs;
  int64_t reserved;
  int64_t lastFrameId;
  int64_t framesEncoded;
  float meanEncodeFps;
  float encodeFps;
  float meanInputFps;
  float inputFps;
};
static_assert(sizeof(EncoderStats) == 48);

struct RtmpSendStats {
  int64_t highestTimestampMs;
  int64_t lastPresentationMs;
  int32_t sendRateBps;
  int32_t meanSendRateBps;
};
static_assert(sizeof(RtmpSendStats) == 24);

// SetOverlay copies this record but not the pixels, which must stay readable while the overlay is
// set.
struct OverlayPicture {
  int32_t width;
  int32_t height;
  int32_t stride;  // bytes; 0 or less = width * 4
  RECT area;       // in requested-frame coordinates
  const void* pixels;  // 32-bit BGRA; read at every frame while set
};

enum EEncoderKind : int32_t { eEncX264 = 0, eEncCudaLegacy = 1, eEncNvenc = 2 };

enum ERateControl : int32_t { eRcAbr = 0, eRcAbrVbv = 1, eRcQuality = 2, eRcConstQp = 3 };

enum EAudioSampleFormat : int32_t { eSampleS16 = 0, eSampleS32 = 1, eSampleFloat = 2 };

enum EEncPixelFormat : int32_t {
  eFmtI420 = 0, eFmtYV12 = 1, eFmtNV12 = 2, eFmtNV21 = 3, eFmtI422 = 4, eFmtYV16 = 5,
  eFmtNV16 = 6, eFmtYUY2 = 7, eFmtUYVY = 8, eFmtV210 = 9, eFmtI444 = 10, eFmtYV24 = 11,
  eFmtAYUV = 12, eFmtBGR24 = 13, eFmtRGB24 = 14, eFmtBGRA = 15, eFmtRGB10 = 16,
};

// A value is also the bit in Start's mask: FLV with the first RTMP target is 1 | 16 = 17.
// eOutCloudUrl has no bit; GetSaveFile takes it to return the URL that the callback answered.
enum EEncoderOutput : int32_t {
  eOutFlvFile = 0, eOutMp4File = 1, eOutAviFile = 2, eOutCloudRtmp = 3,
  eOutRtmp1 = 4, eOutRtmp2 = 5, eOutRtmp3 = 6, eOutH264 = 7, eOutAac = 8,
  eOutCount = 9, eOutCloudUrl = 9,
};

// For the RTMP events param1 is the output's index, for eEncFrameDropped the low 32 bits of the
// frame id.
enum EEncoderEvent : int32_t {
  eEncStopped = 1,
  eEncEncodeError = 2,
  eEncStatistics = 3,  // param1 kFinalStatistics: the run's last counts, as it stops
  eEncOutputError = 4,
  eEncRtmpLost = 5,
  eEncRtmpReconnecting = 6,
  eEncRtmpReconnected = 7,
  eEncRtmpReconnectFailed = 8,
  eEncRtmpStats = 9,
  eEncRtmpNotify = 10,
  eEncFrameDropped = 11,
  eEncQueryCloudUrl = 14,
};

constexpr int kFinalStatistics = 1;

using EncoderEventCb = void (*)(int event, int param1, void* param2, void* user);

// Slot order is fixed; results are 0 for failure, the reason in GetLastError().
class IFerrox {
 public:
  virtual int EncoderIsUsable(int kind, int* profileMask, int* presetMask, int* pixelFormatMask) = 0;
  virtual int SelectEncoder(int kind) = 0;
  virtual int GetSelectedEncoder() = 0;
  virtual int SetProfile(int kind, int profile) = 0;
  virtual int GetProfile(int kind) = 0;
  virtual int SetPreset(int kind, int preset) = 0;
  virtual int GetPreset(int kind) = 0;
  virtual int SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit) = 0;
  virtual void GetBitrate(int* rateControl, int* kbps, int* maxKbps, int* vbvKbit) = 0;
  virtual int SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames) = 0;
  virtual void GetFrameParams(int* gopMax, int* gopMin, int* refFrames, int* bFrames) = 0;
  virtual int SetAudioParam(int channels, int sampleRate, int sampleFormat, int codec, int kbps) = 0;
  // For eOutCloudRtmp the target is a user id; the URL is asked for through eEncQueryCloudUrl,
  // whose param2 points to the pointer to fill.
  virtual int SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3,
                          int index, const int64_t* timeOffset) = 0;
  virtual const char16_t* GetSaveFile(int index, int64_t* timeOffset, const char16_t** text2,
                                      const char16_t** text3) = 0;
  virtual int GetWidth() = 0;
  virtual int GetHeight() = 0;
  virtual int SetSize(int width, int height, int pixelFormat) = 0;
  virtual int GetPixelFormat() = 0;
  virtual float GetFps() = 0;
  virtual int SetFps(float fps) = 0;
  virtual void SetCallback(EncoderEventCb callback, void* user) = 0;
  virtual int Start(uint32_t outputMask) = 0;
  virtual void Stop() = 0;
  virtual int IsRunning() = 0;
  // A negative id is derived from the seconds and negative seconds from the id. Zero for width,
  // height or stride means the requested size and rows without padding. A picture dropped for
  // congestion still returns 1.
  virtual int PushVideoFrame(int64_t frameId, double seconds, int pixelFormat, int stride,
                             const void* pixels, int width, int height) = 0;
  virtual int SetOverlay(const OverlayPicture* picture) = 0;
  virtual int PushAudio(int timestampMs, int samplesPerChannel, const void* pcm) = 0;
  virtual GLogger* GetLogger() = 0;
};

extern "C" {
__attribute__((visibility("default"))) IFerrox* CreateFerrox();
__attribute__((visibility("default"))) void DestroyFerrox(IFerrox* object);
}
