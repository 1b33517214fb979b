// The dubbing wizard: four pages in the host's window, the output settings
// page and the conversion's progress page.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dubbing/conversion.h"
#include "dubbing/format_catalogue.h"

namespace Ui {
class TfrmMain;
}
class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QPushButton;
class QLabel;
class QMenu;
class QPixmap;
class QSlider;
class TLabelDuration;
class TLabelTimeLine;
class TNewDateTime;

namespace tessaro {

class TfrmGuideFormat;
class TfrmVolumeAspect;

class TfrmMain : public QWidget {
  Q_OBJECT
 public:
  // notify: the host's page notification.
  explicit TfrmMain(QWidget* parent, std::function<void(int)> notify);
  ~TfrmMain() override;

  Ui::TfrmMain* ui() { return m_ui.get(); }
  int CurPage() const { return m_curPage; }
  bool Closing() const { return m_closing; }

  void GotoPage(int delta);
  void SetProgress(int value);
  void LayoutPages();
  bool QueryAbortConversion();
  // Stops the engine, waits for the worker and closes open dialogs: after it
  // nothing reaches this form from another thread.
  void Shutdown();
  void SetGuideFormat(TfrmGuideFormat* chooser);

  // Output page (format chooser and conversion read these).
  bool LoadFormatFile(const QString& path);
  bool SaveOutputSettings(TSelectFormatParam& param);
  void ShowSourceInfo(const QString& videoPath);
  TSelectFormatParam& FormatParam() { return m_formatParam; }
  const QString& VideoFile() const { return m_videoFile; }
  // Segments of a track (0 music, 1 voice-over) as the conversion mixes them.
  std::vector<MixSegment> MixList(int mode) const;
  int TimelineWidth() const { return m_timelineWidth; }
  int64_t TotalTimeMs() const { return m_totalTimeMs; }

  // Timeline (edit page).
  Q_INVOKABLE void CreateDuration(int mode, const QString& filePath, qint64 clipLength, qint64 start);
  const std::vector<TLabelDuration*>& Segments(int mode) const { return mode == 0 ? m_musicSegs : m_recordSegs; }
  TLabelDuration* Selected(int mode) const { return mode == 0 ? m_selMusic : m_selRecord; }
  void SelectDuration(TLabelDuration* segment);
  TNewDateTime* StartEditor() const { return m_startEditor.get(); }
  TNewDateTime* EndEditor() const { return m_endEditor.get(); }
  TLabelTimeLine* Ruler() const { return m_ruler; }
  QMenu* CoverMenu() const { return m_popCover; }
  QMenu* EditMenu() const { return m_popEditDuration; }
  void UpdateNextButton();
  // Lays the sound file on the music track at the current position; false
  // (after strAddMusicFailed) when the engine cannot read it.
  bool AddMusicFile(const QString& path);
  void UpdatePreviewButton(bool allowed);
  // The menu's "删除" on the current track's selection.
  void DeleteSelectedFromMenu();
  void BringSelectedToFront();

  // Adding the video (page 1): the adding box's routine; false when the
  // engine cannot probe the file (the earlier video is kept then).
  bool LoadVideoFile(const QString& path);
  void ShowVideoInfo(const AVVideoInfo* video, const AVAudioInfo* audio);
  // Runs the adding box on the path: strAddFailed on failure.
  bool AddVideoFile(const QString& path);
  // The dropped-files handler of page 1.
  void DropFiles(const QStringList& paths);
  // Adds the video and shows it in the small preview, or says it could not
  // be added; false when the form went away meanwhile.
  bool AddVideoToPage(const QString& path);
  // The modal boxes the form opens (closed with the form): false when the
  // form or the box went away while it was open.
  bool AskOpenFile(const char* objectName, const char* filterKey, QString& file);
  bool AskQuestion(const char* objectName, const char* textKey, int buttons, int& answer);

