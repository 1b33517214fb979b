/*
 * Runs a four-page wizard that takes a video from adding through editing and output settings to
 * conversion. GotoPage is the hub: it swaps the panels and does the work of entering a page, such
 * as opening the timeline's player or starting the conversion. LoadFormatFile fills the output
 * lists, cmbVideoCoderChange keeps them in step and SaveOutputSettings gathers them into
 * m_formatParam, which StartConversion copies into a job for a worker thread. That thread reports
 * through posted events, which event() handles on the form's thread, while a timer polls the
 * progress. Methods that run a nested event loop hold a QPointer to the form, which may be gone
 * afterwards.
 */
#include "dubbing/forms/mainfrm.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include "dubbing/controls/datetime.h"
#include "dubbing/controls/labelduration.h"
#include "dubbing/controls/transpanel.h"
#include "dubbing/forms/convertresultfrm.h"
#include "dubbing/forms/guideformatfrm.h"
#include "dubbing/forms/messages.h"
#include "dubbing/shared.h"
#include "platform/inifile/inifile.h"
#include "platform/lumaro/lumaro.h"
#include "platform/mivaro/mivaro.h"
#include "ui_mainfrm.h"

namespace tessaro {

namespace {

// Check boxes and radio buttons are caught by the QAbstractButton test. For a line edit the
// caption becomes its text, which is how edFileTip ends up inside edFile. A widget of another kind
// is left as it is, without notice.
void SetCaption(QWidget* w, const QString& text) {
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
  else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
  else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(text);
  else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
}

QPixmap LoadPicture(const QString& path) { return ReadPicture(path); }

// Centres vertically and keeps x, so callers set x on their own. Both widgets must share a parent,
// since positions are relative to it. With other at y 30 and 40 high, a widget 24 high lands at 30
// + (40 - 24) / 2 = 38.
void CentreOn(QWidget* w, const QWidget* other) { w->move(w->x(), other->y() + (other->height() - w->height()) / 2); }

// An untouched fill changes neither the list nor found, so the caller must give found a value
// first and must have cleared the list if old entries may not stay.
void ApplyFill(QComboBox* combo, const ParamFill& fill, bool& found) {
  if (!fill.touched) return;
  combo->clear();
  combo->addItems(fill.items);
  combo->setCurrentIndex(fill.selected);
  found = fill.found;
}

QStringList Entries(const QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

// Key filters of the settings lists: a refused key beeps and is dropped.
class KeyFilter : public QObject {
 public:
  // allowX picks the one extra character accepted besides digits: with it "720x576" can be typed
  // but no dot, without it "29.97" can be typed but no x.
  KeyFilter(QObject* parent, bool allowX) : QObject(parent), m_allowX(allowX) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Backspace || k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) return false;
    // Shortcuts such as Ctrl+C go on to the list instead of being judged as characters.
    if (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
    if (k->key() == Qt::Key_Left || k->key() == Qt::Key_Right || k->key() == Qt::Key_Up || k->key() == Qt::Key_Down ||
        k->key() == Qt::Key_Tab || k->key() == Qt::Key_Delete || k->key() == Qt::Key_Home || k->key() == Qt::Key_End)
      return false;
    QString t = k->text();
    if (t.size() == 1 && (t[0].isDigit() || (m_allowX ? (t == "x" || t == "X") : t == "."))) return false;
    QApplication::beep();
    return true;
  }

 private:
  bool m_allowX;
};

}  // namespace

// The order matters. setupUi creates the widgets that the later steps use, and LoadCaptions fills
// the lists before InitPages connects their signals, so that filling runs no handler.
TfrmMain::TfrmMain(QWidget* parent, std::function<void(int)> notify)
    : QWidget(parent), m_ui(std::make_unique<Ui::TfrmMain>()), m_notify(std::move(notify)) {
  m_ui->setupUi(this);
  setObjectName("frmMain");
  // Step 1 of the form's creation set the FPU state; here the host's state is
  // left alone and rounding is done explicitly (RoundedNumber).
  m_hasYaHeiFont = QFontDatabase::families().contains(QStringLiteral("微软雅黑"));
  LoadPictures();
  LoadCaptions();
  InitPages();
  InitTimeline();
  InitRecording();
  InitAddFile();
  InitPlayback();
  m_closing = false;
  m_timelineWidth = 750;
  m_timerConvert.setInterval(1000);
  connect(&m_timerConvert, &QTimer::timeout, this, &TfrmMain::TimerConvertTick);
}

TfrmMain::~TfrmMain() { Shutdown(); }

void TfrmMain::SetGuideFormat(TfrmGuideFormat* chooser) { m_chooser = chooser; }

// Ends the background work before the widgets go. The worker's lambda holds this and posts to it,
// so the thread must be joined here; destroying a std::thread that is still joinable would also
// terminate the process.
void TfrmMain::Shutdown() {
  CloseRecording();
  // From here on ConvertDone joins the thread and returns, without touching the page or opening
  // the result box.
  m_closing = true;
  // The players go first: their threads draw into this form's panels.
  if (m_curPage == 2) ClosePlayer();
  DestroyPlayer();
  m_timerPlay.stop();
  FreeSmallPreview();
  // The flag and Stop() come before the join; without them the join would wait for the conversion
  // to run to its natural end.
  m_convert.cancelled = true;
  m_convert.Stop();
  if (m_convertThread.joinable()) m_convertThread.join();
  m_timerConvert.stop();
  // Closing a dialog ends its exec() loop, so the method that opened it resumes and finds out
  // through its QPointer whether the form still exists.
  for (auto& d : m_openDialogs)
    if (d) d->close();
  m_openDialogs.clear();
}

void TfrmMain::LoadPictures() {
  const QString video = VideoImagePath(), common = CommonImagePath();
  auto stretch = [](QLabel* l, const QString& path) {
    QPixmap p = LoadPicture(path);
    l->setPixmap(p);
    l->setScaledContents(true);
  };
  stretch(m_ui->imgVideoInfoBottom, video + "Cutter_VideoInfo_Bottom.png");
  stretch(m_ui->lblRecordBottom, video + "Music_Duration_Bottom.png");
  stretch(m_ui->lblMusicBottom, video + "Music_Duration_Bottom.png");
  stretch(m_ui->imgCtrlBottom, video + "PlayerBottomSplit/Bottom_ForTessaro.png");
  // The four edges stretch to the length LayoutPreviewFrame gives them, while the corners keep
  // their picture's size.
  const struct {
    QLabel* label;
    const char* file;
    bool stretches;
  } frame[] = {{m_ui->imgLeft, "Left.png", true},          {m_ui->imgLeftTop, "LeftTop.png", false},
               {m_ui->imgLeftBottom, "LeftBottom.png", false}, {m_ui->imgTop, "Top.png", true},
               {m_ui->imgRightTop, "RightTop.png", false},  {m_ui->imgRight, "Right.png", true},
               {m_ui->imgRightBottom, "RightBottom.png", false}, {m_ui->imgBottom, "Bottom.png", true}};
  for (const auto& f : frame) {
    QPixmap p = LoadPicture(video + "PlayerBottomSplit/" + f.file);
    f.label->setPixmap(p);
    f.label->setScaledContents(f.stretches);
    // LayoutPreviewFrame places the frame by the labels' widths and heights, so they must match
    // the pictures. A picture that failed to load leaves the label at its designed size.
    if (!p.isNull()) f.label->resize(p.size());
  }
  // One button needs four files named after the stem: "SmallIcon_Add" reads
  // SmallIcon_Add_Normal.png, then _On, _Down and _Disable. QIcon::Active is the state Qt uses
  // under the mouse.
  auto iconList = [&](QAbstractButton* b, const QString& stem) {
    QIcon icon;
    icon.addPixmap(ReadPicture(common + stem + "_Normal.png"), QIcon::Normal);
    icon.addPixmap(ReadPicture(common + stem + "_On.png"), QIcon::Active);
    icon.addPixmap(ReadPicture(common + stem + "_Down.png"), QIcon::Selected);
    icon.addPixmap(ReadPicture(common + stem + "_Disable.png"), QIcon::Disabled);
    b->setIcon(icon);
  };
  iconList(m_ui->btnAddFile, "SmallIcon_Add");
  iconList(m_ui->btnNewMusic, "SmallIcon_Music");
  iconList(m_ui->btnNewRecord, "SmallIcon_Record");
}

void TfrmMain::LoadCaptions() {
  // Set before the language file is looked for, because LoadFormatFile adds this entry to its
  // lists even when there is no such file.
  AutoText = QStringLiteral("Auto");
  AutoTextUpper = AutoText.toUpper();
  ini::IniFile lang(LangFilePath().toStdString());
  // Without the file the captions and the lists filled below stay as setupUi made them.
  if (!lang.Exists()) return;
  auto text = [&](const char* section, const char* key) {
    return QString::fromStdString(lang.ReadString(section, key, "1.1"));
  };
  // Controls are found by object name, so a renamed control silently keeps its designed text. Key
  // and name are separate arguments because one text may serve two controls, as lblOriginal does
  // for the audio and the video heading.
  auto set = [&](const char* section, const char* key, const char* control) {
    if (QWidget* w = findChild<QWidget*>(control)) SetCaption(w, text(section, key));
  };
  QString title = text("frmMain", "Title");
  setWindowTitle(title);
  SetAppTitle(title);
  for (const char* key :
       {"lblVideoInfo", "lblVideoCode", "lblVideoRate", "lblVideoFrame", "lblVideoSize", "lblAudioInfo", "lblAudioCode",
        "lblAudioRate", "lblAudioSample", "lblChannel", "btnAddFile", "btnNextStep", "lblTimeLine_Tip", "btnNewMusic",
        "chkDiableOriginalAudio", "gbDurationInfo", "lblName_Tip", "lblVolumeAspect_Tip", "lblDurationTime_Tip",
        "lblDurationStartTime", "lblDurationEndTime", "btnPreview", "lblAudioDevice", "btnAdvanceAudioSet",
        "lblOutPut_Tip", "lblDestFormat_Tip", "chkMoreSet", "btnSelectFormat", "btnStopConvert", "btnReturn",
        "btnOpenOutFolder", "lblTotal_Tip", "lblInfo_Step4"})
    set("frmMain", key, key);
  set("frmMain", "btnNextStep", "btnNextStep2");
  set("frmMain", "btnBackStep", "btnBackStep2");
  set("frmMain", "edFileTip", "edFile");
  set("frmMain", "edOutputTip", "edOutput");
  // The tip's key is the control's name plus "_Hint", for example btnClear_Hint.
  for (const char* control : {"btnDeleteRecord", "btnDeleteMusic", "btnClear", "btnSetVolumeAspect", "btnNewRecord"}) {
    if (QWidget* w = findChild<QWidget*>(control))
      w->setToolTip(text("frmMain", (std::string(control) + "_Hint").c_str()));
  }
  m_ui->cmbFormatType->clear();
  m_ui->cmbFormatType->addItems({text("frmMain", "cmbFormatType_0"), text("frmMain", "cmbFormatType_1")});
  m_ui->cmbFormatType->setCurrentIndex(0);

  set("frmAdvanced", "lblOriginal", "lblOriginalAudio");
  set("frmAdvanced", "lblOriginal", "lblOriginalVideo");
  set("frmAdvanced", "lblDest", "lblDestVideo");
  set("frmAdvanced", "lblDest", "lblDestAudio");
  set("frmAdvanced", "lblVideo", "lblVideoQuality");
  set("frmAdvanced", "lblAudio", "lblAudioQuality");
  set("frmAdvanced", "lblRMVBOriginal", "rdRMVBOriginal");
  set("frmAdvanced", "lblRMVBCustom", "rdRMVBCustom");
  for (const char* key : {"lblVideoOption", "lblAudioOption", "lblVideo_Code", "lblVideo_Size", "lblVideo_Bitrate",
                          "lblVideo_Frame", "lblVideo_Aspect", "lblVideo_Disable", "lblVideo_AutoPad", "lblAudio_Code",
                          "lblAudio_Sample", "lblAudio_Bitrate", "lblAudio_Channel", "lblAudio_ChannelCollect",
                          "lblAudio_Disable", "lblVolume_Tip", "lblCompress", "lblQuality", "lblsize"})
    set("frmAdvanced", key, key);
  // The order of the entries is a contract: index 0 is No and 1 is Yes. LoadFormatFile and
  // cmbVideoCoderChange test for index 1, and SaveOutputSettings stores the bare index, so
  // swapping the entries would invert the settings.
  for (QComboBox* c : {m_ui->cmbVideoForbid, m_ui->cmbAudioForbid, m_ui->cmbAutoPad}) {
    c->clear();
    c->addItems({text("frmAdvanced", "Item_No"), text("frmAdvanced", "Item_Yes")});
    c->setCurrentIndex(0);
  }
  m_ui->cmbChannelCollect->clear();
  m_ui->cmbChannelCollect->addItems({text("frmAdvanced", "ChannelCollect_Item0"),
                                     text("frmAdvanced", "ChannelCollect_Item1"),
                                     text("frmAdvanced", "ChannelCollect_Item2")});
  m_ui->cmbChannelCollect->setCurrentIndex(0);
  m_ui->cmbVideoQuality->clear();
  m_ui->cmbVideoQuality->addItems({text("frmAdvanced", "VideoQuality_High"), text("frmAdvanced", "VideoQuality_Medium"),
                                   text("frmAdvanced", "VideoQuality_Low")});
  m_ui->cmbVideoQuality->setCurrentIndex(0);
  m_ui->cmbAudioQuality->clear();
  // Copies the video list's entries, so that list must be filled first and both share the order
  // High, Medium, Low.
  m_ui->cmbAudioQuality->addItems(Entries(m_ui->cmbVideoQuality));
  m_ui->cmbAudioQuality->setCurrentIndex(0);
  m_ui->cmbAspectRatio->clear();
  m_ui->cmbAspectRatio->addItems({"Auto", "16:9", "4:3"});
  m_ui->cmbAspectRatio->setCurrentIndex(0);
}

// Puts the widgets into their starting state and then connects the signals. Connecting last keeps
// the setup itself from running handlers.
void TfrmMain::InitPages() {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  SetProgress(0);
  for (QWidget* p : {m_ui->pnAddFile, m_ui->pnStep1, m_ui->pnStep2, m_ui->pnStep3}) p->hide();
  m_ui->pnCommon->resize(728, m_ui->pnCommon->height());
  // The detail panels show once a format and "more settings" ask for them.
  m_ui->pnCommon->hide();
  m_ui->pnRMVB->hide();
  for (QLineEdit* e : {m_ui->edVideoCode, m_ui->edVideoRate1, m_ui->edVideoFrame, m_ui->edVideoSize, m_ui->edAudioCode,
                       m_ui->edAudioRate1, m_ui->edAudioSample, m_ui->edAudioChannel})
    e->setText(" ---");
  m_ui->btnAddFileNextStep->setEnabled(false);
  for (QWidget* w : {static_cast<QWidget*>(m_ui->btnTabMusic), static_cast<QWidget*>(m_ui->btnTabRecord),
                     static_cast<QWidget*>(m_ui->btnPlay), static_cast<QWidget*>(m_ui->btnStop),
                     static_cast<QWidget*>(m_ui->btnNewMusic), static_cast<QWidget*>(m_ui->btnDeleteMusic),
                     static_cast<QWidget*>(m_ui->btnPreview), static_cast<QWidget*>(m_ui->btnNextStep),
                     static_cast<QWidget*>(m_ui->btnClear)})
    w->setEnabled(false);
  m_ui->lblName->clear();
  m_ui->sedExample->hide();
  // Until the timeline's own steps run: nothing plays, the music track is
  // current and no segment is selected.
  for (QWidget* w : {static_cast<QWidget*>(m_ui->btnPause), static_cast<QWidget*>(m_ui->btnNewRecord),
                     static_cast<QWidget*>(m_ui->btnDeleteRecord), static_cast<QWidget*>(m_ui->lblAudioDevice),
                     static_cast<QWidget*>(m_ui->btnAdvanceAudioSet), static_cast<QWidget*>(m_ui->gbDurationInfo)})
    w->hide();
  m_ui->btnReturn->move(m_ui->btnNextStep->pos());

  connect(m_ui->btnAddFileNextStep, &QPushButton::clicked, this, &TfrmMain::btnNextStepClick);
  connect(m_ui->btnNextStep, &QPushButton::clicked, this, &TfrmMain::btnNextStepClick);
  connect(m_ui->btnNextStep2, &QPushButton::clicked, this, &TfrmMain::btnNextStepClick);
  for (QPushButton* b : {m_ui->btnBackStep, m_ui->btnBackStep2, m_ui->btnBackStep3})
    connect(b, &QPushButton::clicked, this, &TfrmMain::btnBackStepClick);
  connect(m_ui->btnReturn, &QPushButton::clicked, this, &TfrmMain::btnReturnClick);
  connect(m_ui->cmbFormatType, &QComboBox::currentIndexChanged, this, &TfrmMain::cmbFormatTypeChange);
  connect(m_ui->chkMoreSet, &QCheckBox::clicked, this, &TfrmMain::chkMoreSetClick);
  connect(m_ui->btnSelectFormat, &QPushButton::clicked, this, &TfrmMain::btnSelectFormatClick);
  connect(m_ui->btnBrowse, &QPushButton::clicked, this, &TfrmMain::btnBrowseClick);
  connect(m_ui->btnFindTarget, &QPushButton::clicked, this, &TfrmMain::btnFindTargetClick);
  connect(m_ui->btnOpenOutFolder, &QPushButton::clicked, this, &TfrmMain::btnFindTargetClick);
  connect(m_ui->rdRMVBOriginal, &QRadioButton::clicked, this, &TfrmMain::rdRMVBOriginalClick);
  connect(m_ui->rdRMVBCustom, &QRadioButton::clicked, this, &TfrmMain::rdRMVBCustomClick);
  connect(m_ui->btnStopConvert, &QPushButton::clicked, this, &TfrmMain::btnStopConvertClick);
  // One slot serves these lists and tells them apart by sender(), so a list added here without a
  // branch of its own in cmbVideoCoderChange has no effect on the others.
  for (QComboBox* c : {m_ui->cmbVideoCoder, m_ui->cmbResolution, m_ui->cmbVideoRate, m_ui->cmbFrameRate,
                       m_ui->cmbAspectRatio, m_ui->cmbVideoForbid, m_ui->cmbAutoPad, m_ui->cmbVideoQuality,
                       m_ui->cmbAudioCoder, m_ui->cmbSampleRate, m_ui->cmbAudioRate, m_ui->cmbChannel,
                       m_ui->cmbChannelCollect, m_ui->cmbAudioForbid, m_ui->cmbAudioQuality})
    connect(c, &QComboBox::currentIndexChanged, this, &TfrmMain::cmbVideoCoderChange);
  m_ui->cmbResolution->installEventFilter(new KeyFilter(this, true));
  // Only the user's own choice of a size may change the picture's aspect.
  connect(m_ui->cmbResolution, &QComboBox::activated, this, [this] { m_sizeChosen = true; });
  // lineEdit() is null for a list that cannot be edited. textEdited, like activated above, reports
  // the user's own action and not a change made by code, so refilling the list in LoadFormatFile
  // does not set the flag.
  if (QLineEdit* typed = m_ui->cmbResolution->lineEdit())
    connect(typed, &QLineEdit::textEdited, this, [this] { m_sizeChosen = true; });
  for (QComboBox* c : {m_ui->cmbVideoRate, m_ui->cmbFrameRate, m_ui->cmbAspectRatio, m_ui->cmbVideoForbid,
                       m_ui->cmbAutoPad, m_ui->cmbSampleRate, m_ui->cmbAudioRate, m_ui->cmbChannel,
                       m_ui->cmbChannelCollect, m_ui->cmbAudioForbid})
    c->installEventFilter(new KeyFilter(this, false));
  // One step of the slider is ten percent: the value 10 that LoadFormatFile sets shows as "100%".
  connect(m_ui->tbVolume, &QSlider::valueChanged, this,
          [this](int v) { m_ui->lblVolumePercent->setText(QString::number(v * 10) + "%"); });
}

void TfrmMain::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Qt sends a show event for each showing, but the layout runs for the first alone. The flag is
  // set before FormShow because that call processes events, and a further show event arriving
  // there must not start it again.
  if (!m_shown) {
    m_shown = true;
    FormShow();
  }
}

