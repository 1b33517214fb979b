// The recorder core of the older editions: one source at a time (desktop,
// game, or a camera), the selection and camera calls, the engines'
// callbacks, the frame path and the capture teardown. Each edition says
// what differs in an EditionPolicy and writes its own start and stop, on
// the helpers here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "encoder/ferrox.h"
#include "platform/os/wintypes.h"
#include "platform/plexa/plexa.h"
#include "sdk/camera/old_camera.h"
#include "sdk/recorder/audio_timeline.h"
#include "sdk/recorder/companion.h"
#include "sdk/recorder/default_dir.h"
#include "sdk/recorder/encoder_events.h"
#include "sdk/recorder/engine_threads.h"
#include "sdk/recorder/rec_audio.h"
#include "sdk/recorder/rec_status.h"

struct EditionPolicy {
  // Frames reach the encoder only in this status.
  int32_t runningStatus = 2;
  int32_t audioDevicesChanged = 20;
  // Reported for a game event and a capture notice; kNotReported: neither.
  int32_t gameNotice = EncoderEventCodes::kNotReported;
  // The stop value when the captured game ends.
  unsigned gameEnded = 44;
  // The capture library is set up only beside a running companion program;
  // without one Init succeeds without it.
  bool captureNeedsCompanion = false;
  // The camera is the picture when no desktop or game is selected; without
  // this it is only ever an overlay.
  bool cameraAsPicture = false;
  // Desktop and game frames go with their capture time (else none, -1).
  bool framesCarryTime = false;
  EncoderEventCodes encoderEvents;
};

struct EditionDeps {
  IFerrox* encoder = nullptr;
  CRecAudio* audio = nullptr;
  IVarnel* front = nullptr;
  IPlexa* plexa = nullptr;
  IScreenRec* screen = nullptr;
  CCameraList* cameras = nullptr;
  std::string programFolder;  // where the companion program sits
};

using EditionStatusCb = void (*)(int status, unsigned value, void* user);

class CEditionRecorder : protected IEncoderEventTarget {
 public:
  CEditionRecorder(const EditionDeps& deps, const EditionPolicy& policy, int32_t* statusField,
                   RecLiveStatus* eventRecord);
  virtual ~CEditionRecorder() = default;
  CEditionRecorder(const CEditionRecorder&) = delete;
  CEditionRecorder& operator=(const CEditionRecorder&) = delete;

  int Init(const char16_t* company, const char16_t* product, EditionStatusCb cb, void* user);
  int Uninit();
  virtual int Stop() = 0;
  const char16_t* DefaultDir(int kind) { return m_dirs.Get(kind); }
  IFerrox* GetEncoder() { return m_encoder; }
  IPlexa* Plexa() { return m_plexa; }
  IScreenRec* Screen() { return m_screen; }
  int SelectGame(int pid);
  int GetSelectedGame() { return m_selected.load(); }
  int OpenCamera(const char16_t* identity, int width, int height, OldCameraCallback cb, void* user);
  int CloseCamera();
  int SetCameraOverlay(int x, int y, int width, int height);
  // The end of every edition's destructor work (also done at the process's
  // exit): Uninit, the job thread, and the desktop option as it was.
  // Virtual calls still reach the edition.
  void Shutdown();

 protected:
  int32_t Status() const { return std::atomic_ref<int32_t>(*m_statusField).load(); }
  void SetStatusField(int32_t status) { std::atomic_ref<int32_t>(*m_statusField).store(status); }
  bool ChangeStatus(int32_t from, int32_t to) {
    return std::atomic_ref<int32_t>(*m_statusField).compare_exchange_strong(from, to);
  }
  void Notify(int code, unsigned value);

  // A stop that an engine thread asks for, with the value the host hears.
  virtual void AskStop(unsigned value) = 0;
  // After each desktop or game frame (frame lock held); accepted: the
  // encoder took it. The frame's own id and time, as the capture gave them.
  virtual void FramePushed(const PlexaFrameInfo& info, int height, const void* pixels, bool accepted) {
    (void)info, (void)height, (void)pixels, (void)accepted;
  }
  // After a camera frame went to the encoder as the picture (frame lock held).
  virtual void CameraFramePushed(int stride, const void* pixels) { (void)stride, (void)pixels; }