  // Preview playback (edit page).
  bool ClosePlayer();
  bool StopPlayback(bool showFrame);
  void SetSlipPosition(int64_t nTime, bool bChangeHint);
  void SetEditControlsEnabled(bool enabled);
  int64_t CurPosition() const { return m_curPosition; }
  bool IsPlaying() const { return m_isPlaying; }
  bool PreviewMode() const { return m_previewMode; }
  int32_t PlayerHandle() const { return m_playerHandle; }
  int SlipOffset() const { return m_slipOffset; }
  // Polls the player until it reports state, at most kPlayerWaitMs;
  // false when it does not (or the form went away meanwhile).
  bool WaitPlayerState(int state);
  static constexpr int kPlayerWaitMs = 3000;

  // Voice-over recording and the volume controls (mainfrm_record.cpp).
  void InitRecordSources();
  void SetRecordHotkey(int32_t code);
  int32_t RecordHotkey() const { return m_recordHotkey; }
  bool SaveRecordHotkey();
  void btnNewRecordClick();
  void btnStopRecordClick();
  bool StartRecord();
  bool StopRecord();
  bool Recording() const { return m_recordHandle != nullptr; }
  const QString& RecordFile() const { return m_recordFile; }
  TLabelDuration* RecordingDuration() const { return m_recordingDuration; }
  QString NewRecordName() const;
  QString NewRecordFilePath() const;
  void SetVolumeAspect(TfrmVolumeAspect* dialog);
  int VolumeAspectPosition() const { return m_volumeAspectPosition; }
  void SetMixerLineMute(int line, bool value);
  // With "扬声器静音" ticked: unmutes the speakers while a preview runs
  // (true) and mutes them again when it ends (false); else nothing.
  void SpeakerMuteForPreview(bool previewRunning);

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private slots:
  void btnNextStepClick();
  void btnBackStepClick();
  void btnReturnClick();
  void cmbFormatTypeChange();
  void chkMoreSetClick();
  void btnSelectFormatClick();
  void btnBrowseClick();
  void btnFindTargetClick();
  void cmbVideoCoderChange();
  void rdRMVBOriginalClick();
  void rdRMVBCustomClick();
  void btnStopConvertClick();
  void TimerConvertTick();
  void btnAddFileClick();
  void btnPlayClick();
  void btnPauseClick();
  void btnStopClick();
  void btnPreviewClick();
  void TimerPlayTick();

 private:
  void LoadPictures();
  void LoadCaptions();
  void InitPages();
  void FormShow();
  void LayoutOutputPage();
  void LayoutVideoInfo();
  void LayoutPreviewFrame();
  void LayoutPlayControls();
  void StartConversion();
  void ConvertDone(int result);
  void SelectSourceCoders(const AVVideoInfo& video, const AVAudioInfo& audio);
  void ReplaceOutputExtension();
  void SetVideoControlsEnabled(bool on);
  void SetAudioControlsEnabled(bool on);
  bool AskAbort();
  bool OutputFolderUsable() const;

  void InitTimeline();
  void LayoutTimeline();
  void ShowDurationInfo(TLabelDuration* segment);
  void ShowDurationTimes(TLabelDuration* segment);
  void RemoveDuration(std::vector<TLabelDuration*>& list, TLabelDuration* segment);
  void SelectFirstDuration(std::vector<TLabelDuration*>& list);
  void FreeSegments(std::vector<TLabelDuration*>& list);
  void DurationMouseDown(TLabelDuration* segment, Qt::MouseButton button);
  void DurationMouseMove(TLabelDuration* segment);
  void DurationMouseUp(TLabelDuration* segment, Qt::MouseButton button);
  bool BuildCoverMenu(TLabelDuration* segment);
  void DeleteSelected(bool byButton);
  void btnClearClick();
  void btnNewMusicClick();
  void SelectTab(int tab);
  void StartTimeChanged(int64_t t);
  void EndTimeChanged(int64_t t);
  void InitAddFile();
  void InitSmallPreview();
  void FreeSmallPreview();
  void OpenTimelineVideo();
  void InitPlayer();
  void DestroyPlayer();
  void InitPlayback();
  bool OpenPlayerFile();
  void ShowPauseButton();
  void ShowFrameAt(int64_t ms);
  void AddPreviewClips(int kind, const std::vector<TLabelDuration*>& list);
  bool SlipEvent(QObject* watched, QEvent* e);
  void SetRatioBar(int position);
  void RefreshRatioLabels();
  void SlipMouseDown(int x);
  void SlipMouseMove(int x);
  void SlipMouseUp();
  void InitRecording();
  void LayoutRecordControls();
  void ShowRecordControls(bool voiceOverTab);
  void cmbAudioDeviceChange();
  void btnAdvanceAudioSetClick();
  void LoadRecordHotkey();
  void lblSetHotKeyClick();
  void RecordHotkeyMessage();
  bool PlayForRecord();
  void ReportRecordFailure();
  bool StopForRecord();
  void TimerRecordTick();
  void SetRecordingControls(bool enabled);
  void CloseRecording();
  void btnSetVolumeAspectClick();
  void InitVolumeKnob();
  void PlaceKnob();
  bool KnobEvent(QObject* watched, QEvent* e);
  std::vector<TLabelDuration*>& CurList() { return m_curTab == 0 ? m_musicSegs : m_recordSegs; }
  TLabelDuration*& CurSel() { return m_curTab == 0 ? m_selMusic : m_selRecord; }

