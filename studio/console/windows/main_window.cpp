/*
 * Runs the console's main window: clicks, timer ticks and SDK reports become calls on the session
 * and its source model, and the widgets then show the outcome. Callbacks from the SDK and the
 * capture pass their news on as signals, and the slots behind them change the labels, buttons and
 * layout. Where code sets a switch or slider itself, it blocks that widget's signals so that the
 * change is not taken for the user's. Construction order matters, since later steps use the
 * windows and menus made earlier, and EndRun and the destructor take the parts down in a fixed
 * order.
 */
#include "studio/console/windows/main_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QTime>
#include <QWindow>

#include "studio/account/http_apis.h"
#include "studio/console/windows/camera_window.h"
#include "studio/console/windows/compositor.h"
#include "studio/console/windows/settings_dialog.h"
#include "studio/console/windows/notice_widgets.h"
#include "studio/console/session/ondral_calls.h"
#include "studio/console/windows/preview_window.h"
#include "studio/console/windows/mini_window.h"
#include "studio/console/windows/chat_page.h"
#include "studio/console/windows/window_hit_test.h"
#include "studio/console/windows/frameless_window.h"
#include "studio/account/account_dialog.h"

namespace {

// How long after the start's width fit a window manager's report of the old
// width is taken as late rather than as a change.
constexpr int kWidthFitSettlesMs = 5000;

}  // namespace

// Capture threads come in here, so the window is not repainted directly: the view takes the scaled
// image, and the signal, which Qt queues when it is emitted from another thread, brings the
// repaint to the window's own thread. A frame that scales to nothing is dropped and the last
// picture stays.
void PreviewImageCallback(int, int width, int height, const void* pixels, int stride, void* user) {
  QImage scaled = ScalePreviewFrame(pixels, width, height, stride);
  if (scaled.isNull()) return;
  auto* window = static_cast<DavavuRazu*>(user);
  window->ui.widCameraView->SetImage(scaled);
  emit window->cbCameraImgUpdate();
}

// The hint is added to the flags QMenu has set for itself; replacing them would lose its popup
// type.
RozuShadowMenu::RozuShadowMenu(QWidget* parent) : QMenu(parent) {
  setWindowFlags(windowFlags() | Qt::NoDropShadowWindowHint);
}

// Registered with the session and again with the head area, both with the window as user. It
// touches no widget: the status, its value and the reconnect data read here travel by signal to
// on_cbRecorderStatus.
void RecorderStatusCallback(int status, unsigned value, void* user) {
  auto* window = static_cast<DavavuRazu*>(user);
  // The SDK changes the attempt right after some reports; take it now.
  console::ReconnectInfo reconnect = console::ReadReconnectInfo(window->Session().Record(), value);
  emit window->cbRecorderStatus(ERecStatus(status), value, reconnect);
}

