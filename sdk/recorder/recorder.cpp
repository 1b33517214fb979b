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
      m_capture(deps.capture) {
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
// Set while this thread makes the stop's callback.
thread_local bool t_announcingStop = false;
}  // namespace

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

  // The status field itself is read by other threads: it only changes by
  // atomic stores.
  std::memset(reinterpret_cast<uint8_t*>(&m_status) + sizeof(m_status.status), 0,
              sizeof(m_status) - sizeof(m_status.status));
  {
    std::lock_guard<std::mutex> stopLock(m_stopMutex);
    m_stopAnnounced = false;
  }
  m_outputError.store(0);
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
    EndRunDirect(38);
    return 0;
  }
  int sampleFormat = eSampleS16;
  if (format && format->wBitsPerSample == 32) sampleFormat = format->wFormatTag == 1 ? eSampleS32 : eSampleFloat;

  ResetPlacement(format);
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
    EndRunDirect(38);
    return 0;
  }
  m_captureSlots.Reset();
  WaitForStartTime(m_startTickBase, m_startDelayMs, [this] {
    const int32_t status = Status();
    return status != eLiveStopping && status != eLiveIdle;
  });
  int32_t expected = eLivePrepare;
  if (!std::atomic_ref<int32_t>(m_status.status).compare_exchange_strong(expected, eLiveLiveing)) {
    m_recordLock.Leave();
    m_encoder->Stop();
    WaitStopAnnounced();
    EndRunDirect(37);
    return 0;
  }
  m_startDelayMs = 0;
  // Pictures are taken from here on: the capture threads do not wait for
  // the host's callback or for the sound devices to start (a capture held
  // up here lost its first second).
  m_recordLock.Leave();
  if (m_outputMask.load() & (1u << eOutCloudRtmp)) {
    m_live->ReportLiveStatus(2);
    Log(u"[SDK]Tim:%d, Post eLiveLiveing", int(GetTickCount()));
  }
  Notify(eLiveLiveing, 0);
  if (format) m_front->StartCapture2(format, nullptr);

  while (Status() == eLiveLiveing) {
    {
      GAutoLock imageLock(m_imageLock);
      RecSourceSlot& image = m_slots[eSourceImage];
      if (image.active.load() && image.picture.Pixels())
        PushSourceFrame(eSourceImage, image.picture, int64_t(os::MonotonicUs()));
    }
    m_newFrame.Wait(300);
  }

  {
    GAutoLock lock(m_recordLock);
    EndSoundWithPicture();
    m_front->EndCapture();
    FillSoundToEnd();
    m_encoder->SetOverlay(nullptr);
    m_encoder->Stop();
  }
  WaitStopAnnounced();
  SetStatus(eLiveIdle, m_outputError.load());
  return 0;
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

void CRecorder::OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long,
                            unsigned long b, unsigned long, const void* data, void* user) {
  auto* self = static_cast<CRecorder*>(user);
  EngineCallbackScope scope;
  if (event == IVarnel::RecData) {
    int64_t captureUs;
    {
      std::lock_guard<std::mutex> lock(self->m_placeLock);
      captureUs = self->m_audioStampUs;
      self->m_audioStampUs = 0;
    }
    self->PlaceAudio(captureUs, uint32_t(b), data);
  } else if (event == IVarnel::RecCaptureTime && data) {
    int64_t us;
    std::memcpy(&us, data, sizeof(us));
    std::lock_guard<std::mutex> lock(self->m_placeLock);
    self->m_audioStampUs = us;
  } else if (event == IVarnel::RecDeviceChanged) {
    self->Notify(eLiveAudioDevChanged, 0);
  }
}

// ------------------------------------------------------------ timeline

namespace {
// The AAC encoder's first packet decodes to this many samples of its own
// before the first sample it was given: players begin that packet at its
// stamp, so the sound pushed first must have been taken this much later
// than the picture it belongs with.
constexpr int64_t kAacPrimingSamples = 1024;
// Audio held while no picture has come yet, at most.
constexpr int64_t kMaxHeldAudioUs = 4000000;
// Sound without capture times for this long: the devices have none.
constexpr int64_t kUntimedAfterUs = 3000000;
// Silence put in at once, at most.
constexpr int64_t kMaxSilenceUs = 10000000;
// Capture times nearer than this to the samples' own count are jitter.
constexpr int64_t kPlaceToleranceUs = 4000;
}  // namespace

void CRecorder::ResetPlacement(const WAVEFORMATEX* format) {
  std::lock_guard<std::mutex> lock(m_placeLock);
  m_firstPictureUs = 0;
  m_lastFrameId = -1;
  m_audioStarted = false;
  m_audioTimed = false;
  m_audioStartUs = 0;
  m_audioPushed = 0;
  m_audioStampUs = 0;
  m_audioNextUs = 0;
  m_soundEndUs.store(0);
  m_audioRate = format ? format->nSamplesPerSec : 0;
  m_audioBlockAlign = format ? format->nBlockAlign : 0;
  m_heldAudio.clear();
}

