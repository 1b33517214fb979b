/*
 * Carries one recording from start to end. Start takes the size from the selected source, then
 * starts audio, encoder and source capture in that order; FramePushed keeps the statistics; EndRun
 * takes the run down and reports it. The status field steers all this, and Start reads it again
 * after reporting 1 and 3 because the host may have stopped the run inside the callback. m_runLock
 * keeps starts and ends apart, while m_frameLock guards the record's reset and the clock. Stops
 * that come from engine events are posted to the job thread.
 */
#include "legacy/brimlite/lite_recorder.h"

#include <cstring>
#include <vector>

// The shared settings take codec and bitrate together, so the current codec is read first and
// written back unchanged.
int CLiteRecAudio::SetBitrate(int kbps) {
  int codec = 0;
  m_shared->GetEncodeParam(&codec);
  m_shared->SetEncodeParam(codec, kbps);
  return 1;
}

// The bitrate is the return value of GetEncodeParam; the null says the codec is not wanted.
int CLiteRecAudio::GetBitrate() { return m_shared->GetEncodeParam(nullptr); }

int CLiteRecAudio::SetAloneSave(int flag, const char16_t* path) {
  m_flag.store(flag);
  m_shared->SetAloneSave(path ? path : u"");
  return 1;
}

// A missing path comes back as empty text, so the caller never gets null.
const char16_t* CLiteRecAudio::GetAloneSave(int* flag) {
  if (flag) *flag = m_flag.load();
  const char16_t* path = m_shared->GetAloneSave();
  return path ? path : u"";
}

namespace {
EditionPolicy LitePolicy() {
  EditionPolicy policy;
  policy.runningStatus = 3;  // recording
  policy.audioDevicesChanged = 20;
  policy.gameEnded = 43;
  // Of the encoder's events only its stop and an output error count here.
  return policy;
}
}  // namespace

// The base class receives the address of m_record.status before m_record is constructed. It may
// keep the pointer, but a value written through it during base construction would be overwritten
// by the member's own initialiser.
CLiteRecorder::CLiteRecorder(const EditionDeps& deps, CLiteRecAudio* audio)
    : CEditionRecorder(deps, LitePolicy(), &m_record.status, nullptr), m_liteAudio(audio) {}

// Shutdown has to run here, while this class's members and overrides still exist; from the base
// destructor, virtual calls would no longer reach them.
CLiteRecorder::~CLiteRecorder() {
  Shutdown();
  m_meter.Release();
}

// Returns the live record, not a copy, so its fields go on changing during a run. Elapsed time is
// worked out on each call while the clock runs; afterwards the value stored by StopClock stands.
const BrimliteStatus* CLiteRecorder::GetStatus() {
  std::lock_guard<std::recursive_mutex> lock(m_frameLock);
  if (m_clockRunning)
    std::atomic_ref<int32_t>(m_record.elapsedMs).store(int32_t(m_meter.ElapsedMs()));
  return &m_record;
}

// ------------------------------------------------------------ selection

int CLiteRecorder::SelectDesktop(HWND window, int, const RECT* area) {
  if (window == HWND(-1)) return 0;
  // A zero window is accepted without the IsWindow check.
  if (window != 0 && !IsWindow(window)) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_runLock);
  // A null area leaves the earlier one in place.
  if (area) m_area = *area;
  m_window = window;
  // -1 marks the desktop as the source; Start applies the desktop area only for this value.
  m_selected.store(-1);
  return 1;
}

// ------------------------------------------------------------ runs

