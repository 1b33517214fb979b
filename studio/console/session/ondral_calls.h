// The SDK exports the console's start flow calls, behind an interface so
// that the flow can be driven against a recording fake.
#pragma once

#include <QString>

namespace console {

class OndralCalls {
 public:
  virtual ~OndralCalls() = default;
  virtual int VidParam_GetSelectedEncoder() = 0;
  virtual int VidParam_SelectEncoder(int kind) = 0;
  virtual int VidParam_SetProfile(int kind, int profile) = 0;
  virtual int VidParam_SetPreset(int kind, int preset) = 0;
  virtual int VidParam_SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit) = 0;
  virtual int VidParam_SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames) = 0;
  virtual int VidParam_SetSize(int width, int height) = 0;
  virtual int VidParam_SetFps(float fps) = 0;
  virtual int AudParam_SetEncAudioParam(int channels, int sampleRate, int sampleFormat, int codec,
                                        int kbps) = 0;
  virtual void RLGrap_EnableCursorCapture(int on) = 0;
  virtual QString Ondral_DefaultDir(int kind) = 0;  // with '/' separators
  // Null texts go to the SDK as null pointers.
  virtual int RecLive_SetSavePath(const QString& target, const QString& text2, const QString& text3,
                                  int outputIndex) = 0;
  virtual QString RecLive_GetCloudLastError() = 0;
  virtual int RecLive_StartPublish(int outputMask, int startDelaySeconds) = 0;
  // The status of RecLive_GetStatus; -1 without a record.
  virtual int RecLive_StatusCode() = 0;
  virtual int RecLive_StopPublish() = 0;
};

// The calls into libOndral.so.
OndralCalls& OndralLibraryCalls();

}  // namespace console
