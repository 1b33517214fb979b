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
