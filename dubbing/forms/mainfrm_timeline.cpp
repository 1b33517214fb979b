// The edit page's timeline: the music and voice-over tracks, their segments,
// the selection, the menus and the time editors of the selected segment.
#include <QCoreApplication>
#include <QFileInfo>
#include <QCursor>
#include <QPointer>
#include <QMenu>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>

#include "dubbing/controls/datetime.h"
#include "dubbing/controls/labelduration.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/forms/volumeratiofrm.h"
#include "dubbing/media_probe.h"
#include "dubbing/shared.h"
#include "dubbing/timeline_model.h"
#include "platform/dorvik/dorvik.h"
#include "ui_mainfrm.h"

namespace tessaro {

// Builds and runs a two-track timeline in which each segment is a child widget of the settings
// panel, and the m_musicSegs and m_recordSegs lists hold plain pointers to them. A segment enters
// through CreateDuration and becomes the selection of its track through SelectDuration, which
// pushes its name, volume and times into the editors. Edits flow back the other way: the time
// editors and the ratio bar write to the current selection, while mouse handlers move the slider
// and refresh the editors. Programmatic updates silence the controls first, so that showing a
// value is not taken for an edit. InitTimeline has to run before the rest, because the other
// methods use the editors, menus and ratio bar it creates.
void TfrmMain::InitTimeline() {
  auto* u = m_ui.get();
  auto makeEditor = [&](QLabel* label, const char* upName, const char* downName,
                        void (TfrmMain::*changed)(int64_t)) {
    auto editor = std::make_unique<TNewDateTime>(true);
    auto* up = new QPushButton(QStringLiteral("▲"), u->gbDurationInfo);
    auto* down = new QPushButton(QStringLiteral("▼"), u->gbDurationInfo);
    up->setObjectName(upName);
    down->setObjectName(downName);
    for (auto* b : {up, down}) {
      b->resize(14, 12);
      // Without this, a click on an arrow would take the keyboard focus away from the field being
      // edited.
      b->setFocusPolicy(Qt::NoFocus);
    }
    editor->SetBackground(VideoImagePath() + "Cut_DateTime_Bottom.png");
    // The editor sits 18 pixels right of its label and is centred on it for a height of 24: a
    // label 16 pixels high puts it 4 pixels above the label's top.
    editor->Build(u->gbDurationInfo, label->x() + label->width() + 18, label->y() + (label->height() - 24) / 2);
    editor->SetSpinButtons(up, down);
    editor->SetEditFont(u->sedExample->font());
    editor->SetBorderColor(QColor(153, 153, 153));
    // The handler is captured by value because the parameter of makeEditor is gone by the time the
    // user edits a time.
    editor->SetOnChange([this, changed](int64_t v) { (this->*changed)(v); });
    return editor;
  };
  m_startEditor = makeEditor(u->lblDurationStartTime, "btnStartUp", "btnStartDown", &TfrmMain::StartTimeChanged);
  m_endEditor = makeEditor(u->lblDurationEndTime, "btnEndUp", "btnEndDown", &TfrmMain::EndTimeChanged);

  m_popCover = new QMenu(this);
  m_popCover->setObjectName("popCover");
  m_popEditDuration = new QMenu(this);
  m_popEditDuration->setObjectName("popEditDuration");
  m_popEditDuration->addAction(QStringLiteral("显示置前"), this, &TfrmMain::BringSelectedToFront);
  m_popEditDuration->addAction(QStringLiteral("删除"), this, &TfrmMain::DeleteSelectedFromMenu);

  connect(u->btnDeleteMusic, &QPushButton::clicked, this, [this] { DeleteSelected(true); });
  connect(u->btnDeleteRecord, &QPushButton::clicked, this, [this] { DeleteSelected(true); });
  connect(u->btnClear, &QPushButton::clicked, this, &TfrmMain::btnClearClick);
  connect(u->btnNewMusic, &QPushButton::clicked, this, &TfrmMain::btnNewMusicClick);
  connect(u->btnTabMusic, &QPushButton::clicked, this, [this] { SelectTab(0); });
  connect(u->btnTabRecord, &QPushButton::clicked, this, [this] { SelectTab(1); });
  // The clicked signal fires for user clicks but not for setChecked, so code that changes this box
  // has to call UpdateNextButton itself.
  connect(u->chkDiableOriginalAudio, &QCheckBox::clicked, this, &TfrmMain::UpdateNextButton);
  for (QPushButton* b : {u->btnTabMusic, u->btnTabRecord}) b->setCheckable(true);
  u->lblRecordBottom->hide();
  // The group's own ratio bar: the selected segment's share against the video's sound.
  m_tbVolumeAspect = new QSlider(Qt::Horizontal, u->gbDurationInfo);
  m_tbVolumeAspect->setObjectName("tbVolumeAspect");
  m_tbVolumeAspect->setRange(0, 100);
  m_tbVolumeAspect->setValue(50);
  const QLabel* tip = u->lblVolumeAspect_Tip;
  m_tbVolumeAspect->setGeometry(tip->x() + tip->width() + 4, tip->y(), 120, tip->height());
  m_lblOriginalVolume = new QLabel(u->gbDurationInfo);
  m_lblOriginalVolume->setObjectName("lblOriginalVolume");
  m_lblNewVolume = new QLabel(u->gbDurationInfo);
  m_lblNewVolume->setObjectName("lblNewVolume");
  m_lblOriginalVolume->setGeometry(m_tbVolumeAspect->geometry().right() + 6, tip->y(), 110, tip->height());
  m_lblNewVolume->setGeometry(m_lblOriginalVolume->geometry().right() + 4, tip->y(), 110, tip->height());
  // The bar shows the inverse of the segment's volume: position 30 stores volume 70. With nothing
  // selected only the two labels change. SetRatioBar blocks this signal when it merely displays a
  // value.
  connect(m_tbVolumeAspect, &QSlider::valueChanged, this, [this](int position) {
    RefreshRatioLabels();
    if (TLabelDuration* s = CurSel()) s->SetVolume(100 - position);
  });
  // Puts the editors and the bar into the state for no selection; it needs all the controls made
  // above.
  ShowDurationInfo(nullptr);
}

// The result follows the order in which segments were added, not their start times or their
// stacking, since raising a segment leaves the list as it is.
std::vector<MixSegment> TfrmMain::MixList(int mode) const {
  std::vector<MixSegment> out;
  for (const TLabelDuration* s : Segments(mode))
    out.push_back({s->FilePath, s->StartTime(), s->ContinueTime(), s->Volume()});
  return out;
}

void TfrmMain::CreateDuration(int mode, const QString& filePath, qint64 clipLength, qint64 start) {
  // Without a positive total time there is no scale to place a segment on and no room to cut its
  // length to, so nothing is created.
  if (m_totalTimeMs <= 0) return;
  auto* u = m_ui.get();
  auto* seg = new TLabelDuration(u->pnSettings, mode);
  QFont f = seg->font();
  f.setPixelSize(11);
  seg->setFont(f);
  QPalette pal = seg->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  seg->setPalette(pal);
  QLabel* bar = u->lblMusicBottom;
  seg->SetScale(m_timelineWidth, m_totalTimeMs);
  // Left edge and width start at zero; the horizontal place comes from the start and continue
  // times set below, which is why the scale is given first.
  seg->setGeometry(0, bar->y() + (bar->height() - bar->height()) / 2, 0, bar->height());
  seg->SetMoveRange(bar->x(), bar->x() + bar->width());
  seg->FilePath = filePath;
  seg->Name = ExtractBaseName(filePath);
  seg->SetVolume(100 - m_volumeAspectPosition);
  seg->SetStartTime(start);
  seg->SetSelfTime(clipLength);
  // The played length is cut to the room left on the timeline, while the self time keeps the full
  // clip: a 30000 ms clip at 50000 in a total of 60000 plays 10000 ms.
  seg->SetContinueTime(std::min<int64_t>(clipLength, m_totalTimeMs - start));
  connect(seg, &TLabelDuration::MouseDown, this, &TfrmMain::DurationMouseDown);
  connect(seg, &TLabelDuration::MouseMove, this, &TfrmMain::DurationMouseMove);
  connect(seg, &TLabelDuration::MouseUp, this, &TfrmMain::DurationMouseUp);
  seg->UpdateHint();
  // A segment added to the track whose tab is not open stays hidden until SelectTab shows it.
  seg->setVisible(m_curTab == mode);
  // A new child widget is stacked on top of its siblings, so the slider has to be raised again to
  // stay visible over it.
  u->imgSlip->raise();
  seg->update();
  if (mode == 0) {
    m_musicSegs.push_back(seg);
    SelectDuration(seg);
  } else {
    // The recording segment of the voice-over recorder; it joins the list when the recording ends.
    m_recordSegs.push_back(seg);
    SelectDuration(seg);
  }
  UpdatePreviewButton(true);
  u->btnClear->setEnabled(true);
}

void TfrmMain::SelectDuration(TLabelDuration* segment) {
  if (!segment) return;
  // The track is taken from the segment, not from the open tab, and the reference lets the
  // assignment below change the right selection member.
  TLabelDuration*& sel = segment->ModeType == 0 ? m_selMusic : m_selRecord;
  if (sel == segment) return;
  // The old selection is dereferenced here, so code that removes a segment must clear the
  // selection pointer before another segment is selected.
  if (sel) sel->SetState(lmsNormal);
  segment->SetState(lmsSelect);
  sel = segment;
  (segment->ModeType == 0 ? m_ui->btnDeleteMusic : m_ui->btnDeleteRecord)->setEnabled(true);
  ShowDurationInfo(segment);
}

void TfrmMain::ShowDurationInfo(TLabelDuration* segment) {
  if (segment) {
    m_ui->lblName->setText(segment->Name);
    SetRatioBar(100 - segment->Volume());
    ShowDurationTimes(segment);
    // During playback the slider and the picture are left alone, so a selection doesn't make them
    // jump.
    if (!m_isPlaying) {
      ShowFrameAt(segment->StartTime());
      SetSlipPosition(segment->StartTime(), true);
    }
    return;
  } else {
    m_ui->lblName->setText(QStringLiteral("---"));
    SetRatioBar(50);
  }
  ShowDurationTimes(segment);
}

void TfrmMain::SetRatioBar(int position) {
  // Shown values only: the selection keeps its volume.
  QSignalBlocker quiet(m_tbVolumeAspect);
  m_tbVolumeAspect->setValue(position);
  // With the signal blocked the bar's own handler doesn't run, so the labels have to be refreshed
  // by hand.
  RefreshRatioLabels();
}

void TfrmMain::RefreshRatioLabels() {
  m_lblOriginalVolume->setText(TfrmVolumeAspect::OriginalText("frmMain", m_tbVolumeAspect->value()));
  m_lblNewVolume->setText(TfrmVolumeAspect::NewText("frmMain", m_curTab, m_tbVolumeAspect->value()));
}

void TfrmMain::ShowDurationTimes(TLabelDuration* segment) {
  // Notification stays off while both editors are filled; otherwise showing the times would run
  // StartTimeChanged and EndTimeChanged on the current selection.
  for (TNewDateTime* e : {m_startEditor.get(), m_endEditor.get()}) e->SetNotify(false);
  m_startEditor->SetValue(segment ? segment->StartTime() : 0);
  m_endEditor->SetValue(segment ? segment->StartTime() + segment->ContinueTime() : 0);
  for (TNewDateTime* e : {m_startEditor.get(), m_endEditor.get()}) e->SetNotify(true);
}

// Takes the segment out of the list and frees it later, or does nothing when it isn't in the list.
// The selection pointer isn't touched, so the caller has to reset it, as DeleteSelected does.
void TfrmMain::RemoveDuration(std::vector<TLabelDuration*>& list, TLabelDuration* segment) {
  if (list.empty() || !segment) return;
  auto it = std::find(list.begin(), list.end(), segment);
  if (it == list.end()) return;
  list.erase(it);
  // The segment may be running its own event handler (its menu): free it afterwards.
  segment->hide();
  segment->deleteLater();
}

void TfrmMain::SelectFirstDuration(std::vector<TLabelDuration*>& list) {
  if (!list.empty()) SelectDuration(list.front());
}

// Empties a whole track with deferred deletion, so that a segment still handling an event survives
// until control returns to the event loop. The caller clears the selection pointer.
void TfrmMain::FreeSegments(std::vector<TLabelDuration*>& list) {
  for (TLabelDuration* s : list) {
    s->hide();
    s->deleteLater();
  }
  list.clear();
}

void TfrmMain::btnNewMusicClick() {
  QString file;
  if (!AskOpenFile("OpenAudioDialog", "strMusicFilter", file)) return;
  if (!file.isEmpty()) AddMusicFile(file);
}

bool TfrmMain::AddMusicFile(const QString& path) {
  int64_t length = GetMediaDuration(path);
  // A length of zero or less counts as a failed probe, and no segment is made for it.
  if (length <= 0) {
    ShowLangMessage(this, "strAddMusicFailed", "msgMain", MsgIcon::Warning);
    return false;
  }
  // New music starts at the current position of the timeline, not at the end of the last segment.
  CreateDuration(0, path, length, m_curPosition);
  UpdateNextButton();
  return true;
}

// The rule receives the checkbox state and the segment counts of both tracks, so it must be
// applied again whenever one of these changes.
void TfrmMain::UpdateNextButton() {
  m_ui->btnNextStep->setEnabled(NextStepEnabled(m_ui->chkDiableOriginalAudio->isChecked(), int(m_musicSegs.size()),
                                                int(m_recordSegs.size())));
}

void TfrmMain::UpdatePreviewButton(bool allowed) {
  m_ui->btnPreview->setEnabled(PreviewEnabled(allowed, int(m_musicSegs.size()), int(m_recordSegs.size())));
}

// Changes only the stacking of the widgets. The slider is raised last so that it stays above the
// segment.
void TfrmMain::BringSelectedToFront() {
  if (TLabelDuration* s = CurSel()) {
    s->raise();
    m_ui->imgSlip->raise();
  }
}

void TfrmMain::DeleteSelectedFromMenu() { DeleteSelected(false); }

void TfrmMain::DeleteSelected(bool byButton) {
  TLabelDuration*& sel = CurSel();
  if (!sel) return;
  auto& list = CurList();
  RemoveDuration(list, sel);
  // Cleared before the next selection, because SelectDuration would otherwise set the state of the
  // segment just removed.
  sel = nullptr;
  SelectFirstDuration(list);
  QPushButton* del = m_curTab == 0 ? m_ui->btnDeleteMusic : m_ui->btnDeleteRecord;
  del->setEnabled(CurSel() != nullptr);
  // With an empty list SelectFirstDuration does nothing, so the editors would go on showing the
  // removed segment without this call.
  if (!CurSel()) ShowDurationInfo(nullptr);
  UpdatePreviewButton(true);
  if (byButton) {
    m_ui->btnClear->setEnabled(!list.empty());
    UpdateNextButton();
  }
}

// Clears the track of the open tab only. The other track may still hold segments, so the preview
// and next buttons are worked out again from both counts instead of simply being disabled.
void TfrmMain::btnClearClick() {
  FreeSegments(CurList());
  CurSel() = nullptr;
  ShowDurationInfo(nullptr);
  (m_curTab == 0 ? m_ui->btnDeleteMusic : m_ui->btnDeleteRecord)->setEnabled(false);
  m_ui->btnClear->setEnabled(false);
  UpdatePreviewButton(true);
  UpdateNextButton();
}

void TfrmMain::SelectTab(int tab) {
  auto* u = m_ui.get();
  const bool music = tab == 0;
  u->lblMusicBottom->setVisible(music);
  u->lblRecordBottom->setVisible(!music);
  u->btnNewMusic->setVisible(music);
  u->btnDeleteMusic->setVisible(music);
  u->btnNewRecord->setVisible(!music);
  u->btnDeleteRecord->setVisible(!music);
  ShowRecordControls(!music);
  for (TLabelDuration* s : m_musicSegs) s->setVisible(music);
  for (TLabelDuration* s : m_recordSegs) s->setVisible(!music);
  // Must be set before ShowDurationInfo, whose ratio labels are worded for the track in m_curTab.
  m_curTab = tab;
  ShowDurationInfo(CurSel());
  QPushButton* on = music ? u->btnTabMusic : u->btnTabRecord;
  QPushButton* off = music ? u->btnTabRecord : u->btnTabMusic;
  on->setChecked(true);
  off->setChecked(false);
  // The chosen tab reads as a light tab in front of the blue ones.
  on->setStyleSheet(QStringLiteral("color: rgb(0, 118, 210); background: white;"));
  off->setStyleSheet(QStringLiteral("color: white;"));
  // In preview mode the delete and clear buttons keep their present state, so changing tabs can't
  // enable them.
  if (!m_previewMode) {
    (music ? u->btnDeleteMusic : u->btnDeleteRecord)->setEnabled(CurSel() != nullptr);
    u->btnClear->setEnabled(!CurList().empty());
  }
}

void TfrmMain::DurationMouseDown(TLabelDuration* segment, Qt::MouseButton button) {
  m_ui->imgSlip->raise();
  if (m_previewMode || Recording() || !segment) return;
  // Remembers a left press only; the move and release handlers use this flag to tell a drag from
  // mouse movement without one.
  m_segmentPressed = button == Qt::LeftButton;
  if (button == Qt::LeftButton) {
    // The slider goes to the edge being worked on: for a segment at 5000 lasting 3000 ms, the
    // right edge gives 8000 and anything else gives 5000.
    SetSlipPosition(segment->ChangSizeDirection() == csdRight ? segment->StartTime() + segment->ContinueTime()
                                                              : segment->StartTime(),
                    true);
    if (m_playerHandle && !m_isPlaying) ShowFrameAt(m_curPosition);
    // Kept so that DurationMouseUp can tell a click from a drag.
    m_downX = segment->x();
    SelectDuration(segment);
  } else if (button == Qt::RightButton) {
    m_popEditDuration->popup(QCursor::pos());
  }
}

void TfrmMain::DurationMouseMove(TLabelDuration* segment) {
  if (m_segmentPressed && !m_previewMode && segment) {
    ShowDurationTimes(segment);
    SetSlipPosition(segment->StartTime(), true);
  }
}

void TfrmMain::DurationMouseUp(TLabelDuration* segment, Qt::MouseButton button) {
  // A release without a segment just ends the press, leaving editors and slider as they are.
  if (!segment) {
    m_segmentPressed = false;
    return;
  }
  if (m_previewMode) return;
  if (m_segmentPressed) {
    SetSlipPosition(segment->ChangSizeDirection() == csdRight ? segment->StartTime() + segment->ContinueTime()
                                                              : segment->StartTime(),
                    true);
    if (m_playerHandle && !m_isPlaying) ShowFrameAt(m_curPosition);
  }
  m_segmentPressed = false;
  m_imgDurationLeft->hide();
  m_imgDurationRight->hide();
  if (button == Qt::RightButton) return;
  // Less than 3 pixels of travel counts as a click: from 100 to 102 is a click, to 103 a drag. The
  // cover menu is built only for a click away from the resizing edges, and a drag refreshes the
  // time editors instead.
  if (std::abs(segment->x() - m_downX) < 3) {
    if (segment->ChangSizeDirection() == csdNo && BuildCoverMenu(segment)) m_popCover->popup(QCursor::pos());
  } else {
    ShowDurationTimes(segment);
  }
}

// Fills the menu with the segments that CoverItems picks for the clicked one. The return value is
// the flag that call sets, and the caller opens the menu only when it is true.
bool TfrmMain::BuildCoverMenu(TLabelDuration* segment) {
  m_popCover->clear();
  const auto& list = Segments(segment->ModeType == 0 ? 0 : 1);
  std::vector<SegmentSpan> spans;
  int clicked = -1;
  for (int i = 0; i < int(list.size()); ++i) {
    // One span is added per segment in list order, so an index returned by CoverItems is also an
    // index into the list.
    spans.push_back({list[i]->x(), list[i]->Model().Width()});
    if (list[i] == segment) clicked = i;
  }
  bool covered = false;
  for (int index : CoverItems(spans, clicked, covered)) {
    QAction* a = m_popCover->addAction(list[index]->Name);
    // The action keeps an index rather than a pointer, since the list may have changed by the time
    // it is chosen; the range check covers a list that has become shorter.
    connect(a, &QAction::triggered, this, [this, index] {
      auto& cur = CurList();
      if (index < 0 || index >= int(cur.size())) return;
      cur[index]->raise();
      m_ui->imgSlip->raise();
      SelectDuration(cur[index]);
    });
  }
  return covered;
}

void TfrmMain::StartTimeChanged(int64_t t) {
  TLabelDuration* s = CurSel();
  if (!s) return;
  // The length is kept and the start is limited so that the end stays within the total: with a
  // total of 60000 and a length of 20000, an entry of 50000 becomes 40000. The editor is corrected
  // silently, so this handler isn't entered again.
  if (t > m_totalTimeMs - s->ContinueTime()) {
    t = m_totalTimeMs - s->ContinueTime();
    m_startEditor->SetNotify(false);
    m_startEditor->SetValue(t);
    m_startEditor->SetNotify(true);
  }
  QPointer<TfrmMain> self(this);
  s->SetStartTime(t);
  s->UpdateHint();
  QCoreApplication::processEvents();
  // Processing events can run other handlers, which may destroy the form or change the selection.
  // The form is tested first, then the pointers are compared, and only after that is the segment
  // used again.
  if (!self || CurSel() != s) return;
  if (!m_isPlaying) {
    // The slider is aligned with the segment's real pixel position, less the slider's own offset.
    m_ui->imgSlip->move(s->x() - m_slipOffset, m_ui->imgSlip->y());
    ShowFrameAt(t);
  }
}

// Moves the end while the start stays fixed, so the new length is the entered time minus the
// start: 9000 with a start of 4000 gives 5000. An end beyond the total is first pulled back to it.
void TfrmMain::EndTimeChanged(int64_t t) {
  TLabelDuration* s = CurSel();
  if (!s) return;
  if (t > m_totalTimeMs) {
    t = m_totalTimeMs;
    m_endEditor->SetNotify(false);
    m_endEditor->SetValue(t);
    m_endEditor->SetNotify(true);
  }
  QPointer<TfrmMain> self(this);
  s->SetContinueTime(t - s->StartTime());
  QCoreApplication::processEvents();
  if (!self || CurSel() != s) return;
  if (!m_isPlaying) {
    // A width below zero counts as zero, so the slider isn't placed left of the segment's start.
    m_ui->imgSlip->move(s->x() + std::max(0, s->Model().Width()) - m_slipOffset, m_ui->imgSlip->y());
    ShowFrameAt(t);
  }
}

// Can be called repeatedly: the ruler is created on the first call and later calls only place
// things anew.
void TfrmMain::LayoutTimeline() {
  auto* u = m_ui.get();
  u->lblMusicBottom->setGeometry(15, 100, m_timelineWidth, u->lblMusicBottom->height());
  u->lblRecordBottom->setGeometry(15, 100, m_timelineWidth, u->lblMusicBottom->height());
  QLabel* bar = u->lblMusicBottom;
  if (!m_ruler) {
    m_ruler = new TLabelTimeLine(u->pnSettings);
    m_ruler->setObjectName("TimeLine");
    QFont f = m_ruler->font();
    f.setPixelSize(10);
    m_ruler->setFont(f);
    QPalette pal = m_ruler->palette();
    pal.setColor(QPalette::WindowText, QColor(128, 128, 128));
    m_ruler->setPalette(pal);
    m_ruler->show();
  }
  // Rows from the top: the track tabs, the caption of the timeline, the
  // ruler right above the bars. The slider reaches from 10 pixels above the
  // ruler down over the bars, so it never crosses the tab row or a caption.
  for (QPushButton* tab : {u->btnTabMusic, u->btnTabRecord}) tab->move(tab->x(), 4);
  const int tabBottom = u->btnTabMusic->y() + u->btnTabMusic->height();
  const int tipTop = tabBottom + 4;
  u->lblTimeLine_Tip->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The caption fills the space between the tabs and the bar with a gap of 4 pixels at each end.
  // With tabs 26 pixels high it runs from 34 to 96 above a bar at 100; the minimum of 1 covers
  // tabs that leave no room.
  u->lblTimeLine_Tip->setGeometry(bar->x(), tipTop, u->lblTimeLine_Tip->width(), std::max(1, bar->y() - 4 - tipTop));
  const int tipBottom = u->lblTimeLine_Tip->y() + u->lblTimeLine_Tip->height();
  // The ruler's lower edge lines up with that of the caption: at 96, a ruler 20 pixels high starts
  // at 76.
  m_ruler->setGeometry(bar->x(), tipBottom - m_ruler->height(), m_timelineWidth, m_ruler->height());
  // With no total time yet, the ruler counts one second per pixel, so a width of 800 shows 800
  // seconds.
  m_ruler->SetTotalTime(m_totalTimeMs > 0 ? m_totalTimeMs : int64_t(m_timelineWidth) * 1000);
  u->Shape2_TabBottom->setGeometry(u->btnTabMusic->x() + 1, u->btnTabMusic->y() + u->btnTabMusic->height() - 1,
                                   u->pnSettings->width() - 10,
                                   u->pnSettings->height() - 5 - (u->btnTabMusic->y() + u->btnTabMusic->height() - 1));
  u->Shape2_TabBottom->lower();
  // Sets the horizontal place first, because the geometry call below keeps the slider's x and
  // changes only its top and height.
  SetSlipPosition(m_curPosition, true);
  // The slider reaches from above the ruler down over the track bar.
  u->imgSlip->setGeometry(u->imgSlip->x(), m_ruler->y() - 10, u->imgSlip->width(),
                          std::max(u->imgSlip->height(), bar->y() + bar->height() - (m_ruler->y() - 10)));
  u->imgSlip->raise();
  for (auto* list : {&m_musicSegs, &m_recordSegs})
    for (TLabelDuration* s : *list) {
      // After the scale and range change, each segment is given its own times again so that its
      // place and width are worked out for the new scale; the times themselves stay the same.
      s->SetScale(m_timelineWidth, m_totalTimeMs);
      s->SetMoveRange(bar->x(), bar->x() + bar->width());
      s->SetStartTime(s->StartTime());
      s->SetSelfTime(s->SelfTime());
      s->SetContinueTime(s->ContinueTime());
    }
  for (QLabel* edge : {m_imgDurationLeft, m_imgDurationRight})
    if (edge) edge->move(edge->x(), 0);
  // The recording controls are laid out only once the stop button exists.
  if (m_btnStopRecord) LayoutRecordControls();
}

}  // namespace tessaro
