// The edit page's voice-over recording (source list, hotkey, start and stop
// with the MP3 recorder, the growing segment) and the volume controls
// (ratio dialog, speaker mute, output volume knob).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <algorithm>

#include "dubbing/controls/datetime.h"
#include "dubbing/controls/labelduration.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/forms/messages.h"
#include "dubbing/forms/sethotkeyfrm.h"
#include "dubbing/forms/volumeratiofrm.h"
#include "dubbing/mixer_mute.h"
#include "dubbing/record_logic.h"
#include "dubbing/shared.h"
#include "platform/dorvik/dorvik.h"
#include "platform/glinter/glinter.h"
#include "platform/lumaro/lumaro.h"
#include "platform/sopra/sopra.h"
#include "studio/account/window_placement.h"
#include "ui_mainfrm.h"
#include "voicerec/sorvane.h"

namespace tessaro {

namespace {

// Records a voice-over while the video plays and turns it into a clip on the timeline. StartRecord
// makes a segment, starts the player, then the recorder and m_timerRecord; TimerRecordTick widens
// the segment with the player's time; StopRecord ends the recorder, then the player, measures the
// file and puts the segment into m_recordSegs. m_recordHandle is set while a recorder exists,
// m_recordingDuration is the growing segment, and m_recordBusy turns away clicks and hotkeys while
// a start or stop waits. The recording source, the hotkey, the volumes and the mouse events of
// knob and slider are handled here too.
constexpr int kStatePlaying = 5;
constexpr int kStatePaused = 7;
constexpr int kStateStopped = 8;

// The name is appended directly, so the folder has to end with a separator.
QString HotkeyCfgPath() { return GetAppDataFolder() + "Tessaro.cfg"; }

// Length of a recorded file in ms from the engine's probe; 0 on any failure.
int64_t RecordedLength(const QString& path) {
  std::string ansi;
  if (!QFileInfo::exists(path) || !ToAnsiPath(path, ansi)) return 0;
  int32_t h = AV_Open();
  if (!h) return 0;
  AVFileInfo f{};
  AVAudioInfo a{};
  AVVideoInfo v{};
  // The attributes are asked for only after the path was accepted, and the handle is closed in
  // either case.
  const bool ok = AV_SetInputpath(h, ansi.c_str()) && AV_GetInputFileAttr(h, &f, &a, &v);
  AV_Close(h);
  // Microseconds become milliseconds: 4250000 gives 4250. Anything under 1000 gives 0, which
  // StopRecord treats as nothing recorded.
  return ok && f.duration > 0 ? f.duration / 1000 : 0;
}


}  // namespace

// Creates the recording controls that are added by code and connects them. LoadRecordHotkey comes
// last because it writes the captions of both record buttons and lays the row out again, so the
// buttons have to exist.
void TfrmMain::InitRecording() {
  auto* u = m_ui.get();
  QWidget* panel = u->btnNewRecord->parentWidget();
  m_btnStopRecord = new QPushButton(panel);
  m_btnStopRecord->setObjectName("btnStopRecord");
  m_btnStopRecord->setGeometry(u->btnNewRecord->geometry());
  m_btnStopRecord->hide();
  m_lblSetHotKey = new QLabel(
      QStringLiteral("<a href=\"#\" style=\"color: rgb(39, 181, 253);\">快捷键设置</a>"), panel);
  m_lblSetHotKey->setObjectName("lblSetHotKey");
  m_lblSetHotKey->setTextFormat(Qt::RichText);
  m_lblSetHotKey->adjustSize();
  m_cmbAudioDevice = new QComboBox(panel);
  m_cmbAudioDevice->setObjectName("cmbAudioDevice");
  // These texts carry no item data, so cmbAudioDeviceChange ignores them; InitRecordSources
  // replaces them with the sources it finds.
  m_cmbAudioDevice->addItems({QStringLiteral("同时录制电脑声音和麦克风"), QStringLiteral("只录制麦克风"),
                              QStringLiteral("只录制电脑声音")});
  m_cmbAudioDevice->resize(190, 24);
  m_chkSpeakerMute = new QCheckBox(QStringLiteral("扬声器静音"), u->pnSettings);
  m_chkSpeakerMute->setObjectName("chkSpeakerMute");
  m_chkSpeakerMute->adjustSize();
  m_chkSpeakerMute->hide();
  u->btnNewRecord->setToolTip(QStringLiteral("点击开始配音，如果当前没有播放，则开始播放。"));
  LayoutRecordControls();
  ShowRecordControls(false);

  // Five ticks a second, against one for plain playback, let the segment grow smoothly.
  m_timerRecord.setInterval(200);
  connect(&m_timerRecord, &QTimer::timeout, this, &TfrmMain::TimerRecordTick);
  connect(u->btnNewRecord, &QPushButton::clicked, this, &TfrmMain::btnNewRecordClick);
  connect(m_btnStopRecord, &QPushButton::clicked, this, &TfrmMain::btnStopRecordClick);
  connect(m_cmbAudioDevice, &QComboBox::currentIndexChanged, this, &TfrmMain::cmbAudioDeviceChange);
  connect(u->btnAdvanceAudioSet, &QPushButton::clicked, this, &TfrmMain::btnAdvanceAudioSetClick);
  connect(m_lblSetHotKey, &QLabel::linkActivated, this, &TfrmMain::lblSetHotKeyClick);
  // The clicked signal comes from the user's clicks and not from setChecked, so ticking the box by
  // code leaves the mixer alone.
  connect(m_chkSpeakerMute, &QCheckBox::clicked, this, [this](bool ticked) { SetMixerLineMute(MixerSpeakers, ticked); });
  connect(u->btnSetVolumeAspect, &QPushButton::clicked, this, &TfrmMain::btnSetVolumeAspectClick);
  InitVolumeKnob();

  // CloseRecording removes the hook and saves the hotkey only when this flag is set.
  m_hookInstalled = InstallHookKeyboard();
  LoadRecordHotkey();
}

// Runs again after a hotkey change, since new captions can need other widths. The row is built
// from left to right, each control placed from the one before it, so the order of the steps
// matters.
void TfrmMain::LayoutRecordControls() {
  auto* u = m_ui.get();
  QPushButton* start = u->btnNewRecord;
  // The add buttons as wide as their captions need (the hotkey's number is
  // in two of them), the small buttons after them.
  int width = 90;
  // The widest caption decides, with 90 as the least: hints of 84, 112 and 105 give 112 for the
  // buttons.
  for (QPushButton* b : {u->btnNewMusic, start, m_btnStopRecord}) width = std::max(width, b->sizeHint().width());
  for (QPushButton* b : {u->btnNewMusic, start}) b->resize(width, b->height());
  for (QPushButton* b : {u->btnDeleteMusic, u->btnDeleteRecord}) b->move(start->x() + width + 6, b->y());
  u->btnClear->move(u->btnDeleteMusic->x() + u->btnDeleteMusic->width() + 6, u->btnClear->y());
  u->btnSetVolumeAspect->move(u->btnClear->x() + u->btnClear->width() + 6, u->btnSetVolumeAspect->y());
  // Taken after the start button got its new width, so the two buttons cover the same place.
  m_btnStopRecord->setGeometry(start->geometry());
  // Places w to the right of left at the same middle height: with left at y 10 and 30 high, a
  // control 24 high goes to y 13.
  auto centreRight = [](QWidget* w, const QWidget* left, int gap) {
    w->move(left->x() + left->width() + gap, left->y() + (left->height() - w->height()) / 2);
  };
  // Right of the buttons of the music track, which share the panel.
  m_lblSetHotKey->move(u->btnSetVolumeAspect->x() + u->btnSetVolumeAspect->width() + 5, 0);
  m_lblSetHotKey->move(m_lblSetHotKey->x(), start->y() + (start->height() - m_lblSetHotKey->height()) / 2);
  u->chkDiableOriginalAudio->adjustSize();
  centreRight(u->chkDiableOriginalAudio, m_lblSetHotKey, 10);
  centreRight(u->lblAudioDevice, u->chkDiableOriginalAudio, 15);
  u->lblAudioDevice->adjustSize();
  // Starts from the label's right edge, so it has to follow the label's adjustSize.
  centreRight(m_cmbAudioDevice, u->lblAudioDevice, 2);
  centreRight(u->btnAdvanceAudioSet, m_cmbAudioDevice, 6);
  m_chkSpeakerMute->move(u->btnTabRecord->x() + u->btnTabRecord->width() + 20,
                         u->btnTabRecord->y() + (u->btnTabRecord->height() - m_chkSpeakerMute->height()) / 2);
}

// On the voice-over tab m_recordHandle decides which of the two record buttons is shown; on the
// other tab both are hidden.
void TfrmMain::ShowRecordControls(bool voiceOverTab) {
  auto* u = m_ui.get();
  const bool recording = m_recordHandle != nullptr;
  u->btnNewRecord->setVisible(voiceOverTab && !recording);
  m_btnStopRecord->setVisible(voiceOverTab && recording);
  for (QWidget* w : {static_cast<QWidget*>(m_lblSetHotKey), static_cast<QWidget*>(u->lblAudioDevice),
                     static_cast<QWidget*>(m_cmbAudioDevice), static_cast<QWidget*>(u->btnAdvanceAudioSet),
                     static_cast<QWidget*>(m_chkSpeakerMute)})
    w->setVisible(voiceOverTab);
}

// ---- recording source ----

void TfrmMain::InitRecordSources() {
  spxUnInit();
  int32_t computer = 0, microphones = 0;
  const std::u16string ini = (HostFolder() + "Sopra.ini").toStdU16String();
  spxInitSetting(ini.c_str());
  spxGetDevCount(&computer, &microphones);
  int32_t option = -1;
  const std::vector<SourceEntry> entries = SourceEntries(computer, microphones);
  // Clearing and filling the list changes its current index. Without this flag
  // cmbAudioDeviceChange would store the first entry added over the user's saved choice.
  m_inSourceFill = true;
  m_cmbAudioDevice->clear();
  if (entries.empty()) {
    m_cmbAudioDevice->setEnabled(false);
  } else {
    m_cmbAudioDevice->setEnabled(true);
    option = spxGetOption();
    // An option of -1 is replaced by 3 and saved, then read back, so that the selection below
    // follows what the library now holds.
    if (option == -1) {
      spxSetOption(3);
      spxSaveSetting();
      option = spxGetOption();
    }
    for (const SourceEntry& e : entries) m_cmbAudioDevice->addItem(e.text, e.option);
    m_cmbAudioDevice->setCurrentIndex(SelectedSource(entries, option));
  }
  m_inSourceFill = false;
  // Called by hand because the handler was held off during the fill; it stores the source that
  // ended up selected.
  cmbAudioDeviceChange();
  m_ui->btnAdvanceAudioSet->setEnabled(option != 0);
}

void TfrmMain::cmbAudioDeviceChange() {
  if (m_inSourceFill || m_cmbAudioDevice->count() == 0 || m_cmbAudioDevice->currentIndex() < 0) return;
  const QVariant value = m_cmbAudioDevice->currentData();
  // Entries without data, such as the texts set in InitRecording, must not be stored as an option.
  if (!value.isValid()) return;
  spxSetOption(value.toInt());
  spxSaveSetting();
  m_ui->btnAdvanceAudioSet->setEnabled(value.toInt() > 0);
}

void TfrmMain::btnAdvanceAudioSetClick() {
  const std::vector<uint32_t> colours = OptionDialogColours();
  spxShowOptionDlg(reinterpret_cast<intptr_t>(this), colours.data(), 0);
}

// ---- hotkey ----

void TfrmMain::LoadRecordHotkey() { SetRecordHotkey(LoadHotkeyCode(HotkeyCfgPath())); }

// Puts the code into use at once: key capture, both captions and the layout. The number in the
// captions is the code less 111, so 112 shows 1 and 120 shows 9.
void TfrmMain::SetRecordHotkey(int32_t code) {
  m_recordHotkey = code;
  SetHotKeyCapture(this, code, WM_RECORD_HOTKEY);
  m_ui->btnNewRecord->setText(FormatFirstNumber(ReadLangText("frmMain", "btnNewRecord"), code - 111));
  m_btnStopRecord->setText(FormatFirstNumber(ReadLangText("frmMain", "btnStopRecord"), code - 111));
  LayoutRecordControls();
}

bool TfrmMain::SaveRecordHotkey() { return SaveHotkeyCode(HotkeyCfgPath(), m_recordHotkey); }

void TfrmMain::lblSetHotKeyClick() {
  QPointer<TfrmMain> self(this);
  QPointer<TfrmSetHotkey> dialog = new TfrmSetHotkey(this, m_recordHotkey);
  m_openDialogs.push_back(dialog.data());
  const int rc = dialog->exec();
  if (!self || !dialog) return;
  // Read before the dialog is deleted. The new code is only taken into use here; CloseRecording
  // writes it to the settings file.
  const int code = dialog->SelectedCode();
  delete dialog.data();
  if (rc == QDialog::Accepted) SetRecordHotkey(code);
}

// One key both starts and stops. It is ignored away from the voice-over tab, while the form
// closes, and while a start or stop is still under way.
void TfrmMain::RecordHotkeyMessage() {
  if (m_curTab != 1 || m_closing || m_recordBusy) return;
  if (m_recordHandle) btnStopRecordClick();
  else btnNewRecordClick();
}

// ---- start and stop ----

void TfrmMain::btnNewRecordClick() {
  if (m_recordHandle || m_recordBusy) return;
  QPointer<TfrmMain> self(this);
  // After a failed start StartRecord has already put the controls back, so only success swaps the
  // buttons.
  if (!StartRecord() || !self) return;
  m_ui->btnNewRecord->hide();
  m_btnStopRecord->show();
}

// Counts from the list: with two voice-overs the next name gets 3. StopRecord therefore asks for
// it before adding the new segment.
QString TfrmMain::NewRecordName() const {
  return FormatFirstNumber(ReadLangText("msgMain", "strNewRecordName"), int64_t(m_recordSegs.size()) + 1);
}

// Unlike the name, the file's number depends on what is on disk, so files of removed voice-overs
// are not overwritten.
QString TfrmMain::NewRecordFilePath() const {
  const QString folder = GetAppDataFolder() + "Record Audio/";
  QDir().mkpath(folder);
  return NextRecordFileName(folder, [](const QString& p) { return QFileInfo::exists(p); });
}

// True means that player, recorder and timer are running. The failures after the segment was made
// end in the undo part at the bottom, unless the form itself is gone. The video is started before
// the recorder, so a player that fails leaves no recording running.
bool TfrmMain::StartRecord() {
  // Without a video length no segment can be made: nothing starts.
  if (m_totalTimeMs <= 0 || m_recordHandle || m_recordBusy) return false;
  // The waits below answer events: a hotkey or a click then finds us busy,
  // and a form freed meanwhile is not touched again.
  QPointer<TfrmMain> self(this);
  m_recordBusy = true;
  // Kept because StopPlayback in the undo part moves the slider to 0.
  const int64_t startAt = m_curPosition;
  const size_t before = m_recordSegs.size();
  CreateDuration(1, QString(), 0, m_curPosition);
  // CreateDuration shows its success only through the list, which must have grown by exactly one.
  if (m_recordSegs.size() != before + 1) {
    m_recordBusy = false;
    return false;
  }
  // The growing segment joins the list when the recording ends.
  m_recordingDuration = m_recordSegs.back();
  m_recordSegs.pop_back();
  m_recordFile = NewRecordFilePath();
  bool ok = false;
  // The recorder refused while the video could play: the user is told why.
  bool recorderRefused = true;
  m_recordHandle = apiRecordAudioCreate();
  std::string ansi;
  if (m_recordHandle && ToAnsiPath(m_recordFile, ansi) && apiRecordAudioSetOutPath(m_recordHandle, ansi.c_str()) > 0) {
    m_recordGrowth = 0;
    // Starts without width; TimerRecordTick widens it as the video advances.
    m_recordingDuration->resize(0, m_recordingDuration->height());
    m_recordingDuration->CanMove = false;
    SetRecordingControls(false);
    if (!self) return false;
    const bool playing = PlayForRecord();
    if (!self) return false;
    // A video that would not play is not the recorder's fault, so ReportRecordFailure is then left
    // out.
    recorderRefused = playing;
    // The handle is tested again because the wait in PlayForRecord answers events, and
    // CloseRecording may have closed the recorder meanwhile.
    if (playing && m_recordHandle && apiRecordAudioStart(m_recordHandle) > 0) {
      m_timerRecord.start();
      ok = true;
    }
  }
  if (ok) {
    m_recordBusy = false;
    return true;
  }
  if (m_recordHandle) apiRecordAudioClose(m_recordHandle);
  m_recordHandle = nullptr;
  // The selection must not keep pointing at the segment deleted on the next line.
  if (m_selRecord == m_recordingDuration) m_selRecord = nullptr;
  delete m_recordingDuration;
  m_recordingDuration = nullptr;
  m_recordFile.clear();
  if (m_isPlaying) StopPlayback(false);
  if (!self) return false;
  // Nothing was recorded: the position, its frame and its time stay where
  // the user had put them.
  SetSlipPosition(startAt, true);
  if (m_playerHandle) ShowFrameAt(startAt != 0 ? startAt : 1);
  SetRecordingControls(true);
  if (!self) return false;
  // Released only after the controls are back and their events answered, so no hotkey starts a new
  // attempt in between.
  m_recordBusy = false;
  SelectFirstDuration(m_recordSegs);
  // As before the attempt: Next and Clear follow the segments there are.
  m_ui->btnClear->setEnabled(!m_recordSegs.empty());
  UpdateNextButton();
  // Comes last because it opens a modal box; no member is used after it.
  if (recorderRefused) ReportRecordFailure();
  return false;
}

void TfrmMain::ReportRecordFailure() {
  // The recorder removed what its start had created, so the number of the
  // next voice-over stays. Why: the chosen source cannot record now (no
  // device of its kind, or one the wave recorder cannot read), or else the
  // file or the MP3 encoder could not be started.
  const bool anySource = m_cmbAudioDevice && m_cmbAudioDevice->isEnabled() && m_cmbAudioDevice->count() > 0;
  const QString source = anySource ? m_cmbAudioDevice->currentText() : QString();
  QString message;
  if (!anySource) {
    message = ReadLangText("msgMain", "strRecordNoDevice");
  } else if (spxSetFormat(2, 44100, 16) == 0) {
    message = ReadLangText("msgMain", "strRecordSourceFailed");
    const qsizetype at = message.indexOf("%s");
    // Only the first placeholder is replaced, and a translated text without one is shown
    // unchanged.
    if (at >= 0) message.replace(at, 2, source);
  } else {
    message = ReadLangText("msgMain", "strRecordFailed");
  }
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, AppTitle(), message, QMessageBox::Ok, this);
  box->setObjectName("RecordFailed");
  box->setTextFormat(Qt::PlainText);
  // The box deletes itself on closing, so nothing has to be done after exec, even if the form was
  // freed meanwhile.
  box->setAttribute(Qt::WA_DeleteOnClose);
  PlaceBox(box);
  m_openDialogs.push_back(box.data());
  box->exec();
}