  // Desktop capture's option: saved the first time, then off for the run.
  void ClearDesktopOption();
  // Hands the selected window or area to the desktop capture.
  void ApplyDesktopArea();
  // The size of the selected desktop or game; 0 x 0 for neither.
  void SelectedSourceSize(int selected, int* width, int* height);
  // Starts the chosen source's capture at the encoder's rate; the refusal
  // value (21 desktop, 20 game) or 0.
  unsigned StartSourceCapture(int selected);
  // The camera to start with the run (the overlay only, or any).
  OldCameraSubscription* CameraForRun(bool overlayOnly);
  // The run is to stop: pictures grabbed from now on stay out, those
  // grabbed before still go in while the capture hands them out.
  void MarkStop();
  // Ends the capture (the pictures grabbed before the stop go in first), the
  // sound where the last picture ends, and the camera.
  void StopCapture();
  // Starts the sound of a run, before its pictures: what plays as the run
  // starts is in it from its first picture on.
  void StartRunAudio(const WAVEFORMATEX* wave);
  void StopEncoder();
  // The encoder's event handler, registered when the edition says.
  void RegisterEncoderEvents() { m_encoder->SetCallback(&CEditionRecorder::OnEncoderEvent, this); }

  IFerrox* m_encoder;
  CRecAudio* m_audio;
  IVarnel* m_front;
  IPlexa* m_plexa;
  IScreenRec* m_screen;
  CCameraList* m_cameras;
  JobThread m_jobs;

  // Selection, camera and run settings, and the start and stop sequences.
  std::recursive_mutex m_runLock;
  // Every frame push and overlay change; ordered after the camera's own lock.
  std::recursive_mutex m_frameLock;
  // The encoder stops because we asked (its stop event is ours).
  std::atomic<bool> m_ownStop{false};

  std::atomic<int> m_selected{0};  // -1 desktop, 0 none, else a game's pid
  HWND m_window = 0;
  RECT m_area{};

  OldCameraSubscription* m_camera = nullptr;  // written under both locks
  bool m_overlayOn = false;
  int m_cameraWidth = 0;
  int m_cameraHeight = 0;

 private:
  void EncoderReport(int32_t code, unsigned value) override { Notify(code, value); }

  static void OnEncoderEvent(int event, int param1, void* param2, void* user);
  static void OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                          unsigned long b, unsigned long, const void* data, void* user);
  static void OnGameEvent(int pid, int event, void* user);
  static void OnGameState(int pid, int state, void* user);
  static void OnGameNotice(int, int, void* user);
  static void OnCaptureSize(int, int, int, void*) {}
  static void OnCaptureFrame(int pid, const PlexaFrameInfo* info, const void* pixels, void* user);
  static void OnCameraFrame(double time, const void* pixels, int stride, int byteSize, void* user);
  // The encoder's rate, or a plain one when it has none.
  double Fps();
  // Under the frame lock: a picture of the source, with its id on the
  // source's own timeline and when it was taken: its id in the file.
  int64_t PlaceFrame(int64_t ownId, int64_t takenUs);

  const EditionPolicy m_policy;
  int32_t* m_statusField;
  RecLiveStatus* m_eventRecord;
  std::string m_programFolder;
  CDefaultDirs m_dirs;
  CompanionProcess m_companion;
  AudioFrontThread m_audioThread;
  // The run's sound on the pictures' timeline. The pictures count by their
  // slots from the start of the source's capture; when the sound starts
  // before that (the first picture came late), they stand that many frames
  // later (frame lock; known at the first picture). The last one's end.
  AudioTimeline m_timeline;
  std::atomic<int64_t> m_sourceStartUs{0};
  bool m_frameShiftKnown = false;
  int64_t m_frameShift = 0;
  std::atomic<int64_t> m_stopUs{0};  // when the stop was asked for; 0 while the run goes on
  int64_t m_pictureEndUs = 0;
  bool m_takingPictures = false;  // from the source's start to its end (frame lock)
  std::atomic<EditionStatusCb> m_statusCb{nullptr};
  std::atomic<void*> m_statusUser{nullptr};

  bool m_optionSaved = false;
  int m_savedOption = 0;

  OverlayPicture m_overlay{};
  bool m_overlayFilled = false;
  OldCameraCallback m_cameraCb = nullptr;
  void* m_cameraUser = nullptr;
};
