#include "studio/console/windows/mini_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QWindow>

#include "sdk/recorder/rec_status.h"
#include "studio/console/session/console_session.h"
#include "studio/console/windows/title_dialog.h"

SmallInterface::SmallInterface(console::ConsoleSession* session, MiniWindowHost* host)
    : QDialog(nullptr), m_pSession(session), m_pHost(host) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  ui.setupUi(this);
  SetTitle(QStringLiteral("Talvo直播"));
  connect(&m_PlacedTop, &QTimer::timeout, this, &SmallInterface::on_m_PlacedTop_PlacedTop);
  connect(this, &SmallInterface::on_OpenCamerLive, this, &SmallInterface::OpenCamerLive);
  m_PlacedTop.start(1000);
  ui.StopPushButton->setEnabled(false);
  ui.ChitchatButton->setEnabled(false);
  ui.label_3->hide();
  ui.label_6->hide();
  ui.chkCameraMenu->hide();
  // No start before sign-in.
  ui.chkCamera->setEnabled(false);
  if (!m_pSession || !m_pHost) return;
  connect(session, &console::ConsoleSession::busyChanged, ui.StopPushButton, &QWidget::setEnabled);
  connect(session, &console::ConsoleSession::recorderStatus, this, &SmallInterface::FollowStatus);
  connect(session, &console::ConsoleSession::titleWanted, this, [this](bool fromMini) {
    if (fromMini) OpenTitleDialog();
  });
  connect(session, &console::ConsoleSession::titleConfirmed, this, [this](bool fromMini) {
    if (fromMini) emit on_OpenCamerLive();
  });
}

SmallInterface::~SmallInterface() { delete m_pLiveTitle; }

void SmallInterface::SetTitle(const QString& text) {
  QPixmap picture(ui.label_3->size());
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 10, 0, 20);
  gradient.setColorAt(0.1, Qt::white);
  gradient.setColorAt(0.5, QColor(207, 207, 207, 255));
  gradient.setColorAt(1.0, QColor(207, 207, 207, 255));
  painter.setPen(QPen(QBrush(gradient), 20, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
  QFont font(QStringLiteral("Microsoft YaHei"), 11);
  font.setWeight(QFont::Weight(75 * 10 - 50));  // weight 75 of the old scale: bold
  painter.setFont(font);
  painter.drawText(5, 15, text);
  painter.end();
  ui.label_3->setPixmap(picture);
}

void SmallInterface::on_m_PlacedTop_PlacedTop() {
  if (!m_pHost || !m_pHost->MiniModeOn()) return;
  show();
  raise();
  // A box open meanwhile stays above it, readable.
  if (QWidget* box = QApplication::activeModalWidget(); box && box != this) box->raise();
}

void SmallInterface::keyPressEvent(QKeyEvent* event) { event->ignore(); }

void SmallInterface::mousePressEvent(QMouseEvent* event) {
  QWidget* child = childAt(event->position().toPoint());
  const QWidget* buttons[] = {ui.chkCamera,      ui.ChatMessagesButton, ui.CameraWindows,
                              ui.StopPushButton, ui.chkCameraMenu,      ui.ChitchatButton};
  bool overButton = false;
  for (const QWidget* button : buttons) overButton = overButton || (child && child == button);
  if (event->button() == Qt::LeftButton && !overButton && windowHandle()) {
    windowHandle()->startSystemMove();
    return;
  }
  QDialog::mousePressEvent(event);
}

void SmallInterface::on_chkCamera_clicked() {
  if (m_pSession) m_pSession->Start(true);
}

void SmallInterface::OpenTitleDialog() {
  delete m_pLiveTitle;
  // Over this window, which a window manager keeps above the minimised main one.
  m_pLiveTitle = new LiveTitle(m_pSession->Title(), m_pSession, m_pHost->RelayAvailable(), this, false);
  m_pLiveTitle->RequestMarks();
  m_pLiveTitle->show();
}

void SmallInterface::OpenCamerLive() {
  if (m_pSession) m_pSession->StartAfterTitle(true);
}

void SmallInterface::on_StopPushButton_clicked() {
  if (m_pSession) m_pSession->Stop(true);
}

void SmallInterface::on_chkCameraMenu_toggled(bool checked) {
  if (m_pHost && m_pHost->SourceSwitchEnabled()) m_pHost->SetSourceOnFromMini(checked);
}

void SmallInterface::on_CameraWindows_toggled(bool checked) {
  if (m_pHost) m_pHost->SwitchCameraWindow(checked);
}

void SmallInterface::FollowCameraWindows(bool on, const QString& toolTip) {
  QSignalBlocker block(ui.CameraWindows);
  ui.CameraWindows->setChecked(on);
  ui.CameraWindows->setToolTip(toolTip);
}

void SmallInterface::FollowStartEnabled(bool enabled) { ui.chkCamera->setEnabled(enabled); }

void SmallInterface::FollowCameraWindowsAvailable(bool available) {
  if (!available) FollowCameraWindows(false, ui.CameraWindows->toolTip());
  ui.CameraWindows->setEnabled(available);
}

void SmallInterface::FollowSourceSwitch(bool on) {
  QSignalBlocker block(ui.chkCameraMenu);
  ui.chkCameraMenu->setChecked(on);
}

void SmallInterface::FollowSourceToolTip(const QString& toolTip) { ui.chkCameraMenu->setToolTip(toolTip); }

void SmallInterface::FollowUiState(int status, bool liveTicked) {
  if (status == eLiveIdle)
    ui.ChitchatButton->setEnabled(false);
  else if (status == eLiveLiveing && liveTicked)
    ui.ChitchatButton->setEnabled(true);
}

void SmallInterface::FollowStatus(int status) {
  if (status == eLiveIdle) {
    ui.chkCameraMenu->Stop();
    ui.StopPushButton->setEnabled(false);
    ui.chkCameraMenu->hide();
    ui.chkCamera->show();
  } else if (status == eLiveLiveing) {
    ui.StopPushButton->setEnabled(true);
    ui.chkCameraMenu->Start();
    ui.chkCameraMenu->show();
    ui.chkCamera->hide();
  }
}

void SmallInterface::on_ChatMessagesButton_clicked() {
  if (m_pHost && ui.ChitchatButton->isEnabled())
    m_pHost->ShowChatFromMini(false);
  else if (m_pHost)
    m_pHost->ShowMainWindow();
}

void SmallInterface::on_ChitchatButton_clicked() {
  if (!m_pHost) return;
  m_pHost->ShowChatFromMini(true);
  ui.label_6->hide();
}