// LayoutOutputPage comes first because it fixes the height of pnCommon, which LayoutPages then
// uses to centre that panel. GotoPage(0) with m_curPage at 1 shows the first page without changing
// to another.
void TfrmMain::FormShow() {
  LayoutOutputPage();
  LayoutPages();
  m_curPage = 1;
  GotoPage(0);
  InitRecordSources();
  PlaceKnob();
}

void TfrmMain::resizeEvent(QResizeEvent* e) { QWidget::resizeEvent(e); }

// Takes whatever value the timer or a message brings: -5 becomes 0 and 137 becomes 100 before the
// bar and the label show it.
void TfrmMain::SetProgress(int value) {
  value = std::clamp(value, 0, 100);
  m_ui->pbTotal->setValue(value);
  m_ui->lblTotalPbHint->setText(QString::number(value) + "%");
}

// Tests the parent folder, not the file: for "/video/out.avi" the folder "/video" must exist,
// while out.avi itself need not.
bool TfrmMain::OutputFolderUsable() const {
  QString out = m_ui->edOutput->text().trimmed();
  if (out.isEmpty()) return false;
  QFileInfo info(out);
  if (!QFileInfo(info.absolutePath()).isDir()) return false;
  // An output that is the source or one of the clips counts as no folder.
  ConversionJob probe;
  // A throwaway job that carries just the paths, taken from the same m_videoFile and MixList
  // sources that StartConversion uses, so the comparison covers the source, the music and the
  // recordings.
  probe.output = out;
  probe.videoFile = m_videoFile;
  probe.music = MixList(0);
  probe.records = MixList(1);
  return !OutputIsAnInput(probe);
}

