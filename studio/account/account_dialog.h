// The common behaviour of the account dialogs: modal, frameless and
// translucent, styled from the skin by class name, dragged by the
// background, frame and title, Enter swallowed (the login dialog runs its
// button on it); failures shown in warning boxes with one button "确定".
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPoint>
#include <QString>

// The account windows' skins and pictures (a static library's resources).
void InitAccountResources();

namespace account {

// A modal box with one button "确定"; returns when it is closed.
void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
// The network warning of a failed request: "请检查网络是否畅通！" for a
// transport failure or an unknown fixed API host, else the message.
void ShowNetworkWarning(QWidget* parent, const QString& message);
bool IsNetworkFailure(const QString& message);
// The skin's style sheet of a dialog class (its first 3 bytes skipped).
QString SkinStyleSheet(const QString& className);

class AccountDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AccountDialog(QWidget* parent, const QString& skinName);

 protected:
  // Widgets by which the window is dragged besides the background.
  void AddDragHandle(QWidget* widget);
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Enter and Return: nothing unless a dialog says otherwise.
  virtual void OnEnter() {}

 private:
  bool StartDrag(QMouseEvent* event);
  bool m_dragging = false;
  QPoint m_dragOffset;
};

}  // namespace account
