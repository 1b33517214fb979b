#include "studio/account/account_dialog.h"

#include <QAbstractButton>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QUrl>
#include <QWindow>

#include "studio/account/http_apis.h"

namespace account {

void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);  // messages of the service among them
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  box.exec();
}

bool IsNetworkFailure(const QString& message) {
  if (message == QLatin1String("HTTP request failed")) return true;
  const QString host = QUrl(ApiHost()).host();
  return !host.isEmpty() && message == QStringLiteral("Host %1 not found").arg(host);
}

void ShowNetworkWarning(QWidget* parent, const QString& message) {
  ShowBox(parent, QMessageBox::Warning, QStringLiteral("错误"),
          IsNetworkFailure(message) ? QStringLiteral("请检查网络是否畅通！") : message);
}

QString SkinStyleSheet(const QString& className) {
  QFile file(QStringLiteral(":/Skin/Resources/ZoziviDuvoRiva/MapSkin/") + className + QStringLiteral(".css"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll().mid(3));
}

AccountDialog::AccountDialog(QWidget* parent, const QString& skinName) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setModal(true);
  setStyleSheet(SkinStyleSheet(skinName));
}

void AccountDialog::AddDragHandle(QWidget* widget) { widget->installEventFilter(this); }

void AccountDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    OnEnter();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool AccountDialog::StartDrag(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return false;
  // The window system moves it where it can; offscreen we follow the mouse.
  if (windowHandle() && windowHandle()->startSystemMove()) return true;
  m_dragging = true;
  m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
  return true;
}

bool AccountDialog::eventFilter(QObject* watched, QEvent* event) {
  const bool mouseEvent = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove ||
                          event->type() == QEvent::MouseButtonRelease;
  if (auto* handle = qobject_cast<QWidget*>(watched); mouseEvent && handle && handle->window() == this) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (event->type() == QEvent::MouseButtonPress && StartDrag(mouse)) return true;
    if (event->type() == QEvent::MouseMove && m_dragging) {
      move(mouse->globalPosition().toPoint() - m_dragOffset);
      return true;
    }
    if (event->type() == QEvent::MouseButtonRelease && m_dragging) m_dragging = false;
  }
  return QDialog::eventFilter(watched, event);
}

void AccountDialog::mousePressEvent(QMouseEvent* event) {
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

void InitAccountResources() { Q_INIT_RESOURCE(account); }
