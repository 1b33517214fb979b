/*
 * Supplies the shared look and behaviour of the account dialogs: message boxes, skinned form parts
 * and a frameless base dialog. Widgets get object names and the dialog loads a style sheet by
 * name. With no title bar to hold, the dialog is moved by its own surface and by widgets
 * registered as drag handles; both routes start in StartDrag and share the dragging flag and
 * offset.
 */
#include "studio/account/account_dialog.h"

#include <QAbstractButton>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QUrl>
#include <QWindow>

#include "studio/account/http_apis.h"
#include "studio/account/window_placement.h"

namespace account {

void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);  // messages of the service among them
  // The button exists because Ok was passed to the constructor; only its caption changes.
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  PlaceBox(&box);
  box.exec();
}

// Goes by the exact wording of the message, so a translated or reworded error text counts as an
// ordinary message and is shown unchanged.
bool IsNetworkFailure(const QString& message) {
  if (message == QLatin1String("HTTP request failed")) return true;
  const QString host = QUrl(ApiHost()).host();
  // A host that does not parse comes back empty and must not match a message with an empty name in
  // it.
  return !host.isEmpty() && message == QStringLiteral("Host %1 not found").arg(host);
}

void ShowNetworkWarning(QWidget* parent, const QString& message) {
  ShowBox(parent, QMessageBox::Warning, QStringLiteral("错误"),
          IsNetworkFailure(message) ? QStringLiteral("请检查网络是否畅通！") : message);
}

QString SkinStyleSheet(const QString& className) {
  QFile file(QStringLiteral(":/Skin/Resources/ZoziviDuvoRiva/MapSkin/") + className + QStringLiteral(".css"));
  // A missing sheet is no error: the dialog then simply opens unstyled.
  if (!file.open(QIODevice::ReadOnly)) return {};
  // The first three bytes are dropped whatever they are, so a sheet needs three to spare, such as
  // a UTF-8 byte order mark, or its first rule is damaged.
  return QString::fromUtf8(file.readAll().mid(3));
}

QWidget* SkinPanel(QWidget* parent, const char* name) {
  auto* panel = Named<QWidget>(parent, name);
  // Asks Qt to paint the background the style sheet gives this panel.
  panel->setAttribute(Qt::WA_StyledBackground);
  return panel;
}

QWidget* SkinPanel(QWidget* parent, const char* name, const QRect& geometry) {
  QWidget* panel = SkinPanel(parent, name);
  panel->setGeometry(geometry);
  return panel;
}

QGridLayout* FormGrid(QWidget* parent, const char* name) {
  auto* grid = new QGridLayout(parent);
  grid->setObjectName(name);
  grid->setSpacing(6);
  grid->setContentsMargins(11, 11, 11, 11);
  return grid;
}

// The row has no parent yet: the caller must add it to a layout, which then owns it. Equal
// stretches on both sides keep the pair in the middle.
QHBoxLayout* CentredButtons(const char* name, QWidget* first, QWidget* second) {
  auto* row = new QHBoxLayout;
  row->setObjectName(name);
  row->setSpacing(6);
  row->addStretch();
  row->addWidget(first);
  row->addWidget(second);
  row->addStretch();
  return row;
}

QLineEdit* Entry(QWidget* parent, const char* name, const QString& placeholder, int maxLength, bool password) {
  auto* entry = Named<QLineEdit>(parent, name);
  entry->setPlaceholderText(placeholder);
  entry->setMinimumHeight(28);
  // Zero or less leaves Qt's own length limit in place.
  if (maxLength > 0) entry->setMaxLength(maxLength);
  if (password) entry->setEchoMode(QLineEdit::Password);
  return entry;
}

QPushButton* EyeButton(QWidget* parent, const char* name) {
  auto* eye = Named<QPushButton>(parent, name);
  eye->setFixedSize(20, 16);
  eye->setCheckable(true);
  return eye;
}

