// CRecorder: the engine behind the SDK's exports. It owns nothing it was
// handed: the encoder, the audio settings and front, the camera list, the
// live client and the capture library come in through the constructor, so
// each library that links this core builds its own one object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/glock.h"
#include "base/glogger.h"
#include "base/gstring.h"
#include "base/gthread.h"
#include "base/image/gimage.h"
#include "platform/os/event.h"
#include "platform/os/pages.h"
#include "sdk/camera/camera.h"
#include "sdk/recorder/audio_timeline.h"
#include "sdk/recorder/capture_api.h"
#include "sdk/recorder/capture_slots.h"
#include "sdk/recorder/companion.h"
#include "sdk/recorder/default_dir.h"
#include "sdk/recorder/encoder_events.h"
#include "sdk/recorder/engine_threads.h"
#include "sdk/recorder/rec_audio.h"
#include "sdk/recorder/rec_status.h"
#include "sdk/service/live_client.h"

class IRecorder {
 public:
  virtual int Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb,
                   void* user) = 0;
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual int Uninit() = 0;
  virtual const char16_t* DefaultDir(int kind) = 0;
  virtual RecLiveStatus* GetStatus() = 0;
  virtual int StartPublish(int outputMask, int startDelaySeconds) = 0;
  virtual int StopPublish() = 0;
  virtual IFerrox* GetEncoder() = 0;
  virtual IRecAudio* GetRecAudio() = 0;
  virtual int SetFps(float fps) = 0;
  virtual void SetPreviewCbInfo(int width, int height, RLGrapPreviewCb cb, void* user) = 0;
  virtual int SetSource_Game(int pid) = 0;
  virtual int SetSource_Desktop(HWND window, int windowFlag, const RECT* area,
                                int captureOption) = 0;
  virtual int SetSource_Camera(const char16_t* identity, int width, int height) = 0;
  virtual int SetSource_OverlayCamera(const char16_t* identity, int width, int height,
                                      const RECT* target) = 0;
  virtual int SetSource_Image(int width, int height, const void* pixels, int stride) = 0;
  virtual int SwitchToSource(int source) = 0;
  virtual int CloseSource(int source) = 0;
  virtual int SetEffect(int kind, int value) = 0;
  virtual void GetThumbnailData(int width, int height, int flag, RecLiveThumbnailCb cb,
                                void* user) = 0;

 protected:
  ~IRecorder() = default;
};

struct RecorderDeps {
  IFerrox* encoder = nullptr;     // required
  CRecAudio* audio = nullptr;     // required
  IVarnel* front = nullptr;       // required
  ICameraList* cameras = nullptr; // null: no camera sources
  ILiveClient* live = nullptr;    // required
  // Encoder time between the live state reports of output 3.
  int64_t liveReportPeriodMs = 120000;
  CaptureApi capture;             // missing entries: those sources refuse
  // Folder of the library that holds the recorder (the area picker is loaded
  // from there) and of the host program (the companion programs).
  std::string libraryFolder;
  std::string programFolder;
};

constexpr int kOverlaySlotIndex = eSourceOverlayCamera;

struct RecSourceSlot {
  int32_t type = 5;
  std::atomic<int32_t> enabled{0};
  std::atomic<int32_t> active{0};
  // The handle, by kind.
  std::atomic<IScreenRec*> screen{nullptr};
  std::atomic<int32_t> pid{0};
  std::atomic<CameraSubscriber*> subscriber{nullptr};
  GImage picture;  // the image source's own copy (image lock)
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};
  GLock lock;  // the preview image and the preview call
  GImage preview;
  RLGrapPreviewCb previewCb = nullptr;
  void* previewUser = nullptr;
};

class CRecorder final : public IRecorder, private GThread, private IEncoderEventTarget {
 public:
  explicit CRecorder(const RecorderDeps& deps);
  ~CRecorder() override;
  CRecorder(const CRecorder&) = delete;
  CRecorder& operator=(const CRecorder&) = delete;

