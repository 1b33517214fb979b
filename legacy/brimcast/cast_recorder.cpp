/*
 * Runs one recording at a time as a small state machine over m_status. Start checks and sizes the
 * run on the caller's thread, then queues StartSequence, which opens audio and encoder, waits out
 * the delay, goes live and starts the source. A stop from the host or the encoder moves the status
 * to 3 and queues CleanUp behind it on the same job thread. Each change names the status it
 * expects, so when a start and a stop race, the loser sees its change refused and leaves the rest
 * to the other.
 */
#include "legacy/brimcast/cast_recorder.h"

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "platform/os/tick.h"
#include "sdk/recorder/capture_api.h"
#include "sdk/recorder/run_rules.h"

namespace {
EditionPolicy CastPolicy() {
  EditionPolicy policy;
  policy.runningStatus = eCastLive;
  policy.audioDevicesChanged = eCastAudioDevChanged;
  policy.gameNotice = eCastGameEvent;
  policy.gameEnded = 44;
  policy.captureNeedsCompanion = true;
  policy.cameraAsPicture = true;
  policy.framesCarryTime = true;
  EncoderEventCodes& codes = policy.encoderEvents;
  codes.statistics = eCastStatistics;
  codes.frameDropped = eCastFrameDropped;
  codes.rtmpLost = eCastRtmpLost;
  codes.rtmpReconnecting = eCastRtmpReconnecting;
  codes.rtmpReconnected = eCastRtmpReconnected;
  codes.rtmpReconnectFailed = eCastRtmpReconnectFailed;
  // This edition's encoder handler never reported the notification records.
  codes.rtmpNotify = EncoderEventCodes::kNotReported;
  codes.rtmpStats = eCastRtmpStats;
  codes.rtmpStatsWithoutRecord = true;
  return policy;
}
}  // namespace

// The base receives addresses inside m_status before that member is initialised, so its
// constructor may keep them but not use them.
CCastRecorder::CCastRecorder(const CastRecorderDeps& deps)
    : CEditionRecorder(deps, CastPolicy(), &m_status.status, &m_status) {
  // The picker sits beside this library, never found on a search path.
  if (!deps.libraryFolder.empty()) {
    const std::string path = deps.libraryFolder + "/libTrapsel.so";
    // If the library or the function is absent the pointers stay null, and SelectDesktop refuses
    // window -1; other selections still work.
    m_trapsel = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_trapsel) {
      m_getScreenCaptureParams = dlsym(m_trapsel, "GetScreenCaptuteParams");
      m_getRecordingArea = reinterpret_cast<bool (*)(HWND*, RECT*)>(dlsym(m_trapsel, "GetRecordingArea"));
    }
  }
}

CCastRecorder::~CCastRecorder() {
  // Shut down here, while this class's overrides and members still exist; in the base destructor
  // they would be gone. The library closes last because m_getRecordingArea points into it.
  Shutdown();
  if (m_trapsel) dlclose(m_trapsel);
}

// ------------------------------------------------------------ selection