int CLiteRecorder::Start(uint32_t outputMask) {
  // Held for the whole start. It is recursive, so a host that stops the run from within Notify on
  // this thread can enter EndRun without blocking itself.
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  if (m_encoder->IsRunning()) return 0;
  ClearDesktopOption();
  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    // This clears the status as well, so status 1 must be set after it.
    std::memset(&m_record, 0, sizeof(m_record));
    m_meter.Release();
    m_clockRunning = false;
  }
  SetStatusField(1);
  Notify(1, 0);
  // A stop the host made from that report ends the start here.
  if (Status() != 1) return 0;
  RegisterEncoderEvents();

  auto fail = [&](unsigned value) {
    if (Status() != 0) {
      SetStatusField(0);
      Notify(0, value);
    }
    return 0;
  };
  const int selected = m_selected.load();
  if (selected == -1) ApplyDesktopArea();
  int width = 0, height = 0;
  SelectedSourceSize(selected, &width, &height);
  // No source, or one of no size: the encoder could not start.
  if (width < 1 || height < 1 || !m_encoder->SetSize(width, height, 1)) return fail(37);

  // The copy must live until the end of the start, because wave points into it. With an empty copy
  // wave is null, and the code relies on EncoderSampleFormat giving a negative value then, as wave
  // is dereferenced below.
  std::vector<uint8_t> format = m_audio->CaptureFormatCopy();
  const auto* wave = format.empty() ? nullptr : reinterpret_cast<const WAVEFORMATEX*>(format.data());
  const int sampleFormat = EncoderSampleFormat(wave);
  if (sampleFormat < 0) return fail(37);
  m_encoder->SetAudioParam(wave->nChannels, int(wave->nSamplesPerSec), sampleFormat, 1,
                           m_liteAudio->GetBitrate());
  StartRunAudio(wave);
  if (!m_encoder->Start(outputMask)) {
    // Audio was started before the encoder, so a refused encoder start has to end it again.
    m_front->EndCapture();
    return fail(37);
  }
  SetStatusField(3);
  Notify(3, 0);
  if (Status() != 3) return 0;

  {
    std::lock_guard<std::recursive_mutex> frame(m_frameLock);
    // The clock begins only once the encoder runs, so elapsed time leaves out the set-up.
    m_meter.Reset(RateMeter::kFrameCounter);
    m_clockRunning = true;
  }
  if (const unsigned refusal = StartSourceCapture(selected)) {
    // The encoder runs already: it ends with the start.
    SetStatusField(0);
    StopClock();
    m_front->EndCapture();
    // The status is already 0 here, so EncoderStopAsked ignores the resulting stop event and posts
    // no second end.
    StopEncoder();
    Notify(0, refusal);
    return 0;
  }
  if (OldCameraSubscription* camera = CameraForRun(true)) OldCameraStart(camera);
  return 1;
}

int CLiteRecorder::Stop() {
  // On an engine thread the end is posted, since ending the run here would stop the engine from
  // inside its own callback. The job thread itself takes the direct path. A return of 1 therefore
  // means the stop was accepted, not that it has finished.
  if (InEngineCallback() && !m_jobs.IsCurrent()) {
    const int32_t status = Status();
    if (status == 0 || status == 4) return 0;
    PostStop(0);
    return 1;
  }
  EndRun(4, 0);
  return 1;
}

void CLiteRecorder::PostStop(unsigned value) {
  m_jobs.Post([this, value] { EndRun(4, value); });
}

void CLiteRecorder::StopClock() {
  std::lock_guard<std::recursive_mutex> frame(m_frameLock);
  if (!m_clockRunning) return;
  m_clockRunning = false;
  std::atomic_ref<int32_t>(m_record.elapsedMs).store(int32_t(m_meter.ElapsedMs()));
}

void CLiteRecorder::EndRun(int32_t status, unsigned value) {
  std::lock_guard<std::recursive_mutex> run(m_runLock);
  // Several stops may be waiting for one run. The first to get the lock ends it; later ones find 0
  // or 4 and leave without a report.
  const int32_t now = Status();
  if (now == 0 || now == 4) return;
  MarkStop();
  // The new status is set before anything is taken down, so events raised by the teardown are seen
  // as belonging to an ended run.
  SetStatusField(status);
  StopClock();
  StopCapture();
  // An encoder that stopped by itself needs no stop.
  if (status == 4) StopEncoder();
  Notify(status, value);
}

// ------------------------------------------------------------ events

void CLiteRecorder::AskStop(unsigned value) {
  const int32_t status = Status();
  if (status != 0 && status != 4) PostStop(value);
}

void CLiteRecorder::EncoderStopAsked(int event, unsigned) {
  const int32_t status = Status();
  if (event == eEncStopped) {
    // Our own stop reports itself; the encoder ending alone ends capture.
    if (m_ownStop.load() || status == 0 || status == 4) return;
    m_jobs.Post([this] { EndRun(0, 0); });
  } else if (event == eEncOutputError) {
    // Ends as a stop with a reason: the host is told status 4 with value 52.
    AskStop(52);
  }
}

void CLiteRecorder::FramePushed(const PlexaFrameInfo& info, int, const void*, bool accepted) {
  // A refused frame still updates the last id, but not the count, rate or time.
  m_record.lastFrameId = int32_t(info.frameId);
  if (!accepted) return;
  int64_t elapsedMs = 0;
  m_meter.Add(1, &elapsedMs);
  m_record.frameRate = float(m_meter.EventRate());
  m_record.time = float(double(elapsedMs) / 1000.0);
  ++m_record.framesPushed;
}