// Moves by delta pages within 1 to 4; a delta of 0 enters the current page again, which FormShow
// and btnReturnClick use after setting m_curPage to 1. At the ends the clamp holds the page: 4 + 1
// gives 4.
void TfrmMain::GotoPage(int delta) {
  QPointer<TfrmMain> self(this);
  int target = std::clamp(m_curPage + delta, 1, 4);
  // Page 4 starts converting at once, so an output must be settled first. The save dialog gets one
  // chance; if the path is still unusable afterwards, the wizard stays on page 3. self is tested
  // first because the form may have been destroyed while the dialog ran.
  if (m_curPage == 3 && target == 4 && !OutputFolderUsable()) {
    btnBrowseClick();
    if (!self || !OutputFolderUsable()) return;
  }
  // Only the add-file page takes dropped files.
  setAcceptDrops(target == 1);
  m_ui->btnReturn->hide();
  QWidget* pages[] = {m_ui->pnAddFile, m_ui->pnStep1, m_ui->pnStep2, m_ui->pnStep3};
  for (int i = 0; i < 4; ++i)
    if (i != target - 1) pages[i]->hide();
  QWidget* page = pages[target - 1];
  page->raise();
  page->show();
  switch (target) {
    case 1:
      // The two pages use different players for the same file. The timeline's player is closed and
      // destroyed before the MRQ one gets the file, and on the way to page 2 the MRQ one is closed
      // before InitPlayer.
      if (!m_videoFile.isEmpty()) {
        if (m_playerHandle) ClosePlayer();
        if (!self) return;
        DestroyPlayer();
        MRQ_SetPlayFile(reinterpret_cast<const char16_t*>(m_videoFile.utf16()));
      }
      break;
    case 2:
      // Coming from page 1 opens the video on the timeline; coming back from page 3 skips this, so
      // the player set up earlier stays in use.
      if (m_curPage == 1) {
        MRQ_ClosePlayFile();
        InitPlayer();
        OpenTimelineVideo();
        if (!self) return;
      }
      UpdateNextButton();
      break;
    case 3:
      // cmbFormatTypeChange is called directly to bring the target format and the output's
      // extension in line with the current video. Returning from page 4 leaves them alone.
      if (m_curPage == 2) {
        StopPlayback(true);
        if (!self) return;
        cmbFormatTypeChange();
      }
      break;
    case 4:
      SetProgress(0);
      m_ui->btnBackStep3->show();
      m_ui->btnReturn->show();
      // Shown but disabled, so the page cannot be left while the conversion runs; ConvertDone
      // enables both and swaps the stop button for the folder button.
      m_ui->btnBackStep3->setEnabled(false);
      m_ui->btnReturn->setEnabled(false);
      m_ui->btnStopConvert->show();
      m_ui->btnOpenOutFolder->hide();
      SaveOutputSettings(m_formatParam);
      StartConversion();
      break;
  }
  // Set after the switch, since its cases compare the page being left with the target. The notify
  // callback then sees the new page already in place.
  m_curPage = target;
  if (m_notify) m_notify(target);
  QCoreApplication::processEvents();
}

void TfrmMain::btnNextStepClick() { GotoPage(+1); }
void TfrmMain::btnBackStepClick() { GotoPage(-1); }
void TfrmMain::btnReturnClick() {
  m_curPage = 1;
  GotoPage(0);
}

// Receives the posted messages on the form's thread, where widgets may be touched. A hotkey event
// that is not a WindowMessage is handled first; one that is a WindowMessage falls through to the
// switch, so either kind reaches RecordHotkeyMessage once.
bool TfrmMain::event(QEvent* e) {
  // The keyboard hook posts its own event type for the same message.
  if (e->type() == WindowMessage::TypeOf(WM_RECORD_HOTKEY) && !dynamic_cast<WindowMessage*>(e)) {
    RecordHotkeyMessage();
    return true;
  }
  if (e->type() >= QEvent::User && e->type() <= QEvent::User + 0xFFFF) {
    // The user range of event types is shared with other code, so the class is checked and a
    // foreign event goes on to QWidget.
    auto* m = dynamic_cast<WindowMessage*>(e);
    if (!m) return QWidget::event(e);
    switch (m->message) {
      case WM_CONVERT_STARTED:
        m_timerConvert.start();
        QCoreApplication::processEvents();
        return true;
      case WM_CONVERT_DONE:
        ConvertDone(int(m->wParam));
        return true;
      case WM_CONVERT_PROGRESS:
        // lParam can be wider than int, so it is limited before the cast: 4294967296 would be cut
        // to 0, but here it becomes 1000 and SetProgress makes that 100.
        SetProgress(int(std::clamp<intptr_t>(m->lParam, -1000, 1000)));
        return true;
      case WM_RECORD_HOTKEY:
        RecordHotkeyMessage();
        return true;
    }
  }
  return QWidget::event(e);
}

