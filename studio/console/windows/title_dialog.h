// The title dialog shown before a live: the title, one optional tag from
// the company's tag list and, in relay mode, the picture orientation. OK
// hands the title to the session and starts the live through the window
// that opened the dialog; any other close abandons the start.
#pragma once

#include <vector>

#include <QDialog>
#include <QWidget>

#include "ui_title_mark_item.h"
#include "ui_title_dialog.h"

class CHttpApis;
class LiveTitle;
class QLayout;
namespace console {
class ConsoleSession;
}

// One row of the tag list.
class LiveMarkItem : public QWidget {
  Q_OBJECT
 public:
  explicit LiveMarkItem(QWidget* parent);
  void Uncheck() { ui.checkBox->setChecked(false); }
  // The tag's name, as plain text (the form says so).
  void SetName(const QString& name) { ui.label->setText(name); }

  int m_nMarkId = 0;
  int* m_pSlot = nullptr;  // this row's entry of the dialog's selection
  Ui::LiveMarkItem ui;
  LiveTitle* m_pTitleDialog = nullptr;

 public slots:
  void on_checkBox_toggled(bool checked);
};

class LiveTitle : public QDialog {
  Q_OBJECT
 public:
  // askingWindow: the window that asked, the dialog's parent, so a window
  // manager keeps the dialog above it.
  LiveTitle(const QString& title, console::ConsoleSession* session, bool relayAvailable, QWidget* askingWindow,
            bool fromMainWindow);

  // Asks the service for the tag list; the maker calls it once, then shows
  // the dialog.
  void RequestMarks();
  void UncheckOtherMarks(LiveMarkItem* ticked);

  bool m_bPortrait = false;
  console::ConsoleSession* m_pSession = nullptr;
  bool m_bAccepted = false;
  bool m_bFromMainWindow = true;
  std::vector<int> m_pSelectedMarks;  // per row: its tag id while ticked, else 0
  int m_nMarkCount = 0;
  std::vector<LiveMarkItem*> m_MarkItems;
  QLayout* m_pMarkLayout = nullptr;
  CHttpApis* m_pHttpApis = nullptr;
  Ui::LiveTitle ui;

 public slots:
  void on_OKButton_clicked();
  void on_Livetitle_Done(int kind, bool ok, const QString& message);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // Grows (or shrinks, with a negative height) the dialog by h + 1 and the
  // two panels by h + 2.
  void Fold(int h);
};
