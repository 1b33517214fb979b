/*
 * Shows a frameless box while a callback loads one video. Showing the box starts Timer1, and its
 * first tick runs m_load on the path, stores the result in m_success and closes the dialog, so a
 * caller reads Succeeded() after exec() returns.
 */
#include "dubbing/forms/loadfilefrm.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QWindow>

#include "dubbing/shared.h"

namespace tessaro {

TfrmLoadFile::TfrmLoadFile(QWidget* mainForm, const QString& path, std::function<bool(const QString&)> load)
    : QDialog(mainForm, Qt::Dialog | Qt::FramelessWindowHint), m_mainForm(mainForm), m_path(path),
      m_load(std::move(load)) {
  setObjectName("frmLoadFile");
  setFixedSize(423, 176);
  SetRoundRegion(this, 12);
  Image2 = new QLabel(this);
  Image2->setObjectName("Image2");
  Image2->setGeometry(0, 0, 423, 176);
  Image2->setPixmap(ReadPicture(CommonImagePath() + "LoadFile.png"));
  Image2->setScaledContents(true);
  lblTitle = new QLabel(ReadLangText("frmLoadFile", "Title"), this);
  lblTitle->setObjectName("lblTitle");
  lblTitle->setGeometry(16, 10, 390, 22);
  lblCurrent_Tip = new QLabel(ReadLangText("frmLoadFile", "lblCurrent_Tip"), this);
  lblCurrent_Tip->setObjectName("lblCurrent_Tip");
  lblCurrent_Tip->setGeometry(30, 60, 363, 20);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Label1->setGeometry(30, 90, 363, 40);
  Label1->setTextFormat(Qt::PlainText);
  // Presses on the texts pass through, so the box can be dragged by them too.
  for (QLabel* l : {lblTitle, lblCurrent_Tip, Label1}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  Timer1.setInterval(500);
  Timer1.setSingleShot(false);
  connect(&Timer1, &QTimer::timeout, this, &TfrmLoadFile::Timer1Tick);
}

void TfrmLoadFile::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  CenterOnMainForm(this, m_mainForm);
  // A long path is shortened in its middle.
  Label1->setText(Label1->fontMetrics().elidedText(m_path, Qt::ElideMiddle, Label1->width()));
  // Lets the box paint itself now, since the load blocks this thread's event loop while it runs.
  QCoreApplication::processEvents();
  m_success = false;
  Timer1.start();
}

void TfrmLoadFile::Timer1Tick() {
  // Stopped before the load: a load that runs events would otherwise let the next 500 ms tick
  // start it a second time.
  Timer1.stop();
  if (!m_path.isEmpty() && m_load) m_success = m_load(m_path);
  close();
}

void TfrmLoadFile::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QDialog::mousePressEvent(e);
}

}  // namespace tessaro
