#include "legacy/brimcast/cast_recorder.h"

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/paths.h"
#include "platform/os/tick.h"
#include "sdk/recorder/capture_api.h"

GString SafeFolderName(const char16_t* name);

CCastRecorder::CCastRecorder(const CastRecorderDeps& deps)
    : m_encoder(deps.encoder),
      m_audio(deps.audio),
      m_front(deps.front),
      m_plexa(deps.plexa),
      m_screen(deps.screen),
      m_cameras(deps.cameras),
      m_programFolder(deps.programFolder) {
  // The picker sits beside this library, never found on a search path.
  if (!deps.libraryFolder.empty()) {
    const std::string path = deps.libraryFolder + "/libTrapsel.so";
    m_trapsel = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_trapsel) {
      m_getScreenCaptureParams = dlsym(m_trapsel, "GetScreenCaptuteParams");
      m_getRecordingArea = reinterpret_cast<bool (*)(HWND*, RECT*)>(dlsym(m_trapsel, "GetRecordingArea"));
    }
  }
}

CCastRecorder::~CCastRecorder() {
  m_statusCb.store(nullptr);
  Uninit();
  m_jobs.Shutdown();
  if (m_optionSaved && m_screen) {
    IScreenRecOptions* options = m_screen->GetOptions();
    if (options && options->GetOption() != m_savedOption) options->SetOption(m_savedOption);
  }
  if (m_trapsel) dlclose(m_trapsel);
}

void CCastRecorder::Notify(int code, unsigned value) {
  RecLiveStatusCb cb = m_statusCb.load();
  if (cb) cb(code, value, m_statusUser.load());
}

int CCastRecorder::Init(const char16_t* company, const char16_t* product, RecLiveStatusCb cb,
                        void* user) {
  GString companyName = SafeFolderName(company);
  GString productName = SafeFolderName(product);
  CompanyFolderName() = companyName.IsEmpty() ? GString(u"Morvask") : companyName;
  ProductFolderName() = productName.IsEmpty() ? GString(u"Kavlo") : productName;
  const bool started = !m_programFolder.empty() && m_companion.Start(m_programFolder + "/Interface");
  m_statusUser.store(user);
  m_statusCb.store(cb);
  if (!m_audioThread.Open(m_front, &CCastRecorder::OnAudioData, this)) return 0;
  if (!started || !m_plexa) return 1;
  return m_plexa->Init(&OnGameEvent, &OnGameState, &OnGameNotice, &OnCaptureSize, &OnCaptureFrame, this);
}

int CCastRecorder::Uninit() {
  Stop();
  // Inside an engine callback the engine's threads cannot be waited for.
  const bool inCallback = InEditionCallback();
  if (!inCallback) m_jobs.Drain();
  if (m_plexa) m_plexa->Uninit();
  m_audioThread.Close(!inCallback);
  return 1;
}

// ------------------------------------------------------------ selection

int CCastRecorder::SelectGame(int pid) {
  if (!m_plexa || pid == 0 || pid == -1) return 0;
  const PlexaProcInfo info = m_plexa->ProcInfoByPid(pid);
  if (info.pid != pid || !info.capturable) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_selected.store(pid);
  m_window = 0;
  m_area = RECT{};
  return 1;
}

int CCastRecorder::SelectDesktop(HWND window, int, RECT* area, int option) {
  HWND pickedWindow = 0;
  RECT picked = area ? *area : RECT{};
  if (window == HWND(-1)) {
    if (!m_getRecordingArea) return 0;
    HWND answerWindow = 0;
    RECT answer{};
    if (m_getRecordingArea(&answerWindow, &answer)) return 0;  // cancelled
    if (answer.left == answer.right) {
      if (!answerWindow) return 0;
      pickedWindow = answerWindow;
    } else {
      picked = answer;
      if (area) *area = answer;
    }
  } else if (window != 0) {
    if (!IsWindow(window)) return 0;
    pickedWindow = window;
  }
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_option = option;
  m_window = pickedWindow;
  if (!pickedWindow || area) m_area = picked;
  m_selected.store(-1);
  return 1;
}