// Starts the video at the slider's position for StartRecord. False can also mean that the form was
// freed during a wait, so the caller tests that before using members.
bool TfrmMain::PlayForRecord() {
  if (m_videoFile.isEmpty()) return false;
  // A paused playback is ended properly first, by way of playing and stopped, so that the start
  // below begins from a stopped player.
  if (m_playerHandle && VideoPlayer_QueryState() == kStatePaused) {
    VideoPlayer_Continue(m_playerHandle);
    if (!WaitPlayerState(kStatePlaying)) return false;
    if (VideoPlayer_Stop(m_playerHandle) == 0) return false;
    if (!WaitPlayerState(kStateStopped)) return false;
  }
  if (!m_playerHandle) {
    std::string ansi;
    m_playerHandle = ToAnsiPath(m_videoFile, ansi) ? VideoPlayer_OpenFile(ansi.c_str()) : 0;
    if (!m_playerHandle) {
      ShowLangMessage(this, "strPlayFailed", "msgMain", MsgIcon::Information);
      return false;
    }
  }
  // Clips left from a preview would sound during the recording, so both tracks are emptied.
  VideoPlayer_CleanAudioBackgroundMedia(m_playerHandle);
  VideoPlayer_CleanAudioDubbingMedia(m_playerHandle);
  VideoPlayer_SetAudioSourceStatus(m_playerHandle, m_ui->chkDiableOriginalAudio->isChecked() ? 1 : 0);
  VideoPlayer_Play_InMillisecond(m_playerHandle, 0, m_totalTimeMs, 0, 0);
  // The segment was created at this same position, so picture and recording begin together on the
  // timeline. m_timerPlay is not started here; TimerRecordTick moves the slider.
  VideoPlayer_Seek_InMillisecond(m_playerHandle, m_curPosition, 0);
  m_isPlaying = true;
  return true;
}

