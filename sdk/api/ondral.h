// libOndral.so: the recording and live SDK's flat host API. A host includes
// this header and links the library; it never sees a class.
#pragma once

#include <cstdint>

#include "sdk/recorder/capture_api.h"
#include "sdk/recorder/rec_status.h"

// Gives a host plain C entry points for setting up sources, encoder and audio, starting and
// stopping a run and reading its state. The macro keeps the names unmangled and visible even when
// the library is built with hidden symbols. Text is UTF-16 in both directions, and no call here
// frees a returned string or status, so the host must not free them either. Calls fall into groups
// by name prefix, and they act on process-wide objects, so there is no handle to pass and two
// users in one process share the same settings.
#define ONDRAL_API extern "C" __attribute__((visibility("default")))

// Library life.
ONDRAL_API int Ondral_Init(const char16_t* companyFolder, const char16_t* productFolder,
                           RecLiveStatusCb cb, void* user);
ONDRAL_API int Ondral_Uninit();
ONDRAL_API const char16_t* Ondral_DefaultDir(int kind);

// Runs.
ONDRAL_API int RecLive_SetSavePath(const char16_t* target, const char16_t* text2,
                                   const char16_t* text3, int outputIndex, int64_t* offset);
// For eOutCloudRtmp this is the live id, not a path.
ONDRAL_API const char16_t* RecLive_GetSavePath(int outputIndex);
ONDRAL_API const char16_t* RecLive_GetCloudLastError();
// Takes a mask of outputs, while the save path calls take a single output index; the two are not
// interchangeable.
ONDRAL_API int RecLive_StartPublish(int outputMask, int startDelaySeconds);
ONDRAL_API int RecLive_StopPublish();
ONDRAL_API const RecLiveStatus* RecLive_GetStatus();
ONDRAL_API void RecLive_GetThumbnailData(int width, int height, int flag, RecLiveThumbnailCb cb,
                                         void* user);

// Sources and game capture.
ONDRAL_API void RLGrap_SetPreviewCbInfo(int width, int height, RLGrapPreviewCb cb, void* user);
ONDRAL_API int RLGrap_SetSource_Game(int pid);
ONDRAL_API int RLGrap_SetSource_Desktop(HWND window, int windowFlag, const RECT* area,
                                        int captureOption);
ONDRAL_API int RLGrap_SetSource_Camera(const char16_t* identity, int width, int height);
ONDRAL_API int RLGrap_SetSource_OverlayCamera(const char16_t* identity, int width, int height,
                                              const RECT* target);
ONDRAL_API int RLGrap_SetSource_Image(int width, int height, const void* pixels, int stride);
ONDRAL_API int RLGrap_SwitchToSource(int source);
ONDRAL_API int RLGrap_CloseSource(int source);
// 0 also stands for a missing capture object, so it does not prove that no process is there.
ONDRAL_API int RLGrap_ProcCount();
// Returned by value, so the host owns its copy of the record. Without a capture object it is a
// default one.
ONDRAL_API PlexaProcInfo RLGrap_ProcInfoByInd(int index);
ONDRAL_API PlexaProcInfo RLGrap_ProcInfoByPid(int pid);
// The screenshot values are the capture library's: a JPEG path and a
// quality for the one-frame form; flags, count, two reserved values, path
// and quality for the other.
ONDRAL_API int RLGrap_ScreenshotOnce(int pid, const char16_t* jpegPath, int quality);
// Pid 0 takes the screen instead of a process, and pid -1 returns 0 at once.
ONDRAL_API int RLGrap_Screenshot(int pid, int flags, int count, int reserved1, int reserved2,
                                 const char16_t* jpegPath, int quality);
ONDRAL_API int RLGrap_SetInlineUI(int pid, const char16_t* page, int flags);
ONDRAL_API int RLGrap_SendToInlineUI(int pid, const char16_t* message);
ONDRAL_API void RLGrap_EnableCursorCapture(int on);
ONDRAL_API int ShKey_SetShortcutKey(int id, unsigned modifiers, unsigned keysym);
ONDRAL_API int ShKey_RemoveShortcutKey(int id);
ONDRAL_API int ShKey_SetShortcutKeyCb(PlexaShortcutKeyCb cb, void* user);

// Cameras.
ONDRAL_API int RLCam_CameraCount();
ONDRAL_API const char16_t* RLCam_GetFriendlyName(int index);
ONDRAL_API const char16_t* RLCam_GetIdentity(int index);
ONDRAL_API int RLCam_GetResolutionCount(int index);
// Unpack with int32_t(value) for the width and int32_t(value >> 32) for the height: 0x1E000000280
// is 640 x 480.
ONDRAL_API int64_t RLCam_GetResolution(int index, int n);
ONDRAL_API int RLCam_PopupProperty(HWND parent, const char16_t* identity);
ONDRAL_API int RLCam_SetEffect(int kind, int value);

// Encoder settings.
ONDRAL_API int VidParam_EncoderIsUsable(int kind, int* profileMask, int* presetMask,
                                        int* pixelFormatMask);
ONDRAL_API int VidParam_SelectEncoder(int kind);
ONDRAL_API int VidParam_GetSelectedEncoder();
ONDRAL_API int VidParam_SetProfile(int kind, int profile);
ONDRAL_API int VidParam_GetProfile(int kind);
ONDRAL_API int VidParam_SetPreset(int kind, int preset);
ONDRAL_API int VidParam_GetPreset(int kind);
ONDRAL_API int VidParam_SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit);
ONDRAL_API void VidParam_GetBitrate(int* rateControl, int* kbps, int* maxKbps, int* vbvKbit);
ONDRAL_API int VidParam_SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames);
ONDRAL_API void VidParam_GetFrameParams(int* gopMax, int* gopMin, int* refFrames, int* bFrames);
ONDRAL_API int VidParam_SetSize(int width, int height);
// Both sizes in one value, packed as in RLCam_GetResolution, although VidParam_SetSize takes them
// apart.
ONDRAL_API int64_t VidParam_GetSize();
ONDRAL_API int VidParam_SetFps(float fps);
ONDRAL_API float VidParam_GetFps();

// Audio settings; kind non-zero = what the machine plays, 0 = microphone.
ONDRAL_API int AudParam_GetDevCount(int kind);
ONDRAL_API const char16_t* AudParam_GetDevName(int kind, int index);
ONDRAL_API const char16_t* AudParam_GetDevId(int kind, int index);
ONDRAL_API const char16_t* AudParam_GetCurrent(int kind);
ONDRAL_API int AudParam_SetCurrent(int kind, const char16_t* id);
ONDRAL_API int AudParam_IsEnabled(int kind);
// One call for both directions: non-zero on enables the device and 0 disables it, and the result
// is that of the step taken.
ONDRAL_API int AudParam_Enable(int kind, int on);
ONDRAL_API float AudParam_GetVolume(int kind);
ONDRAL_API int AudParam_SetVolume(int kind, float volume);
// Has no kind, because the setting is made on the audio object that holds both devices.
ONDRAL_API int AudParam_SetEncAudioParam(int channels, int sampleRate, int sampleFormat, int codec,
                                         int bitrate);
ONDRAL_API int AudParam_SetAloneSave(const char16_t* path);
