// The chat page: a frameless window laid over the main window's right-hand
// panel while a live runs. The page itself comes from the web-browser
// stand-in, which this build does not have yet: the area stays empty.
#pragma once

#include <QDialog>

#include "ui_webpage.h"

class DavavuRazu;

class WebPage : public QDialog {
  Q_OBJECT
 public:
  explicit WebPage(QWidget* parent = nullptr);
  void SetMainWindow(DavavuRazu* main) { m_pMain = main; }
  // close: the page goes; otherwise it opens for the running live.
  void OpenPage(bool close) { (void)close; }

  Ui::WebPage ui;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  DavavuRazu* m_pMain = nullptr;
};
