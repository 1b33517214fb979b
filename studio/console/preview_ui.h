// PreviewUI: the relay panels' hover preview. A frameless window with the
// panel's title as a caption strip and a 320x240 picture of its frames,
// drawn by the panel's player thread and painted by the GUI thread.
#pragma once

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QPoint>

class TextScrolling;

class PreviewUI : public QDialog {
  Q_OBJECT
 public:
  explicit PreviewUI(QWidget* parent = nullptr);

  // The caption: the title as text, standing still when it fits, running
  // otherwise.
  void SetCaption(const QString& title);
  // Any thread: the frame letterboxed into the 320x240 picture.
  void DrawFrame(const QImage& frame);
  void MoveTo(QPoint position) { move(position); }
  QImage Image() const;

  struct {
    TextScrolling* widget = nullptr;
    QLabel* label = nullptr;
  } ui;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  mutable QMutex m_mutex;
  QImage m_image;
};