// The file stays open for the frame StopRecord shows next. m_isPlaying is cleared only once the
// player really reports that it has stopped.
bool TfrmMain::StopForRecord() {
  if (!m_playerHandle || VideoPlayer_Stop(m_playerHandle) == 0) return false;
  if (!WaitPlayerState(kStateStopped)) return false;
  m_isPlaying = false;
  return true;
}

void TfrmMain::TimerRecordTick() {
  if (!m_recordHandle) {
    m_timerRecord.stop();
    return;
  }
  // The video has ended, so the recording ends too. m_isPlaying is cleared first, which lets
  // StopRecord skip stopping a player that has already stopped.
  if (VideoPlayer_QueryState() == kStateStopped) {
    m_timerRecord.stop();
    m_isPlaying = false;
    btnStopRecordClick();
    return;
  }
  const int64_t p = VideoPlayer_GetCurrentTime_InMillisecond(m_playerHandle);
  // The player gives no usable time yet; the next tick tries again.
  if (p <= 0) return;
  if (!m_recordingDuration) {
    m_timerRecord.stop();
    btnStopRecordClick();
    SetSlipPosition(p, true);
    return;
  }
  const int64_t start = m_recordingDuration->StartTime();
  m_recordGrowth = p - start;
  // The segment must not pass the end of the video: once the player's time exceeds the total
  // length, the growth is cut to what remains and the recording stops.
  if (m_recordGrowth > m_totalTimeMs - start) {
    m_recordGrowth = m_totalTimeMs - start;
    m_timerRecord.stop();
    btnStopRecordClick();
    return;
  }
  // With a start of 12000, a player time of 15500, a length of 60000 and a timeline 800 wide, the
  // growth of 3500 ms gives 3500 * 800 / 60000 = 46 pixels.
  const int64_t width = m_totalTimeMs > 0 ? m_recordGrowth * m_timelineWidth / m_totalTimeMs : 0;
  m_recordingDuration->resize(int(std::max<int64_t>(width, 0)), m_recordingDuration->height());
  QPointer<TfrmMain> self(this);
  QCoreApplication::processEvents();
  // The events just answered may have ended the recording or freed the form; the slider is then
  // left alone.
  if (!self || !m_recordHandle) return;
  SetSlipPosition(p, true);
}

