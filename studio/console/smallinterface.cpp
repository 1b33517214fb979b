/*
 * Drives the main window's broadcast from a small floating window. A live starts in stages: the
 * start button first has the live authority asked for, StartLive comes back into the same slot,
 * the title dialog opens, and OpenCamerLive then begins the start. A recording alone skips the
 * dialog. Both ways hand BeginStart a callback that gets an empty text on success and otherwise
 * goes to StartFailed. The flags that tell the stages apart are members of the main window, so a
 * change here affects its own start as well.
 */
#include "studio/console/smallinterface.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QWindow>

#include "sdk/api/ondral.h"
#include "studio/account/http_apis.h"
#include "studio/console/account_access.h"
#include "studio/console/camera_according.h"
#include "studio/console/davavurazu.h"
#include "studio/console/dlgsetting.h"
#include "studio/console/livetitle.h"
#include "studio/console/webpage.h"

namespace {

// A warning box with one button "确定"; the text is shown as it stands.
void WarningBox(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  box.exec();
}

}  // namespace

SmallInterface::SmallInterface(DavavuRazu* main) : QDialog(nullptr), m_pMain(main) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  ui.setupUi(this);
  SetTitle(QStringLiteral("Talvo直播"));
  // The timer is a plain member without an object name, so Qt's connection by slot name does not
  // find it; it is connected by hand.
  connect(&m_PlacedTop, &QTimer::timeout, this, &SmallInterface::on_m_PlacedTop_PlacedTop);
  connect(this, &SmallInterface::on_OpenCamerLive, this, &SmallInterface::OpenCamerLive);
  m_PlacedTop.start(1000);
  ui.StopPushButton->setEnabled(false);
  ui.ChitchatButton->setEnabled(false);
  ui.label_3->hide();
  ui.label_6->hide();
  ui.chkCameraMenu->hide();
}

SmallInterface::~SmallInterface() { delete m_pLiveTitle; }

