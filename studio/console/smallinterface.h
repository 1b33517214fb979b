// The mini window: a small always-on-top control that stands in for the
// minimised main window. It keeps no broadcast state of its own; every
// action reads and writes the main window's members.
#pragma once

#include <QDialog>
#include <QTimer>

#include "studio/console/notice_widgets.h"
#include "ui_smallinterface.h"

class DavavuRazu;
class LiveTitle;

class SmallInterface : public QDialog {
  Q_OBJECT
 public:
  explicit SmallInterface(DavavuRazu* main);
  ~SmallInterface() override;

  // The company's name drawn as the (hidden) title picture.
  void SetTitle(const QString& text);
  // The main window's way back into the start after the live authority came.
  void StartLive() { on_chkCamera_clicked(); }

  Ui::SmallInterface ui;
  QTimer m_PlacedTop;
  LiveTitle* m_pLiveTitle = nullptr;
  DavavuRazu* m_pMain = nullptr;

 signals:
  void on_OpenCamerLive();

 public slots:
  void OpenCamerLive();
  void on_m_PlacedTop_PlacedTop();
  void on_chkCamera_clicked();
  void on_chkCameraMenu_toggled(bool checked);
  void on_StopPushButton_clicked();
  void on_ChatMessagesButton_clicked();
  void on_ChitchatButton_clicked();
  void on_CameraWindows_toggled(bool checked);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void StartFailed(const QString& error);
};