QPushButton* SmallButton(QWidget* parent, const char* name, const QString& text) {
  auto* button = Named<QPushButton>(parent, name, text);
  button->setFixedWidth(50);
  button->setMinimumHeight(22);
  return button;
}

AccountDialog::AccountDialog(QWidget* parent, const QString& skinName) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setModal(true);
  setStyleSheet(SkinStyleSheet(skinName));
  CentreWhenShown(this);
}

// The filter sees the widget's mouse events before the widget does, so a label or panel can move
// the dialog without a subclass.
void AccountDialog::AddDragHandle(QWidget* widget) { widget->installEventFilter(this); }

QWidget* AccountDialog::AddFrame(const char* name, const QRect& geometry) {
  QWidget* frame = SkinPanel(this, name, geometry);
  AddDragHandle(frame);
  return frame;
}

QLabel* AccountDialog::AddTitle(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
  auto* title = Placed<QLabel>(parent, name, geometry, text);
  QFont font(QStringLiteral("微软雅黑"));
  font.setWeight(QFont::Bold);
  font.setPixelSize(13);
  title->setFont(font);
  AddDragHandle(title);
  return title;
}

QPushButton* AccountDialog::AddCloseButton(QWidget* parent, const QPoint& at) {
  auto* button = Placed<QPushButton>(parent, "CloseButton", QRect(at, QSize(11, 11)));
  connect(button, &QPushButton::clicked, this, &QWidget::close);
  return button;
}

// Enter goes to OnEnter and never reaches QDialog, which would click the default button. Other
// keys pass on, so Escape still rejects the dialog.
void AccountDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    OnEnter();
    return;
  }
  QDialog::keyPressEvent(event);
}

// True means the press was used up. When the window system takes over the move, m_dragging stays
// false and the move handlers here do nothing.
bool AccountDialog::StartDrag(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return false;
  // The window system moves it where it can; offscreen we follow the mouse.
  if (windowHandle() && windowHandle()->startSystemMove()) return true;
  m_dragging = true;
  // The grip point within the window: cursor at (500, 300) over a window at (400, 250) gives (100,
  // 50). When the cursor reaches (520, 310), the window goes to (420, 260).
  m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
  return true;
}

bool AccountDialog::eventFilter(QObject* watched, QEvent* event) {
  const bool mouseEvent = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove ||
                          event->type() == QEvent::MouseButtonRelease;
  // The type check must come before the cast to QMouseEvent below, and the window check leaves out
  // widgets that belong to another window.
  if (auto* handle = qobject_cast<QWidget*>(watched); mouseEvent && handle && handle->window() == this) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (event->type() == QEvent::MouseButtonPress && StartDrag(mouse)) return true;
    if (event->type() == QEvent::MouseMove && m_dragging) {
      move(mouse->globalPosition().toPoint() - m_dragOffset);
      // Consuming the event keeps it from travelling on to the parent, which may be a drag handle
      // too.
      return true;
    }
    // The release ends the drag but is still passed on.
    if (event->type() == QEvent::MouseButtonRelease && m_dragging) m_dragging = false;
  }
  return QDialog::eventFilter(watched, event);
}

void AccountDialog::mousePressEvent(QMouseEvent* event) {
  // Reached by presses on the dialog itself and by those its children ignore, so such spots drag
  // the window as well.
  if (!StartDrag(event)) QDialog::mousePressEvent(event);
}

void AccountDialog::mouseMoveEvent(QMouseEvent* event) {
  if (m_dragging) move(event->globalPosition().toPoint() - m_dragOffset);
  QDialog::mouseMoveEvent(event);
}

void AccountDialog::mouseReleaseEvent(QMouseEvent* event) {
  m_dragging = false;
  QDialog::mouseReleaseEvent(event);
}

}  // namespace account

// Stands outside the namespace because Q_INIT_RESOURCE has to expand at global scope. If the
// resources are linked from a static library, call this before reading any of them, or they may
// not be found.
void InitAccountResources() { Q_INIT_RESOURCE(account); }
