// libBrimlite.so's exports: each fetches one of the edition's own objects
// and makes one call.
#include <memory>

#include "legacy/brimlite/brimlite.h"
#include "legacy/brimlite/lite_recorder.h"

namespace {

IVarnel* Front() { return VarnelInstance(); }

CRecAudio* SharedRecAudio() {
  static CRecAudio object(Front());
  return &object;
}

CLiteRecAudio* RecAudio() {
  static CLiteRecAudio object(SharedRecAudio());
  return &object;
}

IFerrox* Encoder() {
  static std::unique_ptr<IFerrox, void (*)(IFerrox*)> object(CreateFerrox(), &DestroyFerrox);
  return object.get();
}

CLiteRecorder* Recorder() {
  struct Holder {
    Holder() {
      EditionDeps deps;
      deps.encoder = Encoder();
      deps.audio = SharedRecAudio();
      deps.front = Front();
      deps.plexa = PlexaInstance();
      deps.screen = ScreenRecInstance();
      deps.cameras = &OldCameraListInstance();
      deps.programFolder = EditionProgramFolder();
      recorder = std::make_unique<CLiteRecorder>(deps, RecAudio());
    }
    std::unique_ptr<CLiteRecorder> recorder;
  };
  static Holder holder;
  return holder.recorder.get();
}

IPlexa* Plexa() { return Recorder()->Plexa(); }
IRecAudio::IAudioDev* Output() { return RecAudio()->Shared()->OutputDevice(); }

}  // namespace

int GA_GameCount() { return Plexa()->ProcCount(); }
PlexaProcInfo* GA_GameInfoByInd(PlexaProcInfo* out, int index) {
  if (!out) return nullptr;
  *out = Plexa()->ProcInfoByInd(index);
  return out;
}
PlexaProcInfo* GA_GameInfoByPid(PlexaProcInfo* out, int pid) {
  if (!out) return nullptr;
  *out = Plexa()->ProcInfoByPid(pid);
  return out;
}
int GA_GetSelectedGame() { return Recorder()->GetSelectedGame(); }
int GA_ScreenshotOnce(int pid, const char16_t* jpegPath, int quality) {
  if (pid == 0) return Recorder()->Screen()->Screenshot(0, 1, 0, 0, jpegPath, quality);
  return Plexa()->Screenshot(pid, 0, 1, 0, 0, jpegPath, quality);
}
int GA_SelectDesktop(HWND window, int unused, RECT* area) {
  return Recorder()->SelectDesktop(window, unused, area);
}
int GA_SelectGame(int pid) { return Recorder()->SelectGame(pid); }
void GA_SetCursorCapture(int flag) { EnableCursorCapture(flag); }

const char16_t* RA_Current() { return Output()->Current(); }
int RA_DevCount() {
  RecAudio()->Shared()->InputDevice()->Disable();
  return Output()->DevCount();
}
const char16_t* RA_DevId(int index) { return Output()->DevId(index); }
const char16_t* RA_DevName(int index) { return Output()->DevName(index); }
int RA_Enable(int enable) { return enable ? Output()->Enable() : Output()->Disable(); }
int RA_GetBitrate() { return RecAudio()->GetBitrate(); }
const WAVEFORMATEX* RA_GetSample() { return RecAudio()->Shared()->GetCaptureFormat(); }
int RA_IsEnabled() { return Output()->IsEnabled(); }
int RA_SetAloneSave(int flag, const char16_t* path) { return RecAudio()->SetAloneSave(flag, path); }
int RA_SetBitrate(int kbps) { return RecAudio()->SetBitrate(kbps); }
int RA_SetCurrent(const char16_t* id) { return Output()->SetCurrent(id); }
int RA_SetSample(unsigned caps) { return RecAudio()->Shared()->SetCaptureFormatByCaps(caps); }
int RA_SetSampleEx(const WAVEFORMATEX* format) { return RecAudio()->Shared()->SetCaptureFormat(format); }
int RA_SetVolume(float volume) { return Output()->SetVolume(volume); }
float RA_Volume() { return Output()->Volume(); }

const char16_t* REC_DefaultDir(int kind) {
  const char16_t* folder = Recorder()->DefaultDir(kind);
  return folder ? folder : u"";
}
const BrimliteStatus* REC_GetStatus() { return Recorder()->GetStatus(); }
int REC_Init(const char16_t* company, const char16_t* product, BrimliteStatusCb cb, void* user) {
  return Recorder()->Init(company, product, cb, user);
}
int REC_Start() { return Recorder()->Start(1u << eOutFlvFile); }
int REC_StartLive(int) { return 0; }
int REC_Stop() { return Recorder()->Stop(); }
int REC_Uninit() { return Recorder()->Uninit(); }

void RV_GetBitrate(int* rateControl, int* kbps, int* maxKbps, int* vbvKbit) {
  Encoder()->GetBitrate(rateControl, kbps, maxKbps, vbvKbit);
}
float RV_GetFps() { return Encoder()->GetFps(); }
void RV_GetFrameParams(int* gopMax, int* gopMin, int* refFrames, int* bFrames) {
  Encoder()->GetFrameParams(gopMax, gopMin, refFrames, bFrames);
}
int RV_GetPreset(int kind) { return Encoder()->GetPreset(kind); }
int RV_SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit) {
  return Encoder()->SetBitrate(rateControl, kbps, maxKbps, vbvKbit);
}
int RV_SetFps(float fps) { return Encoder()->SetFps(fps); }
int RV_SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames) {
  return Encoder()->SetFrameParams(gopMax, gopMin, refFrames, bFrames);
}
int RV_SetLiveUrl(const char16_t*, const char16_t*, const char16_t*) { return 0; }
int RV_SetPreset(int kind, int preset) { return Encoder()->SetPreset(kind, preset); }
int RV_SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3, int outputIndex) {
  return Encoder()->SetSaveFile(target, text2, text3, outputIndex, nullptr);
}
int SK_RemoveShortcutKey(int id) { return Plexa()->RemoveShortcutKey(id); }
int SK_SetShortcutKey(int id, unsigned modifiers, unsigned keysym) {
  return Plexa()->SetShortcutKey(id, modifiers, keysym);
}
int SK_SetShortcutKeyCb(PlexaShortcutKeyCb cb, void* user) { return Plexa()->SetShortcutKeyCb(cb, user); }