// ------------------------------------------------------------ camera

int CCastRecorder::OpenCamera(const char16_t* identity, int width, int height, BrimcastCameraCb cb,
                              void* user) {
  if (!identity || !m_cameras) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_camera) return 0;
  if (m_cameras->IndexOfIdentity(identity) < 0) m_cameras->CameraCount();
  if (m_cameras->IndexOfIdentity(identity) < 0) return 0;
  ICamera* camera = m_cameras->GetCamera(identity);
  if (!camera) return 0;
  OldCameraSubscription* subscription =
      OldCameraSubscribe(camera, &OnCameraFrame, this, width, height, 29, 8.0f);
  if (!subscription) return 0;
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  m_camera = subscription;
  m_cameraWidth = width;
  m_cameraHeight = height;
  m_cameraCb = cb;
  m_cameraUser = user;
  m_overlay = OverlayPicture{};
  m_overlayOn = false;
  m_overlayFilled = false;
  return 1;
}

int CCastRecorder::CloseCamera() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  OldCameraSubscription* subscription;
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    subscription = m_camera;
    if (!subscription) return 0;
    m_encoder->SetOverlay(nullptr);
    m_overlayOn = false;
    m_camera = nullptr;
    m_overlay = OverlayPicture{};
    m_cameraCb = nullptr;
    m_cameraUser = nullptr;
  }
  // Outside the frame lock: the camera's last frame call may wait for it.
  OldCameraUnsubscribe(subscription);
  return 1;
}

int CCastRecorder::SetCameraOverlay(int x, int y, int width, int height) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  if (!m_camera) return 0;
  m_encoder->SetOverlay(nullptr);
  if (width <= 0) width = m_cameraWidth;
  if (height <= 0) height = m_cameraHeight;
  m_overlay.width = m_cameraWidth;
  m_overlay.height = m_cameraHeight;
  m_overlay.stride = 0;
  m_overlay.area = RECT{x, y, x + width, y + height};
  m_overlay.pixels = nullptr;
  m_overlayFilled = false;
  m_overlayOn = true;
  return 1;
}

void CCastRecorder::GetThumbnailData(int width, int height, int flag, PlexaJpegCb cb, void* user) {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  m_thumbCb = cb;
  m_thumbUser = user;
  m_thumbFlag = flag;
  m_thumbWidth = width;
  m_thumbHeight = height;
}

void CCastRecorder::ServeThumbnail(int width, int height, int stride, int format, const void* pixels) {
  if (!m_thumbCb) return;
  int thumbWidth = m_thumbWidth, thumbHeight = m_thumbHeight;
  FitThumbnail(width, height, thumbWidth, thumbHeight);
  AddImgToCompress(width, height, stride, format, pixels, u"", m_thumbCb, m_thumbUser, m_thumbFlag, thumbWidth,
                   thumbHeight, 90, -1, -1);
  m_thumbCb = nullptr;
}

// ------------------------------------------------------------ runs