// The session is made in the initializer list because the rest of the constructor works through
// it. After that the form comes before everything that uses its widgets, and the camera window and
// the settings dialog before the stored options are applied.
DavavuRazu::DavavuRazu(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), m_pSession(std::make_unique<console::ConsoleSession>(console::OndralLibraryCalls())) {
  // The form's Chinese faces, where the system has the free one.
  for (const char* face : {"微软雅黑", "Microsoft YaHei"})
    QFont::insertSubstitution(QString::fromUtf8(face), QStringLiteral("WenQuanYi Micro Hei"));

  m_pPreviewWindow = new PreviewUI(this);
  setWindowFlags(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);

  // The three menus get no parent, so the destructor deletes them itself.
  m_pMenuSpeakers = new RozuShadowMenu;
  m_pMenuSpeakers->setObjectName(QStringLiteral("menuAudioDevSpks"));
  m_pMenuMics = new RozuShadowMenu;
  m_pMenuMics->setObjectName(QStringLiteral("menuAudioDevMics"));
  m_pMenuSources = new RozuShadowMenu;
  m_pMenuSources->setWindowFlags(m_pMenuSources->windowFlags() | Qt::FramelessWindowHint);
  m_pMenuSources->setAttribute(Qt::WA_TranslucentBackground);
  m_pMenuSources->addSeparator();
  m_pMenuSources->setStyleSheet(QStringLiteral(
      "QMenu { border-image: url(:/DavavuRazu/Resources/MenuBackground.png) 24 4 4 10 stretch stretch;"
      " border-width: 24px 4px 4px 10px; color: white; font-size: 13px; }"
      "QMenu::item { padding: 5px 10px; margin: 0 15px; }"
      "QMenu::item:selected { background: #292828; }"
      "QMenu::indicator:checked { width: 4px; height: 4px;"
      " image: url(:/DavavuRazu/Resources/MenuSelected.png); }"));

  m_pSession->InitSdk(RecorderStatusCallback, this);

  ui.setupUi(this);
  InitLiveFlow();
  m_pChatPage = new WebPage(ui.widget_8);
  connect(&m_HideMainPromptTimer, &QTimer::timeout, this, &DavavuRazu::on_m_bIsHideMinInterface_Prompt);
  console::ConsoleSettings* settings = &m_pSession->Settings();
  m_pSettings = new DlgSetting(*settings, this);
  // The camera button follows a mode as soon as it is clicked in the dialog, while the relay
  // panels and the cursor setting wait until the dialog has closed.
  connect(m_pSettings, &DlgSetting::modeClicked, this,
          [this](int mode) { SetCameraWindowsAvailable(mode == console::kEducation); });
  connect(m_pSettings, &DlgSetting::closed, this, [this, settings] {
    m_pSession->CaptureCursor(settings->Mouse());
    SetRelayAvailable(settings->Mode() == console::kRelay);
  });
  MakeCameraWindow();
  m_pBeginCountdown = new BeginLiveCountdown(this);

  QFile css(QStringLiteral(":/Skin/Resources/ZoziviDuvoRiva/MapSkin/Davavurazu.css"));
  if (css.open(QIODevice::ReadOnly)) {
    css.read(3);  // byte-order mark
    setStyleSheet(QString::fromUtf8(css.readAll()));
  }
  setMouseTracking(true);
  ui.widget_6->setMouseTracking(true);
  connect(ui.CloseButton, &QPushButton::clicked, this, &QWidget::close);
  ui.widHeadArea->SetMainWindow(this, this);
  ui.widget_8->installEventFilter(this);
  for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
    panel->SetHost(this, this, &Sources());

  Sources().SetStillPicture(
      QImage(QStringLiteral(":/DavavuRazu/Resources/camBK.png")).convertToFormat(QImage::Format_ARGB32));
  Sources().SetPreviewCallback(PreviewImageCallback, this);
  connect(&Sources(), &console::SourceModel::audioSwitched, this, &DavavuRazu::ShowAudioSwitch);
  ui.widCameraView->SetImage(Sources().StillPicture());

  setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  ui.widHeadArea->SetRecorderCallback(RecorderStatusCallback, this);

  // Queued delivery copies the signal's arguments, and for that Qt has to know both types by name.
  qRegisterMetaType<ERecStatus>("ERecStatus");
  qRegisterMetaType<console::ReconnectInfo>("console::ReconnectInfo");
  connect(this, &DavavuRazu::cbRecorderStatus, this, &DavavuRazu::on_cbRecorderStatus);
  connect(this, &DavavuRazu::cbCameraImgUpdate, this, &DavavuRazu::on_cbCameraImgUpdate);
  connect(ui.pbutAudOutDev, &QPushButton::clicked, this, &DavavuRazu::OnAudioSpkClicked);
  connect(m_pMenuSpeakers, &QMenu::aboutToHide, ui.pbutAudOutDev, qOverload<>(&QWidget::repaint));
  connect(m_pMenuSpeakers, &QMenu::triggered, this, &DavavuRazu::on_menuAudioDevSpks_triggered);
  connect(ui.pbutAudMicDev, &QPushButton::clicked, this, &DavavuRazu::OnMicClicked);
  connect(m_pMenuMics, &QMenu::aboutToHide, ui.pbutAudMicDev, qOverload<>(&QWidget::repaint));
  connect(m_pMenuMics, &QMenu::triggered, this, &DavavuRazu::on_menuAudioDevMics_triggered);
  connect(ui.pbutCameraDev, &QPushButton::clicked, this, &DavavuRazu::OnbtnCamerasClicked);
  connect(m_pMenuSources, &QMenu::aboutToHide, ui.pbutCameraDev, qOverload<>(&QWidget::repaint));
  connect(m_pMenuSources, &QMenu::triggered, this, &DavavuRazu::on_menuCameras_triggered);

  ui.labLiveTime->hide();
  ui.chkCamera->hide();
  ui.CameraPushButton->hide();
  ui.CameraWindows->setToolTip(QStringLiteral("开启摄像头"));

  // In education mode this restores the camera window's choice, so the camera window must exist by
  // now. The mini window is made afterwards, which is why the code shared with it tests its
  // pointer first.
  LoadOptions();
  CreateMiniWindow();
  FillCameraMenu();
  FillAudioDeviceMenus();
  {
    const console::OptionSettings stored = Options().Settings({}, {});
    // The camera window comes back only when education mode was stored together with a ticked box;
    // a missing box value counts as off.
    RestoreCameraWindow(stored.liveModel == console::kEducation && stored.cameraCheckBox.value_or(false));
  }
  // The source starts only after the menus are filled, since filling them also tells the model
  // which screens there are.
  SwitchSource(true);
  // Asking for the id creates the native window, without which windowHandle() is null and neither
  // moves nor resizes can start.
  winId();
  m_pChatPage->SetSession(m_pSession.get());
  connect(m_pChatPage, &WebPage::chatOnlySwitched, this, [this](bool chatOnly) {
    showNormal();
    ShowChatOnly(chatOnly);
  });
  connect(&m_LayoutTimer, &QTimer::timeout, this, &DavavuRazu::on_Timer);
  m_bLayoutDone = false;
  // The first use of this timer: every 100 ms it calls on_Timer, which does nothing until the
  // window is visible, then fits the layout once and stops the timer.
  m_LayoutTimer.start(100);
  if (settings->Update()) {
    // One for the process; it goes with the window that it belongs to, so a
    // later window makes a new one rather than reach a deleted one.
    static QPointer<CHttpApis> g_pStartupVersionApis;
    if (!g_pStartupVersionApis) g_pStartupVersionApis = new CHttpApis(this, nullptr);
    g_pStartupVersionApis->m_pOwner = this;
    g_pStartupVersionApis->CheckVersion();
  }

  for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04}) {
    panel->SetMaxVideoSize(1920, 1080);
    connect(panel, &CFlvPlayer::playerSelected, this, &DavavuRazu::on_rtmp_playerSelected);
  }
}