// The button, the hotkey and the timer all end a recording here. The controls come back whether or
// not a segment was made.
void TfrmMain::btnStopRecordClick() {
  if (m_recordBusy) return;
  QPointer<TfrmMain> self(this);
  StopRecord();
  if (!self) return;
  SetRecordingControls(true);
  m_ui->btnNewRecord->setVisible(m_curTab == 1);
  m_btnStopRecord->hide();
  UpdateNextButton();
}

// True only when a new segment joined the list. The recorder is stopped and closed before the file
// is measured, so the length is that of the finished file.
bool TfrmMain::StopRecord() {
  if (m_recordBusy) return false;
  if (m_recordHandle) {
    apiRecordAudioStop(m_recordHandle);
    m_timerRecord.stop();
    apiRecordAudioClose(m_recordHandle);
    m_recordHandle = nullptr;
  }
  m_timerRecord.stop();
  if (m_isPlaying) {
    QPointer<TfrmMain> self(this);
    // The wait for the player answers events; while the flag is set, a hotkey or click cannot
    // start a new recording in the middle of this one.
    m_recordBusy = true;
    StopForRecord();
    if (!self) return false;
    m_recordBusy = false;
  }
  TLabelDuration* seg = m_recordingDuration;
  // Without a growing segment there is nothing to finish, as when no recording was running.
  if (!seg) return false;
  const int64_t length = RecordedLength(m_recordFile);
  if (length <= 0) {
    // Nothing recorded: no segment; the file stays on disk.
    if (m_selRecord == seg) m_selRecord = nullptr;
    m_recordingDuration = nullptr;
    delete seg;
    m_recordFile.clear();
    SelectFirstDuration(m_recordSegs);
    return false;
  }
  seg->FilePath = m_recordFile;
  seg->Name = NewRecordName();
  seg->SetSelfTime(length);
  // The file keeps its full length as the self time, but the clip ends with the video: 5000 ms
  // recorded from 57000 in a video of 60000 shows as 3000.
  seg->SetContinueTime(std::min<int64_t>(length, m_totalTimeMs - seg->StartTime()));
  seg->CanMove = true;
  seg->UpdateHint();
  m_recordSegs.push_back(seg);
  m_recordingDuration = nullptr;
  if (m_selRecord == seg) m_selRecord = nullptr;  // selected anew, so the details refresh
  SelectDuration(seg);
  const int64_t end = seg->StartTime() + seg->ContinueTime();
  // The position moves to the end of the clip, so the next recording continues from there: a start
  // of 12000 and 5000 ms of sound give 17000.
  m_curPosition = end;
  m_ui->lblCurrentTime->setText(FormatMilliseconds(end));
  if (m_playerHandle) VideoPlayer_BrowerFileFrame_InMillisecond(m_playerHandle, end, 0, 0, 0);
  SetSlipPosition(end, true);
  return true;
}

