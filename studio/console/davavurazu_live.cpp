// Live authority, the start and stop of a broadcast from the main window,
// the plan countdown and the live-time countdown.
#include <QDebug>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>
#include <QTime>

#include <algorithm>
#include <cstring>

#include "sdk/api/ondral.h"
#include "studio/account/dlg_login.h"
#include "studio/account/http_apis.h"
#include "studio/console/davavurazu.h"
#include "studio/console/dlgsetting.h"
#include "studio/console/live_account.h"
#include "studio/console/livetitle.h"
#include "studio/console/ondral_calls.h"
#include "studio/console/smallinterface.h"

// The console's trace lines, off unless enabled with QT_LOGGING_RULES.
Q_LOGGING_CATEGORY(lcConsole, "castdesk.console", QtWarningMsg)

namespace {

// Parented to the window, so a window manager keeps it above it.
void LiveWarning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);  // contact numbers and messages come from the service
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  // Blocks in a nested event loop in which the timers go on firing, so m_LiveTimeMutex must not be
  // held here.
  box.exec();
}

QString ClockText(int seconds) { return QTime(0, 0).addSecs(seconds).toString(QStringLiteral("HH:mm:ss")); }

QString BeginCountdownText(int seconds) { return QStringLiteral("  距离开始直播还有：%1").arg(ClockText(seconds)); }

// Gives 0 where data is no object or the key is absent or not an int. The object check comes first
// because jsoncpp's find must not be called on an array or a plain value.
int SecondsOf(const Json::Value& data, const char* key) {
  if (!data.isObject()) return 0;
  const Json::Value* value = data.find(key, key + std::strlen(key));
  return value && value->isInt() ? value->asInt() : 0;
}

// The account through the header's login dialog: its anchor flag, company
// contacts, authority record and client (whose replies the dialog handles).
class HeaderLiveAccount : public console::LiveAccount {
 public:
  // The window owns this object through m_pLiveAccount, so the plain pointer stays valid. The
  // login dialog is looked up anew at each call.
  explicit HeaderLiveAccount(DavavuRazu* window) : m_window(window) {}
  int EnsureLogin() override { return m_window->ui.widHeadArea->EnsureLogin(); }
  QByteArray UserValue(const QByteArray& key) const override { return m_window->ui.widHeadArea->GetUserValue(key); }
  int Anchor() const override { return Login() ? Login()->m_nAnchor : 0; }
  // With chosen set, the company at m_nCompanyIndex is read, otherwise the first one. An index of
  // -1 counts as 0; index 2 in a list of two gives an empty text, as does a contact that is
  // missing or not a string.
  QString Contact(bool chosen, const char* key) const override {
    const DlgLogin* login = Login();
    if (!login || !login->m_CompanyList.isArray() || login->m_CompanyList.empty()) return {};
    const Json::ArrayIndex index = chosen ? Json::ArrayIndex(std::max(0, login->m_nCompanyIndex)) : 0;
    if (index >= login->m_CompanyList.size()) return {};
    const Json::Value& company = login->m_CompanyList[index];
    const Json::Value* contact = company.isObject() ? company.find("contact", "contact" + 7) : nullptr;
    const Json::Value* value = contact && contact->isObject() ? contact->find(key, key + std::strlen(key)) : nullptr;
    return value && value->isString() ? QString::fromStdString(value->asString()) : QString();
  }
  CHttpApis* AuthClient() override { return Login() ? Login()->m_pHttpApis : nullptr; }
  // A reference, since the flow also writes to the record: TakeAuthorityReply fills it and the
  // timers count it down. Without a login dialog m_none stands in, so callers need no null check.
  LiveAuthority& Authority() override { return Login() ? Login()->m_Authority : m_none; }

 private:
  DlgLogin* Login() const { return m_window->ui.widHeadArea->Login(); }
  DavavuRazu* m_window;
  LiveAuthority m_none;
};

}  // namespace

