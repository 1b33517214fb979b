#include "studio/console/windows/mini_window.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QWindow>

#include "sdk/recorder/rec_status.h"
#include "studio/console/windows/main_window.h"
#include "studio/console/windows/title_dialog.h"

SmallInterface::SmallInterface(DavavuRazu* main) : QDialog(nullptr), m_pMain(main) {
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
  if (!m_pMain) return;
  console::ConsoleSession* session = &m_pMain->Session();
  connect(session, &console::ConsoleSession::busyChanged, ui.StopPushButton, &QWidget::setEnabled);
  connect(session, &console::ConsoleSession::recorderStatus, this, &SmallInterface::FollowStatus);
  connect(session, &console::ConsoleSession::titleWanted, this, [this](bool fromMini) {
    if (fromMini) OpenTitleDialog();
  });
  connect(session, &console::ConsoleSession::titleConfirmed, this, [this](bool fromMini) {
    if (fromMini) emit on_OpenCamerLive();
  });
  connect(m_pMain, &DavavuRazu::liveUiStateChanged, this, &SmallInterface::FollowUiState);
  connect(m_pMain, &DavavuRazu::startEnabled, ui.chkCamera, &QWidget::setEnabled);
  connect(m_pMain, &DavavuRazu::cameraWindowsShown, this, &SmallInterface::FollowCameraWindows);
  connect(m_pMain, &DavavuRazu::cameraWindowsAvailable, this, [this](bool available) {
    if (!available) FollowCameraWindows(false, ui.CameraWindows->toolTip());
    ui.CameraWindows->setEnabled(available);
  });
  connect(m_pMain, &DavavuRazu::sourceSwitchShown, this, [this](bool on) {
    QSignalBlocker block(ui.chkCameraMenu);
    ui.chkCameraMenu->setChecked(on);
  });
  connect(m_pMain, &DavavuRazu::sourceToolTipShown, ui.chkCameraMenu, &QWidget::setToolTip);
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
  if (!m_pMain || !m_pMain->m_bMiniMode) return;
  show();
  raise();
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
  if (m_pMain) m_pMain->Session().Start(true);
}

void SmallInterface::OpenTitleDialog() {
  console::ConsoleSession& session = m_pMain->Session();
  delete m_pLiveTitle;
  m_pLiveTitle = new LiveTitle(session.m_strLiveTitle, m_pMain, false);
  m_pLiveTitle->RequestMarks();
  m_pLiveTitle->show();
}

void SmallInterface::OpenCamerLive() {
  if (m_pMain) m_pMain->Session().StartAfterTitle(true);
}

void SmallInterface::on_StopPushButton_clicked() {
  if (m_pMain) m_pMain->Session().Stop(true);
}

void SmallInterface::on_chkCameraMenu_toggled(bool checked) {
  if (m_pMain && m_pMain->m_bSourceSwitchEnabled) m_pMain->SetSourceOnFromMini(checked);
}

void SmallInterface::on_CameraWindows_toggled(bool checked) {
  if (m_pMain) m_pMain->SwitchCameraWindow(checked);
}

void SmallInterface::FollowCameraWindows(bool on, const QString& toolTip) {
  QSignalBlocker block(ui.CameraWindows);
  ui.CameraWindows->setChecked(on);
  ui.CameraWindows->setToolTip(toolTip);
}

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
  if (m_pMain && ui.ChitchatButton->isEnabled())
    m_pMain->ShowChatFromMini(false);
  else if (m_pMain)
    m_pMain->showNormal();
}

void SmallInterface::on_ChitchatButton_clicked() {
  if (!m_pMain) return;
  m_pMain->ShowChatFromMini(true);
  ui.label_6->hide();
}
