#include "sdk/recorder/recorder.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/paths.h"
#include "base/wformat.h"
#include "platform/os/tick.h"
#include "sdk/recorder/run_rules.h"


CRecorder::CRecorder(const RecorderDeps& deps)
    : m_encoder(deps.encoder),
      m_audio(deps.audio),
      m_front(deps.front),
      m_cameras(deps.cameras),
      m_live(deps.live),
      m_capture(deps.capture),
      m_timeline(deps.encoder) {
  GThread::SetPriority(GThread::kCallerPriority);
  if (m_capture.PlexaInstance) m_plexa = m_capture.PlexaInstance();
  for (int i = 0; i < 5; ++i) m_slots[i].type = i;
  m_log = m_encoder->GetLogger();
  m_liveReportPeriodMs = deps.liveReportPeriodMs > 0 ? deps.liveReportPeriodMs : 120000;
  // The area picker sits beside this library, never found on a search path.
  if (!m_capture.GetRecordingArea && !deps.libraryFolder.empty()) {
    std::string path = deps.libraryFolder + "/libTrapsel.so";
    m_trapsel = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_trapsel)
      m_capture.GetRecordingArea =
          reinterpret_cast<bool (*)(HWND*, RECT*)>(dlsym(m_trapsel, "GetRecordingArea"));
  }
  m_programFolder = deps.programFolder;
}

CRecorder::~CRecorder() {
  Shutdown();
  if (m_trapsel) dlclose(m_trapsel);
}

void CRecorder::Shutdown() {
  m_live->SetEventCallback(nullptr, nullptr);
  {
    GAutoLock lock(m_recordLock);
    m_statusCb.store(nullptr);
  }
  Uninit();
  m_audioThread.Close();
  JoinRecordThread();
  EndCopyMaker();
}

int32_t CRecorder::Status() const {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_status.status)).load();
}

void CRecorder::StoreStatus(int32_t status) { std::atomic_ref<int32_t>(m_status.status).store(status); }

void CRecorder::Notify(int code, unsigned value) {
  RecLiveStatusCb cb = m_statusCb.load();
  if (cb) cb(code, value, m_statusUser.load());
}

namespace {
// A stop waits for the pictures grabbed before it while the capture keeps
// handing them in: they come as fast as the encoder takes them, so the wait
// fits what is queued. It gives up when none came for this long, and after
// the longest wait in any case.
constexpr int64_t kStopIdleUs = 2000000;
constexpr int64_t kStopDrainMaxUs = 10000000;
// Set while this thread makes the stop's callback.
thread_local bool t_announcingStop = false;
}  // namespace

thread_local CRecorder::PictureInFlight* CRecorder::t_pushing = nullptr;

// ------------------------------------------------------------ life

int CRecorder::Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb,
                    void* user) {
  SetFolderNames(company, product);
  m_statusUser.store(user);
  m_statusCb.store(cb);
  m_encoder->SetCallback(&CRecorder::OnEncoderEvent, this);
  m_live->SetEventCallback(&CRecorder::OnCloudEvent, this);

  // A 64-bit process never runs under WOW64, so only the one program starts.
  bool started = false;
  if (!m_programFolder.empty()) started = m_companion.Start(m_programFolder + "/Interface");

  if (!m_audioThread.Open(m_front, &CRecorder::OnAudioData, this)) return 0;
  if (started && m_plexa) {
    if (!m_plexa->Init(&CRecorder::OnGameEvent, &CRecorder::OnGameState, &CRecorder::OnGameNotice,
                       &CRecorder::OnCaptureSize, &CRecorder::OnCaptureFrame, this))
      return 0;
  }
  return 1;
}

int CRecorder::Uninit() {
  CloseSource(eSourceAll);
  StopPublish();
  JoinRecordThread();
  if (m_plexa) m_plexa->Uninit();
  // Inside an engine callback the front's threads cannot be joined from
  // here; the audio thread then closes the front on its own.
  m_audioThread.Close(!InEngineCallback());
  return 1;
}

const char16_t* CRecorder::DefaultDir(int kind) { return m_defaultDirs.Get(kind); }