DavavuRazu::~DavavuRazu() {
  // Capture threads must not reach a window that is gone.
  Sources().EndPreview();
  // Nor player threads: the panels go after this window's own part.
  for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
    panel->SetHost(nullptr, nullptr, nullptr);
  EndCameraWindow();
  m_pSession->EndSdk();
  DeleteCompanionWindows();
  // Only after the sources and the SDK have ended; no other object owns these menus.
  delete m_pMenuSources;
  delete m_pMenuSpeakers;
  delete m_pMenuMics;
}

void DavavuRazu::GatherScreens() {
  // Primary first, in device pixels: the rectangles the desktop capture takes.
  QList<QRect> rects;
  QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) {
    screens.removeAll(primary);
    screens.prepend(primary);
  }
  for (QScreen* screen : screens) {
    QRect g = screen->geometry();
    qreal ratio = screen->devicePixelRatio();
    // Qt gives logical sizes: a screen of 1280 by 720 with a ratio of 1.5 goes in as 1920 by 1080.
    rects.append(QRect(qRound(g.x() * ratio), qRound(g.y() * ratio), qRound(g.width() * ratio),
                       qRound(g.height() * ratio)));
  }
  Sources().SetScreens(rects);
  // Without any screen the settings get an empty size rather than a read past the list's end.
  m_pSession->Settings().SetFirstScreen(rects.isEmpty() ? QSize() : rects.first().size());
}

// Loads the stored options and decides the mode. Entertainment is the fallback: a stored relay
// mode without a Flash player ends up there, with the camera button hidden and the relay panels
// left off. The settings are given the mode decided here, not the stored one. The result is the
// session's answer on the date.
bool DavavuRazu::LoadOptions() {
  QString appCopy = QDir::fromNativeSeparators(QCoreApplication::applicationDirPath()) +
                    QStringLiteral("/Option.json");
  console::OptionSettings settings;
  const bool dateValid = m_pSession->LoadOptions(appCopy, settings);

  resize(width(), 100);
  ui.label_7->hide();
  int mode = console::kEntertainment;
  if (settings.liveModel == console::kEducation) {
    mode = console::kEducation;
    ui.CameraWindows->show();
    m_pCameraWindow->Restore(settings);
  } else if (settings.liveModel == console::kRelay && FlashPlayerAvailable()) {
    mode = console::kRelay;
    m_bRelayAvailable = true;
    ui.CameraWindows->hide();
    ui.label_7->show();
  } else {
    ui.CameraWindows->hide();
  }
  m_pSession->Settings().Load(settings, mode);
  // The relay panels belong to relay mode, as the settings dialog leaves them.
  ShowRelayPanels(m_bRelayAvailable);

  // Kind 1 takes the speaker's options and kind 0 the microphone's.
  ApplyAudio(1, settings.speaker);
  ApplyAudio(0, settings.mic);
  return dateValid;
}

// The model takes the option first, and the widgets are then filled from what the model reports,
// so they show what it accepted. The slider is blocked because its valueChanged slot would write
// the volume back to the model; the tip that slot would set is therefore set here.
void DavavuRazu::ApplyAudio(int kind, const console::AudioOption& option) {
  Sources().LoadAudio(kind, option);
  ShowAudioSwitch(kind, Sources().AudioOn(kind));
  const int percent = Sources().Volume(kind);
  {
    QSignalBlocker block(Audio(kind).volume);
    Audio(kind).volume->setValue(percent);
  }
  ShowVolume(kind, percent);
}

// Puts the request together in layers: the settings' part, then what the session fills in, then
// the current time. The window itself is not changed by it.
console::StartRequest DavavuRazu::BuildStartRequest() const {
  console::StartRequest r = m_pSession->Settings().Request();
  m_pSession->FillRequest(r);
  r.now = QDateTime::currentDateTime();
  return r;
}

void DavavuRazu::SaveSettings() { ApplyStartSettings(true); }

// Shared by saving and starting, with saveOnly telling the session which it is. In relay mode the
// panels also take their frame rate from entry 10 of the preset row the session returns. The
// caller gets back the very request that was applied, its time included.
console::StartRequest DavavuRazu::ApplyStartSettings(bool saveOnly) {
  console::StartRequest request = BuildStartRequest();
  console::EncoderPresetRow row = m_pSession->ApplySettings(request, saveOnly);
  if (request.liveModel == console::kRelay)
    for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
      panel->SetFps(row[10]);
  return request;
}

// A kind other than kSpeakers gets the microphone's controls.
DavavuRazu::AudioControls DavavuRazu::Audio(int kind) {
  if (kind == console::SourceModel::kSpeakers)
    return {ui.chkAudioOutput, ui.slidOutputVolume, ui.pbutAudOutDev, m_pMenuSpeakers};
  return {ui.chkAudioInput, ui.slidInputVolume, ui.pbutAudMicDev, m_pMenuMics};
}