void DavavuRazu::InitLiveFlow() {
  if (!m_pLiveAccount) m_pLiveAccount = std::make_unique<HeaderLiveAccount>(this);
  m_pStartQueue = std::make_unique<console::SdkCallQueue>();
  connect(this, &DavavuRazu::on_OpenCamerLive, this, &DavavuRazu::OpenCamerLive);
  connect(&m_CountdownTimer, &QTimer::timeout, this, &DavavuRazu::on_countdownTimer);
  connect(&m_BeginCountdownTimer, &QTimer::timeout, this, &DavavuRazu::on_BeginLiveCountdownTimer);
  connect(&m_AuthTimeoutTimer, &QTimer::timeout, this, &DavavuRazu::on_TimeHttpCountdown);
}

// Destroys the previous account. The new one must not be null, since the start flow uses
// m_pLiveAccount unchecked.
void DavavuRazu::SetLiveAccount(std::unique_ptr<console::LiveAccount> account) {
  m_pLiveAccount = std::move(account);
}

void DavavuRazu::SendGetAuth() {
  CHttpApis* client = m_pLiveAccount->AuthClient();
  if (!client) return;
  // A request of that client still pending refuses this one; the time-out
  // then ends the wait.
  client->GetAuth(QString::fromUtf8(m_pLiveAccount->UserValue("uid")));
}

// Applies the settings, then answers a live that fails CheckLiveStart at once, starts a recording
// directly if the queue is idle, and sends the rest through the queue. Callers must set their
// flags before the call, as answer may run inside it.
void DavavuRazu::BeginStart(StartAnswer answer) {
  console::StartRequest request = ApplyStartSettings(false);
  console::OndralCalls& sdk = console::OndralLibraryCalls();
  const QString refused = request.liveChecked ? console::CheckLiveStart(request) : QString();
  if (!refused.isEmpty()) {
    answer(refused);
    return;
  }
  // A recording alone asks nothing of the network; it still waits its turn
  // behind a live id request the user gave up on.
  if (!request.liveChecked && m_pStartQueue->Idle()) {
    answer(console::StartOutputs(request, sdk));
    return;
  }
  ShowStartBusy(true);
  // The queued work only gets the live id. StartOutputs waits for the completion, so a request
  // that timed out or was cancelled starts no output. The request is captured by value because
  // this method has returned by then.
  m_pStartQueue->Start(
      [request, &sdk] { return request.liveChecked ? console::RequestLiveId(request, sdk) : QString(); },
      m_nLiveIdDeadlineMs,
      [this, request, answer](bool timedOut, const QString& error) {
        ShowStartBusy(false);
        if (timedOut)
          answer(console::LiveRequestFailedText());
        else if (!error.isEmpty())
          answer(error);
        else
          answer(console::StartOutputs(request, console::OndralLibraryCalls()));
      });
}

bool DavavuRazu::StartWaiting() const { return m_pStartQueue && m_pStartQueue->Waiting(); }

void DavavuRazu::CancelStart() {
  if (!StartWaiting()) return;
  m_pStartQueue->Cancel();
  ShowStartBusy(false);
  // After Cancel the queue does not call answer, so what answer would have reset is reset here. A
  // leftover m_bStartBusy would make on_pbutStartLive_toggled ignore the button.
  m_bStartBusy = 0;
  m_bStartFromMini = false;
  SwitchForcedDevicesOff();
  SetLiveUiState(eLiveIdle);
}

void DavavuRazu::ShowStartBusy(bool busy) {
  ui.labelFps->setText(busy ? QStringLiteral("正在申请直播，请稍候…") : QString());
  if (busy) {
    setCursor(Qt::BusyCursor);
    // The start button stops the wait.
    ui.pbutStartLive->setEnabled(true);
    // Without the blocker, setChecked would re-enter on_pbutStartLive_toggled. BeginStart comes
    // here before it queues the work, and OpenCamerLive sets no m_bStartBusy, so the slot would
    // take the change for a new press.
    QSignalBlocker block(ui.pbutStartLive);
    ui.pbutStartLive->setChecked(true);
  } else {
    unsetCursor();
  }
  if (m_pMiniWindow) m_pMiniWindow->ui.StopPushButton->setEnabled(busy);
}

