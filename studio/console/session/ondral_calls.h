// The SDK exports the console's start flow calls, behind an interface so
// that the flow can be driven against a recording fake.
#pragma once

#include <QRect>
#include <QString>

#include "sdk/recorder/rec_status.h"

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
  // The record the reports are read from; null without one.
  virtual const RecLiveStatus* RecLive_GetStatus() = 0;
  // Empty without one.
  virtual QString RecLive_GetSavePath(int outputIndex) = 0;

  // The SDK's life, with the status callback.
  virtual int Ondral_Init(RecLiveStatusCb callback, void* user) = 0;
  virtual int Ondral_Uninit() = 0;

  // Sources. area: left, top, right and bottom exclusive.
  virtual int RLGrap_SetSource_Desktop(const QRect& area) = 0;
  virtual int RLGrap_SetSource_Camera(const QString& identity, int width, int height) = 0;
  virtual int RLGrap_SetSource_Image(int width, int height, const void* pixels, int stride) = 0;
  virtual int RLGrap_SwitchToSource(int source) = 0;
  virtual int RLGrap_CloseSource(int source) = 0;
  virtual void RLGrap_SetPreviewCbInfo(int width, int height, RLGrapPreviewCb callback, void* user) = 0;
  virtual int RLCam_CameraCount() = 0;
  virtual QString RLCam_GetFriendlyName(int index) = 0;
  virtual QString RLCam_GetIdentity(int index) = 0;

  // Sound devices: kind 1 speakers, 0 microphone.
  virtual int AudParam_GetDevCount(int kind) = 0;
  virtual QString AudParam_GetDevName(int kind, int index) = 0;
  virtual QString AudParam_GetDevId(int kind, int index) = 0;
  virtual QString AudParam_GetCurrent(int kind) = 0;
  virtual int AudParam_SetCurrent(int kind, const QString& id) = 0;
  virtual int AudParam_IsEnabled(int kind) = 0;
  virtual int AudParam_Enable(int kind, int on) = 0;
  virtual float AudParam_GetVolume(int kind) = 0;
  virtual int AudParam_SetVolume(int kind, float volume) = 0;
};

// The calls into libOndral.so.
OndralCalls& OndralLibraryCalls();

}  // namespace console
