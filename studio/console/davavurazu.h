// The console's main window: preview, source, sound and start controls,
// relay panels and the chat area. It owns the settings document and the
// start flow's flags, and initialises the recording SDK for its lifetime.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QDialog>
#include <QImage>
#include <QList>
#include <QLoggingCategory>
#include <QMenu>
#include <QMutex>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include "sdk/recorder/rec_status.h"
#include "studio/console/option_document.h"
#include "studio/console/sdk_call_queue.h"
#include "studio/console/start_flow.h"
#include "studio/console/status_text.h"
#include "ui_davavurazu.h"

// The console's trace lines (castdesk.console), off unless enabled with
// QT_LOGGING_RULES.
Q_DECLARE_LOGGING_CATEGORY(lcConsole)

Q_DECLARE_METATYPE(ERecStatus)
Q_DECLARE_METATYPE(console::ReconnectInfo)

// A menu without the window system's drop shadow.
class RozuShadowMenu : public QMenu {
  Q_OBJECT
 public:
  explicit RozuShadowMenu(QWidget* parent = nullptr);
};

// Runs on SDK threads: reads what the report names and hands it to the
// window as a queued signal.
void RecorderStatusCallback(int status, unsigned value, void* user);
// Runs on capture threads: scales the frame for the preview view.
void PreviewImageCallback(int source, int width, int height, const void* pixels, int stride, void* user);

// Set while the source is paused; relay player threads read it.
extern std::atomic<bool> g_bSourcePaused;
void SetSourcePaused(bool paused);

class BeginLiveCountdown;
class CameraAccording;
class DlgSetting;
class LiveTitle;
class SmallInterface;
class KeepBackgroundLabel;
class PreviewUI;
class WebPage;
namespace console {
class LiveAccount;
}