// ---- output page ----

void TfrmMain::LayoutOutputPage() {
  QPalette pal = m_ui->pnCommon->palette();
  pal.setColor(QPalette::Window, QColor(224, 225, 226));
  m_ui->pnCommon->setPalette(pal);
  m_ui->pnCommon->setAutoFillBackground(true);
  pal.setColor(QPalette::Window, Qt::white);
  m_ui->pnRMVB->setPalette(pal);
  m_ui->pnRMVB->setAutoFillBackground(true);
  m_ui->rdRMVBOriginal->setChecked(true);
  for (QWidget* w : {static_cast<QWidget*>(m_ui->cmbVideoQuality), static_cast<QWidget*>(m_ui->cmbAudioQuality),
                     static_cast<QWidget*>(m_ui->lblVideoQuality), static_cast<QWidget*>(m_ui->lblAudioQuality)})
    w->hide();
  struct Row {
    QLabel* label;
    QComboBox* list;
    QLabel* source;
  };
  const Row video[] = {{m_ui->lblVideo_Code, m_ui->cmbVideoCoder, m_ui->lblOriginal_VideoCode},
                       {m_ui->lblVideo_Size, m_ui->cmbResolution, m_ui->lblOriginal_VideoSize},
                       {m_ui->lblVideo_Bitrate, m_ui->cmbVideoRate, m_ui->lblOriginal_VideoRate},
                       {m_ui->lblVideo_Frame, m_ui->cmbFrameRate, m_ui->lblOriginal_FrameRate},
                       {m_ui->lblVideo_Aspect, m_ui->cmbAspectRatio, m_ui->lblOriginal_Aspect},
                       {m_ui->lblVideo_Disable, m_ui->cmbVideoForbid, nullptr},
                       {m_ui->lblVideo_AutoPad, m_ui->cmbAutoPad, nullptr}};
  const Row audio[] = {{m_ui->lblAudio_Code, m_ui->cmbAudioCoder, m_ui->lblOriginal_AudioCode},
                       {m_ui->lblAudio_Sample, m_ui->cmbSampleRate, m_ui->lblOriginal_SampleRate},
                       {m_ui->lblAudio_Bitrate, m_ui->cmbAudioRate, m_ui->lblOriginal_AudioRate},
                       {m_ui->lblAudio_Channel, m_ui->cmbChannel, m_ui->lblOriginal_Channel},
                       {m_ui->lblAudio_ChannelCollect, m_ui->cmbChannelCollect, nullptr},
                       {m_ui->lblAudio_Disable, m_ui->cmbAudioForbid, nullptr}};
  // Stacks rows from y 40 and returns the y where the next row would go. QRect::bottom() is the
  // last pixel inside, hence the + 1 before the gap of 12: lists 24 high sit at 40, 76, 112 and so
  // on.
  auto column = [](const Row* rows, size_t n, int listLeft, int labelLeft, int sourceLeft) {
    int top = 40;
    for (size_t i = 0; i < n; ++i) {
      rows[i].list->setGeometry(listLeft, top, 145, rows[i].list->height());
      rows[i].label->move(labelLeft, top + (rows[i].list->height() - rows[i].label->height()) / 2);
      if (rows[i].source) rows[i].source->move(sourceLeft, rows[i].label->y());
      top = rows[i].list->geometry().bottom() + 1 + 12;
    }
    return top;
  };
  int bottomV = column(video, std::size(video), 204, 12, 113);
  int bottomA = column(audio, std::size(audio), 567, 375, 476);
  int top = bottomA;
  m_ui->lblVolume_Tip->move(375, top);
  m_ui->imgSpeaker->move(440, top + 2);
  m_ui->tbVolume->move(462, top);
  m_ui->lblVolumePercent->move(668, top);
  m_ui->imgSpeaker->setPixmap(ReadPicture(CommonImagePath() + "Speaker.png"));
  // The taller column decides the height. With lists 24 high the seven video rows end at 292 and
  // the six audio rows at 256, plus 30 for the volume row makes 286, so the panel becomes 292 + 4
  // = 296 high.
  m_ui->pnCommon->resize(728, std::max(bottomV, top + 30) + 4);
  // An empty panel: kept under the lists so it never takes their clicks.
  m_ui->pnCommon_Simple->lower();
}

// Loads one format description into the output lists. The extension is checked before anything is
// cleared, so a file refused with the message leaves the previous format in place. "1.1" is the
// default passed to ReadString, and finding it again means that the key is absent.
bool TfrmMain::LoadFormatFile(const QString& path) {
  ini::IniFile file(path.toStdString());
  QString ext = path.isEmpty() ? QString() : QString::fromStdString(file.ReadString("Main", "ExtName", "1.1")).toUpper();
  if (path.isEmpty() || ext.isEmpty() || ext == "1.1" || !ValidExtName(ext)) {
    ShowLangMessage(this, "strConfigNotExists", "msgMain", MsgIcon::Error);
    return false;
  }
  // Clearing a list emits index changes; the flag makes cmbVideoCoderChange ignore them, or it
  // would recompute the quality lists from half-empty ones.
  m_inListChange = true;
  for (QComboBox* c : {m_ui->cmbVideoCoder, m_ui->cmbResolution, m_ui->cmbVideoRate, m_ui->cmbFrameRate,
                       m_ui->cmbAudioCoder, m_ui->cmbSampleRate, m_ui->cmbAudioRate, m_ui->cmbChannel})
    c->clear();
  m_inListChange = false;
  m_sizeChosen = false;
  m_formatExtName = ext;
  // These two have a panel of their own, so the common lists stay empty and the [Parameter]
  // section is not read.
  if (ext == "RMVB" || ext == "RA") {
    m_ui->pnRMVB->setVisible(m_ui->chkMoreSet->isChecked());
    m_ui->pnCommon->hide();
    return true;
  }
  m_ui->pnCommon->setVisible(m_ui->chkMoreSet->isChecked());
  m_ui->pnRMVB->hide();
  QString type = QString::fromStdString(file.ReadString("Parameter", "type", "1.1.1")).trimmed();
  if (type == "1.1.1") return false;
  m_formatTypeId = "$" + type;
  if (std::getenv("TESSARO_DEBUG")) std::fprintf(stderr, "---type=0x%s----type\n", m_formatTypeId.toUtf8().constData());
  auto raw = [&](const char* key) { return QString::fromStdString(file.ReadString("Parameter", key, "1.1.1")); };
  bool found = false;
  // Fills a list, appends Auto as the last entry and returns true if Auto became the selection.
  // That happens when the key gave no list or its preset was not found; a preset that was found
  // stays selected. The lists were cleared above, so with no list given Auto stands alone at index
  // 0.
  auto fillWithAuto = [&](QComboBox* c, const char* key) {
    ParamFill fill = FillParam(raw(key));
    bool f = false;
    ApplyFill(c, fill, f);
    c->addItem(AutoText);
    if (!fill.touched || !f) c->setCurrentIndex(c->count() - 1);
    return !fill.touched || !f;
  };
  if (IsAudioExt(ext)) {
    for (QComboBox* c : {m_ui->cmbVideoCoder, m_ui->cmbResolution, m_ui->cmbVideoRate, m_ui->cmbFrameRate}) {
      c->addItem(AutoText);
      c->setCurrentIndex(0);
    }
    m_ui->cmbAspectRatio->setCurrentIndex(0);
    m_ui->cmbVideoForbid->setCurrentIndex(1);
    // Called directly because setCurrentIndex emits nothing when the index is 1 already, and the
    // handler would then not disable the controls. The switch itself is disabled too, as an audio
    // format has no picture to turn on.
    SetVideoControlsEnabled(false);
    m_ui->cmbVideoForbid->setEnabled(false);
  } else {
    // The handler is muted while the switch goes back to No, and the controls are enabled directly
    // below.
    m_inListChange = true;
    m_ui->cmbVideoForbid->setCurrentIndex(0);
    m_inListChange = false;
    SetVideoControlsEnabled(true);
    m_ui->cmbVideoForbid->setEnabled(true);
    ApplyFill(m_ui->cmbVideoCoder, FillParam(raw("vcodec")), found);
    fillWithAuto(m_ui->cmbResolution, "s");
    bool autoRate = fillWithAuto(m_ui->cmbVideoRate, "b");
    fillWithAuto(m_ui->cmbFrameRate, "r");
    if (autoRate) m_ui->cmbVideoQuality->setCurrentIndex(0);
    m_ui->cmbVideoQuality->setCurrentIndex(
        RateToQualityIndex(Entries(m_ui->cmbVideoRate), m_ui->cmbVideoRate->currentIndex()));
  }
  m_ui->cmbAspectRatio->setCurrentIndex(0);
  m_ui->cmbAutoPad->setCurrentIndex(0);
  // Loading a format turns the sound back on. As with the video switch, the handler is muted and
  // the controls are enabled by hand.
  if (m_ui->cmbAudioForbid->currentIndex() == 1) {
    m_inListChange = true;
    m_ui->cmbAudioForbid->setCurrentIndex(0);
    m_inListChange = false;
    SetAudioControlsEnabled(true);
  }
  m_ui->tbVolume->setValue(10);
  m_ui->cmbChannelCollect->setCurrentIndex(0);
  ApplyFill(m_ui->cmbAudioCoder, FillParam(raw("acodec")), found);
  ApplyFill(m_ui->cmbSampleRate, FillParam(raw("ar")), found);
  if (fillWithAuto(m_ui->cmbAudioRate, "ab")) m_ui->cmbAudioQuality->setCurrentIndex(0);
  m_ui->cmbAudioQuality->setCurrentIndex(
      RateToQualityIndex(Entries(m_ui->cmbAudioRate), m_ui->cmbAudioRate->currentIndex()));
  ApplyFill(m_ui->cmbChannel, FillParam(raw("ac")), found);
  // A format that lists just a two-channel entry also gets a mono one. Inserting it at index 0
  // moves the old entry to index 1, and that entry stays the current one.
  if (m_ui->cmbChannel->count() == 1 && m_ui->cmbChannel->currentText().contains('2')) {
    m_ui->cmbChannel->insertItem(0, QStringLiteral("1 (Mono)"));
  }
  return true;
}

