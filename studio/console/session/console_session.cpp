#include "studio/console/session/console_session.h"

#include <QMutexLocker>
#include <QTime>

#include "sdk/recorder/rec_status.h"
#include "studio/console/session/ondral_calls.h"

Q_LOGGING_CATEGORY(lcConsole, "castdesk.console", QtWarningMsg)

namespace console {
namespace {

QString ClockText(int seconds) { return QTime(0, 0).addSecs(seconds).toString(QStringLiteral("HH:mm:ss")); }

QString BeginCountdownText(int seconds) { return QStringLiteral("  距离开始直播还有：%1").arg(ClockText(seconds)); }

// Stands in while no account is given: nobody is signed in.
class NoAccount final : public LiveAccount {
 public:
  int EnsureLogin() override { return 0; }
  QByteArray UserValue(const QByteArray&) const override { return {}; }
  int Anchor() const override { return 0; }
  QString Contact(bool, const char*) const override { return {}; }
  void SendGetAuth(const QString&) override {}
  void AbortGetAuth() override {}
  void SaveMark(const QString&, const QString&) override {}
  const LiveAuthority& Authority() const override { return m_authority; }

 private:
  LiveAuthority m_authority;
};

}  // namespace

QString NotAnchorText(const LiveAccount& account) {
  return QStringLiteral("亲，您不是主播,如需直播请联系后台\n 联系QQ：%1 Tel：%2")
      .arg(account.Contact(true, "qq"), account.Contact(false, "tel"));
}

ConsoleSession::ConsoleSession(OndralCalls& sdk, QObject* parent)
    : QObject(parent), m_sdk(sdk), m_pStartQueue(std::make_unique<SdkCallQueue>()) {
  SetAccount(std::make_unique<NoAccount>());
  connect(&m_CountdownTimer, &QTimer::timeout, this, &ConsoleSession::on_countdownTimer);
  connect(&m_BeginCountdownTimer, &QTimer::timeout, this, &ConsoleSession::on_BeginLiveCountdownTimer);
  connect(&m_AuthTimeoutTimer, &QTimer::timeout, this, &ConsoleSession::on_TimeHttpCountdown);
}

ConsoleSession::~ConsoleSession() = default;

void ConsoleSession::SetAccount(std::unique_ptr<LiveAccount> account) {
  m_pAccount = std::move(account);
  m_pAccount->SetListener(this);
}

void ConsoleSession::SetState(State state) {
  if (state == m_state) return;
  m_state = state;
  emit stateChanged(state);
}

void ConsoleSession::SendGetAuth() {
  // A request of the account's client still pending refuses this one; the
  // time-out then ends the wait.
  m_pAccount->SendGetAuth(QString::fromUtf8(m_pAccount->UserValue("uid")));
}

void ConsoleSession::FillRequest(StartRequest& request) const {
  request.uid = QString::fromUtf8(m_pAccount->UserValue("uid"));
  request.anchor = QString::fromUtf8(m_pAccount->UserValue("anchor"));
  request.title = m_strLiveTitle;
  request.portrait = m_bPortrait;
  request.cameraWindows = m_Sources.CameraWindowShown();
}

void ConsoleSession::Start(bool fromMini) {
  if (StartWaiting()) return;
  if (m_state == kChoosingTitle) {
    // The mini window's start while the title is chosen gives that start up
    // (the next press replaces the dialog).
    if (fromMini) {
      m_bStartFromMini = false;
      SetState(kIdle);
    }
    return;
  }
  m_bStartFromMini = fromMini;
  m_bStartRequested = true;
  if (Refused(fromMini)) return;
  // Each press asks the service whether the user may go live now.
  if (!fromMini) emit startChecked(false);
  SetState(kAskingAuthority);
  if (!fromMini || m_Settings.Live()) {
    m_AuthTimeoutTimer.stop();
    m_AuthTimeoutTimer.start(m_nAuthTimeoutMs);
  }
  SendGetAuth();
}

bool ConsoleSession::Refused(bool fromMini) {
  const LiveAuthority& authority = m_pAccount->Authority();
  if (m_pAccount->Anchor() == 0) {
    if (!fromMini) emit startChecked(false);
    SetState(kIdle);
    emit warning(QStringLiteral("申请主播权限!"), NotAnchorText(*m_pAccount));
    return true;
  }
  if (authority.code == 203 && m_nBeginSeconds != 0) {
    if (!fromMini) emit startChecked(false);
    SetState(kIdle);
    emit warning(QStringLiteral("未能开启直播，请查看直播计划"), authority.message);
    return true;
  }
  return false;
}

// The start once the authority allows it: the title for a live, else the
// recording at once.
void ConsoleSession::Proceed(bool fromMini) {
  m_bStartFromMini = fromMini;
  if (fromMini) m_AuthTimeoutTimer.stop();
  m_Settings.EnsureDestination();
  m_bStartRequested = true;
  if (m_Settings.Live()) {
    if (m_pAccount->EnsureLogin() != 1) {
      SetState(kIdle);
      emit uiState(eLiveIdle);
      return;
    }
    SetState(kChoosingTitle);
    m_bTitleUnconfirmed = true;
    emit titleWanted(fromMini);
    return;
  }
  m_strLiveTitle.clear();
  BeginStart([this, fromMini](const QString& error) {
    if (error.isEmpty()) {
      emit started(false);
    } else {
      Fail(error, false);
    }
    if (fromMini) m_bStartFromMini = false;
  });
}

void ConsoleSession::TitleDialogOpened() {
  SetState(kChoosingTitle);
  m_bTitleUnconfirmed = true;
}

void ConsoleSession::TitleChosen(const QString& title, bool portrait) {
  m_strLiveTitle = title;
  m_bTitleUnconfirmed = false;
  m_bPortrait = portrait;
}

void ConsoleSession::TitleDialogClosed(bool accepted, bool fromMainWindow) {
  if (accepted) {
    // The window that asked starts at once (StartAfterTitle).
    emit titleConfirmed(!fromMainWindow);
    if (m_state == kChoosingTitle) SetState(kIdle);
  } else {
    m_bStartFromMini = false;
    emit statusText(QString());
    SetState(kIdle);
    emit uiState(eLiveIdle);
  }
}

void ConsoleSession::StartAfterTitle(bool fromMini) {
  if (m_strLiveTitle.isEmpty() || m_bTitleUnconfirmed) {
    SetState(kIdle);
    emit uiState(eLiveIdle);
    return;
  }
  BeginStart([this, fromMini](const QString& error) {
    if (!error.isEmpty()) {
      // The mini window's failed start keeps its mark.
      Fail(error, !fromMini);
      return;
    }
    emit started(true);
    if (fromMini) m_bStartFromMini = false;
  });
}

void ConsoleSession::Fail(const QString& error, bool clearMini) {
  SetState(kIdle);
  emit uiState(eLiveIdle);
  if (clearMini) m_bStartFromMini = false;
  emit warning(QStringLiteral("直播"), error);
  qCDebug(lcConsole).noquote() << "davavurazu:" + error;
  m_Sources.SwitchForcedDevicesOff();
}

void ConsoleSession::BeginStart(Answer answer) {
  StartRequest request = m_pHost ? m_pHost->ApplyStartSettings() : StartRequest{};
  m_Sources.ForceDevicesOn();
  FillRequest(request);
  const QString refused = request.liveChecked ? CheckLiveStart(request) : QString();
  if (!refused.isEmpty()) {
    answer(refused);
    return;
  }
  // A recording alone asks nothing of the network; it still waits its turn
  // behind a live id request the user gave up on.
  if (!request.liveChecked && m_pStartQueue->Idle()) {
    SetState(kStarting);
    answer(StartOutputs(request, m_sdk));
    return;
  }
  SetState(kAskingLiveId);
  emit busyChanged(true);
  OndralCalls* sdk = &m_sdk;
  m_pStartQueue->Start([request, sdk] { return request.liveChecked ? RequestLiveId(request, *sdk) : QString(); },
                       m_nLiveIdDeadlineMs, [this, request, answer](bool timedOut, const QString& error) {
                         emit busyChanged(false);
                         if (timedOut) {
                           answer(LiveRequestFailedText());
                         } else if (!error.isEmpty()) {
                           answer(error);
                         } else {
                           SetState(kStarting);
                           answer(StartOutputs(request, m_sdk));
                         }
                       });
}

void ConsoleSession::CancelStart() {
  if (!StartWaiting()) return;
  m_pStartQueue->Cancel();
  emit busyChanged(false);
  m_bStartFromMini = false;
  m_Sources.SwitchForcedDevicesOff();
  SetState(kIdle);
  emit uiState(eLiveIdle);
}

void ConsoleSession::Stop(bool fromMini) {
  if (StartWaiting()) CancelStart();  // then the display as after a stop
  if (!fromMini && m_state == kChoosingTitle) return;
  const int status = m_sdk.RecLive_StatusCode();
  if (status == eLivePrepare || status == eLiveLiveing) {
    SetState(kStopping);
    emit uiState(eLiveStopping);
    m_sdk.RecLive_StopPublish();
  } else if (m_state != kChoosingTitle) {
    SetState(kIdle);
  }
  emit stopped();
  if (fromMini) m_bStartFromMini = false;
}

bool ConsoleSession::LoadOptions(const QString& appCopy, OptionSettings& settings) {
  m_optionPath = m_sdk.Ondral_DefaultDir(0) + QStringLiteral("Option.json");
  const bool dateValid = m_Options.Load(m_optionPath, appCopy);
  settings = m_Options.Settings(m_sdk.Ondral_DefaultDir(1), m_sdk.Ondral_DefaultDir(3));
  CaptureCursor(settings.mouse);
  return dateValid;
}

EncoderPresetRow ConsoleSession::ApplySettings(const StartRequest& request, bool saveOnly) {
  return console::ApplySettings(request, saveOnly, m_sdk, m_Options, m_optionPath);
}

void ConsoleSession::InitSdk(RecLiveStatusCb callback, void* user) { m_sdk.Ondral_Init(callback, user); }

void ConsoleSession::EndSdk() {
  CancelStart();
  const int status = m_sdk.RecLive_StatusCode();
  if (status == eLivePrepare || status == eLiveLiveing) m_sdk.RecLive_StopPublish();
  m_sdk.Ondral_Uninit();
}

void ConsoleSession::End() {
  CancelStart();
  m_CountdownTimer.stop();
  m_BeginCountdownTimer.stop();
  m_AuthTimeoutTimer.stop();
}

// The authority allows the start that waited for it: it goes on from where
// it waited, the press's checks of the account included. Nothing starts
// while a run shows or a start is under way; a mini press while a start is
// under way gives that start up.
void ConsoleSession::ContinueStartLive() {
  const bool fromMini = m_bStartFromMini;
  if ((fromMini || !StartShown()) && !StartWaiting()) {
    if (m_state == kChoosingTitle) {
      if (fromMini) {
        m_bStartFromMini = false;
        SetState(kIdle);
      }
    } else {
      if (!fromMini) emit startChecked(true);
      m_bStartRequested = true;
      if (!Refused(fromMini)) Proceed(fromMini);
    }
  }
  m_bStartRequested = false;
}

// The answer the start waited for, read into the account's record: the
// clock of a limited live set from it, then the start goes on or waits for
// the plan; the status line is cleared after.
void ConsoleSession::OnLiveAuthority() {
  const LiveAuthority& authority = m_pAccount->Authority();
  m_nBeginSeconds = authority.beginTime;
  if (authority.code == 203) m_nRemainSeconds = authority.spanTime;
  if (authority.code == 202) {
    {
      QMutexLocker lock(&m_LiveTimeMutex);
      m_nRemainSeconds = authority.endTime;
    }
    m_CountdownTimer.stop();
    m_CountdownTimer.start(1000);
    m_bLiveTimeLimited = true;
  }
  ActOnAuthority();
  emit statusText(QString());
}

void ConsoleSession::ActOnAuthority() {
  m_AuthTimeoutTimer.stop();
  const LiveAuthority& authority = m_pAccount->Authority();
  if (authority.code == 200 || authority.code == 202) {
    ContinueStartLive();
    return;
  }
  // A refusal ends the press's wait; a run that asked again goes on.
  if (m_pAccount->Anchor() == 0) {
    if (m_state == kAskingAuthority) SetState(kIdle);
    emit warning(QStringLiteral("申请主播权限!"), QStringLiteral("联系后台 联系QQ：%1 Tel：%2")
                                                      .arg(m_pAccount->Contact(false, "qq"),
                                                           m_pAccount->Contact(false, "tel")));
    return;
  }
  if (authority.code != 203) {
    if (m_state == kAskingAuthority) SetState(kIdle);
    return;
  }
  // Not open yet: a run that shows stops.
  emit startChecked(false);
  if (StartShown()) Stop(false);
  m_CountdownTimer.stop();
  if (m_bStartRequested) {
    m_bStartRequested = false;
    m_BeginCountdownTimer.stop();
    m_BeginCountdownTimer.start(1000);
  }
  SetState(kIdle);
  emit statusText(BeginCountdownText(m_nBeginSeconds));
  emit warning(QStringLiteral("未能开启直播，请查看直播计划"), authority.message);
}

void ConsoleSession::OnAuthorityFailed() {
  // The start waits for the next press; no message.
  m_AuthTimeoutTimer.stop();
  if (m_state == kAskingAuthority) SetState(kIdle);
}

void ConsoleSession::OnRecorderStatus(int status, int attempt) {
  switch (status) {
    case eLiveIdle:
      // The device a start opened for its sound track closes with the run
      // (not with a report that comes while the next start is under way).
      if (m_state != kChoosingTitle && m_state != kAskingLiveId) m_Sources.SwitchForcedDevicesOff();
      if (m_state == kStarting || m_state == kLive) {
        // The run ended without a stop of ours: as after a stop.
        SetState(kIdle);
        emit stopped();
      } else if (m_state != kChoosingTitle && m_state != kAskingLiveId) {
        SetState(kIdle);
      }
      break;
    case eLivePrepare:
      if (m_state != kChoosingTitle) SetState(kStarting);
      break;
    case eLiveLiveing:
      SetState(kLive);
      break;
    case eLiveStopping:
      SetState(kStopping);
      break;
    case eLiveRtmpReconnecting:
      if (attempt == 1) {
        SendGetAuth();
        m_bStartRequested = true;
      }
      break;
    default:
      break;
  }
  emit recorderStatus(status);
}

void ConsoleSession::OnLogoff() {
  m_BeginCountdownTimer.stop();
  m_CountdownTimer.stop();
  m_bStartRequested = true;
  m_bLiveTimeLimited = false;
}

void ConsoleSession::on_countdownTimer() {
  bool askAgain = false;
  {
    QMutexLocker lock(&m_LiveTimeMutex);
    if (m_nRemainSeconds != 0) {
      --m_nRemainSeconds;
      askAgain = m_nRemainSeconds == 60 && Publishing();
    }
  }
  if (askAgain) SendGetAuth();
  int remain;
  {
    QMutexLocker lock(&m_LiveTimeMutex);
    remain = m_nRemainSeconds;
  }
  if (remain != 0) return;
  m_CountdownTimer.stop();
  const bool stopped = StartShown();
  if (stopped) {
    emit liveTimeUp();
    Stop(false);
    emit statusText(QString());
  }
  {
    QMutexLocker lock(&m_LiveTimeMutex);
    m_nRemainSeconds = 0;
  }
  m_bLiveTimeLimited = false;
  if (stopped) emit warning(QStringLiteral("直播时间"), QStringLiteral("直播时间已到，已停止直播！"));
}

void ConsoleSession::on_BeginLiveCountdownTimer() {
  if (m_nBeginSeconds == 0) {
    m_CountdownTimer.start(1000);
    m_bLiveTimeLimited = true;
    m_BeginCountdownTimer.stop();
    ContinueStartLive();
    return;
  }
  --m_nBeginSeconds;
  emit statusText(BeginCountdownText(m_nBeginSeconds));
}

void ConsoleSession::on_TimeHttpCountdown() {
  m_pAccount->AbortGetAuth();
  emit startChecked(false);
  m_AuthTimeoutTimer.stop();
  m_bStartFromMini = false;
  SetState(kIdle);
  emit warning(QStringLiteral("获取直播状态超时"), QStringLiteral("请检查网络状态是否良好！"));
}

}  // namespace console
