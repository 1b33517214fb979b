// Page 1: adding the video (file dialog, dropped files, the adding box), its
// information boxes and the small preview; opening it on the edit page.
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <cstring>

#include "dubbing/controls/datetime.h"
#include "dubbing/controls/labelduration.h"
#include "dubbing/forms/loadfilefrm.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/media_probe.h"
#include "dubbing/shared.h"
#include "platform/lumaro/lumaro.h"
#include "platform/mivaro/mivaro.h"
#include "studio/account/window_placement.h"
#include "ui_mainfrm.h"

namespace tessaro {

namespace {
// Takes a video from the file dialog or from a drop and makes it the form's current one. Both ways
// meet in AddVideoToPage, which runs AddVideoFile; the box opened there is handed LoadVideoFile as
// a callback, and that fills m_videoFile, m_totalTimeMs and m_formatParam. OpenTimelineVideo later
// opens the same m_videoFile in the edit page's player and starts an empty timeline. Modal boxes
// and event handling can free the form meanwhile, so a QPointer to it is tested before members are
// used again.
QString CodecName(const char (&codec)[64]) { return QString::fromLatin1(codec, int(strnlen(codec, sizeof codec))); }
}  // namespace

void TfrmMain::InitAddFile() {
  connect(m_ui->btnAddFile, &QPushButton::clicked, this, &TfrmMain::btnAddFileClick);
  ShowVideoInfo(nullptr, nullptr);
  InitSmallPreview();
}

// The handle doubles as the guard: a second call keeps the existing control, and FreeSmallPreview
// sets it back to 0 so that a new one can be made.
void TfrmMain::InitSmallPreview() {
  if (m_smallPlayerCtrl) return;
  m_smallPlayerCtrl = MRQ_InitPlayerCtrl(reinterpret_cast<intptr_t>(window()), reinterpret_cast<intptr_t>(m_ui->pnPlayer));
  MRQ_SetPosAndSize(0, 0, m_ui->pnPlayer->width(), m_ui->pnPlayer->height());
}

void TfrmMain::FreeSmallPreview() {
  if (m_smallPlayerCtrl) MRQ_DestoryPlayerCtrl();
  m_smallPlayerCtrl = 0;
}

// The two groups are filled independently, so a video without sound shows dashes for the audio
// alone. Either pointer may be null. A video stream counts only with a codec name and a width and
// height other than 0; for audio the codec name is enough.
void TfrmMain::ShowVideoInfo(const AVVideoInfo* video, const AVAudioInfo* audio) {
  auto* u = m_ui.get();
  const QString kbps = ReadLangText("msgMain", "strKbps");
  if (video && !CodecName(video->codec).isEmpty() && video->width != 0 && video->height != 0) {
    u->edVideoCode->setText(" " + CodecName(video->codec));
    u->edVideoRate1->setText(" " + QString::number(video->bitrate / 1000) + " " + kbps);
    // Two decimals keep close rates apart: 23.976 is shown as 23.98 and 24 as 24.00.
    u->edVideoFrame->setText(" " + QString::asprintf("%.2f", video->frameRate) + " " + ReadLangText("msgMain", "strfps"));
    u->edVideoSize->setText(" " + QString::asprintf("%d x %d", video->width, video->height));
  } else {
    for (QLineEdit* e : {u->edVideoCode, u->edVideoRate1, u->edVideoFrame, u->edVideoSize}) e->setText(" ---");
  }
  if (audio && !CodecName(audio->codec).isEmpty()) {
    u->edAudioCode->setText(" " + CodecName(audio->codec));
    u->edAudioSample->setText(" " + QString::number(audio->sampleRate) + " " + ReadLangText("msgMain", "strHZ"));
    u->edAudioRate1->setText(" " + QString::number(audio->bitrate / 1000) + " " + kbps);
    u->edAudioChannel->setText(" " + QString::number(audio->channels));
  } else {
    for (QLineEdit* e : {u->edAudioCode, u->edAudioSample, u->edAudioRate1, u->edAudioChannel}) e->setText(" ---");
  }
}

// Probes first and changes no member when that fails, so a video added earlier stays the current
// one.
bool TfrmMain::LoadVideoFile(const QString& path) {
  AVFileInfo f;
  AVVideoInfo v;
  AVAudioInfo a;
  if (!ProbeMediaFile(path, &f, &v, &a)) return false;
  QStringList captions;
  for (const FormatType& t : LoadFormatTypes(CataloguePath())) captions << t.name;
  // Without a default entry the avi format is taken; the video still counts as added.
  FindDefaultFormat(CataloguePath(), HostFolder(), captions, GetUpperExt(path), CodecName(v.codec), m_formatParam);
  // Reads the file named by the format just chosen, so it has to follow FindDefaultFormat; the
  // settings are saved after both steps.
  LoadFormatFile(m_formatParam.format.format.file);
  SelectSourceCoders(v, a);
  SaveOutputSettings(m_formatParam);
  m_videoFile = path;
  // Microseconds from the probe become milliseconds: 90500000 gives 90500. OpenTimelineVideo
  // replaces this with the player's own length when the player can open the file.
  m_totalTimeMs = f.duration / 1000;
  ShowSourceInfo(path);
  ShowVideoInfo(&v, &a);
  return true;
}

bool TfrmMain::AddVideoFile(const QString& path) {
  QPointer<TfrmMain> self(this);
  QPointer<TfrmLoadFile> box = new TfrmLoadFile(this, path, [this](const QString& p) { return LoadVideoFile(p); });
  m_openDialogs.push_back(box.data());
  box->exec();
  // The box is a child of the form and went with it, so there is nothing left to delete.
  if (!self) return false;
  // A box destroyed while it was open counts as not added; deleting the null pointer afterwards
  // does nothing.
  const bool ok = box && box->Succeeded();
  delete box.data();
  return ok;
}

void TfrmMain::btnAddFileClick() {
  QPointer<TfrmMain> self(this);
  // OpenTimelineVideo frees the clips of both tracks, so the user is asked first, but only when
  // there is a clip to lose.
  if (!m_videoFile.isEmpty() && (!m_musicSegs.empty() || !m_recordSegs.empty())) {
    int answer = 0;
    if (!AskQuestion("ClearSetInfo", "strClearSetInfo", QMessageBox::Ok | QMessageBox::Cancel, answer)) return;
    if (answer != QMessageBox::Ok) return;
  }
  QString file;
  if (!AskOpenFile("OpenVideoDialog", "strFilter", file)) return;
  // An empty name means the dialog was cancelled; a dialog or form that is gone was already caught
  // by the false result.
  if (file.isEmpty()) return;
  QCoreApplication::processEvents();
  if (!self) return;
  if (!AddVideoToPage(file)) return;
  m_previewMode = false;
}

// The result tells whether the form still exists, not whether the video was added: after a failed
// attempt and its warning it is still true.
bool TfrmMain::AddVideoToPage(const QString& path) {
  QPointer<TfrmMain> self(this);
  const bool ok = AddVideoFile(path);
  if (!self) return false;
  if (ok) {
    m_ui->edFile->setText(m_videoFile);
    // The edit page's player may still hold the previous file. Closing it can wait and answer
    // events, hence the test that follows.
    if (m_playerHandle) ClosePlayer();
    if (!self) return false;
    MRQ_SetPlayFile(reinterpret_cast<const char16_t*>(m_videoFile.utf16()));
  } else {
    ShowLangMessage(this, "strAddFailed", "msgMain", MsgIcon::Warning);
    if (!self) return false;
  }
  // The page's own Next button: the new video can go on to the edit page.
  if (!m_videoFile.isEmpty()) m_ui->btnAddFileNextStep->setEnabled(true);
  return true;
}

// Has three outcomes: false when the form or the dialog was destroyed while open, true with an
// empty file on cancel, and true with the chosen path.
bool TfrmMain::AskOpenFile(const char* objectName, const char* filterKey, QString& file) {
  QPointer<TfrmMain> self(this);
  QPointer<QFileDialog> dialog = new QFileDialog(this);
  dialog->setObjectName(objectName);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setNameFilter(ReadLangText("msgMain", filterKey));
  m_openDialogs.push_back(dialog.data());
  int rc = dialog->exec();
  if (!self || !dialog) return false;
  file = rc == QDialog::Accepted && !dialog->selectedFiles().isEmpty() ? dialog->selectedFiles().front() : QString();
  delete dialog.data();
  return true;
}

bool TfrmMain::AskQuestion(const char* objectName, const char* textKey, int buttons, int& answer) {
  QPointer<TfrmMain> self(this);
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, AppTitle(), ReadLangText("msgMain", textKey),
                                              QMessageBox::StandardButtons(buttons), this);
  box->setObjectName(objectName);
  box->setTextFormat(Qt::PlainText);
  PlaceBox(box);
  m_openDialogs.push_back(box.data());
  // Written before the test below, so the caller's variable has to outlive the form; a local one
  // does. The value counts only when the method returns true.
  answer = box->exec();
  if (!self || !box) return false;
  delete box.data();
  return true;
}