// cmbVideoForbid is left out on purpose of this list: it is the switch that calls this method, and
// disabled it could not turn the picture on again.
void TfrmMain::SetVideoControlsEnabled(bool on) {
  for (QComboBox* c :
       {m_ui->cmbVideoCoder, m_ui->cmbResolution, m_ui->cmbVideoRate, m_ui->cmbFrameRate, m_ui->cmbAspectRatio,
        m_ui->cmbAutoPad, m_ui->cmbVideoQuality})
    c->setEnabled(on);
}

void TfrmMain::SetAudioControlsEnabled(bool on) {
  for (QWidget* c : {static_cast<QWidget*>(m_ui->cmbAudioCoder), static_cast<QWidget*>(m_ui->cmbSampleRate),
                     static_cast<QWidget*>(m_ui->cmbAudioRate), static_cast<QWidget*>(m_ui->cmbChannel),
                     static_cast<QWidget*>(m_ui->cmbChannelCollect), static_cast<QWidget*>(m_ui->tbVolume),
                     static_cast<QWidget*>(m_ui->imgSpeaker), static_cast<QWidget*>(m_ui->cmbAudioQuality)})
    c->setEnabled(on);
}

// Keeps linked lists in step: a rate sets its quality, a quality sets its rate, and a forbid
// switch enables or disables its group. m_inListChange breaks the circle; without it a chosen rate
// would move the quality, whose own change would then move the rate again.
void TfrmMain::cmbVideoCoderChange() {
  if (m_inListChange) return;
  QObject* s = sender();
  m_inListChange = true;
  if (s == m_ui->cmbVideoRate) {
    m_ui->cmbVideoQuality->setCurrentIndex(
        RateToQualityIndex(Entries(m_ui->cmbVideoRate), m_ui->cmbVideoRate->currentIndex()));
  } else if (s == m_ui->cmbAudioRate) {
    m_ui->cmbAudioQuality->setCurrentIndex(
        RateToQualityIndex(Entries(m_ui->cmbAudioRate), m_ui->cmbAudioRate->currentIndex()));
  } else if (s == m_ui->cmbVideoQuality) {
    m_ui->cmbVideoRate->setCurrentIndex(
        QualityToRateIndex(m_ui->cmbVideoQuality->currentIndex(), Entries(m_ui->cmbVideoRate)));
  } else if (s == m_ui->cmbAudioQuality) {
    m_ui->cmbAudioRate->setCurrentIndex(
        QualityToRateIndex(m_ui->cmbAudioQuality->currentIndex(), Entries(m_ui->cmbAudioRate)));
  } else if (s == m_ui->cmbVideoForbid || s == m_ui->cmbAudioForbid) {
    QComboBox* self = static_cast<QComboBox*>(s);
    QComboBox* other = s == m_ui->cmbVideoForbid ? m_ui->cmbAudioForbid : m_ui->cmbVideoForbid;
    // Picture and sound cannot both be forbidden, so the switch just changed goes back to No. Its
    // controls need no update, as they are disabled further down, after this test.
    if (self->currentIndex() == 1 && other->currentIndex() == 1) {
      self->setCurrentIndex(0);
      // Released before the message box, whose event loop would otherwise run with the list
      // handler still muted.
      m_inListChange = false;
      ShowLangMessage(this, "strForbiddenVideoAndAudio", "msgMain", MsgIcon::Warning);
      return;
    }
    if (s == m_ui->cmbVideoForbid) SetVideoControlsEnabled(self->currentIndex() != 1);
    else SetAudioControlsEnabled(self->currentIndex() != 1);
  }
  m_inListChange = false;
}

// Copies the page's widgets into the parameter block, texts as displayed, so a list on Auto hands
// over that word. The extension decides which half of the block is written; the other half keeps
// its earlier values.
bool TfrmMain::SaveOutputSettings(TSelectFormatParam& p) {
  p.extension = m_formatExtName;
  p.typeId = m_formatTypeId;
  if (p.extension != "RMVB") {
    p.videoOff = m_ui->cmbVideoForbid->currentIndex();
    p.audioOff = m_ui->cmbAudioForbid->currentIndex();
    p.autoPad = m_ui->cmbAutoPad->currentIndex();
    p.sizeChosen = m_sizeChosen;
    p.channelCollect = m_ui->cmbChannelCollect->currentIndex();
    p.videoCodec = m_ui->cmbVideoCoder->currentText();
    p.pictureSize = m_ui->cmbResolution->currentText();
    p.videoBitrate = m_ui->cmbVideoRate->currentText();
    p.frameRate = m_ui->cmbFrameRate->currentText();
    p.aspectRatio = m_ui->cmbAspectRatio->currentText();
    p.audioCodec = m_ui->cmbAudioCoder->currentText();
    p.sampleRate = m_ui->cmbSampleRate->currentText();
    p.audioBitrate = m_ui->cmbAudioRate->currentText();
    p.channels = m_ui->cmbChannel->currentText();
    p.volume = m_ui->tbVolume->value();
  } else {
    p.rmvbCompressIndex = m_ui->cmbRMVBCompress->currentIndex();
    p.rmvbCompress = m_ui->cmbRMVBCompress->currentText();
    p.rmvbQualityIndex = m_ui->cmbRMVBQuality->currentIndex();
    p.rmvbQuality = m_ui->cmbRMVBQuality->currentText();
    if (m_ui->rdRMVBCustom->isChecked()) {
      bool ok;
      int w = m_ui->edRMVBWidth->text().toInt(&ok);
      // Text that is not a whole number, such as "72a", leaves the earlier width in place, and the
      // same goes for the height.
      if (ok) p.rmvbWidth = w;
      int h = m_ui->edRMVBHeight->text().toInt(&ok);
      if (ok) p.rmvbHeight = h;
    }
  }
  return true;
}

