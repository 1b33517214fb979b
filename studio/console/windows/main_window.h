// The console's main window: preview, source, sound and start controls,
// relay panels and the chat area. It makes the console's session and shows
// it; it initialises the recording SDK for its lifetime.
#pragma once

#include <memory>

#include <QDeadlineTimer>
#include <QDialog>
#include <QImage>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include "sdk/recorder/rec_status.h"
#include "studio/account/account_header.h"
#include "studio/console/relay/relay_panel_host.h"
#include "studio/console/session/console_session.h"
#include "studio/console/session/option_document.h"
#include "studio/console/session/start_flow.h"
#include "studio/console/session/status_text.h"
#include "studio/console/windows/mini_window_host.h"
#include "ui_main_window.h"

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

// The companions see it only through the session and the small interfaces
// it implements.
class DavavuRazu : public QDialog,
                   public AccountNoticeSink,
                   public MiniWindowHost,
                   public RelayPanelHost,
                   public RelayPreviewSink,
                   private console::ConsoleSession::Host {
  Q_OBJECT
 public:
  explicit DavavuRazu(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~DavavuRazu() override;

  // The session the console's windows show.
  console::ConsoleSession& Session() { return *m_pSession; }
  const console::ConsoleSession& Session() const { return *m_pSession; }
  console::SourceModel& Sources() { return m_pSession->Sources(); }
  const console::SourceModel& Sources() const { return m_pSession->Sources(); }

  bool LoadOptions();
  // The settings written to Option.json, the encoder only selected again.
  void SaveSettings();
  // The end of the run, once, whatever ends it (the close button, a stop
  // signal): publishing stopped and its files finished, the SDK
  // uninitialised, Option.json saved. Closing afterwards is not refused.
  void EndRun();
  void SetLiveUiState(ERecStatus status);
  void ClearStatusText();
  void SetLiveEnabled(bool enabled) override;
  void SetCompanyName(const QString& name) override;
  int RecorderStatusCode() const override {
    const RecLiveStatus* record = m_pSession->Record();
    return record ? int(record->status) : -1;
  }
  QString LiveId() const override { return m_pSession->LiveId(); }
  // The settings dialog's mode: the relay panels, the camera window's switch.
  void SetRelayAvailable(bool available);
  void SetCameraWindowsAvailable(bool available);
  // Signed out: no start until the next sign-in.
  void OnLogoff() override;
  // The source switch as the user's choice from any control: the source
  // runs or pauses, every control shows it.
  void SwitchSource(bool on);
  void FillCameraMenu();
  void FillAudioDeviceMenus();
  void SelectSourceAction(QAction* action) { on_menuCameras_triggered(action); }
  RozuShadowMenu* SourceMenu() const { return m_pMenuSources; }
  RozuShadowMenu* SpeakerMenu() const { return m_pMenuSpeakers; }
  RozuShadowMenu* MicMenu() const { return m_pMenuMics; }
  void ShowKeepBackground() override;
  void HideKeepBackground() override;
  void ShowRelayPanels(bool show);

  // The Option.json the console writes: the SDK's data folder.
  QString OptionPath() const { return m_pSession->OptionPath(); }
  const console::OptionDocument& Options() const { return m_pSession->Options(); }
  console::OptionDocument& Options() { return m_pSession->Options(); }

  void PlaceChatPage();
  // Relay panels (main_window_relay.cpp).
  bool RelayNeedsSignIn() override;
  void SelectPlayingRelay() override;
  QString SignedInUid() const override;
  bool RelayPlays(const QString& url) const override;
  // The hover preview of a relay panel.
  void DrawPreviewFrame(const QImage& frame) override;
  void ShowPreview(const QString& caption) override;
  void HidePreview() override;

  // The CameraWindows switch, as the user's choice in any window
  // (main_window_camera.cpp): the camera window opens where a camera can be
  // opened, else a box says there is none and the switch stays off.
  void SwitchCameraWindow(bool on) override;
  void MakeCameraWindow();
  void EndCameraWindow();

  // The session's account (main_window_live.cpp); by default the header's.
  void SetLiveAccount(std::unique_ptr<console::LiveAccount> account);

  // The main window's start with the live box ticked: a new title dialog
  // (the last one deleted), the preparing state, the tag list, shown.
  void OpenTitleDialog();
  void CreateMiniWindow();
  void DeleteCompanionWindows();
  // The mini window's chat buttons: the main window shown, the chat page
  // alone or beside the preview.
  void ShowChatFromMini(bool chatOnly) override;
  bool MiniModeOn() const override { return m_bMiniMode != 0; }
  bool SourceSwitchEnabled() const override { return m_bSourceSwitchEnabled; }
  void ShowMainWindow() override { showNormal(); }
  bool RelayAvailable() const override { return m_bRelayAvailable; }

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
  void SetSourceOnFromMini(bool on) override;
  void ShowChatOnly(bool chatOnly);
  void OpenCamerLive();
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
  friend struct DavavuRazuTestAccess;  // tests read the form and the flags
  friend void PreviewImageCallback(int source, int width, int height, const void* pixels, int stride, void* user);

  bool m_bRelayAvailable = false;
  int m_bMiniMode = 0;
  bool m_bLiveLayout = false;
  int m_bMaximized = 0;
  // Guards the source switch against the switch's own display.
  bool m_bSourceSwitchEnabled = true;
  bool m_bSwitchFromMain = true;
  bool m_bEnded = false;

  Ui::DavavuRazuClass ui;
  DlgSetting* m_pSettings = nullptr;
  WebPage* m_pChatPage = nullptr;
  QTimer m_LayoutTimer;
  bool m_bLayoutDone = false;
  // The start's width fit, while a window manager may still report the
  // width the window was mapped at.
  int m_nWidthBeforeFit = 0;
  int m_nFittedWidth = 0;
  QDeadlineTimer m_WidthFitSettles;
  int m_bDragTimerRunning = 0;
  PreviewUI* m_pPreviewWindow = nullptr;
  QTimer m_HideMainPromptTimer;
  CameraAccording* m_pCameraWindow = nullptr;
  // The stored camera window found no camera: its box, once this window shows.
  bool m_bCameraBoxPending = false;
  LiveTitle* m_pTitleDialog = nullptr;
  SmallInterface* m_pMiniWindow = nullptr;

  // The session's host.
  console::StartRequest ApplyStartSettings() override { return ApplyStartSettings(false); }
  // The start control as the session says; never a press.
  void ShowStartChecked(bool on);

  // The sound controls of a kind (1 speakers, 0 microphone).
  struct AudioControls {
    QPushButton* box;
    QSlider* volume;
    QPushButton* deviceButton;
    QMenu* menu;
  };
  AudioControls Audio(int kind);
  void FillDeviceMenu(int kind);
  void PickDevice(int kind, QAction* action);
  // The user's sound switch; the box goes back when the SDK refuses.
  void SwitchAudio(int kind, bool on);
  // The sound switch as the source model holds it.
  void ShowAudioSwitch(int kind, bool on);
  void ShowVolume(int kind, int percent);
  // The source switch and its text twins, never a press.
  void ShowSourceSwitch(bool on);
  // The menu's marks as the source model holds them.
  void ShowSourceChoice();
  // The chosen source started again: paused first when it runs.
  void RestartSource();
  // The camera window as Option.json kept it (stored: its switch was on).
  void RestoreCameraWindow(bool stored);
  void HideCameraWindow();
  // Both camera window switches, never a press.
  void ShowCameraWindowSwitch(bool on);
  void ShowStillPicture();
  void ApplyAudio(int kind, const console::AudioOption& option);
  void GatherScreens();
  console::StartRequest BuildStartRequest() const;
  // The mini window stands in for the minimised main window.
  void ShowMiniWindow(bool show);
  // Where a box goes: the mini window while it stands in for this hidden one.
  QWidget* BoxParent();

  RozuShadowMenu* m_pMenuSources = nullptr;
  RozuShadowMenu* m_pMenuSpeakers = nullptr;
  RozuShadowMenu* m_pMenuMics = nullptr;
  std::unique_ptr<console::ConsoleSession> m_pSession;
  KeepBackgroundLabel* m_pKeepBackground = nullptr;
  BeginLiveCountdown* m_pBeginCountdown = nullptr;

  void InitLiveFlow();
  console::StartRequest ApplyStartSettings(bool saveOnly);
  void ShowStartBusy(bool busy);
};
