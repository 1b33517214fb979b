// libBrimlite.so: the older record-only export set. Texts are UTF-16.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"
#include "legacy/edition_exports.h"
#include "platform/plexa/plexa.h"

#define BRIMLITE_API extern "C" __attribute__((visibility("default")))

using BrimliteStatusCb = void (*)(int status, unsigned value, void* user);
using BrimliteCameraCb = void (*)(double sampleTime, const void* pixels, int stride, int byteSize,
                                  void* user);

// The statistics record of REC_GetStatus: eleven 32-bit fields.
struct BrimliteStatus {
  int32_t status;       // 0 idle, 1 starting, 3 recording, 4 stopped
  float time;           // seconds from the start to the last frame pushed
  float dropValue;      // an older encoder's frame-drop value: stays 0
  int32_t unused3;
  float notifyValue;    // an older encoder's notification value: stays 0
  int32_t unused5;
  float frameRate;      // frames per second over the last second
  int32_t elapsedMs;    // from the start, set by REC_GetStatus
  int32_t lastFrameId;
  int32_t framesPushed;
  int32_t reconnectValue;  // cleared by an older encoder's event: stays 0
};
static_assert(sizeof(BrimliteStatus) == 44);

BRIMLITE_API int GA_SelectDesktop(HWND window, int unused, RECT* area);
BRIMLITE_API const char16_t* RA_Current();
BRIMLITE_API int RA_DevCount();
BRIMLITE_API const char16_t* RA_DevId(int index);
BRIMLITE_API const char16_t* RA_DevName(int index);
BRIMLITE_API int RA_Enable(int enable);
BRIMLITE_API int RA_GetBitrate();
BRIMLITE_API const WAVEFORMATEX* RA_GetSample();
BRIMLITE_API int RA_IsEnabled();
BRIMLITE_API int RA_SetAloneSave(int flag, const char16_t* path);
BRIMLITE_API int RA_SetBitrate(int kbps);
BRIMLITE_API int RA_SetCurrent(const char16_t* id);
BRIMLITE_API int RA_SetSample(unsigned caps);
BRIMLITE_API int RA_SetSampleEx(const WAVEFORMATEX* format);
BRIMLITE_API int RA_SetVolume(float volume);
BRIMLITE_API float RA_Volume();
BRIMLITE_API const BrimliteStatus* REC_GetStatus();
BRIMLITE_API int REC_Init(const char16_t* company, const char16_t* product, BrimliteStatusCb cb,
                          void* user);
BRIMLITE_API int REC_Start();
BRIMLITE_API int REC_StartLive(int value);
BRIMLITE_API int RV_SetLiveUrl(const char16_t* a, const char16_t* b, const char16_t* c);
BRIMLITE_API int RV_SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3,
                                int outputIndex);
