// The chat page: a frameless window laid over the main window's right-hand
// panel while a live runs. The page itself is rendered by the browser
// library into widWeb.
#pragma once

#include <QDialog>
#include <QString>

#include "ui_chat_page.h"

namespace console {
class ConsoleSession;
}

class WebPage : public QDialog {
  Q_OBJECT
 public:
  explicit WebPage(QWidget* parent = nullptr);
  ~WebPage() override;
  // The session whose live the page opens for.
  void SetSession(console::ConsoleSession* session) { m_pSession = session; }
  // close: the page goes; otherwise it opens for the running live.
  void OpenPage(bool close);
  // The switch and its tip as the layout shows the page: alone, or beside
  // the preview; only shown, never a press.
  void ShowChatOnly(bool chatOnly);

 signals:
  // The switch: the chat page alone, or beside the preview.
  void chatOnlySwitched(bool chatOnly);

 public slots:
  void on_RefreshButton_clicked();
  void on_SwitchPushButton_toggled(bool checked);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The browser's area as a native window of its own.
  WId BrowserWindow();
  friend struct ConsoleFormAccess;  // tests read the form
  Ui::WebPage ui;
  console::ConsoleSession* m_pSession = nullptr;
};