// ------------------------------------------------------------ runs

void CRecorder::AnnounceStop() {
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopAnnounced = true;
  }
  m_stopCv.notify_all();
}

void CRecorder::JoinRecordThread() {
  if (GThread::IsCurrentThread()) return;
  // Waiting from inside the stop's own callback (Uninit there): the host
  // already has its 3, so the run may report 0 now.
  if (t_announcingStop) AnnounceStop();
  std::lock_guard<std::mutex> lock(m_threadLock);
  GThread::Wait(INFINITE);
}

int CRecorder::StartPublish(int outputMask, int startDelaySeconds) {
  // The recording starts at the call: the desktop capture the source switch
  // starts grabs from here on, and those pictures are the recording's.
  const int64_t calledUs = int64_t(os::MonotonicUs());
  // A start from the record thread's own callbacks cannot join that thread;
  // a start while a run prepares, runs or stops would clear its record.
  if (GThread::IsCurrentThread() || Status() != eLiveIdle) return 0;
  if (m_encoder->IsRunning()) {
    Log(u"视频编码器正在运行，不能开始新的编码。");
    return 0;
  }
  if (!SwitchToSource(eSourceAll)) {
    Log(u"切换到指定的源（%d）类型失败。", 5);
    return 0;
  }
  {
    // The previous run's thread has reported 0; let it finish, before the
    // record lock, which its last callback may still want.
    std::lock_guard<std::mutex> threadLock(m_threadLock);
    GThread::Wait(INFINITE);
  }
  GAutoLock lock(m_recordLock);
  if (Status() != eLiveIdle) return 0;
  m_outputMask.store(uint32_t(outputMask));
  m_startTickBase = GetTickCount();
  m_startDelayMs = StartDelayMs(startDelaySeconds);
  m_startAskedUs.store(m_startDelayMs == 0 ? calledUs : 0);

  // The status field itself is read by other threads: it only changes by
  // atomic stores.
  std::memset(reinterpret_cast<uint8_t*>(&m_status) + sizeof(m_status.status), 0,
              sizeof(m_status) - sizeof(m_status.status));
  {
    std::lock_guard<std::mutex> stopLock(m_stopMutex);
    m_stopAnnounced = false;
  }
  m_outputError.store(0);
  // Cleared before the status says the run prepares: from then on the
  // capture copies its pictures for it, and a run thread slow to begin
  // dropped those it had copied.
  {
    std::lock_guard<std::mutex> place(m_placeLock);
    m_fileZeroUs = 0;
    m_lastFrameId = -1;
    m_lastKeptFrameId = -1;
  }
  m_picturesClosed = false;
  m_stopAskedUs.store(0);
  m_lastGrabUs.store(0);
  DropStartCopies();
  m_startPictureCame.store(false);
  StoreStatus(eLivePrepare);
  m_uploadMarker.store(false);
  Notify(eLivePrepare, 0);

  if (!(m_encoder->GetWidth() > 0 && m_encoder->GetHeight() > 0)) {
    int width = 0, height = 0;
    LargestSourceArea(&width, &height);
    if (width < 1 || height < 1) {
      Log(u"视频编码分辨率无效 %d * %d。", width, height);
      SetStatus(eLiveIdle, 0);
      return 0;
    }
    width = EncoderSide(width, m_encoder->GetWidth());
    height = EncoderSide(height, m_encoder->GetHeight());
    if (!m_encoder->SetSize(width, height, m_encoder->GetPixelFormat())) {
      Log(u"设置视频编码分辨率为 %d * %d 失败。", width, height);
      SetStatus(eLiveIdle, 0);
      return 0;
    }
  }
  bool started;
  {
    std::lock_guard<std::mutex> threadLock(m_threadLock);
    started = GThread::Start();
  }
  if (!started) {
    SetStatus(eLiveIdle, 0);
    return 0;
  }
  return 1;
}

