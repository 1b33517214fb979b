// The common behaviour of the account dialogs: modal, frameless and
// translucent, styled from the skin by class name, dragged by the
// background, frame and title, Enter swallowed (the login dialog runs its
// button on it); failures shown in warning boxes with one button "确定".
#pragma once

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QString>

#include <utility>

// The account windows' skins and pictures (a static library's resources).
void InitAccountResources();

namespace account {

// A modal box with one button "确定", placed by PlaceBox; returns when it is
// closed.
void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
// The network warning of a failed request: "请检查网络是否畅通！" for a
// transport failure or an unknown fixed API host, else the message.
void ShowNetworkWarning(QWidget* parent, const QString& message);
bool IsNetworkFailure(const QString& message);
// The skin's style sheet of a dialog class (its first 3 bytes skipped).
QString SkinStyleSheet(const QString& className);

// Pieces of the account forms. Every child carries the object name its form
// gives it: the skins' style sheets and the tests find it by that name.
template <class Widget, class... Args>
Widget* Named(QWidget* parent, const char* name, Args&&... args) {
  auto* widget = new Widget(std::forward<Args>(args)..., parent);
  widget->setObjectName(name);
  return widget;
}
template <class Widget, class... Args>
Widget* Placed(QWidget* parent, const char* name, const QRect& geometry, Args&&... args) {
  Widget* widget = Named<Widget>(parent, name, std::forward<Args>(args)...);
  widget->setGeometry(geometry);
  return widget;
}
// A panel whose background the skin paints.
QWidget* SkinPanel(QWidget* parent, const char* name);
QWidget* SkinPanel(QWidget* parent, const char* name, const QRect& geometry);
// The grid of a form: spacing 6, margins 11.
QGridLayout* FormGrid(QWidget* parent, const char* name);
// Two buttons in the middle of a row.
QHBoxLayout* CentredButtons(const char* name, QWidget* first, QWidget* second);
// An input 28 pixels high; maxLength 0 keeps Qt's limit.
QLineEdit* Entry(QWidget* parent, const char* name, const QString& placeholder, int maxLength,
                 bool password = false);
// The checkable button beside a password input that shows its text.
QPushButton* EyeButton(QWidget* parent, const char* name);
// A push button 50 pixels wide, at least 22 high.
QPushButton* SmallButton(QWidget* parent, const char* name, const QString& text);

class AccountDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AccountDialog(QWidget* parent, const QString& skinName);

 protected:
  // Widgets by which the window is dragged besides the background.
  void AddDragHandle(QWidget* widget);
  // The skinned panel under the whole form; it drags the window.
  QWidget* AddFrame(const char* name, const QRect& geometry);
  // The skinned panel filling the dialog through a layout without spacing
  // or margins; it drags the window.
  template <class Layout>
  QWidget* AddFillingFrame(const char* layoutName, const char* name) {
    auto* layout = new Layout(this);
    layout->setObjectName(layoutName);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* frame = SkinPanel(this, name);
    layout->addWidget(frame);
    AddDragHandle(frame);
    return frame;
  }
  // The title in the skin's bold 13-pixel face; it drags the window.
  QLabel* AddTitle(QWidget* parent, const char* name, const QString& text, const QRect& geometry);
  // The 11 by 11 button at the top right whose click closes the dialog.
  QPushButton* AddCloseButton(QWidget* parent, const QPoint& at);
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
