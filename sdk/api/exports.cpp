// The exports: each fetches one of the process-wide objects and makes one
// call. The objects are built here, on first use, never by linking the core.
#include <memory>

#include "platform/os/folders.h"
#include "sdk/api/ondral.h"
#include "sdk/recorder/recorder.h"

namespace {

// Forwards the flat host calls to a small set of lazily built singletons. Recorder() is the
// centre: its first call builds the encoder, audio object, camera list, live client and capture
// table, and hands them over in one RecorderDeps. Run, source and encoder calls go through the
// recorder, while audio and camera list calls reach their objects directly and do not build it.
// Because the singletons are local statics, the order in which they finish construction also
// decides the order in which they are destroyed at exit.
std::string ThisLibraryFolder() {
  // Static so that its address lies in this library's own image; a stack variable's would not. The
  // module lookup can then find the library and not the host program.
  static int anchor;
  return os::FolderOf(os::ModulePath(&anchor));
}

IVarnel* Front() { return VarnelInstance(); }

CRecAudio* RecAudioInstance() {
  static CRecAudio object(Front());
  return &object;
}

// Declared ahead because LiveServiceInstance needs it before its definition.
IFerrox* Encoder();

ILiveClient* LiveServiceInstance() {
  // The encoder is built first, so it outlives the client.
  static std::unique_ptr<ILiveClient> object(CreateLiveService(Encoder()));
  return object.get();
}

ICameraList* CameraList() { return &CameraListInstance(); }

// The game and desktop capture library.
const CaptureApi& Capture() {
  // The table is filled once, under the language's guard for local statics, and is constant
  // afterwards, so threads can read it without a lock.
  static const CaptureApi api = [] {
    CaptureApi table;
    table.PlexaInstance = &PlexaInstance;
    table.ScreenRecInstance = &ScreenRecInstance;
    table.CreateScreenRec = &CreateScreenRec;
    table.DestroyScreenRec = &DestroyScreenRec;
    table.AddImgToCompress = &AddImgToCompress;
    table.EnableCursorCapture = &EnableCursorCapture;
    return table;
  }();
  return api;
}

IFerrox* Encoder() {
  // The library's own destroy function is the deleter, so the object is not released with a plain
  // delete. A null from CreateFerrox would be kept for the life of the process, since the
  // initialiser does not run again.
  static std::unique_ptr<IFerrox, void (*)(IFerrox*)> object(CreateFerrox(), &DestroyFerrox);
  return object.get();
}

CRecorder* Recorder() {
  // The objects it uses are built first, so they outlive it.
  struct Holder {
    // A local static counts as built when its constructor ends. The getters called here finish
    // their statics inside this constructor, so at exit the holder goes first and they follow.
    // None of them may call Recorder(), as entering a static's initialiser again from within
    // itself is undefined.
    Holder() {
      RecorderDeps deps;
      deps.encoder = Encoder();
      deps.audio = RecAudioInstance();
      deps.front = Front();
      deps.cameras = CameraList();
      deps.live = LiveServiceInstance();
      deps.capture = Capture();
      deps.libraryFolder = ThisLibraryFolder();
      // The host executable's folder, which can differ from the folder of this library.
      deps.programFolder = os::FolderOf(os::ExecutablePath());
      recorder = std::make_unique<CRecorder>(deps);
    }
    std::unique_ptr<CRecorder> recorder;
  };
  static Holder holder;
  return holder.recorder.get();
}

// Takes the object from the recorder, so the first call through here builds the recorder and
// everything it uses. The result can be null, which the callers below turn into 0 or an empty
// record.
IPlexa* Plexa() { return Recorder()->Plexa(); }

PlexaProcInfo NoProcess() { return PlexaProcInfo{}; }

}  // namespace