bool CRecorder::LargestSourceArea(int* width, int* height) {
  int64_t best = 0;
  auto consider = [&](int w, int h) {
    if (int64_t(w) * h > best) best = int64_t(w) * h, *width = w, *height = h;
  };
  RecSourceSlot& desktop = m_slots[eSourceDesktop];
  if (IScreenRec* screen = desktop.screen.load(); desktop.enabled.load() && screen) {
    SIZE size = screen->GetSize();
    consider(size.cx, size.cy);
  }
  RecSourceSlot& game = m_slots[eSourceGame];
  if (int pid = game.pid.load(); game.enabled.load() && pid && m_plexa) {
    PlexaProcInfo info = m_plexa->ProcInfoByPid(pid);
    consider(info.width, info.height);
  }
  RecSourceSlot& camera = m_slots[eSourceCamera];
  if (CameraSubscriber* sub = camera.subscriber.load(); camera.enabled.load() && sub && m_cameras) {
    if (ICamera* device = m_cameras->FindCameraBySubscriber(sub))
      consider(device->GetWidth(sub), device->GetHeight(sub));
  }
  return best > 0;
}

uint32_t CRecorder::run() {
  std::vector<uint8_t> formatBytes = m_audio->CaptureFormatCopy();
  WAVEFORMATEX* format =
      formatBytes.empty() ? nullptr : reinterpret_cast<WAVEFORMATEX*>(formatBytes.data());
  if (format && format->wBitsPerSample == 8) {
    DropStartCopies();
    EndRunDirect(38);
    return 0;
  }
  int sampleFormat = eSampleS16;
  if (format && format->wBitsPerSample == 32) sampleFormat = format->wFormatTag == 1 ? eSampleS32 : eSampleFloat;

  m_timeline.Reset(format);
  StartCopyMaker();
  // The sound is captured from before the first picture, so that what plays
  // as the recording starts is in it from its first moment; what comes
  // before the first picture is held, then let go.
  if (format) m_front->StartCapture2(format, nullptr);
  m_recordLock.Enter();
  int codec = 0;
  const int bitrate = m_audio->GetEncodeParam(&codec);
  const bool anyAudio = m_audio->OutputDevice()->IsEnabled() || m_audio->InputDevice()->IsEnabled();
  if (!anyAudio || !format)
    m_encoder->SetAudioParam(0, 0, sampleFormat, codec, bitrate);
  else
    m_encoder->SetAudioParam(format->nChannels, int(format->nSamplesPerSec), sampleFormat, codec,
                             bitrate);
  if (!m_encoder->Start(m_outputMask.load())) {
    m_recordLock.Leave();
    m_front->EndCapture();
    EndCopyMaker();
    DropStartCopies();
    EndRunDirect(38);
    return 0;
  }
  m_captureSlots.Reset();
  WaitForStartTime(m_startTickBase, m_startDelayMs, [this] {
    const int32_t status = Status();
    return status != eLiveStopping && status != eLiveIdle;
  });
  // The recording starts when it was asked to, or at the end of its delay:
  // its sound is kept from then when the first picture comes late.
  const int64_t askedUs = m_startAskedUs.load();
  m_timeline.Open(askedUs != 0 ? askedUs : int64_t(os::MonotonicUs()));
  {
    // This thread pushes the copies once running: a picture grabbed from
    // then on joins them rather than pushing them itself.
    std::lock_guard<std::mutex> copies(m_startCopyLock);
    m_startPushing = !m_startCopies.empty();
  }
  int32_t expected = eLivePrepare;
  if (!std::atomic_ref<int32_t>(m_status.status).compare_exchange_strong(expected, eLiveLiveing)) {
    m_recordLock.Leave();
    m_front->EndCapture();
    m_encoder->Stop();
    EndCopyMaker();
    DropStartCopies();
    WaitStopAnnounced();
    EndRunDirect(37);
    return 0;
  }
  m_startDelayMs = 0;
  // Pictures are taken from here on: the capture threads do not wait for
  // the host's callback or for the sound devices to start (a capture held
  // up here lost its first second). Those copied while the encoder started
  // go in from this thread, the pictures after them joining them.
  m_recordLock.Leave();
  PushStartCopies();
  if (m_outputMask.load() & (1u << eOutCloudRtmp)) {
    m_live->ReportLiveStatus(2);
    Log(u"[SDK]Tim:%d, Post eLiveLiveing", int(GetTickCount()));
  }
  Notify(eLiveLiveing, 0);
  EndCopyMaker();

  while (Status() == eLiveLiveing) {
    {
      GAutoLock imageLock(m_imageLock);
      RecSourceSlot& image = m_slots[eSourceImage];
      if (image.active.load() && image.picture.Pixels())
        PushSourceFrame(eSourceImage, image.picture, int64_t(os::MonotonicUs()));
    }
    m_newFrame.Wait(300);
  }

  WaitForPicturesBeforeStop();
  PushStartCopies();
  {
    GAutoLock lock(m_recordLock);
    m_picturesClosed = true;
    ReportSlotsMissedBeforeStop();
    EndSoundWithPicture();
    m_front->EndCapture();
    m_timeline.FillToEnd();
    m_encoder->SetOverlay(nullptr);
    m_encoder->Stop();
  }
  WaitStopAnnounced();
  SetStatus(eLiveIdle, m_outputError.load());
  return 0;
}