void SmallInterface::SetTitle(const QString& text) {
  QPixmap picture(ui.label_3->size());
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 10, 0, 20);
  // The gradient runs from y 10 to y 20, so the letters go from white at y 11 to grey at y 15, the
  // text's baseline.
  gradient.setColorAt(0.1, Qt::white);
  gradient.setColorAt(0.5, QColor(207, 207, 207, 255));
  gradient.setColorAt(1.0, QColor(207, 207, 207, 255));
  painter.setPen(QPen(QBrush(gradient), 20, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
  QFont font(QStringLiteral("Microsoft YaHei"), 11);
  font.setWeight(QFont::Weight(75 * 10 - 50));  // weight 75 of the old scale: bold
  painter.setFont(font);
  painter.drawText(5, 15, text);
  // The painter has to let go of the picture before the label takes its copy.
  painter.end();
  ui.label_3->setPixmap(picture);
}

// Runs once a second and lifts the window above others that have come to the front since. The
// window is shown without activation, so this does not take the keyboard focus from the user's
// work.
void SmallInterface::on_m_PlacedTop_PlacedTop() {
  if (!m_pMain || !m_pMain->m_bMiniMode) return;
  show();
  raise();
}

// QDialog would close the window on Escape, so no key is passed on to it.
void SmallInterface::keyPressEvent(QKeyEvent* event) { event->ignore(); }

void SmallInterface::mousePressEvent(QMouseEvent* event) {
  QWidget* child = childAt(event->position().toPoint());
  const QWidget* buttons[] = {ui.chkCamera,      ui.ChatMessagesButton, ui.CameraWindows,
                              ui.StopPushButton, ui.chkCameraMenu,      ui.ChitchatButton};
  bool overButton = false;
  for (const QWidget* button : buttons) overButton = overButton || (child && child == button);
  // A left press beside the listed buttons hands the drag to the window system. windowHandle() is
  // null until the native window exists.
  if (event->button() == Qt::LeftButton && !overButton && windowHandle()) {
    windowHandle()->startSystemMove();
    return;
  }
  QDialog::mousePressEvent(event);
}

// Entered twice for one start. While m_bWaitAuth is set it only asks for the account's authority
// and returns; the main window calls in again through StartLive once the answer is there, and the
// lower half then runs.
void SmallInterface::on_chkCamera_clicked() {
  DavavuRazu* m = m_pMain;
  if (!m || m->StartWaiting()) return;
  // A click while a start is marked busy takes the marks back and begins nothing new.
  if (m->m_bStartBusy) {
    m->m_bStartFromMini = false;
    m->m_bStartBusy = 0;
    return;
  }
  m->m_bStartFromMini = true;
  m->m_bStartRequested = true;
  if (console::AnchorFlag(m) == 0) {
    WarningBox(this, QStringLiteral("申请主播权限!"), console::NotAnchorText(m));
    return;
  }
  LiveAuthority* authority = console::Authority(m);
  // Code 203 with a begin time refuses the start and shows the authority's own message.
  if (authority && authority->code == 203 && authority->beginTime != 0) {
    m->m_bStartPending = true;
    WarningBox(this, QStringLiteral("未能开启直播，请查看直播计划"), authority->message);
    return;
  }
  Ui::DlgSetting& settings = m->m_pSettings->ui;
  if (m->m_bWaitAuth) {
    m->m_bStartPending = true;
    if (settings.chkSelLive->isChecked()) {
      m->m_AuthTimeoutTimer.stop();
      m->m_AuthTimeoutTimer.start(m->m_nAuthTimeoutMs);
    }
    if (CHttpApis* login = console::LoginHttpApis(m)) login->GetAuth(console::CurrentUid(m));
    return;
  }
  m->m_AuthTimeoutTimer.stop();
  // With neither output ticked, the start falls back to a live.
  if (!settings.chkSelLive->isChecked() && !settings.chkSelRecord->isChecked()) settings.chkSelLive->setChecked(true);
  // Set again for the next start, which therefore asks for the authority anew.
  m->m_bWaitAuth = 1;
  m->m_bStartRequested = true;

  if (settings.chkSelLive->isChecked()) {
    if (console::EnsureLogin(m) != 1) {
      m->SetLiveUiState(eLiveIdle);
      return;
    }
    // A dialog left from an earlier attempt is replaced, so there is at most one. The start goes
    // on in OpenCamerLive, not here.
    delete m_pLiveTitle;
    m_pLiveTitle = new LiveTitle(m->m_strLiveTitle, m, false);
    m->ui.chkCamera->setChecked(true);
    m->SetLiveUiState(eLivePrepare);
    m_pLiveTitle->RequestMarks();
    m_pLiveTitle->show();
    return;
  }

  // A recording alone asks for no title, so one left from an earlier live must not stay.
  m->m_strLiveTitle.clear();
  m->m_bStartBusy = 1;
  // The marks are cleared inside the callback because the result is known only there, and on
  // failure as well as on success.
  m->BeginStart([this, m](const QString& error) {
    if (error.isEmpty()) {
      m->m_bPublishing = 1;
      if (!m->m_bSourceActive) {
        m->ui.widCameraView->SetImage(m->PausedImage());
        m->ui.widCameraView->repaint();
      }
    } else {
      StartFailed(error);
    }
    m->m_bStartFromMini = false;
    m->m_bStartBusy = 0;
  });
}

void SmallInterface::StartFailed(const QString& error) {
  DavavuRazu* m = m_pMain;
  // The idle state is set before the box, whose exec() holds this method until the user answers.
  m->SetLiveUiState(eLiveIdle);
  WarningBox(this, QStringLiteral("直播"), error);
  qCDebug(lcConsole).noquote() << "davavurazu:" + error;
  // Only a microphone or speaker that the start itself switched on is switched off again; the
  // user's own choice stays.
  if (m->m_bMicForcedOn) {
    m->m_bMicForcedOn = false;
    m->ui.chkAudioInput->setChecked(false);
  }
  if (m->m_bSpeakerForcedOn) {
    m->m_bSpeakerForcedOn = false;
    m->ui.chkAudioOutput->setChecked(false);
  }
}

void SmallInterface::OpenCamerLive() {
  DavavuRazu* m = m_pMain;
  if (!m) return;
  if (m_pLiveTitle) m->m_bPortrait = m_pLiveTitle->m_bPortrait;
  // An empty or unconfirmed title ends the attempt without a message.
  if (m->m_strLiveTitle.isEmpty() || m->m_bTitleUnconfirmed) {
    m->SetLiveUiState(eLiveIdle);
    return;
  }
  m->BeginStart([this, m](const QString& error) {
    if (!error.isEmpty()) {
      StartFailed(error);
      return;
    }
    m->m_bPublishing = 1;
    if (!m->m_bSourceActive) {
      m->ui.widCameraView->SetImage(m->PausedImage());
      m->ui.widCameraView->repaint();
    }
    if (!m->m_bMiniMode) m->m_HideMainPromptTimer.start(100);
    m->m_bStartFromMini = false;
  });
}

void SmallInterface::on_StopPushButton_clicked() {
  DavavuRazu* m = m_pMain;
  if (!m) return;
  // A start still under way is cancelled before the status is read. The clean-up further down runs
  // even when the SDK has nothing to stop.
  m->CancelStart();
  const RecLiveStatus* status = RecLive_GetStatus();
  if (status && (status->status == eLivePrepare || status->status == eLiveLiveing)) {
    // Set before the SDK call, so that a state reported from within that call is not overwritten
    // by this one.
    m->SetLiveUiState(eLiveStopping);
    RecLive_StopPublish();
  }
  if (!m->m_bSourceActive) {
    m->ui.widCameraView->SetImage(QImage(QStringLiteral(":/DavavuRazu/Resources/PureBlack.png")));
    m->ui.widCameraView->repaint();
  }
  m->ui.labelFps->setText(QString());
  m->ui.chkCamera->setChecked(true);
  m->m_bPublishing = 0;
  m->m_bStartFromMini = false;
}

void SmallInterface::on_chkCameraMenu_toggled(bool checked) {
  DavavuRazu* m = m_pMain;
  if (!m || !m->m_bSourceSwitchEnabled) return;
  m->SetSourceOnFromMini(checked);
}

void SmallInterface::on_CameraWindows_toggled(bool checked) {
  DavavuRazu* m = m_pMain;
  if (!m || m->m_bSyncingCameraWindow || !m->m_pCameraWindow) return;
  // The main window and this one each have a camera button, and setChecked on either can lead back
  // into this slot. The flag makes such a nested call return at once.
  m->m_bSyncingCameraWindow = true;
  auto tooltips = [m, this](const QString& text) {
    m->ui.CameraWindows->setToolTip(text);
    ui.CameraWindows->setToolTip(text);
  };
  CameraAccording* window = m->m_pCameraWindow;
  if (checked) {
    m->ui.CameraWindows->setChecked(true);
    // Has to come before the refresh: RefreshCameraList selects a camera only while the window is
    // active.
    window->m_bActive = true;
    window->RefreshCameraList();
    if (window->ui.CameraComboBox->count() > 0) {
      // The first time a camera is opened with no source chosen, the first real entry of the
      // source menu is selected; separators are passed over.
      if (!m->m_bSourceChosen) {
        m->m_bSourceChosen = true;
        for (QAction* action : m->SourceMenu()->actions()) {
          if (action->isSeparator()) continue;
          m->SelectSourceAction(action);
          break;
        }
      }
      window->OpenCamera();
      window->show();
      tooltips(QStringLiteral("关闭摄像头"));
    } else {
      ui.CameraWindows->setChecked(false);
      m->ui.CameraWindows->setChecked(false);
      WarningBox(this, QStringLiteral("摄像头"), QStringLiteral("请检查是否有摄像头设备！"));
      tooltips(QStringLiteral("开启摄像头"));
    }
  } else {
    if (window->ui.CameraComboBox->count() > 0) {
      window->EndSubscription();
      window->hide();
    }
    m->ui.CameraWindows->setChecked(false);
    tooltips(QStringLiteral("开启摄像头"));
  }
  m->m_bSyncingCameraWindow = false;
}

void SmallInterface::on_ChatMessagesButton_clicked() {
  DavavuRazu* m = m_pMain;
  if (!m) return;
  m->showNormal();
  // An enabled chat button means that the main window may be in its chat-only view, which is left
  // here.
  if (ui.ChitchatButton->isEnabled()) {
    if (m->m_pChatPage) m->m_pChatPage->ui.SwitchPushButton->setChecked(false);
    m->ShowChatOnly(false);
  }
}

void SmallInterface::on_ChitchatButton_clicked() {
  DavavuRazu* m = m_pMain;
  if (!m) return;
  m->showNormal();
  if (m->m_pChatPage) m->m_pChatPage->ui.SwitchPushButton->setChecked(true);
  m->ui.MaxButton->hide();
  m->ShowChatOnly(true);
  m->ui.MaxButton->show();
  ui.label_6->hide();
}
