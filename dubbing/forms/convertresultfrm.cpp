/*
 * Shows a message with an OK button over the main form, beeping and taking the focus as it
 * appears. The caller passes the message through SetInfo; title and button text are read on each
 * show.
 */
#include "dubbing/forms/convertresultfrm.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWindow>

#include "dubbing/shared.h"
#include "ui_convertresultfrm.h"

namespace tessaro {

TfrmConvertResult::TfrmConvertResult(QWidget* parent, QWidget* mainForm)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_ui(std::make_unique<Ui::TfrmConvertResult>()),
      m_mainForm(mainForm) {
  m_ui->setupUi(this);
  setObjectName("frmConvertResult");
  setFixedSize(423, 176);
  SetRoundRegion(this, 12);
  m_ui->Image1->setPixmap(ReadPicture(CommonImagePath() + "LoadFile.png"));
  m_ui->Image1->setScaledContents(true);
  // Plain text keeps characters such as < in the message from being taken as markup.
  m_ui->lblInfo->setTextFormat(Qt::PlainText);
  connect(m_ui->btnOk, &QPushButton::clicked, this, &QDialog::accept);
}

// Defined here because unique_ptr needs the complete Ui type to delete it, and the header only
// declares that type.
TfrmConvertResult::~TfrmConvertResult() = default;

void TfrmConvertResult::SetInfo(const QString& text) { m_ui->lblInfo->setText(text); }

void TfrmConvertResult::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  CenterOnMainForm(this, m_mainForm);
  m_ui->btnOk->setText(ReadLangText("frmConvertResult", "btnOK"));
  m_ui->lblTitle->setText(ReadLangText("frmConvertResult", "Title"));
  QApplication::beep();
  activateWindow();
}

void TfrmConvertResult::mousePressEvent(QMouseEvent* e) {
  // The frameless window has no title bar, so a left press on its free area moves it.
  if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QDialog::mousePressEvent(e);
}

}  // namespace tessaro