// One press can pass here twice. The first pass finds m_bWaitAuth set, unchecks the button and
// asks for the authority; a 200 or 202 answer clears the flag, and ContinueStartLive checks the
// button again, which leads to the title dialog or the recording.
void DavavuRazu::on_pbutStartLive_toggled(bool on) {
  if (StartWaiting()) {
    if (on) return;
    CancelStart();  // then the display as after a stop
  }
  if (m_bStartBusy) return;
  if (on) {
    m_bStartFromMini = false;
    m_bStartRequested = true;
    LiveAuthority& authority = m_pLiveAccount->Authority();
    if (m_pLiveAccount->Anchor() == 0) {
      QString text = QStringLiteral("亲，您不是主播,如需直播请联系后台\n 联系QQ：%1 Tel：%2")
                         .arg(m_pLiveAccount->Contact(true, "qq"), m_pLiveAccount->Contact(false, "tel"));
      ui.pbutStartLive->setChecked(false);
      LiveWarning(this, QStringLiteral("申请主播权限!"), text);
      return;
    }
    // A known plan that is not yet due is shown from the record without a new request. Once
    // beginTime has counted down to 0, this no longer holds the start back.
    if (authority.code == 203 && authority.beginTime != 0) {
      ui.pbutStartLive->setChecked(false);
      m_bStartPending = true;
      LiveWarning(this, QStringLiteral("未能开启直播，请查看直播计划"), authority.message);
      return;
    }
    if (m_bWaitAuth) {
      // Unchecked during the wait, because ContinueStartLive's setChecked(true) emits toggled only
      // when the state changes.
      ui.pbutStartLive->setChecked(false);
      m_bStartPending = true;
      m_AuthTimeoutTimer.stop();
      // Runs before the request goes out, so a missing client or a refused request ends the wait
      // too.
      m_AuthTimeoutTimer.start(m_nAuthTimeoutMs);
      SendGetAuth();
      return;
    }
    Ui::DlgSetting& dlg = m_pSettings->ui;
    if (!dlg.chkSelLive->isChecked() && !dlg.chkSelRecord->isChecked()) dlg.chkSelLive->setChecked(true);
    // An authority answer serves one start; the next press asks again.
    m_bWaitAuth = 1;
    m_bStartRequested = true;
    if (dlg.chkSelLive->isChecked()) {
      if (m_pLiveAccount->EnsureLogin() != 1) {
        SetLiveUiState(eLiveIdle);
        return;
      }
      OpenTitleDialog();
      return;
    }
    m_strLiveTitle.clear();
    // Set before BeginStart, which may answer at once. Until the answer clears it, toggles are
    // ignored, except that switching off cancels a waiting queue.
    m_bStartBusy = 1;
    BeginStart([this](const QString& error) {
      m_bStartBusy = 0;
      if (error.isEmpty()) {
        m_bPublishing = 1;
        if (!m_bSourceActive) {
          ui.widCameraView->SetImage(m_imgPaused);
          ui.widCameraView->repaint();
        }
        return;
      }
      SetLiveUiState(eLiveIdle);
      LiveWarning(this, QStringLiteral("直播"), error);
      qCDebug(lcConsole).noquote() << "davavurazu:" + error;
      SwitchForcedDevicesOff();
    });
    return;
  }
  const RecLiveStatus* status = RecLive_GetStatus();
  if (status && (status->status == eLivePrepare || status->status == eLiveLiveing)) {
    SetLiveUiState(eLiveStopping);
    RecLive_StopPublish();
  }
  if (!m_bSourceActive) {
    ui.widCameraView->SetImage(QImage(QStringLiteral(":/DavavuRazu/Resources/PureBlack.png")));
    ui.widCameraView->repaint();
  }
  ui.labelFps->setText(QString());
  ui.chkCamera->setChecked(true);
  m_bPublishing = 0;
}