int CCastRecorder::Start(int outputMask, int delaySeconds) {
  if (m_encoder->IsRunning()) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A start, a run or its clean-up is still under way (each ends by
  // setting 0 as its last step).
  if (Status() != eCastIdle || m_encoder->IsRunning()) return 0;
  m_outputMask = uint32_t(outputMask);
  // Milliseconds in 64 bits, kept within the tick difference's range.
  int64_t delayMs = delaySeconds > 0 ? int64_t(delaySeconds) * 1000 : 0;
  if (delayMs > INT32_MAX) delayMs = INT32_MAX;
  m_delayed = delayMs > 0;
  m_startTick = GetTickCount() + uint32_t(delayMs);
  std::memset(&m_status, 0, sizeof(m_status));
  m_encoder->SetCallback(&CCastRecorder::OnEncoderEvent, this);
  if (!ChangeStatus(eCastIdle, eCastPreparing)) return 0;
  Notify(eCastPreparing, 0);

  const int selected = m_selected.load();
  if (selected == -1 && m_screen) {
    if (m_option) {
      if (IScreenRecOptions* options = m_screen->GetOptions()) {
        if (!m_optionSaved) {
          m_savedOption = options->GetOption();
          m_optionSaved = true;
        }
        options->SetOption(0);
      }
    }
    if (m_window) m_screen->SetWindow(m_window, 0);
    else m_screen->SetArea(m_area.left, m_area.top, m_area.right - m_area.left, m_area.bottom - m_area.top);
  }
  auto refuse = [&] {
    if (ChangeStatus(eCastPreparing, eCastIdle)) Notify(eCastIdle, 0);
    m_selected.store(0);
    return 0;
  };
  const int widthSetting = m_encoder->GetWidth();
  const int heightSetting = m_encoder->GetHeight();
  if (!(widthSetting > 0 && heightSetting > 0)) {
    int width = 0, height = 0;
    if (selected == -1 && m_screen) {
      const SIZE size = m_screen->GetSize();
      width = size.cx;
      height = size.cy;
    } else if (selected > 0 && m_plexa) {
      const PlexaProcInfo info = m_plexa->ProcInfoByPid(selected);
      width = info.width;
      height = info.height;
    } else {
      std::lock_guard<std::recursive_mutex> frame(m_frameLock);
      if (m_camera && !m_overlayOn) {
        width = m_cameraWidth;
        height = m_cameraHeight;
      }
    }
    if (width < 1 || height < 1) return refuse();
    auto apply = [](int source, int setting) {
      if (setting < 0) return int(int64_t(source) * -int64_t(setting) / 100);
      return setting > 0 ? setting : source;
    };
    width = apply(width, widthSetting);
    height = apply(height, heightSetting);
    if (!m_encoder->SetSize(width, height, m_encoder->GetPixelFormat())) return refuse();
  }
  // A stop made from the host's report of 1 ends here.
  if (Status() != eCastPreparing) {
    m_jobs.Post([this] { CleanUp(); });
    return 0;
  }
  m_jobs.Post([this] { StartSequence(); });
  return 1;
}

void CCastRecorder::EndStart(unsigned value) {
  int32_t status = Status();
  while (status == eCastPreparing || status == eCastLive) {
    if (ChangeStatus(status, eCastIdle)) {
      m_selected.store(0);
      Notify(eCastIdle, value);
      return;
    }
    status = Status();
  }
}

void CCastRecorder::StopEncoder() {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  m_ownStop.store(true);
  m_encoder->Stop();
  m_ownStop.store(false);
}

void CCastRecorder::StartSequence() {
  // A stop that came first leaves the clean-up queued behind this job.
  if (Status() != eCastPreparing) return;
  std::vector<uint8_t> format = m_audio->CaptureFormatCopy();
  auto* wave = format.empty() ? nullptr : reinterpret_cast<WAVEFORMATEX*>(format.data());
  const int sampleFormat = EncoderSampleFormat(wave);
  if (sampleFormat < 0) return EndStart(38);
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int codec = 0;
    const int bitrate = m_audio->GetEncodeParam(&codec);
    m_encoder->SetAudioParam(wave->nChannels, int(wave->nSamplesPerSec), sampleFormat, codec, bitrate);
    if (!m_encoder->Start(m_outputMask)) return EndStart(38);
  }
  if (m_delayed) {
    // Tick difference read as signed: safe across the counter's wrap.
    while (int32_t(m_startTick - GetTickCount()) > 0) {
      if (Status() != eCastPreparing) {
        StopEncoder();
        if (ChangeStatus(eCastStopping, eCastIdle)) {
          m_selected.store(0);
          Notify(eCastIdle, 37);
        }
        return;
      }
      os::SleepMs(10);
    }
  }
  if (!ChangeStatus(eCastPreparing, eCastLive)) return;  // stopped: the clean-up follows
  Notify(eCastLive, 0);

  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const int selected = m_selected.load();
  const float fps = m_encoder->GetFps();
  if (Status() != eCastLive) return;
  if (selected == -1) {
    if (!m_screen || !m_screen->Start(fps, &OnCaptureSize, &OnCaptureFrame, this)) {
      StopEncoder();
      return EndStart(21);
    }
  } else if (selected > 0) {
    if (!m_plexa || !m_plexa->StartCapture(selected, fps)) {
      StopEncoder();
      return EndStart(20);
    }
  }
  if (Status() != eCastLive) return;
  m_front->StartCapture2(wave, nullptr);
  OldCameraSubscription* camera;
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    camera = m_camera;
  }
  if (camera) OldCameraStart(camera);
}