int Ondral_Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb, void* user) {
  const int result = Recorder()->Init(company, product, cb, user);
  // Handed over whatever Init returned, and on each call of Ondral_Init. The lambda captures
  // nothing and finds the recorder, already built by the line above, through Recorder() again.
  ShutdownAtExit([] { Recorder()->Shutdown(); });
  return result;
}
int Ondral_Uninit() { return Recorder()->Uninit(); }
const char16_t* Ondral_DefaultDir(int kind) { return Recorder()->DefaultDir(kind); }

int RecLive_SetSavePath(const char16_t* target, const char16_t* text2, const char16_t* text3,
                        int outputIndex, int64_t* offset) {
  CRecorder* recorder = Recorder();
  // Null is tested before the first character is read. An empty target is refused here and never
  // reaches the encoder, and offset is left as it was.
  if (!target || !target[0]) {
    // The text goes to the live client whatever the output index is, the same object
    // RecLive_GetCloudLastError reads from.
    recorder->Live()->SetLastError(u"输入路径为空");
    return 0;
  }
  return recorder->GetEncoder()->SetSaveFile(target, text2, text3, outputIndex, offset);
}

const char16_t* RecLive_GetSavePath(int outputIndex) {
  CRecorder* recorder = Recorder();
  // The cloud output is answered with the live id from the live client; the other indexes ask the
  // encoder for their save file.
  if (outputIndex == eOutCloudRtmp) return recorder->Live()->LiveId();
  return recorder->GetEncoder()->GetSaveFile(outputIndex, nullptr, nullptr, nullptr);
}

const char16_t* RecLive_GetCloudLastError() { return Recorder()->Live()->LastError(); }
int RecLive_SetCloudService(const char16_t* apiBase, const char* appKey, const char* appSecret) {
  return Recorder()->Live()->SetCloudService(apiBase, appKey, appSecret);
}
int RecLive_StartPublish(int outputMask, int delay) { return Recorder()->StartPublish(outputMask, delay); }
int RecLive_StopPublish() { return Recorder()->StopPublish(); }
const RecLiveStatus* RecLive_GetStatus() { return Recorder()->GetStatus(); }
void RecLive_GetThumbnailData(int width, int height, int flag, RecLiveThumbnailCb cb, void* user) {
  Recorder()->GetThumbnailData(width, height, flag, cb, user);
}

void RLGrap_SetPreviewCbInfo(int width, int height, RLGrapPreviewCb cb, void* user) {
  Recorder()->SetPreviewCbInfo(width, height, cb, user);
}
int RLGrap_SetSource_Game(int pid) { return Recorder()->SetSource_Game(pid); }
int RLGrap_SetSource_Desktop(HWND window, int windowFlag, const RECT* area, int captureOption) {
  return Recorder()->SetSource_Desktop(window, windowFlag, area, captureOption);
}
int RLGrap_SetSource_Camera(const char16_t* identity, int width, int height) {
  return Recorder()->SetSource_Camera(identity, width, height);
}
int RLGrap_SetSource_OverlayCamera(const char16_t* identity, int width, int height,
                                   const RECT* target) {
  return Recorder()->SetSource_OverlayCamera(identity, width, height, target);
}
int RLGrap_SetSource_Image(int width, int height, const void* pixels, int stride) {
  return Recorder()->SetSource_Image(width, height, pixels, stride);
}
int RLGrap_SwitchToSource(int source) { return Recorder()->SwitchToSource(source); }
int RLGrap_CloseSource(int source) { return Recorder()->CloseSource(source); }

int RLGrap_ProcCount() { return Plexa() ? Plexa()->ProcCount() : 0; }
PlexaProcInfo RLGrap_ProcInfoByInd(int index) {
  return Plexa() ? Plexa()->ProcInfoByInd(index) : NoProcess();
}
PlexaProcInfo RLGrap_ProcInfoByPid(int pid) {
  return Plexa() ? Plexa()->ProcInfoByPid(pid) : NoProcess();
}

