/*
 * Runs a frameless modal dialog in which one slider value sets two complementary levels, and each
 * slider change rewrites both labels. Every showing records the slider position and clears the
 * confirmed flag; on closing, done() puts that position back unless OK was clicked. The slider
 * therefore keeps a confirmed value between visits.
 */
#include "dubbing/forms/volumeratiofrm.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include "dubbing/forms/dialog_header.h"
#include "dubbing/record_logic.h"
#include "dubbing/shared.h"

namespace tessaro {

TfrmVolumeAspect::TfrmVolumeAspect(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName("frmVolumeAspect");
  setWindowTitle(QStringLiteral("音量比例设置"));
  setModal(true);
  resize(330, 160);
  m_header = BuildDialogHeader(this, "frmVolumeAspect", 300);

  m_bar = new QSlider(Qt::Horizontal, this);
  m_bar->setObjectName("tbVolumeAspect");
  m_bar->setRange(0, 100);
  m_bar->setValue(50);
  m_bar->setGeometry(20, 70, 290, 22);
  m_original = new QLabel(this);
  m_original->setObjectName("lblOriginalVolume");
  m_original->setGeometry(20, 44, 140, 20);
  m_new = new QLabel(this);
  m_new->setObjectName("lblNewVolume");
  m_new->setGeometry(170, 44, 140, 20);
  m_new->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_buttons = BuildOkCancel(this, "frmVolumeAspect", 150, 116);
  connect(m_bar, &QSlider::valueChanged, this, &TfrmVolumeAspect::UpdateLabels);
  connect(m_buttons.ok, &QPushButton::clicked, this, [this] {
    // Must be set before accept(), because done() runs inside that call and would otherwise take
    // the close for a cancel.
    m_confirmed = true;
    accept();
  });
  connect(m_buttons.cancel, &QPushButton::clicked, this, &QDialog::reject);
  m_header.image->installEventFilter(this);
  m_header.title->installEventFilter(this);
  m_header.image->lower();
  SetRoundRegion(this, 12);
  // The slider got its 50 before valueChanged was connected, so the labels need this first fill.
  UpdateLabels();
}

int TfrmVolumeAspect::Position() const { return m_bar->value(); }

QString TfrmVolumeAspect::OriginalText(const char* section, int position) {
  return FormatFirstNumber(ReadLangText(section, "lblOriginalVolume"), position) + "%";
}

QString TfrmVolumeAspect::NewText(const char* section, int track, int position) {
  const char* key = track == 0 ? "lblMusicVolume" : "lblRecordVolume";
  // The two levels add up to 100: at position 30 the original sound reads 30 and this label 70.
  return FormatFirstNumber(ReadLangText(section, key), 100 - position) + "%";
}

void TfrmVolumeAspect::UpdateLabels() {
  m_original->setText(OriginalText("frmVolumeAspect", Position()));
  m_new->setText(NewText("frmVolumeAspect", m_track, Position()));
}

void TfrmVolumeAspect::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  CenterOnMainForm(this, parentWidget());
  m_confirmed = false;
  m_savedPosition = Position();
  // SetTrack only stores the track, so its wording reaches the label here, even if the slider has
  // not moved.
  UpdateLabels();
}

void TfrmVolumeAspect::done(int result) {
  // Putting the value back emits valueChanged when it differs, so the labels follow the slider.
  if (!m_confirmed) m_bar->setValue(m_savedPosition);
  QDialog::done(result);
}

bool TfrmVolumeAspect::eventFilter(QObject* o, QEvent* e) {
  return DragByHeader(this, m_header, o, e) || QDialog::eventFilter(o, e);
}

}  // namespace tessaro