void CCastRecorder::CleanUp() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (Status() != eCastStopping) return;
  m_front->EndCapture();
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    m_encoder->SetOverlay(nullptr);
  }
  CloseCamera();
  const int selected = m_selected.load();
  if (selected > 0 && m_plexa) m_plexa->StopCapture(selected);
  if (m_screen) m_screen->Stop();
  StopEncoder();
  m_selected.store(0);
  if (ChangeStatus(eCastStopping, eCastIdle)) Notify(eCastIdle, 0);
}

bool CCastRecorder::StopRequest(unsigned value) {
  int32_t status = Status();
  while (status == eCastPreparing || status == eCastLive) {
    if (ChangeStatus(status, eCastStopping)) {
      Notify(eCastStopping, value);
      m_jobs.Post([this] { CleanUp(); });
      return true;
    }
    status = Status();
  }
  return false;
}

int CCastRecorder::Stop() {
  StopRequest(0);
  return 1;
}

// ------------------------------------------------------------ events

void CCastRecorder::OnEncoderEvent(int event, int param1, void* param2, void* user) {
  EditionCallbackScope scope;
  auto* self = static_cast<CCastRecorder*>(user);
  RecLiveStatus& record = self->m_status;
  auto rtmpEntry = [&]() -> RtmpOutputState* {
    if (param1 < eOutCloudRtmp || param1 > eOutRtmp3) return nullptr;
    return &record.rtmp[param1 - eOutCloudRtmp];
  };
  const unsigned rtmpIndex = unsigned(param1 - eOutCloudRtmp);
  switch (event) {
    case eEncStopped:
      if (!self->m_ownStop.load()) self->StopRequest(unsigned(param1));
      break;
    case eEncEncodeError:
      self->StopRequest(53);
      break;
    case eEncStatistics:
      if (param2) std::memcpy(&record.stats, param2, sizeof(EncoderStats));
      self->Notify(eCastStatistics, 0);
      break;
    case eEncOutputError:
      self->StopRequest(unsigned(param1));
      break;
    case eEncRtmpLost:
      if (RtmpOutputState* entry = rtmpEntry()) {
        if (param2) entry->lostError = *static_cast<int32_t*>(param2);
        self->Notify(eCastRtmpLost, rtmpIndex);
      }
      break;
    case eEncRtmpReconnecting:
      if (RtmpOutputState* entry = rtmpEntry()) {
        if (param2) std::atomic_ref<int32_t>(entry->attempt).store(*static_cast<int32_t*>(param2));
        self->Notify(eCastRtmpReconnecting, rtmpIndex);
      }
      break;
    case eEncRtmpReconnected:
      if (RtmpOutputState* entry = rtmpEntry()) {
        self->Notify(eCastRtmpReconnected, rtmpIndex);
        std::atomic_ref<int32_t>(entry->attempt).store(0);
      }
      break;
    case eEncRtmpReconnectFailed:
      if (RtmpOutputState* entry = rtmpEntry()) {
        if (param2) {
          entry->reconnectError = static_cast<int32_t*>(param2)[0];
          entry->nextAttemptMs = static_cast<int32_t*>(param2)[1];
        }
        self->Notify(eCastRtmpReconnectFailed, rtmpIndex);
      }
      break;
    case eEncRtmpStats:
      if (RtmpOutputState* entry = rtmpEntry()) {
        if (param2) std::memcpy(&entry->sendStats, param2, sizeof(RtmpSendStats));
        self->Notify(eCastRtmpStats, rtmpIndex);
      }
      break;
    case eEncFrameDropped:
      self->Notify(eCastFrameDropped, unsigned(param1));
      break;
    default:
      break;
  }
}

