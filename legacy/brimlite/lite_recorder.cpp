#include "legacy/brimlite/lite_recorder.h"

#include <cstring>
#include <vector>

#include "base/paths.h"
#include "platform/os/tick.h"

using CallbackScope = EditionCallbackScope;

GString SafeFolderName(const char16_t* name);

int CLiteRecAudio::SetBitrate(int kbps) {
  int codec = 0;
  m_shared->GetEncodeParam(&codec);
  m_shared->SetEncodeParam(codec, kbps);
  return 1;
}

int CLiteRecAudio::GetBitrate() { return m_shared->GetEncodeParam(nullptr); }

int CLiteRecAudio::SetAloneSave(int flag, const char16_t* path) {
  m_flag.store(flag);
  m_shared->SetAloneSave(path ? path : u"");
  return 1;
}

const char16_t* CLiteRecAudio::GetAloneSave(int* flag) {
  if (flag) *flag = m_flag.load();
  const char16_t* path = m_shared->GetAloneSave();
  return path ? path : u"";
}

CLiteRecorder::CLiteRecorder(const LiteRecorderDeps& deps)
    : m_encoder(deps.encoder),
      m_audio(deps.audio),
      m_front(deps.front),
      m_plexa(deps.plexa),
      m_screen(deps.screen),
      m_cameras(deps.cameras),
      m_programFolder(deps.programFolder) {}

CLiteRecorder::~CLiteRecorder() {
  m_statusCb.store(nullptr);
  Uninit();
  m_jobs.Shutdown();
  if (m_optionSaved && m_screen) {
    IScreenRecOptions* options = m_screen->GetOptions();
    if (options && options->GetOption() != m_savedOption) options->SetOption(m_savedOption);
  }
  m_meter.Clear();
}

void CLiteRecorder::Notify(int code, unsigned value) {
  BrimliteStatusCb cb = m_statusCb.load();
  if (cb) cb(code, value, m_statusUser.load());
}

int CLiteRecorder::Init(const char16_t* company, const char16_t* product, BrimliteStatusCb cb,
                        void* user) {
  GString companyName = SafeFolderName(company);
  GString productName = SafeFolderName(product);
  CompanyFolderName() = companyName.IsEmpty() ? GString(u"Morvask") : companyName;
  ProductFolderName() = productName.IsEmpty() ? GString(u"Kavlo") : productName;
  if (!m_programFolder.empty()) m_companion.Start(m_programFolder + "/Interface");
  m_statusUser.store(user);
  m_statusCb.store(cb);
  if (!m_audioThread.Open(m_front, &CLiteRecorder::OnAudioData, this)) return 0;
  if (!m_plexa || !m_plexa->Init(&OnGameEvent, &OnGameState, &OnGameNotice, &OnCaptureSize,
                                 &OnCaptureFrame, this))
    return 0;
  return 1;
}

int CLiteRecorder::Uninit() {
  Stop();
  // Inside an engine callback the engine's threads cannot be waited for.
  const bool inCallback = InEditionCallback();
  if (!inCallback) m_jobs.Drain();
  if (m_plexa) m_plexa->Uninit();
  m_audioThread.Close(!inCallback);
  return 1;
}

const BrimliteStatus* CLiteRecorder::GetStatus() {
  std::lock_guard<std::recursive_mutex> lock(m_frameLock);
  if (m_clockRunning)
    std::atomic_ref<int32_t>(m_record.elapsedMs).store(int32_t(timeGetTime() - m_meter.StartTime()));
  return &m_record;
}

// ------------------------------------------------------------ selection

int CLiteRecorder::SelectGame(int pid) {
  if (!m_plexa || pid == 0 || pid == -1) return 0;
  const PlexaProcInfo info = m_plexa->ProcInfoByPid(pid);
  if (info.pid != pid || !info.capturable) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  m_selected.store(pid);
  m_window = 0;
  m_area = RECT{};
  return 1;
}

int CLiteRecorder::SelectDesktop(HWND window, int, const RECT* area) {
  if (window == HWND(-1)) return 0;
  if (window != 0 && !IsWindow(window)) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  if (area) m_area = *area;
  m_window = window;
  m_selected.store(-1);
  return 1;
}

// ------------------------------------------------------------ camera

int CLiteRecorder::OpenCamera(const char16_t* identity, int width, int height, BrimliteCameraCb cb,
                              void* user) {
  if (!identity || !m_cameras) return 0;
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    if (m_camera) return 0;
  }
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