void TfrmMain::ShowSourceInfo(const QString& videoPath) {
  std::string ansi;
  if (!ToAnsiPath(videoPath, ansi)) return;
  int32_t h = AV_Open();
  if (!h) return;
  AVFileInfo f;
  AVAudioInfo a;
  AVVideoInfo v;
  bool ok = AV_SetInputpath(h, ansi.c_str()) && AV_GetInputFileAttr(h, &f, &a, &v);
  // Closed before the result is looked at, so success and failure both release the handle. The
  // three structures are local copies and stay readable.
  AV_Close(h);
  if (!ok) return;
  const QString kbps = ReadLangText("msgMain", "strKbps"), fps = ReadLangText("msgMain", "strFps"),
                hz = ReadLangText("msgMain", "strHZ");
  // The length is capped at 64 so that a codec name filling its field without a terminator is not
  // read past its end.
  m_ui->lblOriginal_VideoCode->setText(QString::fromLatin1(v.codec, int(strnlen(v.codec, 64))));
  m_ui->lblOriginal_VideoSize->setText(QString::asprintf("%d x %d", v.width, v.height));
  // Bits per second become whole kilobits by integer division, so 1250500 shows as 1250, and a
  // negative rate shows as 0.
  m_ui->lblOriginal_VideoRate->setText(QString::number(std::max(0, v.bitrate / 1000)) + " " + kbps);
  m_ui->lblOriginal_FrameRate->setText(QString::asprintf("%.2f", v.frameRate) + " " + fps);
  m_ui->lblOriginal_Aspect->setText(v.aspectRatio == 0 ? QStringLiteral("N/A")
                                                        : QString::asprintf("%.2f", v.aspectRatio));
  m_ui->lblOriginal_AudioCode->setText(" " + QString::fromLatin1(a.codec, int(strnlen(a.codec, 64))));
  m_ui->lblOriginal_SampleRate->setText(" " + QString::number(a.sampleRate) + " " + hz);
  m_ui->lblOriginal_AudioRate->setText(" " + QString::number(std::max(0, a.bitrate / 1000)) + " " + kbps);
  m_ui->lblOriginal_Channel->setText(" " + QString::number(a.channels));
}

// Preselects the encoders that match the source's own codecs; a codec with no match leaves the
// list's selection unchanged.
void TfrmMain::SelectSourceCoders(const AVVideoInfo& video, const AVAudioInfo& audio) {
  auto pick = [](QComboBox* c, QString codec, bool audioNames) {
    codec = codec.toLower();
    // An empty name is contained in every string, so without this test the second loop would
    // select the first entry.
    if (codec.isEmpty()) return;
    auto name = [&](int i) {
      QString t = c->itemText(i).toLower();
      if (audioNames) {
        // The list's encoder names are translated to the codec names of the source: an entry
        // "wma8x" is compared as "wmav2".
        if (t == "mpeg4aac_qt") t = "mpeg4aac";
        else if (t == "wma7x") t = "wmav1";
        else if (t == "wma8x") t = "wmav2";
        else if (t == "wma9x") t = "wmav3";
      }
      return t;
    };
    // Whole names are tried over the full list before parts of names. Otherwise "mpeg4" could
    // settle on an earlier "msmpeg4" although the exact entry follows.
    for (int i = 0; i < c->count(); ++i)
      if (name(i) == codec) return c->setCurrentIndex(i);
    for (int i = 0; i < c->count(); ++i)
      if (name(i).contains(codec)) return c->setCurrentIndex(i);
  };
  pick(m_ui->cmbVideoCoder, QString::fromLatin1(video.codec, int(strnlen(video.codec, 64))), false);
  pick(m_ui->cmbAudioCoder, QString::fromLatin1(audio.codec, int(strnlen(audio.codec, 64))), true);
}

void TfrmMain::ReplaceOutputExtension() {
  // btnBrowseClick sets Tag to 1 when a file is picked. Until then the field may hold the tip text
  // from LoadCaptions, which must not get an extension.
  if (m_ui->edOutput->property("Tag").toInt() != 1) return;
  QString text = m_ui->edOutput->text().trimmed();
  QFileInfo info(text);
  QString name = info.fileName();
  // The dot is searched in the file name alone, so a dot in a folder name does no harm. For
  // "/out/my.clip.avi" the name has 11 characters with the last dot at 7; chopping 4 leaves
  // "/out/my.clip", and a target of MP4 gives "/out/my.clip.mp4".
  int dot = name.lastIndexOf('.');
  if (dot >= 0) text.chop(name.size() - dot);
  m_ui->edOutput->setText(text + "." + m_ui->lblDestFormat->text().toLower());
}

// Index 0 keeps the source's format and takes the extension from m_videoFile; the other choice
// uses the format held in m_formatParam. ReplaceOutputExtension comes last because it reads the
// label set here.
void TfrmMain::cmbFormatTypeChange() {
  if (m_ui->cmbFormatType->currentIndex() != 0) {
    m_ui->lblDestFormat->setText(m_formatParam.extension);
    m_ui->btnSelectFormat->setEnabled(true);
    m_ui->chkMoreSet->setEnabled(true);
    chkMoreSetClick();
  } else {
    m_ui->lblDestFormat->setText(GetUpperExt(m_videoFile));
    m_ui->btnSelectFormat->setEnabled(false);
    m_ui->chkMoreSet->setEnabled(false);
    m_ui->pnCommon->hide();
    m_ui->pnRMVB->hide();
  }
  ReplaceOutputExtension();
}

void TfrmMain::chkMoreSetClick() {
  if (!m_ui->chkMoreSet->isChecked()) {
    m_ui->pnCommon->hide();
    m_ui->pnRMVB->hide();
    return;
  }
  // RA shows the RMVB panel here too, as loading its format file does.
  bool rmvb = m_formatParam.extension == "RMVB" || m_formatParam.extension == "RA";
  m_ui->pnCommon->setVisible(!rmvb);
  m_ui->pnRMVB->setVisible(rmvb);
}

void TfrmMain::btnSelectFormatClick() {
  if (!m_chooser) return;
  QPointer<TfrmMain> self(this);
  // m_formatParam supplies the preselected type and format and is also handed over by address, so
  // what the chooser writes there is read back from the same member after exec().
  m_chooser->SetInputs(m_formatParam.format.index, m_formatParam.format.format.id, &m_formatParam);
  m_openDialogs.push_back(m_chooser.data());
  m_chooser->exec();
  if (!self) return;
  m_ui->lblDestFormat->setText(m_formatParam.extension.toUpper());
  ReplaceOutputExtension();
}

void TfrmMain::btnBrowseClick() {
  QPointer<TfrmMain> self(this);
  QString ext = m_ui->lblDestFormat->text().toLower();
  // The form is the dialog's parent, so destroying the form while exec() runs deletes the dialog
  // too. Both pointers are therefore tested before use, and the delete at the end is reached only
  // while the dialog still exists.
  QPointer<QFileDialog> dialog = new QFileDialog(this);
  dialog->setObjectName("SaveDialog");
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setNameFilter("*." + ext + " (*." + ext + ")");
  dialog->setDefaultSuffix(ext);
  QString folder = QFileInfo(m_ui->edOutput->text()).absolutePath();
  // Starts in the folder of the current output if there is one; with an empty field or a missing
  // folder the dialog keeps its own default.
  if (!m_ui->edOutput->text().isEmpty() && QFileInfo(folder).isDir()) dialog->setDirectory(folder);
  m_openDialogs.push_back(dialog.data());
  int rc = dialog->exec();
  if (!self || !dialog) return;
  if (rc == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
    m_ui->edOutput->setText(dialog->selectedFiles().first());
    m_ui->edOutput->setProperty("Tag", 1);
  }
  delete dialog;
}

void TfrmMain::btnFindTargetClick() {
  // The file manager on the output's folder; no command line is built.
  QString path = m_ui->edOutput->text().trimmed();
  // An empty field or a bare file name is not an absolute path and opens nothing.
  if (!QDir::isAbsolutePath(path)) return;
  QFileInfo info(path);
  QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}

// setChecked does not emit clicked, so this handler and the one for the custom size do not call
// each other.
void TfrmMain::rdRMVBOriginalClick() {
  m_ui->edRMVBWidth->setEnabled(false);
  m_ui->edRMVBHeight->setEnabled(false);
  m_ui->rdRMVBCustom->setChecked(false);
}

void TfrmMain::rdRMVBCustomClick() {
  m_ui->edRMVBWidth->setEnabled(true);
  m_ui->edRMVBHeight->setEnabled(true);
  m_ui->rdRMVBOriginal->setChecked(false);
}

// ---- conversion ----

namespace {
// postEvent may be called from another thread and takes ownership of the new event, so the
// callback needs no lock and no delete.
void PostStarted(void* form) {
  QCoreApplication::postEvent(static_cast<QObject*>(form), new WindowMessage(WM_CONVERT_STARTED, 0, 0));
}
}  // namespace

void TfrmMain::StartConversion() {
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread
  // terminates the process.
  if (m_convertThread.joinable()) m_convertThread.join();
  // A stopped run leaves this flag set, so it must be cleared before the new thread starts.
  m_convert.cancelled = false;
  m_convert.ranAndFailed = false;
  SaveOutputSettings(m_formatParam);
  SetProgress(0);
  // The widgets are read here, on the form's thread; the job is then moved into the lambda, so
  // building it is not left to the worker.
  ConversionJob job;
  job.output = m_ui->edOutput->text();
  job.videoFile = m_videoFile;
  job.targetExt = m_ui->lblDestFormat->text().toLower();
  job.keepFormat = m_ui->cmbFormatType->currentIndex() == 0;
  job.param = m_formatParam;
  job.music = MixList(0);
  job.records = MixList(1);
  job.disableOriginalAudio = m_ui->chkDiableOriginalAudio->isChecked();
  // Posting the result is the thread's last act, also on the branch that converts nothing, because
  // ConvertDone is what enables the page's buttons again. The form must outlive the thread, which
  // the join in Shutdown ensures.
  m_convertThread = std::thread([this, job = std::move(job)] {
    // No RMVB engine: the page still gets its end message.
    int32_t result = job.targetExt == "rmvb" ? kConvertFailed : RunConversion(job, m_convert, PostStarted, this);
    QCoreApplication::postEvent(this, new WindowMessage(WM_CONVERT_DONE, result, 0));
  });
}