bool CRecorder::Grabbing() const {
  return m_slots[eSourceDesktop].active.load() || m_slots[eSourceGame].active.load();
}

// A grabbing source hands its pictures out in order, some time after their
// grabs (its buffers and the encoder's queue between): those grabbed before
// the stop was asked for go in before the encoder stops. Once one grabbed
// at or after the stop came, all before it have.
void CRecorder::WaitForPicturesBeforeStop() {
  const int64_t stopUs = m_stopAskedUs.load();
  if (stopUs == 0 || !Grabbing()) return;
  {
    // Pictures without capture slots (a source of ours in tests) are
    // pushed as they come: nothing is behind them.
    std::lock_guard<std::mutex> lock(m_placeLock);
    if (m_fileZeroUs != 0 && m_lastGrabUs.load() == 0) return;
  }
  const int64_t startUs = int64_t(os::MonotonicUs());
  int64_t lastGrabUs = m_lastGrabUs.load(), progressUs = startUs;
  while (m_lastGrabUs.load() < stopUs) {
    const int64_t nowUs = int64_t(os::MonotonicUs());
    if (m_lastGrabUs.load() != lastGrabUs) {
      lastGrabUs = m_lastGrabUs.load();
      progressUs = nowUs;
    }
    if (nowUs - progressUs >= kStopIdleUs || nowUs - startUs >= kStopDrainMaxUs) break;
    os::SleepMs(2);
  }
}

// Under m_recordLock once no picture goes in any more: the frames due
// between the last picture and the stop that never came are reported lost,
// as the gaps between pictures are, so each due frame is in the file or
// reported.
void CRecorder::ReportSlotsMissedBeforeStop() {
  const int64_t stopUs = m_stopAskedUs.load();
  const double fps = double(m_encoder->GetFps());
  int64_t zeroUs;
  {
    std::lock_guard<std::mutex> lock(m_placeLock);
    zeroUs = m_fileZeroUs;
  }
  if (stopUs == 0 || zeroUs == 0 || !(fps > 0) || !Grabbing() || m_lastGrabUs.load() == 0 || stopUs <= zeroUs)
    return;
  // Frame n is due n frames after the file's 0: those due before the stop.
  const int64_t dueFrames = int64_t(std::ceil(double(stopUs - zeroUs) * fps / 1e6));
  for (int64_t id = m_lastFrameId + 1; id < dueFrames; ++id) Notify(eLiveFrameDropped, unsigned(uint32_t(id)));
}

// The host hears 3 before 0: the end of a run waits until the stopper has
// made its callback. Bounded, since that callback may itself wait for this
// thread (Uninit from it).
void CRecorder::WaitStopAnnounced() {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  m_stopCv.wait_for(lock, std::chrono::milliseconds(2000), [this] { return m_stopAnnounced; });
}

