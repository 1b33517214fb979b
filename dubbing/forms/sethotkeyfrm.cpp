#include "dubbing/forms/sethotkeyfrm.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

#include "dubbing/shared.h"

namespace tessaro {

TfrmSetHotkey::TfrmSetHotkey(QWidget* mainForm, int currentCode)
    : QDialog(mainForm, Qt::Dialog | Qt::FramelessWindowHint), m_mainForm(mainForm) {
  setObjectName("frmSetHotkey");
  setWindowTitle(QStringLiteral("录音快捷键设置"));
  resize(300, 140);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(233, 231, 232));
  setPalette(pal);

  m_image = new QLabel(this);
  m_image->setObjectName("Image1");
  m_image->setGeometry(0, 0, width(), 32);
  m_image->setPixmap(QPixmap(VideoImagePath() + "Tessaro_VolumeBottom.png"));
  m_image->setScaledContents(true);
  m_title = new QLabel(ReadLangText("frmSetHotkey", "Title"), this);
  m_title->setObjectName("lblTitle");
  m_title->setGeometry(12, 6, 270, 20);
  QFont titleFont = m_title->font();
  const bool yaHei = QFontDatabase::families().contains(QStringLiteral("微软雅黑"));
  titleFont.setFamily(yaHei ? QStringLiteral("微软雅黑") : QStringLiteral("Tahoma"));
  titleFont.setBold(true);
  m_title->setFont(titleFont);

  m_tip = new QLabel(ReadLangText("frmSetHotkey", "lblHotkey_Tip"), this);
  m_tip->setObjectName("lblHotkey_Tip");
  m_tip->move(20, 52);
  m_tip->adjustSize();
  m_hotkey = new QComboBox(this);
  m_hotkey->setObjectName("cmbHotkey");
  for (int i = 1; i <= 12; ++i) m_hotkey->addItem(QStringLiteral("F%1").arg(i));
  m_hotkey->setCurrentIndex(std::clamp(currentCode - 112, 0, 11));
  // 5 pixels right of the tip, to the right margin.
  const int left = m_tip->x() + m_tip->width() + 5;
  m_hotkey->setGeometry(left, m_tip->y() + (m_tip->height() - 24) / 2, width() - 20 - left, 24);

  m_ok = new QPushButton(ReadLangText("frmSetHotkey", "btnOK"), this);
  m_ok->setObjectName("btnOk");
  m_ok->setGeometry(120, 98, 75, 28);
  m_cancel = new QPushButton(ReadLangText("frmSetHotkey", "btnCancel"), this);
  m_cancel->setObjectName("btnCancel");
  m_cancel->setGeometry(205, 98, 75, 28);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  m_image->installEventFilter(this);
  m_title->installEventFilter(this);
  m_image->lower();
}

int TfrmSetHotkey::SelectedCode() const { return m_hotkey->currentIndex() + 112; }

void TfrmSetHotkey::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  CenterOnMainForm(this, m_mainForm);
  SetRoundRegion(this, 12);
}

bool TfrmSetHotkey::eventFilter(QObject* o, QEvent* e) {
  if ((o == m_image || o == m_title) && e->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    if (QWindow* w = windowHandle()) w->startSystemMove();
    return true;
  }
  return QDialog::eventFilter(o, e);
}

}  // namespace tessaro