// Only shows the state, also when the model reports a change by itself. With the box unblocked,
// setChecked would run its toggled slot and ask the model to switch again.
void DavavuRazu::ShowAudioSwitch(int kind, bool on) {
  AudioControls controls = Audio(kind);
  QSignalBlocker block(controls.box);
  controls.box->setChecked(on);
  controls.deviceButton->setEnabled(on);
  controls.volume->setEnabled(on);
}

// The box has already changed when this runs. If the model refuses, the box is put back, and
// blocked while that happens, because otherwise its toggled slot would come straight back here
// with the opposite value.
void DavavuRazu::SwitchAudio(int kind, bool on) {
  if (Sources().SetAudioOn(kind, on)) return;
  QSignalBlocker block(Audio(kind).box);
  Audio(kind).box->setChecked(!on);
}

void DavavuRazu::on_chkAudioOutput_toggled(bool on) { SwitchAudio(console::SourceModel::kSpeakers, on); }

void DavavuRazu::on_chkAudioInput_toggled(bool on) { SwitchAudio(console::SourceModel::kMicrophone, on); }

void DavavuRazu::ShowVolume(int kind, int percent) { Audio(kind).volume->setToolTip(QString::number(percent) + u'%'); }

void DavavuRazu::on_slidOutputVolume_valueChanged(int value) {
  // The model takes every step of the slider, and the tip follows it, such as 35% for a value of
  // 35.
  Sources().SetVolume(console::SourceModel::kSpeakers, value);
  ShowVolume(console::SourceModel::kSpeakers, value);
}

void DavavuRazu::on_slidInputVolume_valueChanged(int value) {
  Sources().SetVolume(console::SourceModel::kMicrophone, value);
  ShowVolume(console::SourceModel::kMicrophone, value);
}

// Sets buttons, panel and widths for idle, preparing, stopping and live. Other reports, such as
// statistics or a reconnect, leave the layout as it is. The settings button works only while idle,
// and the start button is off while a run is being prepared or stopped.
void DavavuRazu::SetLiveUiState(ERecStatus status) {
  switch (status) {
    case eLiveIdle:
      m_bLiveLayout = false;
      ui.verticalWidget->show();
      ui.MaxButton->setEnabled(false);
      ui.widget_8->hide();
      m_pChatPage->hide();
      ui.pbutStartLive->setEnabled(true);
      ui.labLiveTime->hide();
      ui.labLiveTime->clear();
      ShowStartChecked(false);
      ui.pbutSetting->setEnabled(true);
      // The minimum has to drop before the resize, or the live layout's larger one would hold the
      // window wide. With verticalWidget at 600 it falls from 1040 to 610; a 1040 wide window with
      // a 430 wide panel then asks for 609 and is held at 610.
      setMinimumWidth(ui.verticalWidget->width() + 10);
      resize(width() - (ui.widget_8->width() + 1), height());
      break;
    case eLivePrepare:
      ShowStartChecked(true);
      // Preparing also locks both buttons, just as stopping does.
      [[fallthrough]];
    case eLiveStopping:
      ui.pbutStartLive->setEnabled(false);
      ui.pbutSetting->setEnabled(false);
      break;
    case eLiveLiveing:
      m_bLiveLayout = true;
      ui.pbutStartLive->setEnabled(true);
      ui.pbutSetting->setEnabled(false);
      // A run that is not a live gets neither the panel nor the larger width.
      if (m_pSession->Settings().Live()) {
        ui.MaxButton->setEnabled(true);
        ui.widget_8->show();
        m_pChatPage->show();
        // In mini mode the chat page must not float on the screen by itself.
        if (m_bMiniMode) m_pChatPage->hide();
        setMinimumWidth(ui.verticalWidget->width() + 440);
      }
      break;
    default:
      break;
  }
  // The mini window hears of every status, those that change nothing above included.
  if (m_pMiniWindow) m_pMiniWindow->FollowUiState(int(status), m_pSession->Settings().Live());
}

// Takes each recorder report on the window's side, in this order: the layout, the session, then
// the texts and the chat page. When a live begins, the panel is therefore already shown and sized
// by the time the page is opened in it. The reconnect data is the copy made in the callback, not
// read again here.
void DavavuRazu::on_cbRecorderStatus(ERecStatus status, uint value, console::ReconnectInfo reconnect) {
  const RecLiveStatus* record = m_pSession->Record();
  SetLiveUiState(status);
  m_pSession->OnRecorderStatus(int(status), reconnect.attempt);
  switch (status) {
    case eLiveIdle:
      ui.chkCamera->hide();
      ui.CameraPushButton->hide();
      m_pChatPage->OpenPage(true);
      break;
    case eLiveLiveing:
      ui.chkCamera->show();
      ui.CameraPushButton->show();
      ui.labLiveTime->show();
      m_pChatPage->OpenPage(false);
      break;
    case eLiveStatistics: {
      // Without a record there are no figures, and the labels keep their last text.
      if (!record) break;
      ui.labelFps->setText(console::StatisticsText(Sources().Active(), record->stats.inputFps,
                                                   record->stats.encodeFps, record->rtmp[0].sendStats.sendRateBps));
      QString text = console::LiveTimeText(m_pSession->LiveTimeLimited(), 0, 0, int32_t(record->stats.elapsedMs));
      QImage image(ui.labLiveTime->size(), QImage::Format_ARGB32);
      // A new QImage holds undefined pixels, so it is cleared before the text goes in.
      image.fill(Qt::transparent);
      QPainter painter(&image);
      painter.setPen(Qt::black);
      // Four black copies around the point (1, 11) and a white one on top of them give the time a
      // dark edge, so it can be read on light and dark pictures alike.
      for (QPoint at : {QPoint(0, 11), QPoint(1, 10), QPoint(2, 11), QPoint(0, 12)}) painter.drawText(at, text);
      painter.setPen(Qt::white);
      painter.drawText(QPoint(1, 11), text);
      // The painter has to let go of the image before a pixmap is made from it.
      painter.end();
      ui.labLiveTime->setPixmap(QPixmap::fromImage(image));
      ui.labLiveTime->repaint();
      break;
    }
    case eLiveAudioDevChanged:
      FillAudioDeviceMenus();
      break;
    case eLiveRtmpLost:
      ui.labelFps->setText(console::LostText());
      break;
    case eLiveRtmpReconnecting:
      ui.labelFps->setText(console::ReconnectingText(reconnect.attempt));
      break;
    case eLiveRtmpReconnected:
      ui.labelFps->setText(console::ReconnectedText(reconnect.attempt));
      break;
    case eLiveRtmpReconnectFailed:
      // The attempt number decides whether this failure ends the run; the text is set either way,
      // after the stop.
      if (console::StopAfterFailedReconnect(reconnect.attempt)) SetLiveEnabled(false);
      ui.labelFps->setText(console::ReconnectFailedText(reconnect.attempt, reconnect.nextAttemptMs));
      break;
    default:
      break;
  }
  (void)value;
}

