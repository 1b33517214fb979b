// The main window's preview area: the latest preview frame, or a still
// picture while the source is off. Frames come from capture threads.
#pragma once

#include <QImage>
#include <QMutex>
#include <QWidget>

class CameraView : public QWidget {
  Q_OBJECT
 public:
  explicit CameraView(QWidget* parent = nullptr);

  // Any thread; the caller asks for the repaint on the GUI thread.
  void SetImage(const QImage& image);
  QImage Image() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage m_image;
  mutable QMutex m_mutex;
};

// A preview frame (32-bit, of any size) wrapped without a copy and scaled to
// the view's 560x420, ignoring the aspect ratio; a new picture, so the
// caller's buffer is not kept. Null for a frame that cannot be one.
QImage ScalePreviewFrame(const void* pixels, int width, int height, int stride);
