#include "studio/console/windows/notice_widgets.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>

QFlashingPushButton::QFlashingPushButton(QWidget* parent) : QPushButton(parent) {
  connect(&m_Timer, &QTimer::timeout, this, &QFlashingPushButton::on_Timer);
}

void QFlashingPushButton::on_Timer() {
  if (!m_bFalling) {
    if (++m_nFrame >= 12) {
      m_nFrame = 12;
      m_bFalling = true;
    }
  } else if (--m_nFrame <= 3) {
    m_nFrame = 3;
    m_bFalling = false;
  }
  repaint();
}

void QFlashingPushButton::enterEvent(QEnterEvent*) { m_bNormal = false; }
void QFlashingPushButton::leaveEvent(QEvent*) { m_bNormal = true; }

QString QFlashingPushButton::PicturePath() const {
  return QStringLiteral(":/flashing/Resources/ZoziviDuvoRiva/images/") +
         (isChecked() ? QStringLiteral("SuspendedFlashing_") : QStringLiteral("ContinueFlashing_")) +
         (m_bNormal ? QStringLiteral("Normal") : QStringLiteral("Hover")) + QString::number(m_nFrame) +
         QStringLiteral(".png");
}

void QFlashingPushButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, QPixmap(PicturePath()));
}

TextScrolling::TextScrolling(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
  ui.setupUi(this);
  ui.widget->move(0, 5);
  connect(&m_Timer, &QTimer::timeout, this, &TextScrolling::on_Timer);
}

void TextScrolling::SetTexts(const QString& first, const QString& second) {
  m_Timer.stop();
  ui.widget->move(0, 5);
  m_nOffset = 0;
  ui.label->setText(first);
  ui.label_2->setText(second);
  ui.label->adjustSize();
  ui.label_2->adjustSize();
  ui.widget->adjustSize();
  if (second.isEmpty()) ui.widget->move((width() - ui.widget->width()) / 2 + 10, 5);
}

void TextScrolling::on_Timer() {
  m_nOffset += 5;
  // One text period back, so the second copy carries on where the first was.
  if (ui.widget->width() - width() < m_nOffset) m_nOffset = ui.label->width() - width();
  ui.widget->move(-m_nOffset, 5);
}

KeepBackgroundLabel::KeepBackgroundLabel(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  ui.setupUi(this);
}

void KeepBackgroundLabel::keyPressEvent(QKeyEvent*) {}

BeginLiveCountdown::BeginLiveCountdown(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  ui.setupUi(this);
}

void BeginLiveCountdown::SetText(const QString& text) {
  ui.label->setText(QStringLiteral(
                        "<html><head/><body><marquee style=\"WIDTH: 388px; HEIGHT:  200px\" scrollamount=\"2\" "
                        "direction=\"up\" ><p align=\"center\"><span style=\" font-size:20px; font-weight:600; "
                        "color:#ff5500;\">%1</span></p></body></html>")
                        .arg(text.toHtmlEscaped()));
}