  std::unique_ptr<Ui::TfrmMain> m_ui;
  std::function<void(int)> m_notify;
  int m_curPage = 1;
  bool m_closing = false;
  bool m_shown = false;
  bool m_hasYaHeiFont = false;
  int m_timelineWidth = 750;
  QString m_videoFile;
  QString m_formatExtName;
  QString m_formatTypeId;
  TSelectFormatParam m_formatParam;
  std::vector<TLabelDuration*> m_musicSegs, m_recordSegs;
  TLabelDuration* m_selMusic = nullptr;
  TLabelDuration* m_selRecord = nullptr;
  int m_curTab = 0;
  int64_t m_totalTimeMs = 0;
  int64_t m_curPosition = 0;
  bool m_segmentPressed = false;
  int m_downX = 0;
  bool m_previewMode = false;
  bool m_isPlaying = false;
  int m_volumeAspectPosition = 50;  // the ratio dialog's track bar
  std::unique_ptr<TNewDateTime> m_startEditor, m_endEditor;
  TLabelTimeLine* m_ruler = nullptr;
  QMenu* m_popCover = nullptr;
  QMenu* m_popEditDuration = nullptr;
  QTimer m_timerConvert;
  ConvertState m_convert;
  std::thread m_convertThread;
  QPointer<TfrmGuideFormat> m_chooser;
  std::vector<QPointer<QWidget>> m_openDialogs;
  bool m_inListChange = false;
  bool m_sizeChosen = false;
  // Adding the video and the preview player.
  intptr_t m_smallPlayerCtrl = 0;
  int32_t m_playerHandle = 0;
  bool m_playerReady = false;
  bool m_dragging = false;
  int m_slipDownX = 0;
  int m_slipOffset = 0;
  QTimer m_timerPlay;
  QLabel* m_imgDurationLeft = nullptr;
  QSlider* m_tbVolumeAspect = nullptr;
  QLabel* m_lblOriginalVolume = nullptr;
  QLabel* m_lblNewVolume = nullptr;
  QLabel* m_imgDurationRight = nullptr;

  // Voice-over recording and the volume controls.
  void* m_recordHandle = nullptr;
  TLabelDuration* m_recordingDuration = nullptr;
  QString m_recordFile;
  int64_t m_recordGrowth = 0;
  int32_t m_recordHotkey = 114;
  QTimer m_timerRecord;
  bool m_hookInstalled = false;
  bool m_inSourceFill = false;
  bool m_recordBusy = false;  // StartRecord or StopRecord waits for the player
  QPushButton* m_btnStopRecord = nullptr;
  QLabel* m_lblSetHotKey = nullptr;
  QComboBox* m_cmbAudioDevice = nullptr;
  QCheckBox* m_chkSpeakerMute = nullptr;
  QPointer<TfrmVolumeAspect> m_volumeAspect;
  QLabel* m_imgVolumeBottom = nullptr;
  QLabel* m_btnVolume = nullptr;
  bool m_knobDragging = false;
  int m_knobDownX = 0;
};

}  // namespace tessaro