void DavavuRazu::ClearStatusText() { ui.labelFps->setText(QString()); }

// The two directions are not mirror images. True only makes the start buttons usable and starts
// nothing; false stops a run that shows as started and unchecks the start button, but does not
// disable it.
void DavavuRazu::SetLiveEnabled(bool enabled) {
  if (enabled) {
    ui.pbutStartLive->setEnabled(true);
    if (m_pMiniWindow) m_pMiniWindow->FollowStartEnabled(true);
    return;
  }
  // A run that shows stops.
  if (m_pSession->StartShown()) m_pSession->Stop(false);
  ShowStartChecked(false);
}

void DavavuRazu::OnLogoff() {
  ui.pbutStartLive->setEnabled(false);
  ClearStatusText();
  m_pSession->OnLogoff();
  // Panels whose player status is 0 are left alone; the others are closed.
  for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
    if (panel && panel->PlayerStatus() != 0) panel->ClosePlayer();
}

// The players are closed before their panels are hidden, so that none goes on playing out of
// sight. Turning relay on only shows the panels and opens no player.
void DavavuRazu::SetRelayAvailable(bool available) {
  if (!available)
    for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04}) panel->ClosePlayer();
  m_bRelayAvailable = available;
  ShowRelayPanels(available);
}

// Hiding the button also switches the camera window off, since its switch would be out of reach.
// Showing the button does not open the window.
void DavavuRazu::SetCameraWindowsAvailable(bool available) {
  ui.CameraWindows->setVisible(available);
  if (!available) SwitchCameraWindow(false);
  if (m_pMiniWindow) m_pMiniWindow->FollowCameraWindowsAvailable(available);
}

void DavavuRazu::SetCompanyName(const QString& name) {
  ui.label_3->clear();
  // The format must be set before the text.
  ui.label_3->setTextFormat(Qt::PlainText);  // the service's text, never markup
  ui.label_3->setText(name);
  setWindowTitle(name);
  if (m_pMiniWindow) m_pMiniWindow->SetTitle(name);
}

void DavavuRazu::on_pbutSetting_clicked() {
  ShowKeepBackground();
  // exec() returns when the dialog is done, so the shade stays up exactly as long as the dialog
  // does.
  m_pSettings->exec();
  HideKeepBackground();
}

void DavavuRazu::ShowKeepBackground() {
  if (!m_pKeepBackground) m_pKeepBackground = new KeepBackgroundLabel(this);
  // Without a compositor the translucent shade is opaque black and hides
  // the window behind the dialog: no shade then.
  if (!console::ScreenComposites()) return;
  m_pKeepBackground->setGeometry(geometry());
  // The geometry set above gives the shade its size; its place then comes from widget_6's corner
  // in screen coordinates.
  m_pKeepBackground->move(ui.widget_6->mapToGlobal(QPoint(0, 0)));
  m_pKeepBackground->show();
}

void DavavuRazu::HideKeepBackground() {
  if (!m_pKeepBackground) m_pKeepBackground = new KeepBackgroundLabel(this);
  m_pKeepBackground->hide();
}

void DavavuRazu::on_MaxButton_clicked() {
  // The button has toggled before clicked arrives, so its checked state is already the wanted one.
  if (ui.MaxButton->isChecked())
    showMaximized();
  else
    showNormal();
}

void DavavuRazu::on_MinButton_clicked() { showMinimized(); }

