/*
 * Plays one relay in a panel, with the work split between the GUI thread and the player thread.
 * The open buttons start the player, which reports the size through SetVideoSize and then hands
 * over each picture through PresentFrame. That draws into m_PanelImage under m_FrameLock, and a
 * timer on the GUI side repaints the widget from it. Status reports come back as a signal to
 * on_statusChanged, which shows their text and closes the panel for those that end a run.
 * Selection changes the size limit, the sound and whether frames also go to the frame sink.
 */
#include "studio/console/relay/flv_player.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>

#include "studio/console/relay/relay_list_dialog.h"

// Stands outside any namespace because Q_INIT_RESOURCE declares an external function and does not
// work inside one.
static void InitRelayResources() { Q_INIT_RESOURCE(relay); }

namespace {

void Debug(const QString& text) { CFlvReader::DebugOutput(text.toStdString() + "\n"); }

// One row per status code, the code being the index: the text to show, and whether
// on_statusChanged closes the panel after showing it. Inserting a row shifts the meaning of all
// codes after it.
struct StatusRow {
  const char16_t* text;
  bool closes;
};
const StatusRow kStatusRows[20] = {
    {u"", true},           {u"正在连接...", false}, {u"连接失败!!!", false}, {u"正在打开...", false},
    {u"打开失败!!!", true}, {u"打开完成", false},    {u"开始播放", false},    {u"播放失败!!!", true},
    {u"正在缓冲...", false}, {u"缓冲完成", false},    {u"正在跳转...", false}, {u"正在播放...", false},
    {u"已经暂停", true},    {u"已到末尾", true},     {u"正在停止...", true},  {u"已经停止", true},
    {u"正在关闭...", true},  {u"已经关闭", true},     {u"已经断开", true},     {u"解码失败", true},
};

}  // namespace

CFlvPlayer::CFlvPlayer(QWidget* parent) : QFrame(parent) {
  // A local static, so the resources are registered once, with the first panel, and before setupUi
  // builds the form.
  static bool resources = (InitRelayResources(), true);
  (void)resources;
  connect(&m_RepaintTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  // PresentFrame only draws into the image and never asks for a repaint. This timer brings new
  // pictures to the screen, about eight times a second (1000 / 120).
  m_RepaintTimer.start(120);
  ui.setupUi(this);
  m_pPlayer = new CPlayThread(this);
  // The status signal crosses from the player thread, and a queued signal needs its argument type
  // registered.
  qRegisterMetaType<E_PlayerStatus>("E_PlayerStatus");
  qRegisterMetaType<Qt::HANDLE>("HANDLE");
  m_pPlayer->RequestVolume(ui.hsVolume->value());
  m_pPlayer->RequestMute(ui.tbMute->isChecked());
  connect(m_pPlayer, &CPlayThread::statusChanged, this, &CFlvPlayer::on_statusChanged);
  ui.widget->hide();
  ui.CloseButton->hide();
  ui.label->hide();
  m_PanelSize = size();
}

CFlvPlayer::~CFlvPlayer() {
  // The player thread draws into this panel's members, so it must be joined before they are
  // destroyed; the child object itself is deleted only later, by the QObject base.
  if (m_pPlayer) m_pPlayer->StopPlayback();
}

void CFlvPlayer::SetHost(RelayPanelHost* host, RelayPreviewSink* preview, console::RelayFrameSink* frames) {
  m_pHost = host;
  m_pPreview = preview;
  QMutexLocker lock(&m_FramesLock);
  m_pFrames = frames;
}

QSize CFlvPlayer::VideoSize() const {
  QMutexLocker lock(&m_FrameLock);
  return m_VideoSize;
}

QImage CFlvPlayer::PanelImage() const {
  QMutexLocker lock(&m_FrameLock);
  return m_PanelImage.copy();
}

void CFlvPlayer::SetMaxVideoSize(const QSize& size) {
  QMutexLocker lock(&m_FrameLock);
  m_MaxVideoSize = size;
}

void CFlvPlayer::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  QMutexLocker lock(&m_FrameLock);
  // A copy for the player thread, which must not ask the widget for its size.
  m_PanelSize = size();
}

// Both directions ask the player for the natural size again, so that FitVideoSize runs with the
// other limit. m_bSelected is therefore changed before the request is made. Selecting an already
// selected panel changes nothing and succeeds.
bool CFlvPlayer::SetSelected(bool selected) {
  auto [width, height] = m_pPlayer->NaturalSize();
  if (selected) {
    if (m_bSelected) return true;
    if (VideoSize().isEmpty()) return false;
    ui.label_2->hide();
    m_bSelected = true;
    // A mute the user set by hand outlasts selection. Only the mute that deselecting applied is
    // lifted here.
    if (!m_bUserMuted) {
      ui.tbMute->setChecked(false);
      m_pPlayer->RequestMute(false);
    }
    if (width >= 1 && height >= 1) m_pPlayer->SetVideoSize(width, height);
    return true;
  }
  m_bSelected = false;
  if (width > 0 && height > 0) m_pPlayer->SetVideoSize(width, height);
  // setChecked does not emit clicked, so on_tbMute_clicked does not run and m_bUserMuted keeps the
  // user's own choice.
  ui.tbMute->setChecked(true);
  m_pPlayer->RequestMute(true);
  return true;
}

