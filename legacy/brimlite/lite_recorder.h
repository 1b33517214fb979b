// Brimlite's recorder: record-only, one source (desktop or game), the camera
// only as an overlay, start and stop on the caller's thread; stops that
// engine threads ask for run on the recorder's job thread.
#pragma once

#include <atomic>
#include <mutex>

#include "base/gstring.h"
#include "encoder/ferrox.h"
#include "legacy/brimlite/brimlite.h"
#include "legacy/camera/old_camera.h"
#include "legacy/common/edition_support.h"
#include "legacy/common/frame_rate_meter.h"
#include "platform/plexa/plexa.h"
#include "sdk/recorder/companion.h"
#include "sdk/recorder/default_dir.h"
#include "sdk/recorder/rec_audio.h"

// The edition's audio settings: the shared ones, with one audio bitrate and
// an alone-save flag beside the path.
class CLiteRecAudio {
 public:
  explicit CLiteRecAudio(CRecAudio* shared) : m_shared(shared) {}
  CRecAudio* Shared() { return m_shared; }
  int SetBitrate(int kbps);
  int GetBitrate();
  int SetAloneSave(int flag, const char16_t* path);
  const char16_t* GetAloneSave(int* flag);

 private:
  CRecAudio* m_shared;
  std::atomic<int> m_flag{0};
};

struct LiteRecorderDeps {
  IFerrox* encoder = nullptr;
  CLiteRecAudio* audio = nullptr;
  IVarnel* front = nullptr;
  IPlexa* plexa = nullptr;
  IScreenRec* screen = nullptr;
  CCameraList* cameras = nullptr;
  std::string programFolder;
};

class CLiteRecorder {
 public:
  explicit CLiteRecorder(const LiteRecorderDeps& deps);
  ~CLiteRecorder();
  CLiteRecorder(const CLiteRecorder&) = delete;
  CLiteRecorder& operator=(const CLiteRecorder&) = delete;

  int Init(const char16_t* company, const char16_t* product, BrimliteStatusCb cb, void* user);
  int Uninit();
  const char16_t* DefaultDir(int kind) { return m_dirs.Get(kind); }
  const BrimliteStatus* GetStatus();
  int Start(uint32_t outputMask);
  int Stop();
  IFerrox* GetEncoder() { return m_encoder; }
  CLiteRecAudio* GetRecAudio() { return m_audio; }
  IPlexa* Plexa() { return m_plexa; }
  IScreenRec* Screen() { return m_screen; }
  int SelectGame(int pid);
  int GetSelectedGame() { return m_selected.load(); }
  int SelectDesktop(HWND window, int unused, const RECT* area);
  int OpenCamera(const char16_t* identity, int width, int height, BrimliteCameraCb cb, void* user);
  void CloseCamera();
  int SetCameraOverlay(int x, int y, int width, int height);

 private:
  int32_t Status() const { return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_record.status)).load(); }
  void SetStatusField(int32_t status) { std::atomic_ref<int32_t>(m_record.status).store(status); }
  void Notify(int code, unsigned value);
  // The stop sequence, one at a time; reported as (4, value).
  void StopSequence(unsigned value);
  // The encoder stopped by itself: capture ends, then (0, 0).
  void EncoderEnded();
  void StopCapture();
  void StopEncoder();
  // The run's elapsed time as it ends, kept from then on.
  void StopClock();
  void PostStop(unsigned value);

  static void OnEncoderEvent(int event, int param1, void* param2, void* user);
  static void OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                          unsigned long b, unsigned long, const void* data, void* user);
  static void OnGameEvent(int pid, int event, void* user);
  static void OnGameState(int pid, int state, void* user);
  static void OnGameNotice(int, int, void*) {}
  static void OnCaptureSize(int, int, int, void*) {}
  static void OnCaptureFrame(int pid, const PlexaFrameInfo* info, const void* pixels, void* user);
  static void OnCameraFrame(double time, const void* pixels, int stride, int byteSize, void* user);

  IFerrox* m_encoder;
  CLiteRecAudio* m_audio;
  IVarnel* m_front;
  IPlexa* m_plexa;
  IScreenRec* m_screen;
  CCameraList* m_cameras;
  std::string m_programFolder;
  CDefaultDirs m_dirs;
  CompanionProcess m_companion;
  AudioFrontThread m_audioThread;
  JobThread m_jobs;

  std::atomic<BrimliteStatusCb> m_statusCb{nullptr};
  std::atomic<void*> m_statusUser{nullptr};
  BrimliteStatus m_record{};

  // Start and stop sequences; never held while waiting for a capture thread.
  std::recursive_mutex m_runLock;
  // Every frame push and overlay change; ordered after the camera's own lock.
  std::recursive_mutex m_frameLock;
  std::atomic<bool> m_ownStop{false};

  std::atomic<int> m_selected{0};
  HWND m_window = 0;
  RECT m_area{};
  bool m_optionSaved = false;
  int m_savedOption = 0;
  FrameRateMeter m_meter;
  // The elapsed time counts while a run lasts (under m_frameLock).
  bool m_clockRunning = false;

  OldCameraSubscription* m_camera = nullptr;  // under m_frameLock
  OverlayPicture m_overlay{};
  bool m_overlayOn = false;
  bool m_overlayFilled = false;
  int m_cameraWidth = 0;
  int m_cameraHeight = 0;
  BrimliteCameraCb m_cameraCb = nullptr;
  void* m_cameraUser = nullptr;
};