void DavavuRazu::on_Timer() {
  // A window not shown yet has no final layout to fit; a slow start waits.
  if (!m_pChatPage || !isVisible()) return;
  // The one fit of the start: the window gives up the width of the hidden panel and one pixel
  // more. A window of 1040 with a panel of 430 asks for 609.
  ui.MaxButton->setEnabled(false);
  m_nWidthBeforeFit = width();
  resize(width() - (ui.widget_8->width() + 1), height());
  // Read back rather than computed, since a minimum width may have held the resize. event()
  // compares later sizes with this pair of widths for as long as the deadline runs.
  m_nFittedWidth = width();
  m_WidthFitSettles.setRemainingTime(kWidthFitSettlesMs);
  ui.widget_8->hide();
  m_pChatPage->hide();
  PlaceChatPage();
  // From here on the timer belongs to window drags: its slot becomes on_Time, and a press on the
  // caption starts it again.
  disconnect(&m_LayoutTimer, &QTimer::timeout, this, &DavavuRazu::on_Timer);
  connect(&m_LayoutTimer, &QTimer::timeout, this, &DavavuRazu::on_Time);
  m_bLayoutDone = true;
  m_LayoutTimer.stop();
  // The height the shown window's contents need, as after the settings.
  ShowRelayPanels(!ui.widget_9->isHidden());
}

void DavavuRazu::on_Time() { PlaceChatPage(); }

void DavavuRazu::PlaceChatPage() {
  if (!m_pChatPage) return;
  // The chat page is a window of its own and needs screen coordinates. With this window at (100,
  // 50) and the panel at x 600 and 430 wide, the page goes to (702, 83) with a width of 428.
  m_pChatPage->setGeometry(x() + ui.widget_8->x() + 2, y() + 33, ui.widget_8->width() - 2, ui.widget_4->height());
}

bool DavavuRazu::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  if (event->type() == QEvent::Show && m_bCameraBoxPending) {
    // Cleared first, so that a later show does not bring the box again.
    m_bCameraBoxPending = false;
    // Over this window once it is on the screen.
    QTimer::singleShot(0, this, [this] {
      account::ShowBox(BoxParent(), QMessageBox::Warning, QStringLiteral("摄像头"),
                       QStringLiteral("请检查是否有摄像头设备！"));
    });
  }
  // A window manager that reports the width it mapped the window at after
  // the fit (a loaded machine) would leave it at that width for good, the
  // height fit below asking for it again: the fit is asked for once more.
  if (event->type() == QEvent::Resize && m_nFittedWidth && width() == m_nWidthBeforeFit &&
      width() != m_nFittedWidth && !m_WidthFitSettles.hasExpired() && !m_bLiveLayout && !isMaximized())
    resize(m_nFittedWidth, height());
  // Inner layouts take in a hidden part a pass or two after it hides (later
  // still on a loaded machine): when they settle smaller, no empty band.
  if (event->type() == QEvent::LayoutRequest && m_bLayoutDone && !isMaximized()) {
    const int needed = minimumSizeHint().height();
    // The width the window system has: a resize on its way is not undone.
    const int wide = windowHandle() ? windowHandle()->width() : width();
    // Only ever shrinks: at a height of 700 with 560 needed the window goes to 560, while a window
    // that is already lower is left to the layout.
    if (height() > needed) resize(wide, needed);
  }
  return handled;
}

bool DavavuRazu::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui.widget_8 && event->type() == QEvent::Resize && m_pChatPage) {
    // The size comes from the event, and the page follows each resize of the panel at once without
    // waiting for the drag timer. The event is only watched and still reaches the panel.
    QSize size = static_cast<QResizeEvent*>(event)->size();
    m_pChatPage->setGeometry(x() + ui.widget_8->x() + 2, y() + 33, size.width() - 2, size.height());
  }
  return QDialog::eventFilter(watched, event);
}

void DavavuRazu::mouseReleaseEvent(QMouseEvent* event) {
  // Ends the following that a press on the caption began; the flag lets the next press start it
  // again.
  m_LayoutTimer.stop();
  m_bDragTimerRunning = 0;
  QDialog::mouseReleaseEvent(event);
}

void DavavuRazu::closeEvent(QCloseEvent* event) {
  // A start still waiting is cancelled before the check, so it cannot go live behind the closing
  // window. While something is published the close is refused with a box, unless the run has ended
  // already.
  m_pSession->CancelStart();
  if (m_pSession->Publishing() && !m_bEnded) {
    ShowKeepBackground();
    account::ShowBox(BoxParent(), QMessageBox::Warning, QStringLiteral("提示"),
                     QStringLiteral("正在直播/录制中，请停止后再关闭！"));
    HideKeepBackground();
    event->ignore();
    return;
  }
  EndRun();
  event->accept();
}

void DavavuRazu::EndRun() {
  // Cancelled on every call, while the rest runs only once, guarded by m_bEnded. The panels are
  // deselected and the sources closed before the SDK ends, the settings are saved next, and the
  // session ends last because saving still goes through it.
  m_pSession->CancelStart();
  if (m_bEnded) return;
  m_bEnded = true;
  for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
    panel->SetSelected(false);
  Sources().CloseAll();
  m_pSession->EndSdk();
  SaveSettings();  // writes to the path taken while the SDK was up
  m_pSession->End();
}

void DavavuRazu::keyPressEvent(QKeyEvent* event) {
  // QDialog would reject itself on Escape, and that would pass by the check in closeEvent that
  // keeps a publishing window open.
  if (console::IsDialogEndKey(event->key())) return;
  QDialog::keyPressEvent(event);
}