// The growing segment is in neither list, so StartRecord and StopRecord set its CanMove
// themselves. Pending events are answered at the end, so callers test the form afterwards.
void TfrmMain::SetRecordingControls(bool enabled) {
  auto* u = m_ui.get();
  for (QWidget* w : {static_cast<QWidget*>(u->btnAddFile), static_cast<QWidget*>(u->btnNextStep),
                     static_cast<QWidget*>(u->btnPlay), static_cast<QWidget*>(u->btnTabMusic),
                     static_cast<QWidget*>(u->btnTabRecord), static_cast<QWidget*>(u->chkDiableOriginalAudio)})
    w->setEnabled(enabled);
  if (m_startEditor) m_startEditor->SetEnabled(enabled);
  if (m_endEditor) m_endEditor->SetEnabled(enabled);
  // Off in both cases: a recording is ended with its own stop button, and afterwards nothing is
  // playing.
  u->btnStop->setEnabled(false);
  for (TLabelDuration* s : m_musicSegs) s->CanMove = enabled;
  for (TLabelDuration* s : m_recordSegs) s->CanMove = enabled;
  UpdatePreviewButton(enabled);
  u->btnDeleteRecord->setEnabled(enabled && m_selRecord != nullptr);
  QCoreApplication::processEvents();
}

