// Brimcast's recorder: one source at a time (desktop, game, or the camera
// as the picture), a start sequence that ends once capture runs, a start
// delay, and its own status numbering. Start sequences and clean-ups run one
// at a time on the recorder's job thread, so no engine or host thread waits
// for another.
#pragma once

#include <atomic>
#include <mutex>

#include "encoder/ferrox.h"
#include "legacy/brimcast/brimcast.h"
#include "legacy/camera/old_camera.h"
#include "legacy/common/edition_support.h"
#include "sdk/recorder/companion.h"
#include "sdk/recorder/default_dir.h"
#include "sdk/recorder/rec_audio.h"

struct CastRecorderDeps {
  IFerrox* encoder = nullptr;
  CRecAudio* audio = nullptr;
  IVarnel* front = nullptr;
  IPlexa* plexa = nullptr;
  IScreenRec* screen = nullptr;
  CCameraList* cameras = nullptr;
  std::string libraryFolder;  // where libTrapsel.so sits
  std::string programFolder;  // where the companion program sits
};

class CCastRecorder {
 public:
  explicit CCastRecorder(const CastRecorderDeps& deps);
  ~CCastRecorder();
  CCastRecorder(const CCastRecorder&) = delete;
  CCastRecorder& operator=(const CCastRecorder&) = delete;

  int Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb, void* user);
  int Uninit();
  const char16_t* DefaultDir(int kind) { return m_dirs.Get(kind); }
  const RecLiveStatus* GetStatus() { return &m_status; }
  int Start(int outputMask, int delaySeconds);
  int Stop();
  IFerrox* GetEncoder() { return m_encoder; }
  CRecAudio* GetRecAudio() { return m_audio; }
  IPlexa* Plexa() { return m_plexa; }
  IScreenRec* Screen() { return m_screen; }
  int SelectGame(int pid);
  int GetSelectedGame() { return m_selected.load(); }
  int SelectDesktop(HWND window, int unused, RECT* area, int option);
  int OpenCamera(const char16_t* identity, int width, int height, BrimcastCameraCb cb, void* user);
  int CloseCamera();
  int SetCameraOverlay(int x, int y, int width, int height);
  void GetThumbnailData(int width, int height, int flag, PlexaJpegCb cb, void* user);

 private:
  int32_t Status() const { return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_status.status)).load(); }
  bool ChangeStatus(int32_t from, int32_t to) {
    return std::atomic_ref<int32_t>(m_status.status).compare_exchange_strong(from, to);
  }
  void Notify(int code, unsigned value);
  // From 1 or 2 to 3 in one step; the one request that makes it reports
  // and queues the clean-up.
  bool StopRequest(unsigned value);
  void StartSequence();
  void CleanUp();
  // Ends a start that failed at a step: status 0 with its value.
  void EndStart(unsigned value);
  void StopEncoder();
  void ServeThumbnail(int width, int height, int stride, int format, const void* pixels);

  static void OnEncoderEvent(int event, int param1, void* param2, void* user);
  static void OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                          unsigned long b, unsigned long, const void* data, void* user);
  static void OnGameEvent(int pid, int event, void* user);
  static void OnGameState(int pid, int state, void* user);
  static void OnGameNotice(int, int, void* user);
  static void OnCaptureSize(int, int, int, void*) {}
  static void OnCaptureFrame(int pid, const PlexaFrameInfo* info, const void* pixels, void* user);
  static void OnCameraFrame(double time, const void* pixels, int stride, int byteSize, void* user);

  IFerrox* m_encoder;
  CRecAudio* m_audio;
  IVarnel* m_front;
  IPlexa* m_plexa;
  IScreenRec* m_screen;
  CCameraList* m_cameras;
  std::string m_programFolder;
  void* m_trapsel = nullptr;
  void* m_getScreenCaptureParams = nullptr;  // looked up, never called
  bool (*m_getRecordingArea)(HWND*, RECT*) = nullptr;
  CDefaultDirs m_dirs;
  CompanionProcess m_companion;
  AudioFrontThread m_audioThread;
  JobThread m_jobs;

  std::atomic<RecLiveStatusCb> m_statusCb{nullptr};
  std::atomic<void*> m_statusUser{nullptr};
  RecLiveStatus m_status{};

  // Selection, camera settings and run settings.
  std::recursive_mutex m_lock;
  // Every frame push, overlay change and thumbnail request.
  std::recursive_mutex m_frameLock;
  std::atomic<bool> m_ownStop{false};

  std::atomic<int> m_selected{0};  // -1 desktop, 0 none, else a game's pid
  HWND m_window = 0;
  RECT m_area{};
  int m_option = 0;
  bool m_optionSaved = false;
  int m_savedOption = 0;
  uint32_t m_outputMask = 0;
  uint32_t m_startTick = 0;
  bool m_delayed = false;

  OldCameraSubscription* m_camera = nullptr;  // under both locks
  OverlayPicture m_overlay{};
  bool m_overlayOn = false;
  bool m_overlayFilled = false;
  int m_cameraWidth = 0;
  int m_cameraHeight = 0;
  BrimcastCameraCb m_cameraCb = nullptr;
  void* m_cameraUser = nullptr;

  PlexaJpegCb m_thumbCb = nullptr;  // under m_frameLock; pending while set
  void* m_thumbUser = nullptr;
  int m_thumbFlag = 0;
  int m_thumbWidth = 0;
  int m_thumbHeight = 0;
};