// Called on the player thread to limit a size in place. It only shrinks: 1280x720 becomes 320x180
// in an unselected panel, but stays as it is in a selected one under the initial 1920x1080 limit.
void CFlvPlayer::FitVideoSize(int& width, int& height) {
  QSize size(width, height);
  if (m_bSelected) {
    QSize max;
    {
      QMutexLocker lock(&m_FrameLock);
      max = m_MaxVideoSize;
    }
    if (max.isValid() && !(max.width() >= width && max.height() >= height))
      size = size.scaled(max, Qt::KeepAspectRatio);
  } else {
    if (!(width <= 320 && height <= 240)) size = size.scaled(QSize(320, 240), Qt::KeepAspectRatio);
    Debug(QStringLiteral("OnVideoSizeChanged(%1,%2)").arg(size.width()).arg(size.height()));
  }
  // Scaling can round a side down to 0: 2000x1 fitted to 320x240 gives 320x0, which becomes 320x1.
  width = std::max(1, size.width());
  height = std::max(1, size.height());
}

void CFlvPlayer::SetVideoSize(int width, int height) {
  QMutexLocker lock(&m_FrameLock);
  // Stored before the early return, because a zero size is how the panel learns that there is no
  // video: PresentFrame then drops frames and a click no longer selects. The last picture stays in
  // m_PanelImage.
  m_VideoSize = QSize(std::max(0, width), std::max(0, height));
  if (width <= 0 || height <= 0) return;
  if (m_PanelImage.isNull() && !m_PanelSize.isEmpty()) {
    // Made once, at the size the panel has then. After a later resize, paintEvent stretches this
    // picture to the widget.
    m_PanelImage = QImage(m_PanelSize, QImage::Format_ARGB32);
  }
  if (m_PanelImage.isNull()) return;
  m_PanelImage.fill(QColor(0, 0, 0, 255));
  QSize scaled = QSize(width, height).scaled(m_PanelImage.size(), Qt::KeepAspectRatio);
  // In a 400x300 picture, 320x180 video grows to 400x225 and is placed at y = (300 - 225) / 2 =
  // 37.
  m_TargetRect = QRect((m_PanelImage.width() - scaled.width()) / 2, (m_PanelImage.height() - scaled.height()) / 2,
                       scaled.width(), scaled.height());
}

void CFlvPlayer::PresentFrame(const void* pixels, int width, int height) {
  // The size is read once; a frame drawn before a resize reached the panel
  // is not the panel's size and is left out.
  const QSize size(width, height);
  {
    QMutexLocker lock(&m_FrameLock);
    if (m_VideoSize.isEmpty() || m_VideoSize != size) return;
  }
  // The source and the hover preview copy the frame under their own locks;
  // the panel's lock is held only while the panel picture is drawn.
  if (m_bSelected) {
    QMutexLocker lock(&m_FramesLock);
    if (m_pFrames) m_pFrames->TakeRelayFrame(width, height, pixels, width * 4);
  }
  // Wraps the caller's pixels without copying them, so the image is valid only while the caller's
  // buffer is.
  QImage frame(static_cast<const uchar*>(pixels), width, height, width * 4, QImage::Format_ARGB32);
  if (m_bHoverPreview && m_bOpen) {
    if (RelayPreviewSink* preview = m_pPreview.load()) preview->DrawPreviewFrame(frame);
  }
  {
    QMutexLocker lock(&m_FrameLock);
    // The size is compared again because the lock was released in between, and StopPlayback may
    // have set it to zero from the GUI thread.
    if (!m_PanelImage.isNull() && m_VideoSize == size) {
      QPainter painter(&m_PanelImage);
      painter.drawImage(m_TargetRect, frame);
    }
  }
  ++m_nFramesPresented;
}

void CFlvPlayer::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  {
    QMutexLocker lock(&m_FrameLock);
    // Without a picture the selection border below is not drawn either.
    if (m_PanelImage.isNull()) return;
    painter.drawImage(rect(), m_PanelImage);
  }
  QColor colour = m_bSelected ? QColor(254, 53, 107) : QColor(167, 173, 175);
  painter.setPen(QPen(colour, 1));
  painter.drawRect(QRect(QPoint(0, 0), QPoint(width() - 2, height() - 2)));
  painter.setPen(QPen(colour, 2));
  painter.drawRect(QRect(QPoint(2, 2), QPoint(width() - 3, height() - 3)));
}

void CFlvPlayer::mousePressEvent(QMouseEvent* event) {
  if (!VideoSize().isEmpty()) emit playerSelected(this);
  QFrame::mousePressEvent(event);
}

