// The edit page's preview: plain playback, the preview with every clip mixed
// in, the slider over the timeline and the bounded waits for player states.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dubbing/controls/datetime.h"
#include "dubbing/controls/labelduration.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/shared.h"
#include "dubbing/timeline_model.h"
#include "platform/lumaro/lumaro.h"
#include "ui_mainfrm.h"

namespace tessaro {

namespace {
// Plays m_videoFile in the edit page's player and keeps slider, time labels and buttons in step
// with it. btnPlayClick and btnPreviewClick start a playback together with m_timerPlay, whose
// ticks move the slider until the player reports that it has stopped. m_playerHandle is non-zero
// while a file is open, m_isPlaying stays true through a pause, m_previewMode marks a run with the
// clips mixed in, and m_curPosition is the slider's time. StopPlayback keeps the file open while
// ClosePlayer gives it up; both wait for player states and answer events meanwhile, so callers
// must test that the form still exists.
constexpr int kStatePlaying = 5;
// The recording code has its own copies of these three values, so a change has to be made in both
// places.
constexpr int kStatePaused = 7;
constexpr int kStateStopped = 8;

void Debug(const char* text, const QString& more = QString()) {
  if (std::getenv("TESSARO_DEBUG")) std::fprintf(stderr, "%s%s\n", text, more.toUtf8().constData());
}
}  // namespace

void TfrmMain::InitPlayback() {
  auto* u = m_ui.get();
  // Half the slider's width, so that its middle line and not its left edge marks the time.
  // SetSlipPosition and SlipMouseMove both rely on it.
  m_slipOffset = u->imgSlip->width() / 2;
  m_timerPlay.setInterval(1000);
  connect(&m_timerPlay, &QTimer::timeout, this, &TfrmMain::TimerPlayTick);
  connect(u->btnPlay, &QPushButton::clicked, this, &TfrmMain::btnPlayClick);
  connect(u->btnPause, &QPushButton::clicked, this, &TfrmMain::btnPauseClick);
  connect(u->btnStop, &QPushButton::clicked, this, &TfrmMain::btnStopClick);
  connect(u->btnPreview, &QPushButton::clicked, this, &TfrmMain::btnPreviewClick);
  // The slider: a vertical line with a handle, drawn over the tracks.
  u->imgSlip->setAutoFillBackground(false);
  // The paired stops at 0.4 and 0.6 give hard edges: the middle fifth is coloured, so a slider 10
  // pixels wide shows a line of 2 pixels.
  u->imgSlip->setStyleSheet(QStringLiteral(
      "QLabel#imgSlip { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 transparent, stop:0.4 transparent, "
      "stop:0.4 rgb(255, 90, 40), stop:0.6 rgb(255, 90, 40), stop:0.6 transparent); "
      "border-top: 8px solid rgb(255, 90, 40); }"));
  u->imgSlip->setCursor(Qt::SizeHorCursor);
  // Mouse events on the slider reach SlipEvent through the form's eventFilter.
  u->imgSlip->installEventFilter(this);
  for (auto** edge : {&m_imgDurationLeft, &m_imgDurationRight}) {
    *edge = new QLabel(u->pnSettings);
    (*edge)->setObjectName(edge == &m_imgDurationLeft ? "imgDurationLeft" : "imgDurationRight");
    (*edge)->resize(u->imgSlip->size());
    (*edge)->hide();
    (*edge)->installEventFilter(this);
  }
}

bool TfrmMain::SlipEvent(QObject* watched, QEvent* e) {
  // The edge labels can still be null, and without the test of watched a null object would match
  // them.
  if (watched != m_ui->imgSlip && !(watched && (watched == m_imgDurationLeft || watched == m_imgDurationRight)))
    return false;
  const QEvent::Type type = e->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
  auto* me = static_cast<QMouseEvent*>(e);
  // A press of another button is also consumed, but starts no drag.
  if (type == QEvent::MouseButtonPress) {
    if (me->button() == Qt::LeftButton) SlipMouseDown(int(me->position().x()));
  } else if (type == QEvent::MouseMove) {
    SlipMouseMove(int(me->position().x()));
  } else if (me->button() == Qt::LeftButton) {
    SlipMouseUp();
  }
  return true;
}

// Polls until the player reports the state or kPlayerWaitMs has passed. A state already reached
// returns at once without answering events. False means a timeout or a freed form, so callers need
// their own QPointer to tell the two apart.
bool TfrmMain::WaitPlayerState(int state) {
  QPointer<TfrmMain> self(this);
  QElapsedTimer waited;
  waited.start();
  while (VideoPlayer_QueryState() != state) {
    if (waited.elapsed() >= kPlayerWaitMs) {
      Debug("player state not reached: ", QString::number(state));
      return false;
    }
    // Painting and timers go on; clicks wait until the step is over.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    if (!self) return false;
    QThread::msleep(5);
  }
  return true;
}

// The panel's size is taken once, at this moment. No file is open afterwards, so the handle starts
// at 0.
void TfrmMain::InitPlayer() {
  QWidget* cut = m_ui->pnCutPlay;
  VideoPlayer_Init(reinterpret_cast<intptr_t>(cut), 0, 0, cut->width(), cut->height());
  m_playerReady = true;
  m_playerHandle = 0;
}

// m_playerReady makes a second call do nothing. The handle is zeroed because it means nothing once
// the player is gone.
void TfrmMain::DestroyPlayer() {
  if (!m_playerReady) return;
  VideoPlayer_Destory();
  m_playerReady = false;
  m_playerHandle = 0;
}

void TfrmMain::ShowFrameAt(int64_t ms) {
  if (m_playerHandle) VideoPlayer_BrowerFileFrame_InMillisecond(m_playerHandle, ms, 1, 0, 0);
}

// True means no file is open any more. False means that the player did not reach a state in time
// or refused to stop, in which case the handle is kept, or that the form was freed.
bool TfrmMain::ClosePlayer() {
  QPointer<TfrmMain> self(this);
  if (!m_playerHandle) {
    m_isPlaying = false;
    return true;
  }
  // A playback that already reached its end needs no stop.
  if (m_isPlaying && VideoPlayer_QueryState() != kStateStopped) {
    // The stop is sent only from the playing state. A paused player is therefore resumed first,
    // and one that is still starting is waited for.
    if (VideoPlayer_QueryState() == kStatePaused) VideoPlayer_Continue(m_playerHandle);
    if (!WaitPlayerState(kStatePlaying) || !self) return false;
    if (!VideoPlayer_Stop(m_playerHandle)) {
      m_isPlaying = false;
      return false;
    }
    if (!WaitPlayerState(kStateStopped) || !self) return false;
  }
  VideoPlayer_CloseFile(m_playerHandle);
  auto* u = m_ui.get();
  m_isPlaying = false;
  m_timerPlay.stop();
  u->btnPlay->setEnabled(true);
  u->btnPause->setEnabled(false);
  u->btnStop->setEnabled(false);
  u->lblCurrentTime->setText(QStringLiteral("00:00:00.000"));
  u->lblTotalTime->setText(QStringLiteral("00:00:00.000"));
  m_playerHandle = 0;
  return true;
}

// Returns true at once when nothing plays. The file stays open, so the next start needs no
// reopening. btnPreviewClick passes false for showFrame because it starts from the beginning right
// away.
bool TfrmMain::StopPlayback(bool showFrame) {
  QPointer<TfrmMain> self(this);
  if (!m_playerHandle || !m_isPlaying) return true;
  if (VideoPlayer_QueryState() != kStateStopped) {
    if (VideoPlayer_QueryState() == kStatePaused) VideoPlayer_Continue(m_playerHandle);
    if (!WaitPlayerState(kStatePlaying) || !self) return false;
    if (!VideoPlayer_Stop(m_playerHandle)) return false;
    if (!WaitPlayerState(kStateStopped) || !self) return false;
  }
  // The slider goes back to the start below: the frame shown goes with it.
  if (showFrame) ShowFrameAt(1);
  if (m_previewMode) {
    SetEditControlsEnabled(true);
    // Cleared before the mute call, which can open a warning box: a timer tick arriving during
    // that box then does not end the preview once more.
    m_previewMode = false;
    SpeakerMuteForPreview(false);
    if (!self) return false;
  }
  auto* u = m_ui.get();
  m_isPlaying = false;
  m_timerPlay.stop();
  u->btnPlay->setEnabled(true);
  u->btnPlay->show();
  u->lblCurrentTime->setText(QStringLiteral("00:00:00.000"));
  u->btnPause->setEnabled(false);
  u->btnPause->hide();
  u->btnStop->setEnabled(false);
  // This also sets m_curPosition to 0, so the next Play starts at the beginning.
  SetSlipPosition(0, true);
  return true;
}

// Moves the slider to a time in ms and makes that time the current position. With a timeline 800
// wide, a length of 60000, the bar at x 10 and an offset of 5, the time 15000 lies 200 pixels
// along and the slider goes to 10 + 200 - 5 = 205.
void TfrmMain::SetSlipPosition(int64_t nTime, bool bChangeHint) {
  auto* u = m_ui.get();
  Debug("begin SetSlipPosition");
  QLabel* bar = u->lblMusicBottom;
  Debug("begin nPos := lblMusicBottom.Left");
  // No video: the slider stands at the bar's left end.
  int64_t x = m_totalTimeMs > 0 ? int64_t(std::nearbyint(double(nTime) * m_timelineWidth / double(m_totalTimeMs))) : 0;
  x += bar->x() - m_slipOffset;
  // Both limits are shifted by the offset, so the middle line can reach either end of the bar.
  // Only the picture is limited; m_curPosition takes nTime as given.
  x = std::clamp<int64_t>(x, bar->x() - m_slipOffset, bar->x() + bar->width() - m_slipOffset);
  Debug("begin imgSlip");
  u->imgSlip->move(int(x), u->imgSlip->y());
  m_curPosition = nTime;
  Debug("begin lblCurrentTime");
  const QString text = FormatMilliseconds(nTime);
  u->lblCurrentTime->setText(text);
  Debug("begin bChangeHint");
  if (bChangeHint) u->imgSlip->setToolTip(QStringLiteral("当前时间:") + text);
  Debug("end bChangeHint");
}

// Enabling is not the plain reverse of disabling: the delete buttons come back only with a
// selected clip, and Clear only when a track has clips. Both time editors must exist. Pending
// events are answered at the end, so callers test the form afterwards.
void TfrmMain::SetEditControlsEnabled(bool enabled) {
  auto* u = m_ui.get();
  for (QWidget* w : {static_cast<QWidget*>(u->btnNewRecord), static_cast<QWidget*>(u->btnNewMusic),
                     static_cast<QWidget*>(u->chkDiableOriginalAudio)})
    w->setEnabled(enabled);
  m_startEditor->SetEnabled(enabled);
  m_endEditor->SetEnabled(enabled);
  if (enabled) {
    u->btnDeleteMusic->setEnabled(m_selMusic != nullptr);
    u->btnDeleteRecord->setEnabled(m_selRecord != nullptr);
    u->btnClear->setEnabled(!m_musicSegs.empty() || !m_recordSegs.empty());
  } else {
    u->btnDeleteMusic->setEnabled(false);
    u->btnDeleteRecord->setEnabled(false);
    u->btnClear->setEnabled(false);
  }
  for (auto* list : {&m_musicSegs, &m_recordSegs})
    for (TLabelDuration* s : *list) s->CanMove = enabled;
  UpdatePreviewButton(enabled);
  QCoreApplication::processEvents();
}

void TfrmMain::AddPreviewClips(int kind, const std::vector<TLabelDuration*>& list) {
  // Emptied first, or the clips of an earlier preview would be added a second time.
  if (kind == 0) VideoPlayer_CleanAudioBackgroundMedia(m_playerHandle);
  else VideoPlayer_CleanAudioDubbingMedia(m_playerHandle);
  for (TLabelDuration* s : list) {
    if (!QFileInfo::exists(s->FilePath)) continue;
    int64_t start, end;
    // Clips for which no span within the video's length comes back are left out.
    if (!PreviewClipSpan(s->StartTime(), s->ContinueTime(), m_totalTimeMs, start, end)) continue;
    // Percent becomes a factor: 80 gives 0.8.
    const double volume = s->Volume() / 100.0;
    std::string ansi;
    // Stays 0 when the path cannot be converted. A clip that fails is only logged, and the
    // remaining ones are still added.
    int32_t ok = 0;
    if (ToAnsiPath(s->FilePath, ansi))
      ok = kind == 0 ? VideoPlayer_AddAudioBackgroundMedia(m_playerHandle, ansi.c_str(), start, end, volume)
                     : VideoPlayer_AddAudioDubbingMedia(m_playerHandle, ansi.c_str(), start, end, volume);
    if (!ok) Debug("添加音频出错，文件路径:", s->FilePath);
  }
}

bool TfrmMain::OpenPlayerFile() {
  std::string ansi;
  m_playerHandle = ToAnsiPath(m_videoFile, ansi) ? VideoPlayer_OpenFile(ansi.c_str()) : 0;
  if (!m_playerHandle) ShowLangMessage(this, "strPlayFailed", "msgMain", MsgIcon::Information);
  return m_playerHandle != 0;
}

// Play and Pause swap: one is shown and enabled while the other is hidden and disabled.
// btnPauseClick does the reverse.
void TfrmMain::ShowPauseButton() {
  m_ui->btnPlay->setEnabled(false);
  m_ui->btnPlay->hide();
  m_ui->btnPause->show();
  m_ui->btnPause->setEnabled(true);
}

void TfrmMain::btnPlayClick() {
  if (m_videoFile.isEmpty()) return;
  // A paused preview is resumed here too, and m_previewMode stays as it is.
  if (m_playerHandle && VideoPlayer_QueryState() == kStatePaused) {
    VideoPlayer_Continue(m_playerHandle);
    ShowPauseButton();
    return;
  }
  if (!m_playerHandle && !OpenPlayerFile()) return;
  // Removes the clips a preview may have left in the player, and status 0 is what the preview uses
  // when the original sound is not switched off.
  VideoPlayer_CleanAudioDubbingMedia(m_playerHandle);
  VideoPlayer_CleanAudioBackgroundMedia(m_playerHandle);
  VideoPlayer_SetAudioSourceStatus(m_playerHandle, 0);
  VideoPlayer_Play_InMillisecond(m_playerHandle, 0, 0, 0, 1);
  // Playback starts at the beginning and then jumps to the slider; position 0 needs no jump.
  if (m_curPosition != 0) VideoPlayer_Seek_InMillisecond(m_playerHandle, m_curPosition, 0);
  m_ui->btnStop->setEnabled(true);
  ShowPauseButton();
  m_isPlaying = true;
  m_previewMode = false;
  m_timerPlay.start();
}

// m_isPlaying stays true and the timer keeps running, so Stop still works on a paused video and
// resuming need not restart the timer.
void TfrmMain::btnPauseClick() {
  if (m_playerHandle) VideoPlayer_Pause(m_playerHandle);
  m_ui->btnPlay->setEnabled(true);
  m_ui->btnPlay->show();
  m_ui->btnPause->hide();
  m_ui->btnPause->setEnabled(false);
}

void TfrmMain::btnStopClick() {
  if (m_isPlaying) StopPlayback(true);
}

void TfrmMain::btnPreviewClick() {
  QPointer<TfrmMain> self(this);
  if (m_videoFile.isEmpty()) return;
  if (m_playerHandle) {
    if (!m_previewMode) {
      // A plain playback that will not stop leaves the preview unstarted.
      if (!StopPlayback(false) || !self) return;
    } else if (VideoPlayer_QueryState() == kStatePaused) {
      VideoPlayer_Continue(m_playerHandle);
      ShowPauseButton();
      return;
    }
  }
  if (!m_playerHandle && !OpenPlayerFile()) return;
  // A preview runs from the beginning, wherever the slider stood.
  SetSlipPosition(0, true);
  VideoPlayer_SetAudioSourceStatus(m_playerHandle, m_ui->chkDiableOriginalAudio->isChecked() ? 1 : 0);
  AddPreviewClips(0, m_musicSegs);
  AddPreviewClips(1, m_recordSegs);
  VideoPlayer_Play_InMillisecond(m_playerHandle, 0, 0, 0, 1);
  SpeakerMuteForPreview(true);
  if (!self) return;
  m_timerPlay.start();
  m_ui->btnStop->setEnabled(true);
  ShowPauseButton();
  UpdatePreviewButton(false);
  SetEditControlsEnabled(false);
  if (!self) return;
  m_isPlaying = true;
  m_previewMode = true;
}

void TfrmMain::TimerPlayTick() {
  // While the user drags, a tick must not pull the slider away from the mouse.
  if (!m_playerHandle || m_dragging) return;
  Debug("begin timer");
  const int state = VideoPlayer_QueryState();
  Debug("end videoplayer_querystate");
  if (state == kStateStopped) {
    auto* u = m_ui.get();
    // Stopped before events are answered below, so no further tick arrives in the middle of this
    // ending.
    m_timerPlay.stop();
    m_isPlaying = false;
    u->lblCurrentTime->setText(QStringLiteral("00:00:00.000"));
    QPointer<TfrmMain> self(this);
    QCoreApplication::processEvents();
    if (!self) return;
    u->btnPlay->setEnabled(true);
    u->btnPlay->show();
    u->btnPause->hide();
    u->btnPause->setEnabled(false);
    u->btnStop->setEnabled(false);
    Debug("begin VideoPlayer_BrowerFileFrame_InMillisecond");
    ShowFrameAt(1);
    Debug("end VideoPlayer_BrowerFileFrame_InMillisecond");
    // A preview that ran to its end gives the controls back as StopPlayback does.
    if (m_previewMode) {
      SetEditControlsEnabled(true);
      m_previewMode = false;
      SpeakerMuteForPreview(false);
    }
    return;
  }
  Debug("begin VideoPlayer_GetCurrentTime_InMillisecond");
  const int64_t nTime = VideoPlayer_GetCurrentTime_InMillisecond(m_playerHandle);
  Debug("begin SetSlipPosition(nTime,false);");
  SetSlipPosition(nTime, false);
  Debug("end SetSlipPosition(nTime,false);");
}

// Recording owns the slider, so dragging is refused then. During playback the timer pauses until
// SlipMouseUp, while the player itself goes on.
void TfrmMain::SlipMouseDown(int x) {
  if (Recording()) return;
  m_dragging = true;
  m_slipDownX = x;
  if (m_isPlaying) m_timerPlay.stop();
}

void TfrmMain::SlipMouseMove(int x) {
  if (!m_dragging) return;
  auto* u = m_ui.get();
  QLabel* bar = u->lblMusicBottom;
  // x is relative to the slider, which moves along, so the press point stays valid for the whole
  // drag: with the slider at 205, pressed at 4 and the mouse now at 34, it goes to 235.
  int left = u->imgSlip->x() + x - m_slipDownX;
  left = std::clamp(left, bar->x() - m_slipOffset, bar->x() + bar->width() - m_slipOffset);
  u->imgSlip->move(left, u->imgSlip->y());
  // The reverse of SetSlipPosition: left 235, offset 5, bar at 10, width 800 and length 60000 give
  // 230 * 60000 / 800 = 17250 ms. The lower limit of 1 avoids a division by zero.
  m_curPosition = int64_t(left + m_slipOffset - bar->x()) * m_totalTimeMs / std::max(1, m_timelineWidth);
  const QString text = FormatMilliseconds(m_curPosition);
  u->imgSlip->setToolTip(QStringLiteral("当前时间:") + text);
  u->lblCurrentTime->setText(text);
  QCoreApplication::processEvents();
}

void TfrmMain::SlipMouseUp() {
  if (!m_dragging) return;
  m_dragging = false;
  if (!m_playerHandle) return;
  // The player jumps once, on release, and not for each move; without a playback the frame at the
  // new position is shown instead.
  if (m_isPlaying) {
    VideoPlayer_Seek_InMillisecond(m_playerHandle, m_curPosition, 0);
    m_timerPlay.start();
  } else {
    ShowFrameAt(m_curPosition);
  }
}

}  // namespace tessaro