void CCastRecorder::OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                                unsigned long b, unsigned long, const void* data, void* user) {
  EditionCallbackScope scope;
  auto* self = static_cast<CCastRecorder*>(user);
  if (event == IVarnel::RecData) self->m_encoder->PushAudio(int(a), int(b), data);
  else if (event == IVarnel::RecDeviceChanged) self->Notify(eCastAudioDevChanged, 0);
}

void CCastRecorder::OnGameEvent(int pid, int event, void* user) {
  EditionCallbackScope scope;
  auto* self = static_cast<CCastRecorder*>(user);
  if (event != 0) return;
  self->Notify(eCastGameEvent, 0);
  if (pid == self->m_selected.load()) self->StopRequest(44);
}

void CCastRecorder::OnGameState(int pid, int state, void* user) {
  EditionCallbackScope scope;
  auto* self = static_cast<CCastRecorder*>(user);
  if (pid != self->m_selected.load()) return;
  const int32_t status = self->Status();
  if ((state == 0 && status == eCastLive) || state == 3) self->StopRequest(0);
}

void CCastRecorder::OnGameNotice(int, int, void* user) {
  EditionCallbackScope scope;
  static_cast<CCastRecorder*>(user)->Notify(eCastGameEvent, 0);
}

void CCastRecorder::OnCaptureFrame(int, const PlexaFrameInfo* info, const void* pixels, void* user) {
  EditionCallbackScope scope;
  auto* self = static_cast<CCastRecorder*>(user);
  if (!info || !pixels || self->Status() != eCastLive) return;
  std::lock_guard<std::recursive_mutex> frame(self->m_frameLock);
  if (self->Status() != eCastLive) return;
  const int height = info->height < 0 ? -info->height : info->height;
  self->m_encoder->PushVideoFrame(int64_t(info->frameId), info->time, eFmtBGRA, info->stride, pixels,
                                  info->width, height);
  self->ServeThumbnail(info->width, height, info->stride, info->pixelFormat, pixels);
}

void CCastRecorder::OnCameraFrame(double time, const void* pixels, int stride, int byteSize, void* user) {
  EditionCallbackScope scope;
  auto* self = static_cast<CCastRecorder*>(user);
  BrimcastCameraCb cb;
  void* cbUser;
  {
    std::lock_guard<std::recursive_mutex> frame(self->m_frameLock);
    if (!self->m_camera) return;  // closed: its last frames go nowhere
    if (!self->m_overlayFilled) {
      self->m_overlay.pixels = pixels;
      self->m_overlay.stride = stride;
      self->m_overlayFilled = true;
      if (self->m_overlayOn) self->m_encoder->SetOverlay(&self->m_overlay);
    }
    // The camera is the picture only when neither desktop nor game is chosen.
    if (!self->m_overlayOn && self->Status() == eCastLive && self->m_selected.load() == 0) {
      const int64_t id = int64_t(time * double(self->m_encoder->GetFps()));
      self->m_encoder->PushVideoFrame(id, time, eFmtBGRA, stride, pixels, self->m_cameraWidth,
                                      self->m_cameraHeight);
      self->ServeThumbnail(self->m_cameraWidth, self->m_cameraHeight, stride, 29, pixels);
    }
    cb = self->m_cameraCb;
    cbUser = self->m_cameraUser;
  }
  if (cb) cb(time, pixels, stride, byteSize, cbUser);
}
