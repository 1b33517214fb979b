// The console's one session behind its windows: the signed-in account as
// the start sees it, the live authority and its timers, Option.json, and the
// start and stop of a live or a recording. It has no widgets: the windows
// show what its signals say and send it the user's intents (start, stop,
// title chosen). The wait for the live id runs on its call queue's thread.
#pragma once

#include <functional>
#include <memory>

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QString>
#include <QTimer>

#include "studio/console/session/console_settings.h"
#include "studio/console/session/live_account.h"
#include "studio/console/session/option_document.h"
#include "studio/console/session/sdk_call_queue.h"
#include "studio/console/session/source_model.h"
#include "studio/console/session/start_flow.h"

// The console's trace lines (castdesk.console), off unless enabled with
// QT_LOGGING_RULES.
Q_DECLARE_LOGGING_CATEGORY(lcConsole)

namespace console {

class ConsoleSession : public QObject, private LiveAccount::Listener {
  Q_OBJECT
 public:
  // One start at a time goes idle -> asking authority (each press asks) ->
  // choosing a title (live only; presses are ignored meanwhile) -> asking
  // the live id (live only) -> starting -> live -> stopping -> idle; a
  // refusal, a failure or a cancel goes back to idle.
  enum State { kIdle, kAskingAuthority, kChoosingTitle, kAskingLiveId, kStarting, kLive, kStopping };
  Q_ENUM(State)

  // What the session has done in the console around it: the settings
  // applied for a start (encoder, Option.json, the relay panels' rate).
  class Host {
   public:
    virtual ~Host() = default;
    virtual StartRequest ApplyStartSettings() = 0;
  };

  explicit ConsoleSession(OndralCalls& sdk, QObject* parent = nullptr);
  ~ConsoleSession() override;

  void SetHost(Host* host) { m_pHost = host; }
  // Its getauth answers come to this session.
  void SetAccount(std::unique_ptr<LiveAccount> account);
  LiveAccount* Account() const { return m_pAccount.get(); }
  State CurrentState() const { return m_state; }

  // The start's settings: the dialogs edit them, every start reads them.
  ConsoleSettings& Settings() { return m_Settings; }
  const ConsoleSettings& Settings() const { return m_Settings; }

  // The sources and sound devices; a start switches the devices on for
  // itself and off again once it runs or failed.
  SourceModel& Sources() { return m_Sources; }
  const SourceModel& Sources() const { return m_Sources; }

  // Option.json: read at start-up, written by every start and at the end.
  OptionDocument& Options() { return m_Options; }
  const OptionDocument& Options() const { return m_Options; }
  QString OptionPath() const { return m_optionPath; }
  void SetOptionPath(const QString& path) { m_optionPath = path; }

  // The account's uid and anchor flag, the title and its orientation,
  // whether the camera window is shown.
  void FillRequest(StartRequest& request) const;

  // The user's intents. fromMini: sent by the mini window.
  void Start(bool fromMini);
  void Stop(bool fromMini);
  // The title dialog: open (a start waits on it), its OK, its close.
  void TitleDialogOpened();
  void TitleChosen(const QString& title, bool portrait);
  void TitleDialogClosed(bool accepted, bool fromMainWindow);
  // The start once the title is confirmed.
  void StartAfterTitle(bool fromMini);
  // The stop button or the window's close while the live id is awaited.
  void CancelStart();
  bool StartWaiting() const { return m_pStartQueue && m_pStartQueue->Waiting(); }
  // A start under way (past the authority) or a run: what the start
  // control shows checked.
  bool StartShown() const {
    return m_state == kChoosingTitle || m_state == kAskingLiveId || m_state == kStarting || m_state == kLive;
  }

  // The recorder's status as the window received it; attempt: the
  // reconnect attempt the report names.
  void OnRecorderStatus(int status, int attempt);
  // Signed out: the authority is asked again before the next start.
  void OnLogoff();
  // The record the SDK's reports are read from; null without one.
  const RecLiveStatus* Record() const { return m_sdk.RecLive_GetStatus(); }
  // The live id of the last live; empty without one.
  QString LiveId() const { return m_sdk.RecLive_GetSavePath(3); }
  // Option.json read from the SDK's data folder (or the newer copy at
  // appCopy), the cursor capture applied; settings: with the defaults.
  bool LoadOptions(const QString& appCopy, OptionSettings& settings);
  // The start's settings applied to the encoder and written to Option.json
  // (saveOnly: the encoder only selected again).
  EncoderPresetRow ApplySettings(const StartRequest& request, bool saveOnly);
  void CaptureCursor(bool on) { m_sdk.RLGrap_EnableCursorCapture(on ? 1 : 0); }
  // The SDK's life: its status reports go to callback.
  void InitSdk(RecLiveStatusCb callback, void* user);
  // The end of the console's run, once: a publication that runs stops and
  // the SDK goes down.
  void EndSdk();
  // The run is over (the window closes): no answer comes any more, no
  // clock runs.
  void End();
  // The clocks: a limited live's time, the plan's countdown, the wait for
  // the authority.
  bool LiveTimeRunning() const { return m_CountdownTimer.isActive(); }
  // The limited live's seconds left (the plan's span before it opens).
  int RemainingSeconds() const {
    QMutexLocker lock(&m_LiveTimeMutex);
    return m_nRemainSeconds;
  }
  bool PlanCountdownRunning() const { return m_BeginCountdownTimer.isActive(); }
  bool AuthTimeoutRunning() const { return m_AuthTimeoutTimer.isActive(); }

