/*
 * Keeps one 320x240 picture that DrawFrame repaints and paintEvent puts on the window. Both hold
 * m_mutex while they touch it, so a frame can arrive on another thread during a paint. The caption
 * strip above is a child widget that shows itself and takes no part in this.
 */
#include "studio/console/preview_ui.h"

#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>

#include "studio/console/notice_widgets.h"

PreviewUI::PreviewUI(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("PreviewUI"));
  setWindowTitle(QStringLiteral("PreviewUI"));
  resize(326, 286);
  setStyleSheet(QStringLiteral("border-image: url(:/DavavuRazu/Resources/PureBlack.png);"));
  ui.widget = new TextScrolling(this);
  ui.widget->setObjectName(QStringLiteral("widget"));
  ui.widget->setGeometry(3, 3, 320, 40);
  ui.label = new QLabel(this);
  ui.label->setObjectName(QStringLiteral("label"));
  ui.label->setGeometry(6, 43, 320, 240);
  ui.label->setFixedSize(320, 240);
  // The label is never shown: DrawFrame only takes its fixed size as the box to scale into.
  ui.label->hide();
  m_image = QImage(320, 240, QImage::Format_ARGB32);
  m_image.fill(QColor(100, 100, 100, 255));
}

void PreviewUI::SetCaption(const QString& title) {
  // The title comes from the service: shown as text, never as markup.
  QString text = title.toHtmlEscaped();
  // Measured on the unescaped title, since an escaped "&" would count as five characters.
  int width = QFontMetrics(ui.widget->ui.label->font()).horizontalAdvance(title);
  if (width < ui.widget->width()) {
    ui.widget->SetTexts(
        QStringLiteral("<html><head/><body><marquee style=\"WIDTH: 388px; HEIGHT:  200px\" scrollamount=\"2\" "
                       "direction=\"up\" ><p align=\"center\"><span style=\" font-size:20px; font-weight:600; "
                       "color:#fe356b;\">%1</span></p></body></html>")
            .arg(text),
        QString());
  } else {
    QString wrapped = QStringLiteral(
                          "<html><head/><body><p ><span style=\" font-size:20px; font-weight:600; "
                          "color:#fe356b;\">%1</span></p></body></html>")
                          .arg(text);
    ui.widget->SetTexts(wrapped, wrapped);
    ui.widget->Start(100);
  }
}

void PreviewUI::DrawFrame(const QImage& frame) {
  {
    QMutexLocker lock(&m_mutex);
    QPainter painter(&m_image);
    painter.fillRect(m_image.rect(), QColor(100, 100, 100, 255));
    painter.fillRect(m_image.rect(), QBrush(Qt::black, Qt::DiagCrossPattern));
    if (!frame.isNull()) {
      // A 1920x1080 frame becomes 320x180 and is drawn at y = (240 - 180) / 2 = 30.
      QSize s = frame.size().scaled(ui.label->size(), Qt::KeepAspectRatio);
      painter.drawImage(QRect((320 - s.width()) / 2, (240 - s.height()) / 2, s.width(), s.height()), frame);
    }
  }
  // Queued because widgets may only be updated on the GUI thread.
  QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

QImage PreviewUI::Image() const {
  QMutexLocker lock(&m_mutex);
  return m_image.copy();
}

void PreviewUI::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  {
    QMutexLocker lock(&m_mutex);
    // The caption is 40 high and starts at 3, so the picture starts at 43.
    painter.drawImage(QPoint(3, ui.widget->height() + 3), m_image);
  }
  painter.setPen(QPen(QColor(100, 100, 100, 255), 3));
  painter.drawRect(rect().adjusted(1, 1, -2, -2));
}
