// libBrimlite.so's exports: each fetches one of the edition's own objects
// and makes one call.
#include <memory>

#include "legacy/brimlite/brimlite.h"
#include "legacy/brimlite/lite_recorder.h"
#include "legacy/edition_objects.h"

namespace {

// Serves the older record-only calls from a recorder, the shared encoder and a thin audio wrapper
// around the shared audio settings. The device calls take no kind and work on the output device,
// with the input device touched only to disable it when devices are counted. A recording is
// started with a fixed output mask, and the live calls do nothing.
CLiteRecAudio* RecAudio() {
  static CLiteRecAudio object(EditionRecAudio());
  return &object;
}

IFerrox* Encoder() { return EditionEncoder(); }

CLiteRecorder* Recorder() {
  struct Holder {
    Holder() {
      // The recorder keeps a plain pointer to the audio wrapper. Fetching the wrapper inside this
      // constructor completes that static first, so it is destroyed after the recorder.
      recorder = std::make_unique<CLiteRecorder>(EditionRecorderDeps(), RecAudio());
    }
    std::unique_ptr<CLiteRecorder> recorder;
  };
  static Holder holder;
  return holder.recorder.get();
}

IRecAudio::IAudioDev* Output() { return RecAudio()->Shared()->OutputDevice(); }

}  // namespace

CEditionRecorder* EditionRecorder() { return Recorder(); }

int GA_SelectDesktop(HWND window, int unused, RECT* area) {
  return Recorder()->SelectDesktop(window, unused, area);
}

const char16_t* RA_Current() { return Output()->Current(); }
// Counting has a side effect: the input device is disabled on each call, before the outputs are
// counted.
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

const BrimliteStatus* REC_GetStatus() { return Recorder()->GetStatus(); }
int REC_Init(const char16_t* company, const char16_t* product, BrimliteStatusCb cb, void* user) {
  const int result = Recorder()->Init(company, product, cb, user);
  ShutdownAtExit([] { Recorder()->Shutdown(); });
  return result;
}
// The mask has a single bit set, the one at position eOutFlvFile, so the FLV file is the only
// output asked for.
int REC_Start() { return Recorder()->Start(1u << eOutFlvFile); }
// Answers 0, the value REC_Start also gives when a run does not start.
int REC_StartLive(int) { return 0; }

int RV_SetLiveUrl(const char16_t*, const char16_t*, const char16_t*) { return 0; }
// This edition has no time offset parameter, so the encoder gets null for it.
int RV_SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3, int outputIndex) {
  return Encoder()->SetSaveFile(target, text2, text3, outputIndex, nullptr);
}
