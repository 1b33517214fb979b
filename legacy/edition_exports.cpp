// Compiled into each edition: every export fetches one of the edition's own
// objects and makes one call.
#include "legacy/edition_exports.h"

#include <memory>

#include "legacy/edition_objects.h"

// Builds the objects both editions share and forwards the exports they have in common. The encoder
// and the audio settings are created on first use and last until the process ends, the encoder
// being given back through DestroyFerrox. Game, screenshot and shortcut calls go through the
// recorder that the edition itself supplies, while encoder settings go directly to the encoder.
IFerrox* EditionEncoder() {
  static std::unique_ptr<IFerrox, void (*)(IFerrox*)> object(CreateFerrox(), &DestroyFerrox);
  return object.get();
}

IVarnel* EditionFront() { return VarnelInstance(); }

CRecAudio* EditionRecAudio() {
  static CRecAudio object(EditionFront());
  return &object;
}

// Calling this creates the encoder and audio settings if needed. An edition calls it while its
// recorder is being constructed, so those two statics are complete first and are destroyed after
// the recorder that holds pointers to them.
EditionDeps EditionRecorderDeps() {
  EditionDeps deps;
  deps.encoder = EditionEncoder();
  deps.audio = EditionRecAudio();
  deps.front = EditionFront();
  deps.plexa = PlexaInstance();
  deps.screen = ScreenRecInstance();
  deps.cameras = &OldCameraListInstance();
  deps.programFolder = EditionProgramFolder();
  return deps;
}

namespace {
IPlexa* Plexa() { return EditionRecorder()->Plexa(); }
IFerrox* Encoder() { return EditionEncoder(); }
}  // namespace

int GA_GameCount() { return Plexa()->ProcCount(); }
PlexaProcInfo* GA_GameInfoByInd(PlexaProcInfo* out, int index) {
  // Without a place to write, the lookup is skipped and null returned; otherwise the caller gets
  // its own pointer back.
  if (!out) return nullptr;
  *out = Plexa()->ProcInfoByInd(index);
  return out;
}
PlexaProcInfo* GA_GameInfoByPid(PlexaProcInfo* out, int pid) {
  if (!out) return nullptr;
  *out = Plexa()->ProcInfoByPid(pid);
  return out;
}
int GA_GetSelectedGame() { return EditionRecorder()->GetSelectedGame(); }
// A single picture: flags 0 and count 1. As a pid, 0 stands for the screen rather than a game.
int GA_ScreenshotOnce(int pid, const char16_t* jpegPath, int quality) {
  if (pid == 0) return EditionRecorder()->Screen()->Screenshot(0, 1, 0, 0, jpegPath, quality);
  return Plexa()->Screenshot(pid, 0, 1, 0, 0, jpegPath, quality);
}
int GA_SelectGame(int pid) { return EditionRecorder()->SelectGame(pid); }
void GA_SetCursorCapture(int flag) { EnableCursorCapture(flag); }

const char16_t* REC_DefaultDir(int kind) {
  const char16_t* folder = EditionRecorder()->DefaultDir(kind);
  // The host gets empty text instead of null when the recorder has no folder for this kind.
  return folder ? folder : u"";
}
// Stop is virtual, so in Brimlite this runs CLiteRecorder::Stop.
int REC_Stop() { return EditionRecorder()->Stop(); }
int REC_Uninit() { return EditionRecorder()->Uninit(); }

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
int RV_SetPreset(int kind, int preset) { return Encoder()->SetPreset(kind, preset); }
// The shortcut calls fetch the capture library through the recorder, so the first of them builds
// the recorder if no earlier call has.
int SK_RemoveShortcutKey(int id) { return Plexa()->RemoveShortcutKey(id); }
int SK_SetShortcutKey(int id, unsigned modifiers, unsigned keysym) {
  return Plexa()->SetShortcutKey(id, modifiers, keysym);
}
int SK_SetShortcutKeyCb(PlexaShortcutKeyCb cb, void* user) { return Plexa()->SetShortcutKeyCb(cb, user); }