// Polls the worker once a second, from the WM_CONVERT_STARTED message until ConvertDone stops the
// timer.
void TfrmMain::TimerConvertTick() { SetProgress(m_convert.Progress()); }

// True means that the user chose Yes; a question that could not be put counts as No. The name
// "AbortQuestion" must match the one ConvertDone searches for, or a question left open would
// outlast the conversion.
bool TfrmMain::AskAbort() {
  int answer = 0;
  if (!AskQuestion("AbortQuestion", "strAbortConvert", QMessageBox::Yes | QMessageBox::No, answer)) return false;
  return answer == QMessageBox::Yes;
}

void TfrmMain::btnStopConvertClick() {
  // If the conversion ends while the question is open, ConvertDone answers it with No and nothing
  // is stopped here.
  if (m_convert.IsRunning() && !AskAbort()) return;
  m_convert.cancelled = true;
  m_convert.Stop();
}

// Returns false when the user wants the conversion to go on. Otherwise it asks for the stop and
// sets m_closing, so the end message shows no result box; waiting for the thread is left to
// ConvertDone or Shutdown.
bool TfrmMain::QueryAbortConversion() {
  if (m_convert.IsRunning()) {
    if (!AskAbort()) return false;
    m_convert.cancelled = true;
    m_convert.Stop();
  }
  m_closing = true;
  return true;
}

void TfrmMain::ConvertDone(int result) {
  // Stopped first, so that a late tick cannot replace the final 100 with an older value.
  m_timerConvert.stop();
  // A stop question still open has nothing left to stop: answered No.
  for (QMessageBox* question : findChildren<QMessageBox*>("AbortQuestion", Qt::FindDirectChildrenOnly))
    question->done(QMessageBox::No);
  if (m_closing) {
    if (m_convertThread.joinable()) m_convertThread.join();
    return;
  }
  // The bar is filled whatever the result was; the text in the box tells how the run ended.
  SetProgress(100);
  m_ui->btnReturn->show();
  m_ui->btnStopConvert->hide();
  // The wait is short, since the thread posted this message as its last step. Joining before
  // ConvertResultText means that the worker no longer writes to m_convert while it is read.
  if (m_convertThread.joinable()) m_convertThread.join();
  m_ui->btnBackStep3->setEnabled(true);
  m_ui->btnReturn->setEnabled(true);
  m_ui->btnOpenOutFolder->show();
  const QString info = ConvertResultText(result, m_convert);
  QPointer<TfrmMain> self(this);
  QPointer<TfrmConvertResult> box = new TfrmConvertResult(this, this);
  box->SetInfo(info);
  m_openDialogs.push_back(box.data());
  box->raise();
  box->exec();
  // The box is a child of the form, so it may already have been deleted along with it during
  // exec().
  if (self && box) delete box;
}

// ---- page layout ----

void TfrmMain::LayoutPages() {
  // Computes the pages' geometry from the form's size. Many lines read a position set a few lines
  // earlier, so moving a statement can place a widget by a stale value.
  auto* u = m_ui.get();
  const int W = width(), H = height();
  // Puts w's right edge gap pixels left of x and keeps its y, which is why callers set y first
  // with move(0, y). With x 900, a width of 100 and a gap of 30 the widget lands at 770.
  auto rightAlign = [](QWidget* w, int x, int gap) { w->move(x - w->width() - gap, w->y()); };
  // Add-file page.
  u->pnAddFile->setGeometry(0, 0, W, H);
  u->btnAddFileNextStep->move(0, H - u->btnAddFileNextStep->height() - 10);
  rightAlign(u->btnAddFileNextStep, W, 30);
  u->btnAddFile->move(30, 30);
  u->edFile->move(u->btnAddFile->geometry().right() + 1 + 10, 0);
  CentreOn(u->edFile, u->btnAddFile);
  u->edFile->resize(W - u->edFile->x() - u->btnAddFile->x(), u->edFile->height());
  const int addBottom = u->btnAddFile->y() + u->btnAddFile->height();
  // Centres the 374 high player between the add button and the next button. With addBottom 60 and
  // the next button at y 560 it starts at 60 + (500 - 374) / 2 = 123.
  u->pnPlayer->setGeometry(W - u->pnPlayer->width() - 25,
                           addBottom + (u->btnAddFileNextStep->y() - addBottom - 374) / 2, u->pnPlayer->width(), 374);
  // The info panel lines up with the file field if it fits beside the player, else with the button
  // further left. A player 400 wide needs 485 + 400 + 20 = 905, so a field 920 wide is enough and
  // one 900 wide is not.
  int infoLeft = 485 + u->pnPlayer->width() + 20 < u->edFile->width() ? u->edFile->x() : u->btnAddFile->x();
  u->pnVideoInfo->setGeometry(infoLeft, u->pnPlayer->y(), 485, 372);
  LayoutVideoInfo();

  // Edit page.
  u->pnStep1->setGeometry(0, 0, W, H);
  u->pnSettings->setGeometry(10, H - 210, W - 20, 200);
  m_timelineWidth = u->pnSettings->width() - 30;
  u->btnNextStep->move(0, u->pnMusic->y() + u->pnSettings->y() + u->btnNewMusic->y());
  rightAlign(u->btnNextStep, u->pnSettings->x() + u->Shape2_TabBottom->x() + u->Shape2_TabBottom->width(), 6);
  u->btnBackStep->move(0, u->btnNextStep->y());
  rightAlign(u->btnBackStep, u->btnNextStep->x(), 10);
  u->btnNextStep->raise();
  u->btnBackStep->raise();
  // At least 1, so a low window cannot give the player an empty or negative area. The width
  // follows at 4:3, multiplying first because 4 / 3 alone is 1 in integers: a height of 400 gives
  // 1600 / 3 = 533.
  int cutHeight = std::max(1, u->pnSettings->y() - u->pnPlayCtrl->height() - 50);
  int cutWidth = cutHeight * 4 / 3;
  u->pnCutPlay->setGeometry((W - cutWidth) / 2, 22, cutWidth, cutHeight);
  if (m_playerReady) {
    // The player draws at a size of its own and must be told of the new one. While nothing plays
    // no new frame would arrive, so the current one is drawn again.
    VideoPlayer_Resize(0, 0, cutWidth, cutHeight);
    if (m_playerHandle && !m_isPlaying) ShowFrameAt(m_curPosition);
  }
  // Needs pnCutPlay in place, and must come before the control bar, which takes its left edge from
  // imgLeft.
  LayoutPreviewFrame();
  u->imgCtrlBottom->setGeometry(u->imgLeft->x() + 3, u->pnCutPlay->y() + u->pnCutPlay->height(),
                                u->pnCutPlay->width() + 14, u->imgCtrlBottom->height());
  u->imgCtrlBottom->raise();
  u->pnPlayCtrl->setGeometry(u->imgCtrlBottom->x(), u->imgCtrlBottom->y() + 6, u->imgCtrlBottom->width(),
                             u->pnPlayCtrl->height());
  u->pnPlayCtrl->raise();
  LayoutPlayControls();
  LayoutTimeline();

  // Output page.
  u->pnStep2->setGeometry(0, 0, W, H);
  u->btnNextStep2->move(0, H - u->btnNextStep2->height() - 15);
  rightAlign(u->btnNextStep2, W, 10);
  u->btnBackStep2->move(0, u->btnNextStep2->y());
  rightAlign(u->btnBackStep2, u->btnNextStep2->x(), 10);
  u->lblOutPut_Tip->move(50, 38);
  u->edOutput->move(u->lblOutPut_Tip->x() + u->lblOutPut_Tip->width() + 5, 0);
  CentreOn(u->edOutput, u->lblOutPut_Tip);
  u->edOutput->resize(W - u->lblOutPut_Tip->x() - u->edOutput->x(), u->edOutput->height());
  // Takes its y here so that btnFindTarget can be centred on it; the final x follows below, once
  // btnFindTarget has its place at the field's right end.
  u->btnBrowse->move(0, u->edOutput->y() + (u->edOutput->height() - u->btnBrowse->height()) / 2 + 1);
  u->btnFindTarget->move(u->edOutput->x() + u->edOutput->width() - u->btnFindTarget->width() - 2, 0);
  CentreOn(u->btnFindTarget, u->btnBrowse);
  u->btnBrowse->move(u->btnFindTarget->x() - u->btnBrowse->width(), u->btnBrowse->y());
  u->btnBrowse->raise();
  u->btnFindTarget->raise();
  u->cmbFormatType->setGeometry(u->edOutput->x(), u->edOutput->y() + u->edOutput->height() + 30,
                                u->edOutput->width(), u->cmbFormatType->height());
  u->lblDestFormat_Tip->move(u->lblOutPut_Tip->x(), 0);
  CentreOn(u->lblDestFormat_Tip, u->cmbFormatType);
  u->lblDestFormat->move(u->cmbFormatType->x(), u->cmbFormatType->y() + u->cmbFormatType->height() + 30);
  u->btnSelectFormat->move(u->lblDestFormat->x() + 90, 0);
  CentreOn(u->btnSelectFormat, u->lblDestFormat);
  u->chkMoreSet->move(u->btnSelectFormat->x() + u->btnSelectFormat->width() + 30, 0);
  CentreOn(u->chkMoreSet, u->btnSelectFormat);
  const int selBottom = u->btnSelectFormat->y() + u->btnSelectFormat->height();
  // Centred under the format list and between the select button and the back button, using the
  // size that LayoutOutputPage gave the panel.
  u->pnCommon->move(u->cmbFormatType->x() + (u->cmbFormatType->width() - u->pnCommon->width()) / 2,
                    selBottom + (u->btnBackStep2->y() - selBottom - u->pnCommon->height()) / 2);
  u->pnCommon_Simple->setGeometry(0, u->pnCommon_Simple->y(), u->pnCommon->width(),
                                  std::max(0, u->pnCommon->height() - u->cmbVideoQuality->y() - 3));
  u->pnRMVB->move(u->pnCommon->x() + (u->pnCommon->width() - u->pnRMVB->width()) / 2, u->pnCommon->y());

  // Progress page.
  u->pnStep3->setGeometry(0, 0, W, H);
  u->lblTotal_Tip->move(50, 150);
  u->pbTotal->setGeometry(u->lblTotal_Tip->x(), u->lblTotal_Tip->y() + u->lblTotal_Tip->height() + 20, W - 100,
                          u->pbTotal->height());
  u->lblTotalPbHint->move(u->pbTotal->x() + u->pbTotal->width() - u->lblTotalPbHint->width(), u->lblTotal_Tip->y());
  const int pbBottom = u->pbTotal->y() + u->pbTotal->height();
  // This button and btnStopConvert share one spot: GotoPage shows the stop button when converting
  // starts, and ConvertDone swaps them.
  u->btnOpenOutFolder->move((W - u->btnOpenOutFolder->width()) / 2, pbBottom + 60);
  u->btnStopConvert->move((W - u->btnStopConvert->width()) / 2, pbBottom + 60);
  u->btnReturn->move(0, H - u->btnReturn->height() - 20);
  rightAlign(u->btnReturn, W, 25);
  u->btnBackStep3->move(0, u->btnReturn->y());
  rightAlign(u->btnBackStep3, u->btnReturn->x(), 10);
  u->Shape3->setGeometry(u->Shape3->x(), u->Shape3->y(), W - 2 * u->Shape3->x(), u->btnBackStep3->y() - 28);
  QCoreApplication::processEvents();
}