class DavavuRazu : public QDialog {
  Q_OBJECT
 public:
  explicit DavavuRazu(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~DavavuRazu() override;

  bool LoadOptions();
  // Settings applied and Option.json written; unless saveOnly, publishing
  // started, waiting for the live id on this thread: the window itself
  // starts through BeginStart.
  QString ApplyAndStart(bool saveOnly);
  // The start of a live or a recording: the settings applied at once, the
  // live id asked on the start queue's thread, never on this one. answer
  // gets the text for the user (empty: started) on this thread, after at
  // most m_nLiveIdDeadlineMs; never after CancelStart.
  using StartAnswer = std::function<void(const QString& error)>;
  void BeginStart(StartAnswer answer);
  // The stop button or the window's close while the start waits.
  void CancelStart();
  // The end of the run, once, whatever ends it (the close button, a stop
  // signal): publishing stopped and its files finished, the SDK
  // uninitialised, Option.json saved. Closing afterwards is not refused.
  void EndRun();
  bool m_bEnded = false;
  bool StartWaiting() const;
  int m_nLiveIdDeadlineMs = 15000;
  void SetLiveUiState(ERecStatus status);
  void ClearStatusText();
  void SetLiveEnabled(bool enabled);
  void SetCompanyName(const QString& name);
  // A live-authority answer is in the login dialog's record.
  void OnLiveAuthority();
  void FillCameraMenu();
  void FillAudioDeviceMenus();
  void SelectSourceAction(QAction* action) { on_menuCameras_triggered(action); }
  RozuShadowMenu* SourceMenu() const { return m_pMenuSources; }
  RozuShadowMenu* SpeakerMenu() const { return m_pMenuSpeakers; }
  RozuShadowMenu* MicMenu() const { return m_pMenuMics; }
  void ShowKeepBackground();
  void HideKeepBackground();
  void ShowRelayPanels(bool show);

  // The Option.json the console writes: the SDK's data folder.
  QString OptionPath() const;
  const console::OptionDocument& Options() const { return m_Options; }
  console::OptionDocument& Options() { return m_Options; }

  // Start-flow state shared with the companion windows.
  int m_bPublishing = 0;
  int m_bSourceActive = 0;
  QString m_strLiveTitle;
  bool m_bCameraSource = true;
  bool m_bRelayAvailable = false;
  bool m_bPortrait = false;
  QMutex m_LiveTimeMutex;
  bool m_bLiveTimeLimited = false;
  QTimer m_CountdownTimer;
  bool m_bStartPending = false;
  QTimer m_BeginCountdownTimer;
  bool m_bStartRequested = true;
  int m_bWaitAuth = 1;
  QTimer m_AuthTimeoutTimer;
  QList<QRect> m_ScreenRects;
  bool m_bStartFromMini = false;
  bool m_bSpeakerForcedOn = false;
  bool m_bMicForcedOn = false;
  int m_bStartBusy = 0;
  int m_bMiniMode = 0;
  bool m_bLiveLayout = false;
  int m_bMaximized = 0;
  bool m_bSourceChosen = false;
  int m_bCameraFree = 1;
  bool m_bSourceSwitchEnabled = true;
  bool m_bSwitchFromMain = true;

  Ui::DavavuRazuClass ui;
  DlgSetting* m_pSettings = nullptr;
  WebPage* m_pChatPage = nullptr;
  QTimer m_LayoutTimer;
  bool m_bLayoutDone = false;
  int m_bDragTimerRunning = 0;
  void PlaceChatPage();
  PreviewUI* m_pPreviewWindow = nullptr;
  QTimer m_HideMainPromptTimer;
  // Relay panels (davavurazu_relay.cpp).
  bool RelayNeedsSignIn();
  void SelectPlayingRelay();

  // The floating camera window and its switch (davavurazu_camera.cpp).
  CameraAccording* m_pCameraWindow = nullptr;
  bool m_bSyncingCameraWindow = false;
  // The mini window's CameraWindows switch; set by whoever makes the mini window.
  QAbstractButton* m_pMiniCameraWindows = nullptr;
  void MakeCameraWindow();
  void RestoreCameraWindow(const console::OptionSettings& settings);
  void FillCameraWindowRequest(console::StartRequest& request) const;
  void EndCameraWindow();

  // Live authority, the start flow and its countdowns (davavurazu_live.cpp).
  void ContinueStartLive();
  // Stores a getauth answer as the login dialog does, then acts on it.
  void TakeAuthorityReply(const Json::Value& reply);
  console::LiveAccount* LiveAccount() const { return m_pLiveAccount.get(); }
  void SetLiveAccount(std::unique_ptr<console::LiveAccount> account);
  int m_nAuthTimeoutMs = 10000;

  // The title dialog and the mini window.
  int m_bTitleUnconfirmed = 0;
  LiveTitle* m_pTitleDialog = nullptr;
  SmallInterface* m_pMiniWindow = nullptr;
  const QImage& PausedImage() const { return m_imgPaused; }
  // The main window's start with the live box ticked: a new title dialog
  // (the last one deleted), the preparing state, the tag list, shown.
  void OpenTitleDialog();
  // The title dialog's OK, for a dialog the main window opened.
  void EmitOpenCamerLive() { emit on_OpenCamerLive(); }
  void CreateMiniWindow();
  void DeleteCompanionWindows();
  void MiniFollowUiState(ERecStatus status);
  void MiniFollowStatus(ERecStatus status);

 signals:
  void on_OpenCamerLive();
  void cbRecorderStatus(ERecStatus status, uint value, console::ReconnectInfo reconnect);
  void cbCameraImgUpdate();

 public slots:
  void on_cbRecorderStatus(ERecStatus status, uint value, console::ReconnectInfo reconnect);
  void on_cbCameraImgUpdate();
  void on_chkCamera_toggled(bool on);
  void on_rtmp_playerSelected(CFlvPlayer* player);
  void on_CameraPushButton_clicked();
  void on_menuCameras_triggered(QAction* action);
  void on_menuAudioDevSpks_triggered(QAction* action);
  void on_menuAudioDevMics_triggered(QAction* action);
  void OnAudioSpkClicked();
  void OnMicClicked();
  void OnbtnCamerasClicked();
  void on_chkAudioOutput_toggled(bool on);
  void on_chkAudioInput_toggled(bool on);
  void on_slidOutputVolume_valueChanged(int value);
  void on_slidInputVolume_valueChanged(int value);
  void on_pbutStartLive_toggled(bool on);
  void on_pbutSetting_clicked();
  void on_MaxButton_clicked();
  void on_Timer();
  void on_Time();
  void on_MinButton_clicked();
  void on_CameraWindows_toggled(bool on);
  void SetSourceOnFromMini(bool on);
  void ShowChatOnly(bool chatOnly);
  void OpenCamerLive();
  void on_TimeHttpCountdown();
  void on_countdownTimer();
  void on_BeginLiveCountdownTimer();
  void on_AuthApis_Done(int kind, bool ok, const QString& message);
  void on_m_bIsHideMinInterface_Prompt();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void SwitchForcedDevicesOff();
  void FillDeviceMenu(int kind, QMenu* menu, QPushButton* box, QSlider* slider, QPushButton* button);
  void PickDevice(int kind, const char* key, QMenu* menu, QAction* action);
  QString StoredSourceId() const;
  void ShowStillPicture();
  void ApplyAudio(int kind, const console::AudioOption& option, QSlider* slider);
  void GatherScreens();
  console::StartRequest BuildStartRequest() const;
  // The mini window stands in for the minimised main window.
  void ShowMiniWindow(bool show);

  RozuShadowMenu* m_pMenuSources = nullptr;
  RozuShadowMenu* m_pMenuSpeakers = nullptr;
  RozuShadowMenu* m_pMenuMics = nullptr;
  QImage m_imgPaused;
  console::OptionDocument m_Options;

  QString m_optionPath;
  KeepBackgroundLabel* m_pKeepBackground = nullptr;
  BeginLiveCountdown* m_pBeginCountdown = nullptr;
  bool m_bPreviewRegistered = false;

  void InitLiveFlow();
  console::StartRequest ApplyStartSettings(bool saveOnly);
  void ShowStartBusy(bool busy);
  std::unique_ptr<console::SdkCallQueue> m_pStartQueue;
  void SendGetAuth();
  std::unique_ptr<console::LiveAccount> m_pLiveAccount;
};