int RLGrap_ScreenshotOnce(int pid, const char16_t* jpegPath, int quality) {
  if (pid == 0) {
    // Pid 0 means the screen. This path uses the capture table and not Plexa(), so it does not
    // build the recorder; a null entry or object gives 0.
    IScreenRec* screen = Capture().ScreenRecInstance ? Capture().ScreenRecInstance() : nullptr;
    return screen ? screen->Screenshot(0, 1, 0, 0, jpegPath, quality) : 0;
  }
  // One frame is the long form with flags 0, count 1 and both reserved values 0.
  return Plexa() ? Plexa()->Screenshot(pid, 0, 1, 0, 0, jpegPath, quality) : 0;
}

int RLGrap_Screenshot(int pid, int flags, int count, int reserved1, int reserved2,
                      const char16_t* jpegPath, int quality) {
  // Refused before any object is fetched, so this case builds nothing.
  if (pid == -1) return 0;
  if (pid == 0) {
    IScreenRec* screen = Capture().ScreenRecInstance ? Capture().ScreenRecInstance() : nullptr;
    return screen ? screen->Screenshot(flags, count, reserved1, reserved2, jpegPath, quality) : 0;
  }
  return Plexa() ? Plexa()->Screenshot(pid, flags, count, reserved1, reserved2, jpegPath, quality) : 0;
}

int RLGrap_SetInlineUI(int pid, const char16_t* page, int flags) {
  return Plexa() ? Plexa()->SetInlineUI(pid, page, flags) : 0;
}
int RLGrap_SendToInlineUI(int pid, const char16_t* message) {
  return Plexa() ? Plexa()->SendToInlineUI(pid, message) : 0;
}
void RLGrap_EnableCursorCapture(int on) {
  if (Capture().EnableCursorCapture) Capture().EnableCursorCapture(on);
}
int ShKey_SetShortcutKey(int id, unsigned modifiers, unsigned keysym) {
  return Plexa() ? Plexa()->SetShortcutKey(id, modifiers, keysym) : 0;
}
int ShKey_RemoveShortcutKey(int id) { return Plexa() ? Plexa()->RemoveShortcutKey(id) : 0; }
int ShKey_SetShortcutKeyCb(PlexaShortcutKeyCb cb, void* user) {
  return Plexa() ? Plexa()->SetShortcutKeyCb(cb, user) : 0;
}

int RLCam_CameraCount() { return CameraList() ? CameraList()->CameraCount() : 0; }
const char16_t* RLCam_GetFriendlyName(int index) {
  return CameraList() ? CameraList()->GetFriendlyName(index) : nullptr;
}
const char16_t* RLCam_GetIdentity(int index) {
  return CameraList() ? CameraList()->GetIdentity(index) : nullptr;
}
int RLCam_GetResolutionCount(int index) {
  return CameraList() ? CameraList()->GetResolutionCount(index) : 0;
}
int64_t RLCam_GetResolution(int index, int n) {
  if (!CameraList()) return 0;
  WidthHeight size = CameraList()->GetResolution(index, n);
  // Width goes in the low 32 bits and height in the high ones: 1920 x 1080 gives 0x43800000780.
  // The uint32_t step stops a negative width from being sign-extended over the height.
  return int64_t(uint32_t(size.width)) | (int64_t(uint32_t(size.height)) << 32);
}
int RLCam_PopupProperty(HWND parent, const char16_t* identity) {
  return CameraList() ? CameraList()->PopupProperty(parent, identity) : 0;
}
// Effects go through the recorder, unlike the camera list queries above.
int RLCam_SetEffect(int kind, int value) { return Recorder()->SetEffect(kind, value); }