void CRecorder::PlaceAudio(int64_t captureUs, uint32_t frames, const void* pcm) {
  if (!pcm || frames == 0) return;
  std::vector<HeldAudio> held;
  {
    std::lock_guard<std::mutex> lock(m_placeLock);
    if (m_audioRate == 0 || m_audioBlockAlign == 0) return;
    const int64_t spanUs = int64_t(frames) * 1000000 / m_audioRate;
    if (captureUs != 0 && !m_audioTimed) {
      // The devices tell their times: what came before without one was the
      // mixer's silence while they started.
      m_audioTimed = true;
      if (!m_audioStarted) m_heldAudio.clear();
    }
    // A chunk without a time of its own follows the one before; the very
    // first one ended about now.
    if (captureUs == 0) captureUs = m_audioNextUs ? m_audioNextUs : int64_t(os::MonotonicUs()) - spanUs;
    m_audioNextUs = captureUs + spanUs;
    if (!m_audioStarted) {
      const auto* bytes = static_cast<const uint8_t*>(pcm);
      m_heldAudio.push_back({captureUs, std::vector<uint8_t>(bytes, bytes + size_t(frames) * m_audioBlockAlign)});
      // Devices that tell no times are known as such only after a while.
      const bool untimed = m_audioNextUs - m_heldAudio.front().captureUs >= kUntimedAfterUs;
      if (m_firstPictureUs == 0 || !(m_audioTimed || untimed)) {
        while (m_heldAudio.size() > 1 && m_audioNextUs - m_heldAudio.front().captureUs > kMaxHeldAudioUs)
          m_heldAudio.erase(m_heldAudio.begin());
        return;
      }
      // The sound pushed first is the one taken as the first picture was,
      // and the codec's priming later.
      m_audioStarted = true;
      m_audioStartUs = m_firstPictureUs + kAacPrimingSamples * 1000000 / m_audioRate;
      m_audioPushed = 0;
      held.swap(m_heldAudio);
    }
  }
  // This chunk was held with the rest when the start was found just now.
  if (!held.empty()) {
    for (const HeldAudio& chunk : held)
      PlaceChunk(chunk.captureUs, uint32_t(chunk.bytes.size() / m_audioBlockAlign), chunk.bytes.data());
    return;
  }
  PlaceChunk(captureUs, frames, static_cast<const uint8_t*>(pcm));
}

// Keeps the samples pushed on the capture times: where the chunk's time is
// ahead of the samples so far (sound dropped or never captured on the way)
// silence fills the gap; where it is behind (silence padded on the way)
// the samples already covered go. Smaller differences are the jitter of
// the times and are let be.
void CRecorder::PlaceChunk(int64_t captureUs, uint32_t frames, const uint8_t* pcm) {
  const int64_t rate = m_audioRate;
  int64_t differenceUs = captureUs - (m_audioStartUs + m_audioPushed * 1000000 / rate);
  if (differenceUs < -kMaxHeldAudioUs) {
    // Times from another clock (a restarted device): followed from here.
    m_audioStartUs += differenceUs;
    differenceUs = 0;
  }
  uint32_t skip = 0;
  if (differenceUs > kPlaceToleranceUs) {
    const uint32_t gap = uint32_t((std::min(differenceUs, kMaxSilenceUs) * rate + 500000) / 1000000);
    const size_t bytes = size_t(gap) * m_audioBlockAlign;
    if (m_silence.size() < bytes) m_silence.assign(bytes, 0);
    PushPlacedAudio(gap, m_silence.data());
  } else if (differenceUs < -kPlaceToleranceUs) {
    const int64_t covered = (-differenceUs * rate + 500000) / 1000000;
    if (covered >= frames) return;
    skip = uint32_t(covered);
  }
  PushPlacedAudio(frames - skip, pcm + size_t(skip) * m_audioBlockAlign);
}

void CRecorder::EndSoundWithPicture() {
  std::lock_guard<std::mutex> lock(m_placeLock);
  const double fps = double(m_encoder->GetFps());
  if (m_firstPictureUs == 0 || m_lastFrameId < 0 || !(fps > 0)) return;
  m_soundEndUs.store(m_firstPictureUs + int64_t(double(m_lastFrameId + 1) * 1e6 / fps));
}

void CRecorder::FillSoundToEnd() {
  int64_t missing;
  {
    std::lock_guard<std::mutex> lock(m_placeLock);
    const int64_t endUs = m_soundEndUs.load();
    if (!m_audioStarted || endUs == 0) return;
    missing = endUs - (m_audioStartUs + m_audioPushed * 1000000 / m_audioRate);
  }
  if (missing <= 0) return;
  // The mixing thread has ended: the placement is this thread's now.
  const uint32_t gap = uint32_t((std::min(missing, kMaxSilenceUs) * m_audioRate + 500000) / 1000000);
  const size_t bytes = size_t(gap) * m_audioBlockAlign;
  if (m_silence.size() < bytes) m_silence.assign(bytes, 0);
  PushPlacedAudio(gap, m_silence.data());
}

void CRecorder::PushPlacedAudio(uint32_t frames, const uint8_t* pcm) {
  if (const int64_t endUs = m_soundEndUs.load()) {
    // Stopping: nothing after the picture's end.
    const int64_t room = (endUs - m_audioStartUs) * int64_t(m_audioRate) / 1000000 - m_audioPushed;
    frames = uint32_t(std::clamp<int64_t>(room, 0, frames));
  }
  if (frames == 0) return;
  // Milliseconds of the file's timeline, where the first picture is 0 and
  // the first sample pushed is 0 too, the codec's priming coming before it;
  // the encoder counts samples on from the first of these.
  const int64_t ms = m_audioPushed * 1000 / m_audioRate;
  m_encoder->PushAudio(int(ms), int(frames), pcm);
  m_audioPushed += frames;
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