void CLiteRecorder::CloseCamera() {
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  OldCameraSubscription* subscription;
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    subscription = m_camera;
    if (!subscription) return;
    m_encoder->SetOverlay(nullptr);
    m_overlayOn = false;
    m_camera = nullptr;
    m_overlay = OverlayPicture{};
    m_cameraCb = nullptr;
    m_cameraUser = nullptr;
  }
  // Outside the frame lock: the camera's last frame call may be waiting on it.
  OldCameraUnsubscribe(subscription);
}

int CLiteRecorder::SetCameraOverlay(int x, int y, int width, int height) {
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

void CLiteRecorder::OnCameraFrame(double time, const void* pixels, int stride, int byteSize, void* user) {
  auto* self = static_cast<CLiteRecorder*>(user);
  CallbackScope scope;
  BrimliteCameraCb cb;
  void* cbUser;
  {
    std::lock_guard<std::recursive_mutex> frame(self->m_frameLock);
    if (!self->m_camera || !self->m_overlayOn) return;
    if (!self->m_overlayFilled) {
      self->m_overlay.pixels = pixels;
      self->m_overlay.stride = stride;
      self->m_overlayFilled = true;
      self->m_encoder->SetOverlay(&self->m_overlay);
    }
    cb = self->m_cameraCb;
    cbUser = self->m_cameraUser;
  }
  if (cb) cb(time, pixels, stride, byteSize, cbUser);
}

// ------------------------------------------------------------ runs

int CLiteRecorder::Start(uint32_t outputMask) {
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  if (m_encoder->IsRunning()) return 0;
  if (m_screen) {
    if (IScreenRecOptions* options = m_screen->GetOptions()) {
      if (!m_optionSaved) {
        m_savedOption = options->GetOption();
        m_optionSaved = true;
      }
      options->SetOption(0);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    std::memset(&m_record, 0, sizeof(m_record));
    m_meter.Clear();
    m_clockRunning = false;
  }
  SetStatusField(1);
  Notify(1, 0);
  // A stop the host made from that report ends the start here.
  if (Status() != 1) return 0;
  m_encoder->SetCallback(&CLiteRecorder::OnEncoderEvent, this);

  auto fail = [&](unsigned value) {
    if (Status() != 0) {
      SetStatusField(0);
      Notify(0, value);
    }
    return 0;
  };
  const int selected = m_selected.load();
  int width = 0, height = 0;
  if (selected == -1 && m_screen) {
    if (m_window) m_screen->SetWindow(m_window, 0);
    else m_screen->SetArea(m_area.left, m_area.top, m_area.right - m_area.left, m_area.bottom - m_area.top);
    const SIZE size = m_screen->GetSize();
    width = size.cx;
    height = size.cy;
  } else if (selected > 0 && m_plexa) {
    const PlexaProcInfo info = m_plexa->ProcInfoByPid(selected);
    width = info.width;
    height = info.height;
  }
  // No source, or one of no size: the encoder could not start.
  if (width < 1 || height < 1 || !m_encoder->SetSize(width, height, 1)) return fail(37);

  std::vector<uint8_t> format = m_audio->Shared()->CaptureFormatCopy();
  const auto* wave = format.empty() ? nullptr : reinterpret_cast<const WAVEFORMATEX*>(format.data());
  const int sampleFormat = EncoderSampleFormat(wave);
  if (sampleFormat < 0) return fail(37);
  m_encoder->SetAudioParam(wave->nChannels, int(wave->nSamplesPerSec), sampleFormat, 1,
                           m_audio->GetBitrate());
  if (!m_encoder->Start(outputMask)) return fail(37);
  SetStatusField(3);
  Notify(3, 0);
  if (Status() != 3) return 0;

  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    m_meter.Start();
    m_clockRunning = true;
  }
  const float fps = m_encoder->GetFps();
  int started = 1;
  unsigned refusal = 0;
  if (selected == -1) {
    started = m_screen && m_screen->Start(fps, &OnCaptureSize, &OnCaptureFrame, this);
    refusal = 21;
  } else if (selected > 0) {
    started = m_plexa->StartCapture(selected, fps);
    refusal = 20;
  }
  if (!started) {
    // The encoder runs already: it ends with the start.
    SetStatusField(0);
    StopClock();
    StopEncoder();
    Notify(0, refusal);
    return 0;
  }
  m_front->StartCapture2(reinterpret_cast<WAVEFORMATEX*>(format.data()), nullptr);
  OldCameraSubscription* camera;
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    camera = m_overlayOn ? m_camera : nullptr;
  }
  if (camera) OldCameraStart(camera);
  return 1;
}

