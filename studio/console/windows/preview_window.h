// The hover preview of the relay panels: the panel's title over a 320x240
// picture of its frames. Frames arrive on the player's thread.
#pragma once

#include <QDialog>
#include <QImage>
#include <QMutex>

#include "ui_preview_window.h"

class PreviewUI : public QDialog {
  Q_OBJECT
 public:
  explicit PreviewUI(QWidget* parent = nullptr);

  void SetCaption(const QString& title);
  // Any thread: letterboxes the frame into the picture and asks the GUI
  // thread for a repaint.
  void DrawFrame(const QImage& frame);
  void MoveTo(QPoint position) { move(position); }
  QImage Image() const;

  Ui::PreviewUI ui;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  mutable QMutex m_mutex;
  QImage m_image;
};