void TfrmMain::LayoutVideoInfo() {
  auto* u = m_ui.get();
  u->imgVideoInfoBottom->setGeometry(0, 0, u->pnVideoInfo->width(), u->pnVideoInfo->height());
  // The panel is split into ten bands, and row k starts at k * r. At the 372 pixels LayoutPages
  // sets, r is 37, so a label 17 high in row 3 lands at 111 + 10 = 121.
  const int r = u->pnVideoInfo->height() / 10;
  u->lblVideoInfo->move(25, r - 10);
  struct Row {
    QLabel* label;
    QLineEdit* edit;
  };
  const Row rows[] = {{u->lblVideoCode, u->edVideoCode},   {u->lblVideoRate, u->edVideoRate1},
                      {u->lblVideoFrame, u->edVideoFrame}, {u->lblVideoSize, u->edVideoSize},
                      {nullptr, nullptr},                  {u->lblAudioCode, u->edAudioCode},
                      {u->lblAudioRate, u->edAudioRate1},  {u->lblAudioSample, u->edAudioSample},
                      {u->lblChannel, u->edAudioChannel}};
  for (int k = 1; k <= 9; ++k) {
    const Row& row = rows[k - 1];
    // The empty fifth entry reserves a band for the audio heading between the video rows and the
    // audio rows.
    if (!row.label) {
      u->lblAudioInfo->move(u->lblVideoInfo->x(), 5 * r + u->lblAudioInfo->height() / 2);
      continue;
    }
    const int h = row.label->height();
    int top = k * r + (r - h) / 2;
    if (k == 1) top += 10;
    if (k == 2) top += 5;
    row.label->move(35, top);
    row.edit->move(row.label->x() + 90, 0);
    row.edit->resize(u->pnVideoInfo->width() - row.edit->x() - 20, row.edit->height());
    CentreOn(row.edit, row.label);
  }
  u->imgVideoInfoBottom->lower();
}

// Draws the frame around the picture and the control bar together. The corners are placed first
// and the edges read their positions. For a picture at y 22 and 400 high with a bar of 40, the
// lower corners sit at 462 and the side edges are 440 high.
void TfrmMain::LayoutPreviewFrame() {
  auto* u = m_ui.get();
  const QRect cut = u->pnCutPlay->geometry();
  const int ctrlH = u->pnPlayCtrl->height();
  u->imgLeftTop->move(cut.x() - u->imgLeftTop->width(), cut.y() - u->imgLeftTop->height());
  u->imgRightTop->move(cut.x() + cut.width(), u->imgLeftTop->y());
  u->imgLeftBottom->move(u->imgLeftTop->x(), cut.y() + cut.height() + ctrlH);
  u->imgRightBottom->move(u->imgRightTop->x(), u->imgLeftBottom->y());
  u->imgTop->setGeometry(u->imgLeftTop->x() + u->imgLeftTop->width(), u->imgLeftTop->y(), cut.width(),
                         u->imgTop->height());
  u->imgBottom->setGeometry(u->imgTop->x(), u->imgLeftBottom->y(), u->imgTop->width(), u->imgBottom->height());
  u->imgLeft->setGeometry(u->imgLeftTop->x(), u->imgLeftTop->y() + u->imgLeftTop->height(), u->imgLeft->width(),
                          cut.height() + ctrlH);
  u->imgRight->setGeometry(u->imgRightBottom->x(), u->imgLeft->y(), u->imgRight->width(), u->imgLeft->height());
}

void TfrmMain::LayoutPlayControls() {
  auto* u = m_ui.get();
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  // The form's own colour shows nowhere: every page paints its white.
  for (QWidget* p : {u->pnAddFile, u->pnStep1, u->pnStep2, u->pnStep3}) {
    QPalette white = p->palette();
    white.setColor(QPalette::Window, Qt::white);
    p->setPalette(white);
    p->setAutoFillBackground(true);
  }
  const int barH = u->pnPlayCtrl->height();
  u->btnPlay->move(7, (barH - u->btnPlay->height()) / 2);
  // Pause lies exactly over Play, so the two must not be visible together; InitPages starts with
  // Pause hidden.
  u->btnPause->move(u->btnPlay->pos());
  u->btnStop->move(u->btnPlay->x() + u->btnPlay->width() + 10, 0);
  CentreOn(u->btnStop, u->btnPlay);
  u->btnPreview->move(u->pnPlayCtrl->width() - u->btnPreview->width() - 5, 0);
  CentreOn(u->btnPreview, u->btnPlay);
  const int stopRight = u->btnStop->x() + u->btnStop->width();
  const int gap = u->btnPreview->x() - stopRight;
  // Centres both times and the split between Stop and Preview; the 6 is the two gaps of 3, and the
  // total's label is taken to be as wide as the current one. With stopRight 80, a gap of 500,
  // labels 60 wide and a split of 6, x is 80 + 368 / 2 = 264.
  u->lblCurrentTime->move(stopRight + (gap - 6 - 2 * u->lblCurrentTime->width() - u->lblSplit->width()) / 2, 0);
  u->lblSplit->move(u->lblCurrentTime->x() + u->lblCurrentTime->width() + 3, 0);
  u->lblTotalTime->move(u->lblSplit->x() + u->lblSplit->width() + 3, 0);
  for (QWidget* w : {u->lblCurrentTime, u->lblSplit, u->lblTotalTime}) CentreOn(w, u->btnStop);
}

}  // namespace tessaro