void DavavuRazu::mousePressEvent(QMouseEvent* event) {
  QWidget* child = childAt(event->position().toPoint());
  // The three title buttons keep their own presses even where they lie in the caption or at an
  // edge. Without a native window there is nothing to move or resize, and the press goes to
  // QDialog.
  if (event->button() == Qt::LeftButton && child != ui.MinButton && child != ui.MaxButton &&
      child != ui.CloseButton && windowHandle()) {
    int code = console::WindowHitTest(event->position().toPoint(), size(), m_bMaximized != 0,
                                      m_bLiveLayout);
    // Built on the first press and kept; the caption is not in it because it moves the window
    // instead of resizing it.
    static const QHash<int, Qt::Edges> edges = {
        {console::kHitLeft, Qt::LeftEdge},
        {console::kHitRight, Qt::RightEdge},
        {console::kHitTop, Qt::TopEdge},
        {console::kHitBottom, Qt::BottomEdge},
        {console::kHitTopLeft, Qt::TopEdge | Qt::LeftEdge},
        {console::kHitTopRight, Qt::TopEdge | Qt::RightEdge},
        {console::kHitBottomLeft, Qt::BottomEdge | Qt::LeftEdge},
        {console::kHitBottomRight, Qt::BottomEdge | Qt::RightEdge},
    };
    if (code == console::kHitCaption) {
      // Before the first fit the timer still serves on_Timer, so a drag must not take it over. The
      // flag keeps a second press from restarting it.
      if (m_bLayoutDone && !m_bDragTimerRunning) {
        m_bDragTimerRunning = 1;
        m_LayoutTimer.start(10);  // the chat page follows the window
      }
      windowHandle()->startSystemMove();
      return;
    }
    if (edges.contains(code)) {
      windowHandle()->startSystemResize(edges.value(code));
      return;
    }
  }
  QDialog::mousePressEvent(event);
}

// ------------------------------------------------------------ sound menus

void DavavuRazu::FillDeviceMenu(int kind) {
  AudioControls controls = Audio(kind);
  // The menu is rebuilt from the model's current list, and each action carries its device's id for
  // PickDevice. The old actions go, so none may be kept across a refill.
  controls.menu->clear();
  const QList<console::DeviceEntry> devices = Sources().ListDevices(kind);
  const bool any = !devices.isEmpty();
  for (const console::DeviceEntry& device : devices) {
    QAction* action = controls.menu->addAction(device.name);
    action->setData(device.id);
    action->setCheckable(true);
    action->setChecked(device.current);
  }
  const bool on = Sources().AudioOn(kind);
  {
    QSignalBlocker block(controls.box);
    controls.box->setChecked(on);
  }
  controls.box->setEnabled(any);
  controls.deviceButton->setEnabled(any);
  // The slider needs both a device and the sound switched on.
  controls.volume->setEnabled(any && on);
}

void DavavuRazu::FillAudioDeviceMenus() {
  FillDeviceMenu(console::SourceModel::kSpeakers);
  FillDeviceMenu(console::SourceModel::kMicrophone);
}

void DavavuRazu::PickDevice(int kind, QAction* action) {
  if (!Sources().PickDevice(kind, action->data().toString())) return;
  // The actions are not in an exclusive group and a click toggles the one it hits, so all marks
  // are set anew. A click on the current device thus leaves it checked instead of clearing it.
  for (QAction* each : Audio(kind).menu->actions()) each->setChecked(each == action);
}

void DavavuRazu::on_menuAudioDevSpks_triggered(QAction* action) {
  PickDevice(console::SourceModel::kSpeakers, action);
}

void DavavuRazu::on_menuAudioDevMics_triggered(QAction* action) {
  PickDevice(console::SourceModel::kMicrophone, action);
}

void DavavuRazu::OnAudioSpkClicked() {
  // Filled again at each click, so a device plugged in since then is listed.
  FillAudioDeviceMenus();
  // The point is in the button's own coordinates, at its right edge: a button 20 wide whose top is
  // 12 in its parent opens the menu at (20, 3).
  m_pMenuSpeakers->popup(ui.pbutAudOutDev->mapToGlobal(
      QPoint(ui.pbutAudOutDev->width(), ui.pbutAudOutDev->geometry().top() - 9)));
}

void DavavuRazu::OnMicClicked() {
  FillAudioDeviceMenus();
  m_pMenuMics->popup(ui.pbutAudMicDev->mapToGlobal(
      QPoint(ui.pbutAudMicDev->width(), ui.pbutAudMicDev->geometry().top() - 9)));
}

// ------------------------------------------------------------ sources

void DavavuRazu::FillCameraMenu() {
  // The screens go to the model before it lists its sources, so the entries match the screens
  // present now.
  GatherScreens();
  m_pMenuSources->clear();
  for (const console::SourceEntry& entry : Sources().ListSources()) {
    QAction* action = m_pMenuSources->addAction(entry.name);
    action->setData(entry.id);
    action->setCheckable(true);
    action->setChecked(entry.chosen);
  }
}

// Brings the marks in line with the model without listing the sources again or rebuilding the
// menu. Entries and actions are matched by id, and an action whose id is not among the chosen
// entries loses its mark.
void DavavuRazu::ShowSourceChoice() {
  const QList<console::SourceEntry>& entries = Sources().Sources();
  const QList<QAction*> actions = m_pMenuSources->actions();
  for (QAction* action : actions) {
    bool chosen = false;
    for (const console::SourceEntry& entry : entries) chosen |= entry.chosen && entry.id == action->data().toString();
    action->setChecked(chosen);
  }
}