// Ends the recorder directly and not through StopRecord, so closing neither waits for the player
// nor makes a segment.
void TfrmMain::CloseRecording() {
  // The recorder stops before anything of the form goes; the MP3 stays.
  if (m_recordHandle) {
    apiRecordAudioStop(m_recordHandle);
    apiRecordAudioClose(m_recordHandle);
    m_recordHandle = nullptr;
  }
  m_timerRecord.stop();
  if (m_hookInstalled) {
    // Cleared first, so a second call does not remove the hook again. The key capture is dropped
    // before the hook itself goes.
    m_hookInstalled = false;
    SetHotKeyCapture(nullptr, 0, 0);
    UninstallHookKeyboard();
    SaveRecordHotkey();
  }
}

// ---- volume ratio, speaker mute, output volume ----

void TfrmMain::SetVolumeAspect(TfrmVolumeAspect* dialog) { m_volumeAspect = dialog; }

void TfrmMain::btnSetVolumeAspectClick() {
  // The dialog is set from outside through SetVolumeAspect and used again each time, so it is not
  // deleted here.
  if (!m_volumeAspect) return;
  QPointer<TfrmMain> self(this);
  QPointer<TfrmVolumeAspect> dialog = m_volumeAspect;
  dialog->SetTrack(m_curTab);
  m_openDialogs.push_back(dialog.data());
  dialog->exec();
  if (!self || !dialog) return;
  // The position is remembered even when the dialog was not confirmed; the clips change only after
  // a confirmation.
  m_volumeAspectPosition = dialog->Position();
  if (!dialog->Confirmed()) return;
  // The clips get the rest to 100: a position of 30 sets them to 70. Both tracks change, whichever
  // tab the dialog was opened from.
  for (TLabelDuration* s : m_recordSegs) s->SetVolume(100 - dialog->Position());
  for (TLabelDuration* s : m_musicSegs) s->SetVolume(100 - dialog->Position());
}

