#include "studio/console/windows/preview_view.h"

#include <QKeyEvent>
#include <QMutexLocker>
#include <QPainter>

#include "studio/console/windows/frameless_window.h"

CameraView::CameraView(QWidget* parent) : QWidget(parent) {}

void CameraView::SetImage(const QImage& image) {
  QMutexLocker lock(&m_mutex);
  m_image = image;
}

QImage CameraView::Image() const {
  QMutexLocker lock(&m_mutex);
  return m_image;
}

void CameraView::keyPressEvent(QKeyEvent* event) {
  if (console::IsDialogEndKey(event->key())) return;
  QWidget::keyPressEvent(event);
}

void CameraView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QMutexLocker lock(&m_mutex);
  QRect area(QPoint(0, 0), m_image.size());
  painter.fillRect(area, QColor(128, 128, 128, 255));
  painter.drawImage(area, m_image);
}

QImage ScalePreviewFrame(const void* pixels, int width, int height, int stride) {
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return {};
  QImage frame(static_cast<const uchar*>(pixels), width, height, stride, QImage::Format_RGB32);
  return frame.scaled(560, 420, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}