void DavavuRazu::OnbtnCamerasClicked() {
  FillCameraMenu();
  m_pMenuSources->popup(ui.pbutCameraDev->mapToGlobal(
      QPoint(ui.pbutCameraDev->width(), ui.pbutCameraDev->geometry().top() - 15)));
}

void DavavuRazu::on_menuCameras_triggered(QAction* action) {
  // An action that does not belong to the menu as now filled is ignored.
  if (!m_pMenuSources->actions().contains(action)) return;
  Sources().Choose(action->data().toString());
  ShowSourceChoice();
  RestartSource();
}

// Always ends with a switch on, so choosing a source also resumes one that was paused. Switching
// off first lets the old source go before the new one starts.
void DavavuRazu::RestartSource() {
  if (Sources().SwitchedOn()) SwitchSource(false);
  SwitchSource(true);
}

void DavavuRazu::on_CameraPushButton_clicked() {
  // The button has already toggled. When the model is in that state anyway nothing is done, which
  // keeps a running source from being started twice.
  if (Sources().SwitchedOn() != ui.CameraPushButton->isChecked()) SwitchSource(ui.CameraPushButton->isChecked());
}

void DavavuRazu::ShowStillPicture() {
  // While publishing the model's still picture stands in for the source; otherwise the view goes
  // black.
  ui.widCameraView->SetImage(m_pSession->Publishing() ? Sources().StillPicture()
                                                      : QImage(QStringLiteral(":/DavavuRazu/Resources/PureBlack.png")));
}

void DavavuRazu::ShowSourceSwitch(bool on) {
  // Unblocked, the box would call SwitchSource from its toggled slot.
  QSignalBlocker block(ui.chkCamera);
  ui.chkCamera->setChecked(on);
}

// The user's click on the switch.
void DavavuRazu::on_chkCamera_toggled(bool on) { SwitchSource(on); }

// Turns the chosen source on or off and brings the switch, the button, the tips and the mini
// window into line. m_bSourceSwitchEnabled is down while it runs, so a toggle from within only
// changes what is shown. Every way out after that has to raise it again, or no later switch would
// work.
void DavavuRazu::SwitchSource(bool on) {
  if (!m_bSourceSwitchEnabled) {
    // Toggled from inside a running switch: only shown.
    ShowSourceSwitch(on);
    return;
  }
  m_bSourceSwitchEnabled = false;
  ShowSourceSwitch(on);
  if (m_bSwitchFromMain && m_pMiniWindow) m_pMiniWindow->FollowSourceSwitch(on);
  // The text names what the next press does: pause while the source is on, resume while it is off.
  const QString text = on ? QStringLiteral("暂停") : QStringLiteral("继续");
  if (on) {
    ShowStillPicture();
    // A source other than the relay leaves no panel selected.
    if (!Sources().RelayChosen())
      for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
        panel->SetSelected(false);
    // The model gets a function that takes up the first selected panel again through
    // on_rtmp_playerSelected, so the relay goes on with the panel chosen before the switch.
    const console::SourceModel::SwitchResult result = Sources().SwitchOn([this] {
      for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04}) {
        if (panel->IsSelected()) {
          on_rtmp_playerSelected(panel);
          break;
        }
      }
    });
    if (result == console::SourceModel::kScreenFailed) {
      // A failed screen capture shows the switch as off, unlike a failed camera, which leaves it
      // on.
      ShowSourceSwitch(false);
      account::ShowBox(BoxParent(), QMessageBox::Critical, QStringLiteral("屏幕"), QStringLiteral("屏幕录制失败！"));
    } else if (result == console::SourceModel::kCameraFailed) {
      // The first entry is chosen instead; the switch stays on with nothing
      // started until the next switch.
      ShowSourceChoice();
    }
    // The button's text and the tips are changed only after a real start, so a failure leaves them
    // as they were.
    if (result != console::SourceModel::kStarted) {
      m_bSourceSwitchEnabled = true;
      return;
    }
  } else {
    Sources().SwitchOff();
    ShowStillPicture();
    ui.widCameraView->repaint();
  }
  ui.CameraPushButton->setText(text);
  ui.chkCamera->setToolTip(text);
  if (m_pMiniWindow) m_pMiniWindow->FollowSourceToolTip(text);
  m_bSourceSwitchEnabled = true;
}

void DavavuRazu::on_cbCameraImgUpdate() { ui.widCameraView->repaint(); }

// Makes one panel the source. All panels are deselected first, so at most one is ever selected; if
// the chosen one then refuses, none is, and the model keeps its source.
void DavavuRazu::on_rtmp_playerSelected(CFlvPlayer* player) {
  for (CFlvPlayer* panel : {ui.rtmpView01, ui.rtmpView02, ui.rtmpView03, ui.rtmpView04})
    panel->SetSelected(false);
  if (!player->SetSelected(true)) return;
  Sources().UseRelay();
  // A relay panel has no entry in the source menu, so no entry keeps its mark. setChecked does not
  // emit triggered, so this does not count as a new choice.
  for (QAction* each : m_pMenuSources->actions()) each->setChecked(false);
}