void TfrmMain::SetMixerLineMute(int line, bool value) {
  const QString message = MixerLineMuteSteps(line, value);
  // An empty text means success; otherwise it is the message to show.
  if (message.isEmpty()) return;
  // On the heap: the form may be freed while the box is open.
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, AppTitle(), message, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  PlaceBox(box);
  m_openDialogs.push_back(box.data());
  box->exec();
}

// A ticked box means muted speakers, which would make a preview silent. The mute is therefore
// lifted when the preview starts and set again when it ends; with the box unticked the mixer is
// not touched.
void TfrmMain::SpeakerMuteForPreview(bool previewRunning) {
  if (m_chkSpeakerMute && m_chkSpeakerMute->isChecked()) SetMixerLineMute(MixerSpeakers, !previewRunning);
}

void TfrmMain::InitVolumeKnob() {
  auto* u = m_ui.get();
  QWidget* parent = u->tbVolume->parentWidget();
  m_imgVolumeBottom = new QLabel(parent);
  m_imgVolumeBottom->setObjectName("imgVolumeBottom");
  m_imgVolumeBottom->setStyleSheet(QStringLiteral("background: rgb(190, 190, 190); border-radius: 2px;"));
  m_btnVolume = new QLabel(parent);
  m_btnVolume->setObjectName("btnVolume");
  m_btnVolume->resize(8, 8);
  m_btnVolume->setStyleSheet(QStringLiteral("background: rgb(39, 181, 253); border-radius: 4px;"));
  m_btnVolume->installEventFilter(this);
  // The track bar stays as the holder of value and range; the two labels are what the user sees
  // and drags.
  u->tbVolume->hide();
  // Each step counts as ten percent: a value of 7 shows 70%. During a drag KnobEvent has placed
  // the knob already, and placing it again would make it jump to the nearest step under the mouse.
  connect(u->tbVolume, &QSlider::valueChanged, this, [this](int) {
    m_ui->lblVolumePercent->setText(QString::number(m_ui->tbVolume->value() * 10) + "%");
    if (!m_knobDragging) PlaceKnob();
  });
}