void CRecorder::EndRunDirect(unsigned value) {
  if (Status() == eLiveIdle) return;
  StoreStatus(eLiveIdle);
  if (m_outputMask.load() & (1u << eOutCloudRtmp)) {
    m_live->ReportLiveStatus(1);
    m_live->ClearRun();
    m_uploadMarker.store(false);
  }
  Notify(eLiveIdle, value);
}

int CRecorder::StopPublish() {
  const int32_t status = Status();
  StopRequest(0);
  return status;
}

void CRecorder::StopRequest(unsigned value) {
  int32_t status = Status();
  for (;;) {
    if (status == eLiveIdle || status == eLiveStopping) return;
    if (std::atomic_ref<int32_t>(m_status.status).compare_exchange_weak(status, eLiveStopping))
      break;
  }
  const int64_t stopUs = int64_t(os::MonotonicUs());
  m_stopAskedUs.store(stopUs);
  m_timeline.Stopping();
  t_announcingStop = true;
  Notify(eLiveStopping, value);
  t_announcingStop = false;
  AnnounceStop();
  m_newFrame.Set();
  // The record thread's teardown joins the encoder's, the mixer's and the
  // capture threads: asked from one of them (or from itself) the stop is
  // only asked, not waited for.
  if (EngineCallbackScope::Depth() == 0) JoinRecordThread();
}

void CRecorder::SetStatus(int code, unsigned value) {
  if (code >= 0 && code <= 3 && code == Status()) return;
  const bool cloud = (m_outputMask.load() & (1u << eOutCloudRtmp)) != 0;
  switch (code) {
    case eLiveIdle:
      StoreStatus(eLiveIdle);
      if (cloud) {
        m_live->ReportLiveStatus(value != 0 ? 1 : 4);
        m_live->ClearRun();
        m_uploadMarker.store(false);
      }
      Notify(eLiveIdle, value);
      break;
    case eLivePrepare:
      StoreStatus(eLivePrepare);
      m_uploadMarker.store(false);
      Notify(eLivePrepare, value);
      break;
    case eLiveLiveing:
      StoreStatus(eLiveLiveing);
      if (cloud) {
        m_live->ReportLiveStatus(2);
        Log(u"[SDK]Tim:%d, Post eLiveLiveing", int(GetTickCount()));
      }
      Notify(eLiveLiveing, value);
      break;
    case eLiveStopping:
      StopRequest(value);
      break;
    case eLiveStatistics:
      if (cloud) {
        const int64_t elapsed = m_status.stats.elapsedMs;
        if (m_lastLiveReportMs > elapsed || elapsed >= m_lastLiveReportMs + m_liveReportPeriodMs) {
          m_lastLiveReportMs = elapsed;
          m_live->ReportLiveStatus(2);
          Log(u"[SDK]Tim:%d (RecTim:%d), Post eLiveLiveing", int(GetTickCount()), int(elapsed));
        }
        if (!m_uploadMarker.load() && elapsed >= 2 && m_live->HasRunIdentity()) {
          m_uploadMarker.store(true);
          m_live->GetUploadPath();
        }
      }
      Notify(eLiveStatistics, value);
      break;
    default:
      Notify(code, value);
      break;
  }
}

// ------------------------------------------------------------ events

namespace {
const EncoderEventCodes kEventCodes = [] {
  EncoderEventCodes codes;
  codes.statistics = eLiveStatistics;
  codes.frameDropped = eLiveFrameDropped;
  codes.rtmpLost = eLiveRtmpLost;
  codes.rtmpReconnecting = eLiveRtmpReconnecting;
  codes.rtmpReconnected = eLiveRtmpReconnected;
  codes.rtmpReconnectFailed = eLiveRtmpReconnectFailed;
  codes.rtmpNotify = eLiveRtmpNotify;
  codes.rtmpStats = eLiveRtmpStats;
  return codes;
}();
}  // namespace

void CRecorder::OnEncoderEvent(int event, int param1, void* param2, void* user) {
  auto* self = static_cast<CRecorder*>(user);
  EngineCallbackScope scope;
  MapEncoderEvent(kEventCodes, &self->m_status, *self, event, param1, param2);
}

