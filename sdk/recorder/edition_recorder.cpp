/*
 * Records a game, the desktop or a camera into one file with sound, and reports to the host
 * through a status callback. Engines call in through static functions that get the recorder as
 * user pointer: pictures are numbered by PlaceFrame and pushed under m_frameLock, while sound goes
 * to the timeline, which also settles the file's 0. A run resets its sound, then starts its
 * source; at the end the sources stop before the sound, since the last picture decides where the
 * sound ends. Where the run lock and the frame lock are both held, the run lock is taken first.
 */
#include "sdk/recorder/edition_recorder.h"

#include <algorithm>
#include <cmath>

#include "platform/os/tick.h"

CEditionRecorder::CEditionRecorder(const EditionDeps& deps, const EditionPolicy& policy, int32_t* statusField,
                                   RecLiveStatus* eventRecord)
    : m_encoder(deps.encoder),
      m_audio(deps.audio),
      m_front(deps.front),
      m_plexa(deps.plexa),
      m_screen(deps.screen),
      m_cameras(deps.cameras),
      m_policy(policy),
      m_statusField(statusField),
      m_eventRecord(eventRecord),
      m_programFolder(deps.programFolder),
      m_timeline(deps.encoder) {}

void CEditionRecorder::Shutdown() {
  // Notify reads this pointer afresh at each call, so status raised by the teardown below no
  // longer reaches the host.
  m_statusCb.store(nullptr);
  Uninit();
  m_jobs.Shutdown();
  if (m_optionSaved && m_screen) {
    IScreenRecOptions* options = m_screen->GetOptions();
    if (options && options->GetOption() != m_savedOption) options->SetOption(m_savedOption);
  }
}

void CEditionRecorder::Notify(int code, unsigned value) {
  EditionStatusCb cb = m_statusCb.load();
  if (cb) cb(code, value, m_statusUser.load());
}

int CEditionRecorder::Init(const char16_t* company, const char16_t* product, EditionStatusCb cb, void* user) {
  SetFolderNames(company, product);
  const bool started = !m_programFolder.empty() && m_companion.Start(m_programFolder + "/Interface");
  // The user pointer is stored before the callback, so a Notify that sees the new callback finds
  // its user already in place.
  m_statusUser.store(user);
  m_statusCb.store(cb);
  if (!m_audioThread.Open(m_front, &CEditionRecorder::OnAudioData, this)) return 0;
  // An edition that needs the companion still gets 1 here without it, but the game library is then
  // left uninitialised.
  if (m_policy.captureNeedsCompanion && (!started || !m_plexa)) return 1;
  if (!m_plexa) return 0;
  const int ok = m_plexa->Init(&OnGameEvent, &OnGameState, &OnGameNotice, &OnCaptureSize, &OnCaptureFrame, this);
  return m_policy.captureNeedsCompanion ? ok : (ok ? 1 : 0);
}

int CEditionRecorder::Uninit() {
  Stop();
  // Inside an engine callback the engine's threads cannot be waited for.
  const bool inCallback = InEngineCallback();
  if (!inCallback) m_jobs.Drain();
  if (m_plexa) m_plexa->Uninit();
  m_audioThread.Close(!inCallback);
  return 1;
}

// ------------------------------------------------------------ selection

int CEditionRecorder::SelectGame(int pid) {
  // 0 means no source and -1 the desktop, so neither can name a game.
  if (!m_plexa || pid == 0 || pid == -1) return 0;
  const PlexaProcInfo info = m_plexa->ProcInfoByPid(pid);
  if (info.pid != pid || !info.capturable) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  m_selected.store(pid);
  m_window = 0;
  m_area = RECT{};
  return 1;
}

void CEditionRecorder::ClearDesktopOption() {
  IScreenRecOptions* options = m_screen ? m_screen->GetOptions() : nullptr;
  if (!options) return;
  // Saved once only: with option 3 set, the first call saves 3 and sets 0; a second would save
  // that 0, and Shutdown could not put the 3 back.
  if (!m_optionSaved) {
    m_savedOption = options->GetOption();
    m_optionSaved = true;
  }
  options->SetOption(0);
}

void CEditionRecorder::ApplyDesktopArea() {
  if (!m_screen) return;
  // A chosen window wins over the area. The area goes out as position and size: edges 100, 50,
  // 740, 530 become 100, 50, 640, 480.
  if (m_window) m_screen->SetWindow(m_window, 0);
  else m_screen->SetArea(m_area.left, m_area.top, m_area.right - m_area.left, m_area.bottom - m_area.top);
}