int CCastRecorder::SelectDesktop(HWND window, int, RECT* area, int option) {
  HWND pickedWindow = 0;
  RECT picked = area ? *area : RECT{};
  if (window == HWND(-1)) {
    if (!m_getRecordingArea) return 0;
    HWND answerWindow = 0;
    RECT answer{};
    if (m_getRecordingArea(&answerWindow, &answer)) return 0;  // cancelled
    // A rectangle without width means the user picked a window instead.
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
  // Locked after the picker has returned, so its wait for the user doesn't hold up a run.
  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  m_option = option;
  m_window = pickedWindow;
  // A window chosen without an area keeps the earlier m_area.
  if (!pickedWindow || area) m_area = picked;
  // -1 marks the desktop source; Start tests for it, and the end of a run sets 0 again.
  m_selected.store(-1);
  return 1;
}

// ------------------------------------------------------------ thumbnails

void CCastRecorder::GetThumbnailData(int width, int height, int flag, PlexaJpegCb cb, void* user) {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  m_thumbnail.Ask(width, height, flag, cb, user);
}

// ------------------------------------------------------------ runs

int CCastRecorder::Start(int outputMask, int delaySeconds) {
  // A quick answer without the lock; it is repeated below because the state can change before the
  // lock is held.
  if (m_encoder->IsRunning()) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  // A start, a run or its clean-up is still under way (each ends by
  // setting 0 as its last step).
  if (Status() != eCastIdle || m_encoder->IsRunning()) return 0;
  m_outputMask = uint32_t(outputMask);
  // Taken now, so the delay counts from the host's call and not from when the job gets its turn.
  m_startTickBase = GetTickCount();
  m_startDelayMs = StartDelayMs(delaySeconds);
  // Clearing must come before the change to 1, which it would wipe out.
  std::memset(&m_status, 0, sizeof(m_status));
  RegisterEncoderEvents();
  if (!ChangeStatus(eCastIdle, eCastPreparing)) return 0;
  Notify(eCastPreparing, 0);

  const int selected = m_selected.load();
  if (selected == -1) {
    if (m_option) ClearDesktopOption();
    ApplyDesktopArea();
  }
  // If a stop has already moved the status to 3, nothing is reported here; the clean-up it queued
  // reports 0.
  auto refuse = [&] {
    if (ChangeStatus(eCastPreparing, eCastIdle)) Notify(eCastIdle, 0);
    m_selected.store(0);
    return 0;
  };
  const int widthSetting = m_encoder->GetWidth();
  const int heightSetting = m_encoder->GetHeight();
  if (!(widthSetting > 0 && heightSetting > 0)) {
    int width = 0, height = 0;
    SelectedSourceSize(selected, &width, &height);
    // Without an overlay the camera is the picture itself, so its size replaces the source's.
    if (selected == 0) {
      std::lock_guard<std::recursive_mutex> frame(m_frameLock);
      if (m_camera && !m_overlayOn) {
        width = m_cameraWidth;
        height = m_cameraHeight;
      }
    }
    if (width < 1 || height < 1) return refuse();
    width = EncoderSide(width, widthSetting);
    height = EncoderSide(height, heightSetting);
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

// Reads the status again after each refused change. If a stop made it 3, the loop ends silently
// and CleanUp finishes the run.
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

void CCastRecorder::StartSequence() {
  // A stop that came first leaves the clean-up queued behind this job.
  if (Status() != eCastPreparing) return;
  std::vector<uint8_t> format = m_audio->CaptureFormatCopy();
  // Points into format, which must stay alive as long as wave is used.
  auto* wave = format.empty() ? nullptr : reinterpret_cast<WAVEFORMATEX*>(format.data());
  const int sampleFormat = EncoderSampleFormat(wave);
  if (sampleFormat < 0) return EndStart(38);
  {
    std::lock_guard<std::recursive_mutex> lock(m_runLock);
    int codec = 0;
    const int bitrate = m_audio->GetEncodeParam(&codec);
    m_encoder->SetAudioParam(wave->nChannels, int(wave->nSamplesPerSec), sampleFormat, codec, bitrate);
    StartRunAudio(wave);
    if (!m_encoder->Start(m_outputMask)) {
      // Audio capture was started before the encoder and has to be ended here.
      m_front->EndCapture();
      return EndStart(38);
    }
  }
  // Waits without m_runLock, so other calls aren't blocked for the whole delay. Leaving status 1
  // ends the wait early.
  if (m_startDelayMs > 0 &&
      !WaitForStartTime(m_startTickBase, m_startDelayMs, [this] { return Status() == eCastPreparing; })) {
    m_front->EndCapture();
    StopEncoder();
    // Reports the stop with 37 at once; the queued CleanUp then finds a status other than 3 and
    // returns.
    if (ChangeStatus(eCastStopping, eCastIdle)) {
      m_selected.store(0);
      Notify(eCastIdle, 37);
    }
    return;
  }
  if (!ChangeStatus(eCastPreparing, eCastLive)) return;  // stopped: the clean-up follows
  Notify(eCastLive, 0);

  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  // A stop may have come while the host was told of 2, when the lock wasn't held.
  if (Status() != eCastLive) return;
  if (const unsigned refusal = StartSourceCapture(m_selected.load())) {
    m_front->EndCapture();
    StopEncoder();
    return EndStart(refusal);
  }
  if (Status() != eCastLive) return;
  if (OldCameraSubscription* camera = CameraForRun(false)) OldCameraStart(camera);
}

void CCastRecorder::CleanUp() {
  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  // Two clean-ups can be queued for one stop; the first brings the status to 0 and the second ends
  // here.
  if (Status() != eCastStopping) return;
  StopCapture();
  StopEncoder();
  // Reset before the status becomes 0, so that a source the host selects on hearing of it isn't
  // overwritten.
  m_selected.store(0);
  if (ChangeStatus(eCastStopping, eCastIdle)) Notify(eCastIdle, 0);
}

// Takes no lock. If the status goes from 1 to 2 between the read and the change, the change fails
// and the loop tries again from 2.
bool CCastRecorder::StopRequest(unsigned value) {
  int32_t status = Status();
  while (status == eCastPreparing || status == eCastLive) {
    if (ChangeStatus(status, eCastStopping)) {
      MarkStop();
      // Reported before the job is queued, so the host hears 3 before the 0 of CleanUp.
      Notify(eCastStopping, value);
      m_jobs.Post([this] { CleanUp(); });
      return true;
    }
    status = Status();
  }
  return false;
}

// Returns 1 even when nothing was running, and doesn't wait for the clean-up.
int CCastRecorder::Stop() {
  StopRequest(0);
  return 1;
}

// ------------------------------------------------------------ events

void CCastRecorder::EncoderStopAsked(int event, unsigned value) {
  if (event == eEncStopped && m_ownStop.load()) return;  // our own stop
  StopRequest(value);
}

void CCastRecorder::FramePushed(const PlexaFrameInfo& info, int height, const void* pixels, bool) {
  m_thumbnail.Serve(&AddImgToCompress, info.width, height, info.stride, info.pixelFormat, pixels);
}

// The callback carries no size, so the dimensions come from the opened camera.
void CCastRecorder::CameraFramePushed(int stride, const void* pixels) {
  m_thumbnail.Serve(&AddImgToCompress, m_cameraWidth, m_cameraHeight, stride, 29, pixels);
}