  // What the start has come to, for the views: a broadcast or recording
  // started from here runs (the window's close is refused while it does);
  // the title the dialog confirmed last; the live has a time limit (its
  // remaining time is shown, not the elapsed).
  bool Publishing() const { return m_state == kStarting || m_state == kLive; }
  QString Title() const { return m_strLiveTitle; }
  bool LiveTimeLimited() const { return m_bLiveTimeLimited; }
  // The wait for the getauth answer and for the live id.
  void SetDeadlines(int authTimeoutMs, int liveIdDeadlineMs) {
    m_nAuthTimeoutMs = authTimeoutMs;
    m_nLiveIdDeadlineMs = liveIdDeadlineMs;
  }
  int AuthTimeoutMs() const { return m_nAuthTimeoutMs; }
  int LiveIdDeadlineMs() const { return m_nLiveIdDeadlineMs; }

 signals:
  void stateChanged(console::ConsoleSession::State state);
  // A message box for the user: title, text (plain text).
  void warning(const QString& title, const QString& text);
  // The status line.
  void statusText(const QString& text);
  // The controls as for that recorder status (0 idle, 1 preparing, 3 stopping).
  void uiState(int status);
  // What the start control shows; only shown, never a press.
  void startChecked(bool on);
  // The live id is awaited: busy display on, or off again.
  void busyChanged(bool busy);
  // A title is wanted: the window that asked opens the dialog.
  void titleWanted(bool fromMini);
  // The title dialog's OK closed it: the window that asked starts.
  void titleConfirmed(bool fromMini);
  // Publishing started; askHideMain: a live, the main window may go.
  void started(bool askHideMain);
  // A stop went through: the preview and the source as after a run.
  void stopped();
  // The time of a limited live is over; the window stops showing the run.
  void liveTimeUp();
  // The recorder's status, for windows that follow it.
  void recorderStatus(int status);

 private:
  friend struct ConsoleSessionTestAccess;  // tests set the clocks going
  // The account's getauth answers: the press's, or one asked again while a
  // start or a run shows; none while idle, where nothing asked for one.
  bool WaitsForAuthority() const override { return m_state == kAskingAuthority || StartShown(); }
  void OnLiveAuthority() override;
  void OnAuthorityFailed() override;

  void SetState(State state);
  void Proceed(bool fromMini);
  // The anchor flag and the plan allow no start: the box, and true.
  bool Refused(bool fromMini);
  using Answer = std::function<void(const QString& error)>;
  void BeginStart(Answer answer);
  void Fail(const QString& error, bool clearMini);
  void SendGetAuth();
  void ContinueStartLive();
  void ActOnAuthority();
  void on_countdownTimer();
  void on_BeginLiveCountdownTimer();
  void on_TimeHttpCountdown();

  OndralCalls& m_sdk;
  Host* m_pHost = nullptr;
  std::unique_ptr<LiveAccount> m_pAccount;
  std::unique_ptr<SdkCallQueue> m_pStartQueue;
  OptionDocument m_Options;
  SourceModel m_Sources{m_sdk, m_Options};
  ConsoleSettings m_Settings;
  QString m_optionPath;
  State m_state = kIdle;
  // The start beside its state; the names are the console's own. The title:
  QString m_strLiveTitle;
  bool m_bTitleUnconfirmed = false;
  bool m_bPortrait = false;
  // The press:
  int m_nAuthTimeoutMs = 10000;
  bool m_bStartFromMini = false;
  // The authority:
  int m_nLiveIdDeadlineMs = 15000;
  bool m_bStartRequested = true;
  bool m_bLiveTimeLimited = false;
  // The clocks of the authority's answer: the seconds until the plan opens,
  // the seconds the live has left (guarded: read from any thread).
  int m_nBeginSeconds = 0;
  mutable QMutex m_LiveTimeMutex;
  int m_nRemainSeconds = 0;
  QTimer m_CountdownTimer;
  QTimer m_BeginCountdownTimer;
  QTimer m_AuthTimeoutTimer;
};

// "亲，您不是主播,如需直播请联系后台\n 联系QQ：%1 Tel：%2" filled from the account.
QString NotAnchorText(const LiveAccount& account);

}  // namespace console