void CEditionRecorder::SelectedSourceSize(int selected, int* width, int* height) {
  *width = *height = 0;
  // Both sizes stay 0 when nothing is selected or the library for the source is absent.
  if (selected == -1 && m_screen) {
    const SIZE size = m_screen->GetSize();
    *width = size.cx;
    *height = size.cy;
  } else if (selected > 0 && m_plexa) {
    const PlexaProcInfo info = m_plexa->ProcInfoByPid(selected);
    *width = info.width;
    *height = info.height;
  }
}

void CEditionRecorder::StartRunAudio(const WAVEFORMATEX* wave) {
  // Reset comes before the sound capture starts, as it empties the held chunks and would throw
  // away the first ones. It also runs without a format, which makes the timeline ignore sound.
  m_timeline.Reset(wave);
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    m_pictureEndUs = 0;
    m_frameShiftKnown = false;
    m_frameShift = 0;
  }
  m_sourceStartUs.store(0);
  // Back to 0, so that the next MarkStop can record its time again.
  m_stopUs.store(0);
  if (wave) m_front->StartCapture2(const_cast<WAVEFORMATEX*>(wave), nullptr);
}

unsigned CEditionRecorder::StartSourceCapture(int selected) {
  const float fps = m_encoder->GetFps();
  // The capture's frame times count from about now, and the recording
  // starts: its sound is kept from here when the first picture comes late.
  m_sourceStartUs.store(int64_t(os::MonotonicUs()));
  m_timeline.Open(m_sourceStartUs.load());
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    // Set before the source starts: OnCaptureFrame drops pictures while this is off, and the first
    // may arrive before Start returns.
    m_takingPictures = true;
  }
  // The result is 0 or an error, 21 for the desktop and 20 for a game. With nothing selected
  // neither starts, which leaves the picture to the camera.
  if (selected == -1 && !(m_screen && m_screen->Start(fps, &OnCaptureSize, &OnCaptureFrame, this))) return 21;
  if (selected > 0 && !(m_plexa && m_plexa->StartCapture(selected, fps))) return 20;
  return 0;
}

// ------------------------------------------------------------ camera

int CEditionRecorder::OpenCamera(const char16_t* identity, int width, int height, OldCameraCallback cb,
                                 void* user) {
  if (!identity || !m_cameras) return 0;
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    if (m_camera) return 0;
  }
  // An unknown identity gets one more lookup after CameraCount; a second miss refuses.
  if (m_cameras->IndexOfIdentity(identity) < 0) m_cameras->CameraCount();
  if (m_cameras->IndexOfIdentity(identity) < 0) return 0;
  ICamera* camera = m_cameras->GetCamera(identity);
  if (!camera) return 0;
  // Frames that arrive before m_camera is set below are dropped by OnCameraFrame, so none meets
  // half-set camera fields.
  OldCameraSubscription* subscription = OldCameraSubscribe(camera, &OnCameraFrame, this, width, height, 29, 8.0f);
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

int CEditionRecorder::CloseCamera() {
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  OldCameraSubscription* subscription;
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    subscription = m_camera;
    if (!subscription) return 0;
    // The encoder was handed the address of m_overlay, so the overlay is taken off before that
    // record is emptied.
    m_encoder->SetOverlay(nullptr);
    m_overlayOn = false;
    m_camera = nullptr;
    m_overlay = OverlayPicture{};
    m_cameraCb = nullptr;
    m_cameraUser = nullptr;
  }
  // Outside the frame lock: the camera's last frame call may be waiting on it.
  OldCameraUnsubscribe(subscription);
  return 1;
}