void DavavuRazu::OpenCamerLive() {
  if (m_pTitleDialog) m_bPortrait = m_pTitleDialog->m_bPortrait;
  // OpenTitleDialog has already set the preparing state, so giving up has to return to idle.
  if (m_strLiveTitle.isEmpty() || m_bTitleUnconfirmed) {
    SetLiveUiState(eLiveIdle);
    return;
  }
  BeginStart([this](const QString& error) {
    if (error.isEmpty()) {
      m_bPublishing = 1;
      if (!m_bSourceActive) {
        ui.widCameraView->SetImage(m_imgPaused);
        ui.widCameraView->repaint();
      }
      if (!m_bMiniMode) m_HideMainPromptTimer.start(100);
      return;
    }
    SetLiveUiState(eLiveIdle);
    m_bStartFromMini = false;
    LiveWarning(this, QStringLiteral("直播"), error);
    qCDebug(lcConsole).noquote() << "davavurazu:" + error;
    SwitchForcedDevicesOff();
  });
}

// Checking the button runs the start synchronously through toggled, and that slot sets
// m_bStartRequested, so the flag is cleared last. If the button is already checked, as when the
// authority is renewed during a live, setChecked does nothing.
void DavavuRazu::ContinueStartLive() {
  m_bStartPending = false;
  if (m_bStartFromMini && m_pMiniWindow)
    m_pMiniWindow->StartLive();
  else
    ui.pbutStartLive->setChecked(true);
  m_bStartRequested = false;
}

// Expects the record to be filled already. The anchor flag is tested before code 203, so an
// account without it gets the contact message and no countdown.
void DavavuRazu::OnLiveAuthority() {
  m_AuthTimeoutTimer.stop();
  const LiveAuthority& authority = m_pLiveAccount->Authority();
  if (authority.code == 200 || authority.code == 202) {
    m_bWaitAuth = 0;
    ContinueStartLive();
    return;
  }
  if (m_pLiveAccount->Anchor() == 0) {
    LiveWarning(this, QStringLiteral("申请主播权限!"),
                QStringLiteral("联系后台 联系QQ：%1 Tel：%2")
                    .arg(m_pLiveAccount->Contact(false, "qq"), m_pLiveAccount->Contact(false, "tel")));
    return;
  }
  if (authority.code != 203) return;
  m_bWaitAuth = 1;
  SetLiveEnabled(false);
  // Live time must not run before the planned begin; on_BeginLiveCountdownTimer starts this timer
  // again.
  m_CountdownTimer.stop();
  // Clearing the flag keeps a further 203 answer from restarting the countdown.
  if (m_bStartRequested) {
    m_bStartRequested = false;
    m_bStartPending = false;
    m_BeginCountdownTimer.stop();
    m_BeginCountdownTimer.start(1000);
  }
  ui.labelFps->setText(BeginCountdownText(authority.beginTime));
  LiveWarning(this, QStringLiteral("未能开启直播，请查看直播计划"), authority.message);
}

void DavavuRazu::TakeAuthorityReply(const Json::Value& reply) {
  // Drops an answer that is no longer awaited, so it cannot overwrite the times being counted
  // down.
  if (!m_bWaitAuth) return;
  LiveAuthority& authority = m_pLiveAccount->Authority();
  const Json::Value empty;
  const Json::Value* code = reply.isObject() ? reply.find("code", "code" + 4) : nullptr;
  const Json::Value* message = reply.isObject() ? reply.find("message", "message" + 7) : nullptr;
  const Json::Value* data = reply.isObject() ? reply.find("data", "data" + 4) : nullptr;
  authority.code = code && code->isInt() ? code->asInt() : 0;
  authority.message = message && message->isString() ? QString::fromStdString(message->asString()) : QString();
  authority.beginTime = SecondsOf(data ? *data : empty, "begintime");
  authority.spanTime = SecondsOf(data ? *data : empty, "spantime");
  authority.endTime = SecondsOf(data ? *data : empty, "endtime");
  // Kept until the live begins: with begintime 600 and spantime 3600, a wait of ten minutes is
  // followed by one hour of live time.
  if (authority.code == 203) authority.remainTime = authority.spanTime;
  if (authority.code == 202) {
    {
      QMutexLocker lock(&m_LiveTimeMutex);
      authority.remainTime = authority.endTime;
    }
    m_CountdownTimer.stop();
    m_CountdownTimer.start(1000);
    m_bLiveTimeLimited = true;
  }
  OnLiveAuthority();
  ClearStatusText();
  if (CHttpApis* client = m_pLiveAccount->AuthClient()) client->Abort();
}

