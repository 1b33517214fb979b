#include "studio/console/windows/preview_window.h"

#include <QFontMetrics>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPainter>

PreviewUI::PreviewUI(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  ui.setupUi(this);
  m_image = QImage(320, 240, QImage::Format_ARGB32);
  m_image.fill(QColor(100, 100, 100, 255));
  ui.label->hide();
}

void PreviewUI::SetCaption(const QString& title) {
  // The title is the other live's, from the service: plain text only.
  const QString text = title.toHtmlEscaped();
  int width = QFontMetrics(ui.widget->TextFont()).horizontalAdvance(title);
  if (width < ui.widget->width()) {
    ui.widget->SetTexts(
        QStringLiteral("<html><head/><body><marquee style=\"WIDTH: 388px; HEIGHT:  200px\" scrollamount=\"2\" "
                       "direction=\"up\" ><p align=\"center\"><span style=\" font-size:20px; font-weight:600; "
                       "color:#fe356b;\">%1</span></p></body></html>")
            .arg(text),
        QString());
    return;
  }
  QString running = QStringLiteral(
                        "<html><head/><body><p ><span style=\" font-size:20px; font-weight:600; "
                        "color:#fe356b;\">%1</span></p></body></html>")
                        .arg(text);
  ui.widget->SetTexts(running, running);
  ui.widget->Start(100);
}

void PreviewUI::DrawFrame(const QImage& frame) {
  {
    QMutexLocker lock(&m_mutex);
    const QSize box(320, 240);
    QSize s = frame.size().scaled(box, Qt::KeepAspectRatio);
    QPainter painter(&m_image);
    painter.fillRect(m_image.rect(), QColor(100, 100, 100, 255));
    painter.fillRect(m_image.rect(), QBrush(Qt::black, Qt::DiagCrossPattern));
    if (!frame.isNull() && !s.isEmpty())
      painter.drawImage(QRect(QPoint((box.width() - s.width()) / 2, (box.height() - s.height()) / 2), s), frame);
  }
  QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

QImage PreviewUI::Image() const {
  QMutexLocker lock(&m_mutex);
  return m_image;
}

void PreviewUI::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  {
    QMutexLocker lock(&m_mutex);
    painter.drawImage(QPoint(3, ui.widget->height() + 3), m_image);
  }
  painter.setPen(QPen(QColor(100, 100, 100, 255), 3));
  painter.drawRect(rect().adjusted(1, 1, -2, -2));
}