// Not under the run lock: a host may call it from the camera's own frame
// callback while a stop holds the run lock and waits for that camera.
int CEditionRecorder::SetCameraOverlay(int x, int y, int width, int height) {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  if (!m_camera) return 0;
  m_encoder->SetOverlay(nullptr);
  // A size of 0 or less takes the camera's own. For a 320 by 240 camera, position 10, 20 with
  // width 0 and height 120 gives the area 10, 20, 330, 140, while the source picture stays 320 by
  // 240.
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

OldCameraSubscription* CEditionRecorder::CameraForRun(bool overlayOnly) {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  // CloseCamera deletes the subscription under the run lock, so a caller that holds that lock can
  // go on using the pointer after the frame lock is dropped.
  return overlayOnly && !m_overlayOn ? nullptr : m_camera;
}

// ------------------------------------------------------------ teardown

void CEditionRecorder::MarkStop() {
  int64_t none = 0;
  const int64_t stopUs = int64_t(os::MonotonicUs());
  // Only the first stop of a run counts: asked at 5000000 and again at 5200000, m_stopUs stays
  // 5000000. No lock is taken, so a stop asked from inside an engine callback cannot block here.
  if (m_stopUs.compare_exchange_strong(none, stopUs)) m_timeline.Stopping();
}

void CEditionRecorder::StopCapture() {
  MarkStop();
  // A capture hands out what it grabbed before it ends.
  const int selected = m_selected.load();
  // The sources stop while pictures are still taken, so what they hand out last can still move
  // m_pictureEndUs.
  if (selected > 0 && m_plexa) m_plexa->StopCapture(selected);
  if (m_screen) m_screen->Stop();
  int64_t endUs;
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    // Cleared under the lock that OnCaptureFrame checks it under, so no capture frame can move the
    // end after it is read.
    m_takingPictures = false;
    endUs = m_pictureEndUs;
  }
  // No picture comes any more: the sound ends where the last one does, or
  // with the stop when none came.
  m_timeline.EndAt(endUs != 0 ? endUs : m_stopUs.load());
  // EndCapture lets the rest of the mix reach the timeline, which holds it since MarkStop;
  // FillToEnd then places it up to the end set above, and would do nothing without that end.
  m_front->EndCapture();
  m_timeline.FillToEnd();
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    m_encoder->SetOverlay(nullptr);
  }
  CloseCamera();
}

double CEditionRecorder::Fps() {
  const double fps = double(m_encoder->GetFps());
  // The fallback keeps the divisions by the rate away from zero.
  return fps > 0 ? fps : 25.0;
}

// Call with m_frameLock held. At 25 fps, picture 10 taken at 1500000 puts the source's 0 at
// 1100000. If the recording opened at 980000, the picture is late and the file's 0 is 980000: the
// shift is 120000 us, or 3 frames, and the id becomes 13.
int64_t CEditionRecorder::PlaceFrame(int64_t ownId, int64_t takenUs) {
  const double fps = Fps();
  // Where the source's own timeline puts its 0, and the file's.
  const int64_t sourceZeroUs = takenUs - int64_t(double(ownId) * 1e6 / fps);
  const int64_t zeroUs = m_timeline.StartAt(takenUs, sourceZeroUs);
  // Only the run's first picture sets the shift; later ones keep it, so gaps in the source's own
  // ids stay gaps of the same length. It is never negative.
  if (!m_frameShiftKnown) {
    m_frameShiftKnown = true;
    m_frameShift = std::max<int64_t>(std::llround(double(sourceZeroUs - zeroUs) * fps / 1e6), 0);
  }
  return ownId + m_frameShift;
}

void CEditionRecorder::StopEncoder() {
  // Frames are pushed under this same lock, so no other thread pushes one while the encoder stops.
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  m_ownStop.store(true);
  m_encoder->Stop();
  m_ownStop.store(false);
}

// ------------------------------------------------------------ engine callbacks

void CEditionRecorder::OnEncoderEvent(int event, int param1, void* param2, void* user) {
  EngineCallbackScope scope;
  auto* self = static_cast<CEditionRecorder*>(user);
  MapEncoderEvent(self->m_policy.encoderEvents, self->m_eventRecord, *self, event, param1, param2);
}

void CEditionRecorder::OnAudioData(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                                   unsigned long b, unsigned long, const void* data, void* user) {
  EngineCallbackScope scope;
  auto* self = static_cast<CEditionRecorder*>(user);
  (void)a;
  // The timeline takes the sound chunks and their capture times; of the other events only a device
  // change is reported.
  if (self->m_timeline.OnMixed(event, b, data)) return;
  if (event == IVarnel::RecDeviceChanged) self->Notify(self->m_policy.audioDevicesChanged, 0);
}

void CEditionRecorder::OnGameEvent(int pid, int event, void* user) {
  EngineCallbackScope scope;
  auto* self = static_cast<CEditionRecorder*>(user);
  if (event != 0) return;
  if (self->m_policy.gameNotice != EncoderEventCodes::kNotReported) self->Notify(self->m_policy.gameNotice, 0);
  // The notice above goes out for any game, but only the selected one's end stops the recording.
  if (pid == self->m_selected.load()) self->AskStop(self->m_policy.gameEnded);
}

void CEditionRecorder::OnGameState(int pid, int state, void* user) {
  EngineCallbackScope scope;
  auto* self = static_cast<CEditionRecorder*>(user);
  if (pid != self->m_selected.load()) return;
  // State 0 matters only while the run is going; state 3 asks for a stop whatever the status.
  if ((state == 0 && self->Status() == self->m_policy.runningStatus) || state == 3) self->AskStop(0);
}

