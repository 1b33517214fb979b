// libBrimcast.so's exports: each fetches one of the edition's own objects
// and makes one call.
#include <memory>

#include "legacy/brimcast/brimcast.h"
#include "legacy/brimcast/cast_recorder.h"
#include "legacy/edition_objects.h"

namespace {

// Routes the host's flat calls to four long-lived objects: the recorder, the encoder, the audio
// settings and the camera list. Camera queries read the list by index, while opening, closing and
// overlaying a camera go through the recorder. Encoder settings bypass the recorder and reach the
// same encoder object that it was given when it was made. The recorder is built by the first call
// that needs it, and REC_Init also arranges for its shutdown.
CRecAudio* RecAudio() { return EditionRecAudio(); }
IFerrox* Encoder() { return EditionEncoder(); }
CCameraList& Cameras() { return OldCameraListInstance(); }

// The static holder builds the recorder once, on the first call, and C++ makes simultaneous first
// calls wait for that one construction. The host never owns the recorder.
CCastRecorder* Recorder() {
  struct Holder {
    Holder() {
      CastRecorderDeps deps{EditionRecorderDeps(), EditionLibraryFolder()};
      recorder = std::make_unique<CCastRecorder>(deps);
    }
    std::unique_ptr<CCastRecorder> recorder;
  };
  static Holder holder;
  return holder.recorder.get();
}

// The capture library is reached through the recorder, so a screenshot or inline UI call builds
// the recorder if nothing has done so yet.
IPlexa* Plexa() { return Recorder()->Plexa(); }
// Zero means the input device and any other kind, negative ones included, means the output device.
IRecAudio::IAudioDev* Devices(int kind) {
  return kind ? RecAudio()->OutputDevice() : RecAudio()->InputDevice();
}

}  // namespace

// The exports shared by both editions call this function, so REC_Stop there ends the run that
// REC_Start here began.
CEditionRecorder* EditionRecorder() { return Recorder(); }

int CA_CameraCount() { return Cameras().CameraCount(); }
int CA_CloseCamera() { return Recorder()->CloseCamera(); }
const char16_t* CA_GetFriendlyName(int index) { return Cameras().GetFriendlyName(index); }
const char16_t* CA_GetIdentity(int index) { return Cameras().GetIdentity(index); }
int64_t CA_GetResolution(int cameraIndex, int n) {
  const WidthHeight size = Cameras().GetResolution(cameraIndex, n);
  // Height goes in the upper 32 bits and width in the lower: 1920 x 1080 gives 0x0000043800000780.
  // The cast of width to uint32_t keeps a negative value from spreading its sign bits over the
  // height.
  return int64_t(uint64_t(uint32_t(size.height)) << 32 | uint32_t(size.width));
}
int CA_GetResolutionCount(int cameraIndex) { return Cameras().GetResolutionCount(cameraIndex); }
int CA_OpenCamera(const char16_t* identity, int width, int height, BrimcastCameraCb cb, void* user) {
  return Recorder()->OpenCamera(identity, width, height, cb, user);
}
int CA_SetCameraOverlay(int x, int y, int width, int height) {
  return Recorder()->SetCameraOverlay(x, y, width, height);
}

// The pid chooses the route: -1 returns 0 without a call, 0 takes the picture through the
// recorder's screen object, and any other value is handed to the capture library with the pid as
// its first argument.
int GA_Screenshot(int pid, int flags, int count, int reserved1, int reserved2, const char16_t* jpegPath,
                  int quality) {
  if (pid == -1) return 0;
  if (pid == 0) return Recorder()->Screen()->Screenshot(flags, count, reserved1, reserved2, jpegPath, quality);
  return Plexa()->Screenshot(pid, flags, count, reserved1, reserved2, jpegPath, quality);
}
int GA_SelectDesktop(HWND window, int unused, RECT* area, int option) {
  return Recorder()->SelectDesktop(window, unused, area, option);
}
int GA_SendToInlineUI(int pid, const char16_t* message) { return Plexa()->SendToInlineUI(pid, message); }
int GA_SetInlineUI(int pid, const char16_t* page, int flags) { return Plexa()->SetInlineUI(pid, page, flags); }

const char16_t* RA_Current(int kind) { return Devices(kind)->Current(); }
const char16_t* RA_DevId(int kind, int index) { return Devices(kind)->DevId(index); }
const char16_t* RA_DevName(int kind, int index) { return Devices(kind)->DevName(index); }
// One export covers both directions; the result is that of whichever device call was made.
int RA_Enable(int kind, int enable) { return enable ? Devices(kind)->Enable() : Devices(kind)->Disable(); }
int RA_IsEnabled(int kind) { return Devices(kind)->IsEnabled(); }
int RA_SetAloneSave(const char16_t* path) { return RecAudio()->SetAloneSave(path); }
int RA_SetCurrent(int kind, const char16_t* id) { return Devices(kind)->SetCurrent(id); }
int RA_SetEncAudioParam(int channels, int sampleRate, int sampleFormat, int codec, int bitrate) {
  return SetEncAudioParam(RecAudio(), channels, sampleRate, sampleFormat, codec, bitrate);
}
int RA_SetVolume(int kind, float volume) { return Devices(kind)->SetVolume(volume); }
float RA_Volume(int kind) { return Devices(kind)->Volume(); }
int RA_devCount(int kind) { return Devices(kind)->DevCount(); }

const RecLiveStatus* REC_GetStatus() { return Recorder()->GetStatus(); }
void REC_GetThumbnailData(int width, int height, int flag, PlexaJpegCb cb, void* user) {
  Recorder()->GetThumbnailData(width, height, flag, cb, user);
}
int REC_Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb, void* user) {
  const int result = Recorder()->Init(company, product, cb, user);
  // Arranged whatever Init returned, with the result kept aside for the host. The lambda captures
  // nothing and fetches the recorder again when it runs.
  ShutdownAtExit([] { Recorder()->Shutdown(); });
  return result;
}
int REC_SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3, int outputIndex,
                    const int64_t* timeOffset) {
  return Encoder()->SetSaveFile(target, text2, text3, outputIndex, timeOffset);
}
int REC_Start(int outputMask, int delaySeconds) { return Recorder()->Start(outputMask, delaySeconds); }

int RV_EncoderIsUsable(int kind, int* profileMask, int* presetMask, int* pixelFormatMask) {
  return Encoder()->EncoderIsUsable(kind, profileMask, presetMask, pixelFormatMask);
}
int RV_GetProfile(int kind) { return Encoder()->GetProfile(kind); }
int RV_GetSelectedEncoder() { return Encoder()->GetSelectedEncoder(); }
int64_t RV_GetSize() {
  IFerrox* encoder = Encoder();
  // Same packing as CA_GetResolution: 1280 x 720 gives 0x000002D000000500.
  return int64_t(uint64_t(uint32_t(encoder->GetHeight())) << 32 | uint32_t(encoder->GetWidth()));
}
int RV_SelectEncoder(int kind) { return Encoder()->SelectEncoder(kind); }
int RV_SetProfile(int kind, int profile) { return Encoder()->SetProfile(kind, profile); }
// The host's own size is passed with a third argument of 0, where CLiteRecorder::Start passes 1
// with the size it takes from the source.
int RV_SetSize(int width, int height) { return Encoder()->SetSize(width, height, 0); }
