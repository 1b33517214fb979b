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
class QComboBox;
class QLabel;
class QPixmap;

namespace tessaro {

class TfrmGuideFormat;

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
  std::vector<MixSegment>& MusicList() { return m_musicList; }
  std::vector<MixSegment>& RecordList() { return m_recordList; }
  int TimelineWidth() const { return m_timelineWidth; }

  // Stands in for the add-file page of the timeline issue: adds the video,
  // probes it and picks its default format.
  Q_INVOKABLE bool setVideoForTest(const QString& path);

 protected:
  bool event(QEvent* e) override;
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
  std::vector<MixSegment> m_musicList, m_recordList;
  QTimer m_timerConvert;
  ConvertState m_convert;
  std::thread m_convertThread;
  QPointer<TfrmGuideFormat> m_chooser;
  std::vector<QPointer<QWidget>> m_openDialogs;
  bool m_inListChange = false;
};

}  // namespace tessaro