void CEditionRecorder::OnGameNotice(int, int, void* user) {
  EngineCallbackScope scope;
  auto* self = static_cast<CEditionRecorder*>(user);
  if (self->m_policy.gameNotice != EncoderEventCodes::kNotReported) self->Notify(self->m_policy.gameNotice, 0);
}

void CEditionRecorder::OnCaptureFrame(int, const PlexaFrameInfo* info, const void* pixels, void* user) {
  EngineCallbackScope scope;
  auto* self = static_cast<CEditionRecorder*>(user);
  if (!info || !pixels) return;
  // Without a grab time, the source's start plus the frame's own time stands in: 2000000 and 0.5 s
  // give 2500000.
  const int64_t takenUs = info->grabUs > 0 ? info->grabUs : self->m_sourceStartUs.load() + int64_t(info->time * 1e6);
  // While the run goes on, and once it stops what was grabbed before.
  auto wanted = [&] {
    if (self->Status() == self->m_policy.runningStatus) return true;
    const int64_t stopUs = self->m_stopUs.load();
    return stopUs != 0 && takenUs < stopUs;
  };
  if (!wanted()) return;
  std::lock_guard<std::recursive_mutex> frame(self->m_frameLock);
  // Asked again because the run may have stopped while this thread waited for the lock.
  if (!self->m_takingPictures || !wanted()) return;
  const int height = info->height < 0 ? -info->height : info->height;
  const int64_t frameId = self->PlaceFrame(int64_t(info->frameId), takenUs);
  // The time moves with the id: a shift of 3 frames at 25 fps adds 0.12 s. An edition whose frames
  // carry no time passes -1.
  const double time =
      self->m_policy.framesCarryTime ? info->time + double(frameId - int64_t(info->frameId)) / self->Fps() : -1.0;
  const bool accepted =
      self->m_encoder->PushVideoFrame(frameId, time, eFmtBGRA, info->stride, pixels, info->width, height) != 0;
  // The picture lasts one frame beyond its capture time, 40000 us at 25 fps, and the sound will
  // end there. Refused pictures do not count.
  if (accepted) self->m_pictureEndUs = std::max(self->m_pictureEndUs, takenUs + int64_t(1e6 / self->Fps()));
  self->FramePushed(*info, height, pixels, accepted);
}

void CEditionRecorder::OnCameraFrame(double time, const void* pixels, int stride, int byteSize, void* user) {
  EngineCallbackScope scope;
  auto* self = static_cast<CEditionRecorder*>(user);
  OldCameraCallback cb;
  void* cbUser;
  {
    std::lock_guard<std::recursive_mutex> frame(self->m_frameLock);
    if (!self->m_camera) return;  // closed: its last frames go nowhere
    if (!self->m_policy.cameraAsPicture && !self->m_overlayOn) return;
    // The first frame after OpenCamera or SetCameraOverlay fills the record, which keeps the pixel
    // pointer and not a copy.
    if (!self->m_overlayFilled) {
      self->m_overlay.pixels = pixels;
      self->m_overlay.stride = stride;
      self->m_overlayFilled = true;
      if (self->m_overlayOn) self->m_encoder->SetOverlay(&self->m_overlay);
    }
    // The camera is the picture only when neither desktop nor game is chosen.
    if (self->m_policy.cameraAsPicture && !self->m_overlayOn &&
        self->Status() == self->m_policy.runningStatus && self->m_selected.load() == 0) {
      // The camera's times count from its own start: the picture was taken
      // about now.
      const int64_t takenUs = int64_t(os::MonotonicUs());
      // Rounded down: 1.5 s at 25 fps is picture 37. With a shift of 3 it is pushed as 40 at 1.62
      // s.
      const int64_t ownId = int64_t(time * self->Fps());
      const int64_t id = self->PlaceFrame(ownId, takenUs);
      if (self->m_encoder->PushVideoFrame(id, time + double(id - ownId) / self->Fps(), eFmtBGRA, stride, pixels,
                                          self->m_cameraWidth, self->m_cameraHeight))
        self->m_pictureEndUs = std::max(self->m_pictureEndUs, takenUs + int64_t(1e6 / self->Fps()));
      self->CameraFramePushed(stride, pixels);
    }
    cb = self->m_cameraCb;
    cbUser = self->m_cameraUser;
  }
  // Called outside the frame lock, so a slow host does not hold up capture frames. The copies stay
  // usable if the camera is closed meanwhile, as unsubscribing waits for this call to return.
  if (cb) cb(time, pixels, stride, byteSize, cbUser);
}
