/*
 * Builds a small frameless dialog whose combo box index 0 to 11 stands for the codes 112 to 123.
 * The constructor turns a code into an index and SelectedCode turns it back, so both must keep the
 * same offset. Having no native title bar, the window is dragged through the event filter on its
 * header.
 */
#include "dubbing/forms/sethotkeyfrm.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "dubbing/forms/dialog_header.h"
#include "dubbing/shared.h"

namespace tessaro {

TfrmSetHotkey::TfrmSetHotkey(QWidget* mainForm, int currentCode)
    : QDialog(mainForm, Qt::Dialog | Qt::FramelessWindowHint), m_mainForm(mainForm) {
  setObjectName("frmSetHotkey");
  setWindowTitle(QStringLiteral("录音快捷键设置"));
  resize(300, 140);
  m_header = BuildDialogHeader(this, "frmSetHotkey", 270);

  m_tip = new QLabel(ReadLangText("frmSetHotkey", "lblHotkey_Tip"), this);
  m_tip->setObjectName("lblHotkey_Tip");
  m_tip->move(20, 52);
  // The label takes the width of its text now, because the combo box's left edge is computed from
  // it below.
  m_tip->adjustSize();
  m_hotkey = new QComboBox(this);
  m_hotkey->setObjectName("cmbHotkey");
  for (int i = 1; i <= 12; ++i) m_hotkey->addItem(QStringLiteral("F%1").arg(i));
  // Codes outside the range land on the nearest end: 115 gives index 3 (F4), 0 gives F1 and 200
  // gives F12.
  m_hotkey->setCurrentIndex(std::clamp(currentCode - 112, 0, 11));
  // 5 pixels right of the tip, to the right margin.
  const int left = m_tip->x() + m_tip->width() + 5;
  m_hotkey->setGeometry(left, m_tip->y() + (m_tip->height() - 24) / 2, width() - 20 - left, 24);

  m_buttons = BuildOkCancel(this, "frmSetHotkey", 120, 98);
  connect(m_buttons.ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_buttons.cancel, &QPushButton::clicked, this, &QDialog::reject);
  m_header.image->installEventFilter(this);
  m_header.title->installEventFilter(this);
  m_header.image->lower();
}

int TfrmSetHotkey::SelectedCode() const { return m_hotkey->currentIndex() + 112; }

void TfrmSetHotkey::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  CenterOnMainForm(this, m_mainForm);
  SetRoundRegion(this, 12);
}

bool TfrmSetHotkey::eventFilter(QObject* o, QEvent* e) {
  return DragByHeader(this, m_header, o, e) || QDialog::eventFilter(o, e);
}

}  // namespace tessaro