void TfrmMain::PlaceKnob() {
  QSlider* bar = m_ui->tbVolume;
  // The bar picture takes the hidden track bar's place.
  m_imgVolumeBottom->setGeometry(bar->x(), bar->y() + (bar->height() - 6) / 2, bar->width(), 6);
  m_imgVolumeBottom->setEnabled(bar->isEnabled());
  m_btnVolume->setEnabled(bar->isEnabled());
  const int left = KnobLeft(bar->x(), bar->width(), m_btnVolume->width(), bar->value(), bar->minimum(), bar->maximum());
  // The knob is 8 high and the bar 6, so centring puts it one pixel above the bar's top.
  m_btnVolume->move(left, m_imgVolumeBottom->y() + (m_imgVolumeBottom->height() - m_btnVolume->height()) / 2);
  m_imgVolumeBottom->show();
  m_btnVolume->show();
  m_btnVolume->raise();
  QCoreApplication::processEvents();
}

// Handles the knob's mouse events alone. A press on a disabled bar is passed on and starts no
// drag, and so the moves after it have no effect.
bool TfrmMain::KnobEvent(QObject* watched, QEvent* e) {
  if (watched != m_btnVolume) return false;
  QSlider* bar = m_ui->tbVolume;
  switch (e->type()) {
    case QEvent::MouseButtonPress:
      if (!bar->isEnabled()) return false;
      m_knobDragging = true;
      m_knobDownX = static_cast<QMouseEvent*>(e)->position().toPoint().x();
      return true;
    case QEvent::MouseMove: {
      if (!m_knobDragging) return false;
      const int x = static_cast<QMouseEvent*>(e)->position().toPoint().x();
      const int left = KnobMoved(bar->x(), bar->width(), m_btnVolume->width(), m_btnVolume->x(), x - m_knobDownX);
      m_btnVolume->move(left, m_btnVolume->y());
      // Setting the value updates the percent label through valueChanged, while m_knobDragging
      // keeps the knob where the mouse put it.
      bar->setValue(KnobPosition(bar->x(), bar->width(), m_btnVolume->width(), left, bar->minimum(), bar->maximum()));
      QCoreApplication::processEvents();
      return true;
    }
    case QEvent::MouseButtonRelease:
      m_knobDragging = false;
      return true;
    default:
      return false;
  }
}

// Both handlers turn away objects that are not theirs, so their order does not matter; what
// neither takes goes on to the base class.
bool TfrmMain::eventFilter(QObject* watched, QEvent* e) {
  if (KnobEvent(watched, e) || SlipEvent(watched, e)) return true;
  return QWidget::eventFilter(watched, e);
}

}  // namespace tessaro
