// libBrimcast.so: the older export set that records and publishes. Texts
// are UTF-16.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"
#include "legacy/edition_exports.h"
#include "platform/plexa/plexa.h"
#include "sdk/recorder/rec_status.h"

// Declares the C functions through which a host chooses cameras, desktop areas and audio devices,
// sets the encoder and starts a recording, along with the status numbers it is told. C linkage and
// default visibility keep the names plain, so they can be looked up in the library. Callbacks
// carry a user pointer beside their data. CCastRecorder uses the same status numbers for its own
// state, so the enum serves both sides.
#define BRIMCAST_API extern "C" __attribute__((visibility("default")))

using BrimcastCameraCb = void (*)(double sampleTime, const void* pixels, int stride, int byteSize,
                                  void* user);

// Host status codes of this edition.
enum EBrimcastStatus : int32_t {
  // A run goes 0, 1, 2, 3 and back to 0. A start that fails goes from 1 or 2 straight to 0.
  eCastIdle = 0,
  eCastPreparing = 1,
  eCastLive = 2,
  // Entered from 1 or 2 by a stop request, and left for 0 when the run has been taken down.
  eCastStopping = 3,
  // From here on the numbers are events, which CastPolicy hands to the shared recorder base. Hosts
  // compare the plain values, so they must not be renumbered.
  eCastAudioDevChanged = 20,
  eCastGameEvent = 23,
  eCastStatistics = 24,
  eCastFrameDropped = 25,
  eCastRtmpLost = 26,
  eCastRtmpReconnecting = 27,
  eCastRtmpReconnected = 28,
  eCastRtmpReconnectFailed = 29,
  // CastPolicy maps the notification records to kNotReported and doesn't pass this number on.
  eCastRtmpNotify = 30,
  eCastRtmpStats = 31,
};

BRIMCAST_API int CA_CameraCount();
BRIMCAST_API int CA_CloseCamera();
BRIMCAST_API const char16_t* CA_GetFriendlyName(int index);
BRIMCAST_API const char16_t* CA_GetIdentity(int index);
BRIMCAST_API int64_t CA_GetResolution(int cameraIndex, int n);
BRIMCAST_API int CA_GetResolutionCount(int cameraIndex);
BRIMCAST_API int CA_OpenCamera(const char16_t* identity, int width, int height, BrimcastCameraCb cb,
                               void* user);
BRIMCAST_API int CA_SetCameraOverlay(int x, int y, int width, int height);
BRIMCAST_API int GA_Screenshot(int pid, int flags, int count, int reserved1, int reserved2,
                               const char16_t* jpegPath, int quality);
// The arguments match CCastRecorder::SelectDesktop, where window -1 opens the picker and a picked
// rectangle is written back to area.
BRIMCAST_API int GA_SelectDesktop(HWND window, int unused, RECT* area, int option);
BRIMCAST_API int GA_SendToInlineUI(int pid, const char16_t* message);
BRIMCAST_API int GA_SetInlineUI(int pid, const char16_t* page, int flags);
BRIMCAST_API const char16_t* RA_Current(int kind);
BRIMCAST_API const char16_t* RA_DevId(int kind, int index);
BRIMCAST_API const char16_t* RA_DevName(int kind, int index);
BRIMCAST_API int RA_Enable(int kind, int enable);
BRIMCAST_API int RA_IsEnabled(int kind);
BRIMCAST_API int RA_SetAloneSave(const char16_t* path);
BRIMCAST_API int RA_SetCurrent(int kind, const char16_t* id);
BRIMCAST_API int RA_SetEncAudioParam(int channels, int sampleRate, int sampleFormat, int codec,
                                     int bitrate);
BRIMCAST_API int RA_SetVolume(int kind, float volume);
BRIMCAST_API float RA_Volume(int kind);
BRIMCAST_API int RA_devCount(int kind);
// CCastRecorder::GetStatus gives the address of its live block, not a copy, so the fields change
// while a run proceeds.
BRIMCAST_API const RecLiveStatus* REC_GetStatus();
BRIMCAST_API void REC_GetThumbnailData(int width, int height, int flag, PlexaJpegCb cb, void* user);
BRIMCAST_API int REC_Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb,
                          void* user);
BRIMCAST_API int REC_SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3,
                                 int outputIndex, const int64_t* timeOffset);
// In CCastRecorder::Start a result of 1 means the start was queued; whether it went live comes
// later as a status.
BRIMCAST_API int REC_Start(int outputMask, int delaySeconds);
BRIMCAST_API int RV_EncoderIsUsable(int kind, int* profileMask, int* presetMask, int* pixelFormatMask);
BRIMCAST_API int RV_GetProfile(int kind);
BRIMCAST_API int RV_GetSelectedEncoder();
BRIMCAST_API int64_t RV_GetSize();
BRIMCAST_API int RV_SelectEncoder(int kind);
BRIMCAST_API int RV_SetProfile(int kind, int profile);
BRIMCAST_API int RV_SetSize(int width, int height);