void CFlvPlayer::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  ui.widget->show();
  ui.CloseButton->show();
  ui.label->show();
  if (!m_bSelected) ui.label_2->show();
  RelayPreviewSink* preview = m_pPreview.load();
  if (m_bOpen && preview) {
    m_bHoverPreview = true;
    preview->ShowPreview(m_strTitle);
  }
}

void CFlvPlayer::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  ui.widget->hide();
  ui.CloseButton->hide();
  if (!m_bFailureShown) ui.label->hide();
  ui.label_2->hide();
  if (m_bOpen) HidePreview();
}

void CFlvPlayer::HidePreview() {
  // exchange clears the flag and tells whether it was set, so the sink is told to hide only if
  // this panel had shown the preview.
  bool shown = m_bHoverPreview.exchange(false);
  RelayPreviewSink* preview = m_pPreview.load();
  if (shown && preview) preview->HidePreview();
}

// A panel without a host is not refused.
bool CFlvPlayer::Refused() { return m_pHost && m_pHost->RelayNeedsSignIn(); }

void CFlvPlayer::ShowOpenButtons() {
  ui.widget->hide();
  ui.tbOpenRtmp->show();
  ui.tbOpenFlv->show();
}

void CFlvPlayer::OpenLive(const QString& url, const QString& title) {
  m_strTitle = title;
  // Only an RTMP address with a host: anything else could name a file.
  if (url.isEmpty() || !IsRelayAddress(url)) return;
  m_strUrl = url;
  m_pPlayer->Play(url);
  Debug(RelayAddressForLog(url));
  ui.tbOpenRtmp->hide();
  ui.tbOpenFlv->hide();
  m_nFromLiveList = 1;
  m_bOpen = true;
}

void CFlvPlayer::OpenFile(const QString& path) {
  if (path.isEmpty()) return;
  m_strTitle = QFileInfo(path).fileName();
  // Play ignores a call until the previous run has been stopped, so that run is joined first.
  m_pPlayer->StopPlayback();
  Debug(path);
  m_pPlayer->Play(path);
  ui.tbOpenRtmp->hide();
  ui.tbOpenFlv->hide();
  m_bOpen = true;
}

void CFlvPlayer::on_tbOpenRtmp_clicked() {
  if (Refused()) return;
  LiveList list(this);
  list.Start(m_pHost);
  list.exec();
  // A list closed without a pick leaves the address empty, and OpenLive then starts nothing.
  OpenLive(list.m_SelectedUrl, list.m_SelectedTitle);
}

void CFlvPlayer::on_tbOpenFlv_clicked() {
  if (Refused()) return;
  QString url = m_pPlayer->Url();
  // The dialog opens at the last local file. A live address names no folder, so it is replaced by
  // an empty one.
  QString folder = url.startsWith(QStringLiteral("rtmp"), Qt::CaseInsensitive) ? QString() : url;
  QString path = QFileDialog::getOpenFileName(this, QStringLiteral("选择一个视频文件"), folder,
                                              QStringLiteral("视频文件 (*.flv *.mp4)"));
  OpenFile(path);
}

void CFlvPlayer::on_tbMute_clicked(bool checked) {
  m_bUserMuted = checked;
  m_pPlayer->RequestMute(checked);
}

void CFlvPlayer::on_hsVolume_valueChanged(int value) { m_pPlayer->RequestVolume(value); }

void CFlvPlayer::on_CloseButton_clicked() {
  HidePreview();
  m_bOpen = false;
  m_pPlayer->StopPlayback();
  m_nFromLiveList = 0;
  ShowOpenButtons();
  m_strUrl.clear();
}

// Joins the player thread, so it blocks until the run has ended. The host is asked for another
// panel last, when this one has already stopped and has no video size, and only if this one was
// the selected one.
void CFlvPlayer::ClosePlayer() {
  m_bOpen = false;
  HidePreview();
  ShowOpenButtons();
  m_pPlayer->StopPlayback();
  m_nFromLiveList = 0;
  m_strUrl.clear();
  if (m_bSelected && m_pHost) m_pHost->SelectPlayingRelay();
}

void CFlvPlayer::ResetPlayer() {
  m_pPlayer->StopPlayback();
  ShowOpenButtons();
}

void CFlvPlayer::SetStatusText(const QString& text) {
  m_strStatusText = text;
  ui.label->setText(text);
  Debug(text);
}

void CFlvPlayer::on_statusChanged(E_PlayerStatus status) {
  int code = int(status);
  if (code < 0 || code > 19) return;
  SetStatusText(QString::fromUtf16(kStatusRows[code].text));
  // A failure is shown on the panel, not only while hovered: a panel that
  // could not connect is otherwise plain black.
  m_bFailureShown = code == 2 || code == 4 || code == 7 || code == 18 || code == 19;
  if (m_bFailureShown) {
    ui.label->show();
    ui.label->raise();
  } else if (!underMouse()) {
    ui.label->hide();
  }
  // Comes last, since closing stops the run that sent this status.
  if (kStatusRows[code].closes) ClosePlayer();
}