int VidParam_EncoderIsUsable(int kind, int* profileMask, int* presetMask, int* pixelFormatMask) {
  // The encoder is reached through the recorder, here and in the other encoder calls, so the
  // recorder exists before a setting is made.
  return Recorder()->GetEncoder()->EncoderIsUsable(kind, profileMask, presetMask, pixelFormatMask);
}
int VidParam_SelectEncoder(int kind) { return Recorder()->GetEncoder()->SelectEncoder(kind); }
int VidParam_GetSelectedEncoder() { return Recorder()->GetEncoder()->GetSelectedEncoder(); }
int VidParam_SetProfile(int kind, int profile) { return Recorder()->GetEncoder()->SetProfile(kind, profile); }
int VidParam_GetProfile(int kind) { return Recorder()->GetEncoder()->GetProfile(kind); }
int VidParam_SetPreset(int kind, int preset) { return Recorder()->GetEncoder()->SetPreset(kind, preset); }
int VidParam_GetPreset(int kind) { return Recorder()->GetEncoder()->GetPreset(kind); }
int VidParam_SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit) {
  return Recorder()->GetEncoder()->SetBitrate(rateControl, kbps, maxKbps, vbvKbit);
}
void VidParam_GetBitrate(int* rateControl, int* kbps, int* maxKbps, int* vbvKbit) {
  Recorder()->GetEncoder()->GetBitrate(rateControl, kbps, maxKbps, vbvKbit);
}
int VidParam_SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames) {
  return Recorder()->GetEncoder()->SetFrameParams(gopMax, gopMin, refFrames, bFrames);
}
void VidParam_GetFrameParams(int* gopMax, int* gopMin, int* refFrames, int* bFrames) {
  Recorder()->GetEncoder()->GetFrameParams(gopMax, gopMin, refFrames, bFrames);
}
// The third argument is fixed at 1 and is not open to the host.
int VidParam_SetSize(int width, int height) { return Recorder()->GetEncoder()->SetSize(width, height, 1); }
int64_t VidParam_GetSize() {
  IFerrox* encoder = Recorder()->GetEncoder();
  // Packed as in RLCam_GetResolution: 1280 x 720 gives 0x2D000000500. The halves come from two
  // separate encoder calls.
  return int64_t(uint32_t(encoder->GetWidth())) | (int64_t(uint32_t(encoder->GetHeight())) << 32);
}
// Set through the recorder but read back from the encoder; keep the setter on this path so the
// recorder takes part in the change.
int VidParam_SetFps(float fps) { return Recorder()->SetFps(fps); }
float VidParam_GetFps() { return Recorder()->GetEncoder()->GetFps(); }

namespace {
// Any non-zero kind selects the output device, so 1 and 2 mean the same. The result is used
// without a null check by the calls below.
IRecAudio::IAudioDev* Device(int kind) {
  return kind ? RecAudioInstance()->OutputDevice() : RecAudioInstance()->InputDevice();
}
}  // namespace

int AudParam_GetDevCount(int kind) { return Device(kind)->DevCount(); }
const char16_t* AudParam_GetDevName(int kind, int index) { return Device(kind)->DevName(index); }
const char16_t* AudParam_GetDevId(int kind, int index) { return Device(kind)->DevId(index); }
const char16_t* AudParam_GetCurrent(int kind) { return Device(kind)->Current(); }
int AudParam_SetCurrent(int kind, const char16_t* id) { return Device(kind)->SetCurrent(id); }
int AudParam_IsEnabled(int kind) { return Device(kind)->IsEnabled(); }
int AudParam_Enable(int kind, int on) { return on ? Device(kind)->Enable() : Device(kind)->Disable(); }
float AudParam_GetVolume(int kind) { return Device(kind)->Volume(); }
int AudParam_SetVolume(int kind, float volume) { return Device(kind)->SetVolume(volume); }
int AudParam_SetEncAudioParam(int channels, int sampleRate, int sampleFormat, int codec, int bitrate) {
  // A free function that takes the audio object as its first argument. There is no kind here: the
  // format belongs to the audio object, not to one of its devices.
  return SetEncAudioParam(RecAudioInstance(), channels, sampleRate, sampleFormat, codec, bitrate);
}
int AudParam_SetAloneSave(const char16_t* path) { return RecAudioInstance()->SetAloneSave(path); }