void CRecorder::EncoderStopAsked(int, unsigned value) { StopRequest(value); }

void CRecorder::EncoderReport(int32_t code, unsigned value) {
  // The encoder refused the picture being pushed (the upload is congested):
  // it is not the last one kept.
  if (code == eLiveFrameDropped && t_pushing && value == uint32_t(t_pushing->id)) t_pushing->refused = true;
  Notify(code, value);
}

void CRecorder::EncoderOutputFailed(int, uint32_t error) {
  uint32_t none = 0;
  m_outputError.compare_exchange_strong(none, error);
}

void CRecorder::EncoderCloudUrl(void* answer) {
  const char16_t* title = nullptr;
  const char16_t* description = nullptr;
  const char16_t* userId = m_encoder->GetSaveFile(eOutCloudRtmp, nullptr, &title, &description);
  *static_cast<const char16_t**>(answer) = m_live->GetRtmpUrl(userId, title, description);
}

void CRecorder::OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                            unsigned long b, unsigned long c, const void* data, void* user) {
  auto* self = static_cast<CRecorder*>(user);
  EngineCallbackScope scope;
  if (self->m_timeline.OnMixed(event, b, data)) return;
  if (event == IVarnel::RecDropped) {
    self->Log(u"[SDK]%s的声音迟到 %d ms、超前 %d ms，未录入。", c == IVarnel::CapOutput ? u"扬声器" : u"麦克风", int(a),
              int(b));
  } else if (event == IVarnel::RecDeviceChanged) {
    self->Notify(eLiveAudioDevChanged, 0);
  }
}

// ------------------------------------------------------------ timeline

void CRecorder::EndSoundWithPicture() {
  // Without a picture the sound ends with the stop.
  int64_t endUs = m_stopAskedUs.load();
  {
    std::lock_guard<std::mutex> lock(m_placeLock);
    const double fps = double(m_encoder->GetFps());
    if (m_fileZeroUs != 0 && m_lastKeptFrameId >= 0 && fps > 0)
      endUs = m_fileZeroUs + int64_t(double(m_lastKeptFrameId + 1) * 1e6 / fps);
  }
  if (endUs != 0) m_timeline.EndAt(endUs);
}

void CRecorder::OnGameEvent(int pid, int event, void* user) {
  auto* self = static_cast<CRecorder*>(user);
  EngineCallbackScope scope;
  if (event != 0) return;
  self->Notify(eLiveGameEvent, 0);
  const int32_t status = self->Status();
  if ((status == eLivePrepare || status == eLiveLiveing) && pid == self->m_slots[eSourceGame].pid.load())
    self->StopRequest(44);
}

void CRecorder::OnGameState(int pid, int state, void* user) {
  auto* self = static_cast<CRecorder*>(user);
  EngineCallbackScope scope;
  if (pid != self->m_slots[eSourceGame].pid.load()) return;
  const int32_t status = self->Status();
  if ((state == 0 && status == eLiveLiveing) ||
      (state == 3 && (status == eLivePrepare || status == eLiveLiveing)))
    self->StopRequest(0);
}

void CRecorder::OnGameNotice(int, int, void* user) {
  EngineCallbackScope scope;
  static_cast<CRecorder*>(user)->Notify(eLiveGameEvent, 0);
}

void CRecorder::OnCloudEvent(int kind, int flag, void* user) {
  auto* self = static_cast<CRecorder*>(user);
  // On a request thread: the stop is asked, not waited for, since the end of
  // the run waits for this very request to send its own report.
  EngineCallbackScope scope;
  if (kind == 1 && flag && self->m_live->UploadPath()[0] != 0)
    self->GetThumbnailData(600, 600, 1, &CRecorder::OnCloudThumbnail, self);
  else if (kind == 2)
    self->StopRequest(0);
}

void CRecorder::OnCloudThumbnail(const void* jpegBytes, int byteCount, void* user) {
  static_cast<CRecorder*>(user)->m_live->UploadThumbnail(jpegBytes, byteCount);
}