// Adds the first dropped file that fits and ignores the rest. When none fits, anyThere decides
// between the two messages.
void TfrmMain::DropFiles(const QStringList& paths) {
  if (paths.isEmpty()) return;
  const QString filter = ReadLangText("msgMain", "strFilter").toUpper();
  QString chosen;
  bool anyThere = false;
  for (const QString& p : paths) {
    const QFileInfo file(p);
    // A folder passes this test and sets anyThere, so dropping only a folder reports a failed
    // adding and not a missing file.
    if (!file.exists() || (file.isFile() && !file.isReadable())) continue;
    anyThere = true;
    if (p.size() <= 255 && file.isFile() && filter.contains(GetUpperExt(p))) {
      chosen = p;
      break;
    }
  }
  if (chosen.isEmpty()) {
    // Nothing of it can be added: no file there to read (gone, not
    // readable), or one of another kind, said as for a picked file.
    ShowLangMessage(this, anyThere ? "strAddFailed" : "strFileMissing", "msgMain", MsgIcon::Warning);
    return;
  }
  // As the add button does: the small preview plays the new video.
  AddVideoToPage(chosen);
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* e) {
  if (m_curPage == 1 && e->mimeData()->hasUrls()) e->acceptProposedAction();
}

// The call is queued with the form as its context, so it is dropped if the form is destroyed
// first.
void TfrmMain::dropEvent(QDropEvent* e) {
  if (m_curPage != 1) return;
  QStringList paths;
  // The paths are copied because the event's data is valid only during this handler. Web addresses
  // are left out, and DropFiles ignores an empty list.
  for (const QUrl& url : e->mimeData()->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  e->acceptProposedAction();
  // Not inside the drop itself: the adding box is modal.
  QMetaObject::invokeMethod(this, [this, paths] { DropFiles(paths); }, Qt::QueuedConnection);
}

void TfrmMain::OpenTimelineVideo() {
  QPointer<TfrmMain> self(this);
  if (m_isPlaying || m_playerHandle) {
    ClosePlayer();
    if (!self) return;
  }
  // With the file gone the method ends here, after the player was closed but with clips and slider
  // as they were.
  if (!QFileInfo::exists(m_videoFile)) return;
  m_dragging = false;
  m_segmentPressed = false;
  std::string ansi;
  m_playerHandle = ToAnsiPath(m_videoFile, ansi) ? VideoPlayer_OpenFile(ansi.c_str()) : 0;
  // A player that cannot open the file keeps the probe's length: Play retries the file.
  if (m_playerHandle) m_totalTimeMs = VideoPlayer_GetTotalTime_InMillisecond(m_playerHandle);
  if (m_playerHandle) VideoPlayer_BrowerFileFrame_InMillisecond(m_playerHandle, 0, 1, 0, 0);
  auto* u = m_ui.get();
  u->lblTotalTime->setText(FormatMilliseconds(m_totalTimeMs));
  for (QWidget* w : {static_cast<QWidget*>(u->btnStop), static_cast<QWidget*>(u->btnPreview),
                     static_cast<QWidget*>(u->btnDeleteMusic), static_cast<QWidget*>(u->btnDeleteRecord)})
    w->setEnabled(false);
  for (QWidget* w : {static_cast<QWidget*>(u->btnPlay), static_cast<QWidget*>(u->btnTabMusic),
                     static_cast<QWidget*>(u->btnTabRecord), static_cast<QWidget*>(u->btnNewMusic),
                     static_cast<QWidget*>(u->btnNextStep)})
    w->setEnabled(true);
  // The clips belong to the timeline being replaced. The selection points at clips in these lists,
  // so it is cleared together with them.
  FreeSegments(m_recordSegs);
  FreeSegments(m_musicSegs);
  m_selMusic = m_selRecord = nullptr;
  ShowDurationInfo(nullptr);
  // The ruler is used on the next line, so LayoutTimeline has to leave m_ruler set.
  if (!m_ruler) LayoutTimeline();
  m_ruler->SetTotalTime(m_totalTimeMs);
  u->imgSlip->show();
  // Needs the new length and the laid-out timeline, since the slider's place is computed from
  // both.
  SetSlipPosition(0, true);
  u->imgSlip->raise();
}

}  // namespace tessaro