int CLiteRecorder::Stop() {
  if (InEditionCallback() && !m_jobs.IsCurrent()) {
    const int32_t status = Status();
    if (status == 0 || status == 4) return 0;
    PostStop(0);
    return 1;
  }
  StopSequence(0);
  return 1;
}

void CLiteRecorder::PostStop(unsigned value) {
  m_jobs.Post([this, value] { StopSequence(value); });
}

void CLiteRecorder::StopCapture() {
  m_front->EndCapture();
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    m_encoder->SetOverlay(nullptr);
  }
  CloseCamera();
  const int selected = m_selected.load();
  if (selected > 0 && m_plexa) m_plexa->StopCapture(selected);
  if (m_screen) m_screen->Stop();
}

void CLiteRecorder::StopEncoder() {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  m_ownStop.store(true);
  m_encoder->Stop();
  m_ownStop.store(false);
}

void CLiteRecorder::StopClock() {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  if (!m_clockRunning) return;
  m_clockRunning = false;
  std::atomic_ref<int32_t>(m_record.elapsedMs).store(int32_t(timeGetTime() - m_meter.StartTime()));
}

void CLiteRecorder::StopSequence(unsigned value) {
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  const int32_t status = Status();
  if (status == 0 || status == 4) return;
  SetStatusField(4);
  StopClock();
  StopCapture();
  StopEncoder();
  Notify(4, value);
}

void CLiteRecorder::EncoderEnded() {
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  const int32_t status = Status();
  if (status == 0 || status == 4) return;
  SetStatusField(0);
  StopClock();
  StopCapture();
  Notify(0, 0);
}

// ------------------------------------------------------------ events

void CLiteRecorder::OnEncoderEvent(int event, int, void*, void* user) {
  auto* self = static_cast<CLiteRecorder*>(user);
  CallbackScope scope;
  const int32_t status = self->Status();
  switch (event) {
    case eEncStopped:
      // Our own stop reports itself; the encoder ending alone ends capture.
      if (self->m_ownStop.load() || status == 0 || status == 4) return;
      self->m_jobs.Post([self] { self->EncoderEnded(); });
      break;
    case eEncOutputError:
      if (status != 0 && status != 4) self->PostStop(52);
      break;
    default:
      break;
  }
}

void CLiteRecorder::OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                                unsigned long b, unsigned long, const void* data, void* user) {
  auto* self = static_cast<CLiteRecorder*>(user);
  CallbackScope scope;
  if (event == IVarnel::RecData) self->m_encoder->PushAudio(int(a), int(b), data);
  else if (event == IVarnel::RecDeviceChanged) self->Notify(20, 0);
}

void CLiteRecorder::OnGameEvent(int pid, int event, void* user) {
  auto* self = static_cast<CLiteRecorder*>(user);
  CallbackScope scope;
  const int32_t status = self->Status();
  if (event == 0 && pid == self->m_selected.load() && status != 0 && status != 4) self->PostStop(43);
}

void CLiteRecorder::OnGameState(int pid, int state, void* user) {
  auto* self = static_cast<CLiteRecorder*>(user);
  CallbackScope scope;
  if (pid != self->m_selected.load()) return;
  const int32_t status = self->Status();
  if ((state == 0 && (status == 2 || status == 3)) || (state == 3 && status != 0 && status != 4))
    self->PostStop(0);
}

void CLiteRecorder::OnCaptureFrame(int, const PlexaFrameInfo* info, const void* pixels, void* user) {
  auto* self = static_cast<CLiteRecorder*>(user);
  CallbackScope scope;
  if (!info || !pixels || self->Status() != 3) return;
  std::lock_guard<std::recursive_mutex> frame(self->m_frameLock);
  if (self->Status() != 3) return;
  BrimliteStatus& record = self->m_record;
  record.lastFrameId = int32_t(info->frameId);
  const int height = info->height < 0 ? -info->height : info->height;
  if (!self->m_encoder->PushVideoFrame(int64_t(info->frameId), -1.0, eFmtBGRA, info->stride, pixels,
                                       info->width, height))
    return;
  double elapsed = 0.0;
  record.frameRate = float(self->m_meter.Add(&elapsed));
  record.time = float(elapsed);
  ++record.framesPushed;
}