void DavavuRazu::on_AuthApis_Done(int kind, bool ok, const QString&) {
  if (kind != eApiGetAuth) return;
  CHttpApis* client = m_pLiveAccount->AuthClient();
  if (!ok || !client) {
    // The start waits for the next press; no message.
    m_AuthTimeoutTimer.stop();
    m_bWaitAuth = 1;
    return;
  }
  TakeAuthorityReply(client->GetReply());
}

void DavavuRazu::on_countdownTimer() {
  LiveAuthority& authority = m_pLiveAccount->Authority();
  bool askAgain = false;
  {
    // The lock covers the counter alone. It is released before the message box below, whose event
    // loop can bring in the next tick; that tick would block on a mutex still held by this thread.
    QMutexLocker lock(&m_LiveTimeMutex);
    if (authority.remainTime != 0) {
      --authority.remainTime;
      // Falling from 61 to 60 while publishing asks for the authority again, so a 202 answer can
      // load a new remainTime before the old one runs out.
      askAgain = authority.remainTime == 60 && m_bPublishing;
    }
  }
  if (askAgain) {
    m_bWaitAuth = 1;
    SendGetAuth();
  }
  int remain;
  {
    QMutexLocker lock(&m_LiveTimeMutex);
    remain = authority.remainTime;
  }
  if (remain != 0) return;
  m_CountdownTimer.stop();
  bool stopped = ui.pbutStartLive->isChecked();
  if (stopped) {
    SetLiveUiState(eLiveIdle);
    ui.labelFps->setText(QString());
    m_bPublishing = 0;
  }
  {
    QMutexLocker lock(&m_LiveTimeMutex);
    authority.remainTime = 0;
  }
  m_bLiveTimeLimited = false;
  if (stopped) LiveWarning(this, QStringLiteral("直播时间"), QStringLiteral("直播时间已到，已停止直播！"));
}

void DavavuRazu::on_BeginLiveCountdownTimer() {
  LiveAuthority& authority = m_pLiveAccount->Authority();
  // The start comes one tick after the clock reads zero: from beginTime 2 the ticks show 1, then
  // 0, and the third starts. m_bWaitAuth must be cleared before ContinueStartLive, or the checked
  // button would ask for the authority again.
  if (authority.beginTime == 0) {
    m_CountdownTimer.start(1000);
    m_bLiveTimeLimited = true;
    m_BeginCountdownTimer.stop();
    m_bWaitAuth = 0;
    ContinueStartLive();
    return;
  }
  --authority.beginTime;
  ui.labelFps->setText(BeginCountdownText(authority.beginTime));
}

void DavavuRazu::on_TimeHttpCountdown() {
  if (CHttpApis* client = m_pLiveAccount->AuthClient()) client->Abort();
  m_bStartPending = false;
  ui.pbutStartLive->setChecked(false);
  // Stopped before the box opens: a QTimer repeats by default, and the box's event loop would
  // deliver the next time-out. m_bWaitAuth is left as it is, so the next press sends a new
  // request.
  m_AuthTimeoutTimer.stop();
  m_bStartFromMini = false;
  LiveWarning(this, QStringLiteral("获取直播状态超时"), QStringLiteral("请检查网络状态是否良好！"));
}