  int Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb,
           void* user) override;
  int Uninit() override;
  // The destructor's work: no more status calls, Uninit, the threads joined.
  void Shutdown();
  const char16_t* DefaultDir(int kind) override;
  RecLiveStatus* GetStatus() override { return &m_status; }
  int StartPublish(int outputMask, int startDelaySeconds) override;
  int StopPublish() override;
  IFerrox* GetEncoder() override { return m_encoder; }
  IRecAudio* GetRecAudio() override { return m_audio; }
  int SetFps(float fps) override;
  void SetPreviewCbInfo(int width, int height, RLGrapPreviewCb cb, void* user) override;
  int SetSource_Game(int pid) override;
  int SetSource_Desktop(HWND window, int windowFlag, const RECT* area, int captureOption) override;
  int SetSource_Camera(const char16_t* identity, int width, int height) override;
  int SetSource_OverlayCamera(const char16_t* identity, int width, int height,
                              const RECT* target) override;
  int SetSource_Image(int width, int height, const void* pixels, int stride) override;
  int SwitchToSource(int source) override;
  int CloseSource(int source) override;
  int SetEffect(int kind, int value) override;
  void GetThumbnailData(int width, int height, int flag, RecLiveThumbnailCb cb,
                        void* user) override;

  IPlexa* Plexa() const { return m_plexa; }
  const CaptureApi& Capture() const { return m_capture; }
  ILiveClient* Live() const { return m_live; }

  // The status rules; public for the editions that share this core.
  void SetStatus(int code, unsigned value);

  // Callbacks handed to the engines.
  static void OnEncoderEvent(int event, int param1, void* param2, void* user);
  static void OnAudioData(IVarnel::ECapDevType type, IVarnel::ERecCallBackType event,
                          unsigned long a, unsigned long b, unsigned long c, const void* data,
                          void* user);
  static void OnGameEvent(int pid, int event, void* user);
  static void OnGameState(int pid, int state, void* user);
  static void OnGameNotice(int a, int b, void* user);
  static void OnCaptureSize(int pid, int width, int height, void* user);
  static void OnCaptureFrame(int pid, const PlexaFrameInfo* info, const void* pixels, void* user);
  static void OnCameraFrame(CameraSubscriber* subscriber, double sampleTime, void* pixels,
                            int stride, int byteSize, void* user);
  static void OnCloudEvent(int kind, int flag, void* user);
  static void OnCloudThumbnail(const void* jpegBytes, int byteCount, void* user);

 private:
  uint32_t run() override;

  void EncoderStopAsked(int event, unsigned value) override;
  void EncoderOutputFailed(int output, uint32_t error) override;
  void EncoderStatistics(int32_t code) override { SetStatus(code, 0); }
  void EncoderReport(int32_t code, unsigned value) override;
  void EncoderCloudUrl(void* answer) override;

  int32_t Status() const;
  void StoreStatus(int32_t status);
  void Notify(int code, unsigned value);
  // Asks the run to stop; waits for the record thread only where that
  // cannot deadlock (see the .cpp).
  void StopRequest(unsigned value);
  void EndRunDirect(unsigned value);
  void JoinRecordThread();
  void WaitStopAnnounced();
  bool Grabbing() const;
  void WaitForPicturesBeforeStop();
  void ReportSlotsMissedBeforeStop();
  void AnnounceStop();
  // captureUs: when the picture was taken (os::MonotonicUs); captureSlot:
  // the capture library's frame id (0 for sources without one).
  int PushSourceFrame(int slot, GImage& frame, int64_t captureUs, uint64_t captureSlot = 0);
  // The encoder's part of it, for a status read before; false where the
  // picture did not go in.
  bool PushPicture(int slot, GImage& frame, int64_t captureUs, uint64_t captureSlot, int32_t status);
  // Desktop pictures grabbed while the encoder starts: copied out while
  // there is room (false when not), pushed once it runs, or let go. While
  // one thread pushes them, the pictures after them join them, so that the
  // capture's callback is not held up by the push.
  bool CopyForStart(const GImage& frame, int64_t captureUs, uint64_t captureSlot);
  void PushStartCopies();
  void StartCopyMaker();
  void EndCopyMaker();
  bool StartCopiesPushed();  // a thread pushes them now
  void DropStartCopies();
  // At a stop, under m_recordLock once no picture comes any more: the sound
  // placed from then on ends where the picture does.
  void EndSoundWithPicture();
  void DeliverPreview(RecSourceSlot& slot, GImage& frame);
  // Camera slots: whether the slot already shows this camera at this size,
  // and subscribing and starting it (both under the camera lock).
  bool CameraSlotShows(RecSourceSlot& slot, ICamera* camera, int width, int height);
  CameraSubscriber* StartCameraSlot(RecSourceSlot& slot, ICamera* camera, int width, int height);
  // Puts the camera of an identity in the slot in place of the source of
  // this type, unless the slot shows it already; `started` runs under the
  // camera lock once it runs.
  template <class Started>
  int OpenCameraSource(int sourceType, RecSourceSlot& slot, const char16_t* identity, int width, int height,
                       Started started);
  bool LargestSourceArea(int* width, int* height);
  template <class... Args>
  void Log(const char16_t* format, Args... args) {
    if (m_log) GLogger::Printf(m_log, format, args...);
  }

  std::atomic<RecLiveStatusCb> m_statusCb{nullptr};
  std::atomic<void*> m_statusUser{nullptr};
  RecLiveStatus m_status{};
  IFerrox* m_encoder;
  CRecAudio* m_audio;
  IPlexa* m_plexa = nullptr;
  IVarnel* m_front;
  ICameraList* m_cameras;
  ILiveClient* m_live;
  CaptureApi m_capture;
  GLogger* m_log = nullptr;

  GLock m_recordLock;
  GLock m_cameraLock;
  GLock m_imageLock;
  os::Event m_newFrame{false, false};

  ThumbnailRequest m_thumbnail;  // record lock

  RecSourceSlot m_slots[5];

  // The capture slots placed on the pictures' frames (record lock).
  CCaptureSlots m_captureSlots;

  std::atomic<uint32_t> m_outputMask{0};
  // The error of the first output that failed in this run (0: none): the
  // value of its end, so a full disk (112) is told from a stop.
  std::atomic<uint32_t> m_outputError{0};
  // The start time as when it was asked and how long to wait: elapsed time
  // is compared, so the tick counter's wrap does not matter.
  uint32_t m_startTickBase = 0;
  uint32_t m_startDelayMs = 0;

  void* m_trapsel = nullptr;

  std::mutex m_overlayLock;  // the descriptor; never held while calling a camera
  OverlayPicture m_overlay{};

  std::atomic<bool> m_uploadMarker{false};
  int64_t m_lastLiveReportMs = 0;
  int64_t m_liveReportPeriodMs = 120000;

  std::mutex m_threadLock;  // Start and Wait of the record thread

  std::mutex m_stopMutex;  // the stop's callback has been made
  std::condition_variable m_stopCv;
  bool m_stopAnnounced = false;

  CDefaultDirs m_defaultDirs;

  AudioFrontThread m_audioThread;

  // The capture time that is the file's 0 (m_placeLock; 0 until the first
  // picture): that picture's own, or the recording's start when it came
  // late. Pictures are stamped from it, and the sound by the timeline.
  std::mutex m_placeLock;
  int64_t m_fileZeroUs = 0;
  // Under m_recordLock: the last frame pushed, the last one the encoder
  // kept, and whether pictures are still taken in this run.
  int64_t m_lastFrameId = -1;
  int64_t m_lastKeptFrameId = -1;
  bool m_picturesClosed = false;
  // The picture this thread is handing the encoder, and whether the encoder
  // refused it.
  struct PictureInFlight {
    int64_t id;
    bool refused;
  };
  static thread_local PictureInFlight* t_pushing;
  AudioTimeline m_timeline;
  // When the run was asked to start (0 with a start delay): pictures
  // grabbed from then on wait while the encoder starts, and go in.
  std::atomic<int64_t> m_startAskedUs{0};
  // When the stop was asked for: pictures grabbed before it still go in,
  // however late the capture hands them out.
  std::atomic<int64_t> m_stopAskedUs{0};
  std::atomic<int64_t> m_lastGrabUs{0};  // the latest grab a slotted source handed in
  // Desktop pictures copied out while the encoder starts, at most so many
  // and so many bytes.
  static constexpr size_t kStartCopies = 8;
  static constexpr size_t kStartCopyBytes = size_t(72) << 20;
  struct StartCopy {
    struct Free {
      void operator()(uint8_t* p) const { os::FreeMadePages(p); }
    };
    using Pixels = std::unique_ptr<uint8_t, Free>;
    Pixels pixels;
    size_t bytes = 0;
    int width = 0, height = 0, stride = 0;
    int64_t captureUs = 0;
    uint64_t captureSlot = 0;
  };
  std::mutex m_startCopyLock;
  std::mutex m_startCopyingLock;  // one picture copied at a time, in their order
  std::vector<StartCopy> m_startCopies;  // m_startCopyLock
  std::vector<StartCopy> m_spareCopies;  // m_startCopyLock: pushed, their memory kept while pushing
  bool m_startPushing = false;           // m_startCopyLock: a thread pushes them
  std::mutex m_startPushLock;            // one thread pushes them, in their order
  std::atomic<bool> m_startCopied{false};
  // Memory for the start copies is made a few pictures ahead on a thread of
  // its own while the encoder starts.
  std::thread m_copyMaker;
  std::atomic<bool> m_endCopyMaker{false};
  std::atomic<bool> m_startPictureCame{false};  // the run's first picture to copy has come
  std::atomic<bool> m_makerMaking{false};       // the maker is making memory for a copy

  CompanionProcess m_companion;
  std::string m_programFolder;
};
