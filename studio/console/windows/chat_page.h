// The chat page: a frameless window laid over the main window's right-hand
// panel while a live runs. The page itself is rendered by the browser
// library into widWeb.
#pragma once

#include <QDialog>
#include <QString>

#include "ui_chat_page.h"

class DavavuRazu;

class WebPage : public QDialog {
  Q_OBJECT
 public:
  explicit WebPage(QWidget* parent = nullptr);
  ~WebPage() override;
  void SetMainWindow(DavavuRazu* main) { m_pMain = main; }
  // close: the page goes; otherwise it opens for the running live.
  void OpenPage(bool close);

  Ui::WebPage ui;

 public slots:
  void on_RefreshButton_clicked();
  void on_SwitchPushButton_toggled(bool checked);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The browser's area as a native window of its own.
  WId BrowserWindow();
  DavavuRazu* m_pMain = nullptr;
};
