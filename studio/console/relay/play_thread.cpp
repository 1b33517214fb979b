/*
 * Runs a relay from opening to close on its own thread, while the GUI thread starts it, stops it
 * and leaves requests. Play sets the address and starts run, which initialises the reader, opens
 * the address, waits for an RTMP connection and then loops over frames until m_bStop is set.
 * Volume, mute and size requests wait under m_requestLock until a pass of that loop takes them.
 * StopPlayback must come between two Play calls: it wakes and joins the thread and clears m_bWake,
 * without which Play does nothing.
 */
#include "studio/console/relay/play_thread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QUrl>

#include <chrono>

#include "platform/os/tick.h"
#include "studio/console/relay/flv_player.h"

bool IsRelayAddress(const QString& url) {
  // Tested on the raw text because QUrl lowers the case of the scheme, so an upper-case one would
  // pass the test below.
  if (!url.startsWith(QStringLiteral("rtmp://"))) return false;
  QUrl parsed(url, QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == QStringLiteral("rtmp") && !parsed.host().isEmpty();
}

QString RelayAddressForLog(const QString& url) {
  QUrl parsed(url);
  if (!parsed.isValid() || parsed.host().isEmpty()) return QStringLiteral("(not an address)");
  QString text = parsed.scheme() + QStringLiteral("://") + parsed.host();
  if (parsed.port() >= 0) text += QStringLiteral(":") + QString::number(parsed.port());
  // SectionSkipEmpty passes over the leading slash, so the path /live/abc gives "live".
  QString app = parsed.path().section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
  if (!app.isEmpty()) text += QStringLiteral("/") + app;
  return text;
}

CPlayThread::CPlayThread(CFlvPlayer* panel) : QThread(panel), m_pPanel(panel) {
  qRegisterMetaType<E_PlayerStatus>("E_PlayerStatus");
}

CPlayThread::~CPlayThread() { StopPlayback(); }

void CPlayThread::Play(const QString& url) {
  if (m_bWake) return;
  m_bStop = false;
  m_url = url.startsWith(QStringLiteral("rtmp")) ? url : QDir::toNativeSeparators(url);
  {
    std::lock_guard<std::mutex> guard(m_wakeLock);
    // Clears a signal left over from the last stop, which would cut short the first wait of the
    // new run.
    m_bSignalled = false;
  }
  m_bWake = true;
  start(QThread::InheritPriority);
}

void CPlayThread::StopPlayback() {
  if (!m_bWake) return;
  // Set before Wake, so that the woken thread finds it. The zero size makes the panel drop a frame
  // that is still under way.
  m_bStop = true;
  m_pPanel->SetVideoSize(0, 0);
  Wake();
  if (!wait(QDeadlineTimer(3000))) {
    DebugOutput("relay player: the player thread is slow to stop\n");
    // The three seconds only decide whether the delay is logged. The join itself has no limit,
    // because the reader must not be used here while run is still active.
    wait();
  }
  m_bWake = false;
  // What the GUI asked for while no run took it: the stored values.
  std::lock_guard<std::mutex> guard(m_requestLock);
  if (m_pendingVolume >= 0) CFlvReader::SetVolume(m_pendingVolume);
  if (m_pendingMute >= 0) CFlvReader::SetMute(m_pendingMute != 0);
  m_pendingVolume = m_pendingMute = -1;
  m_pendingWidth = m_pendingHeight = 0;
}

void CPlayThread::Wake() {
  std::lock_guard<std::mutex> guard(m_wakeLock);
  m_bSignalled = true;
  m_wakeCondition.notify_all();
}

void CPlayThread::WaitWake(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_wakeLock);
  // The predicate catches a Wake that came before the wait began, so a stop is not missed.
  m_wakeCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_bSignalled; });
  m_bSignalled = false;  // auto-reset
}

void CPlayThread::RequestVolume(int volume) {
  if (!m_bWake) {
    CFlvReader::SetVolume(volume);
    return;
  }
  std::lock_guard<std::mutex> guard(m_requestLock);
  m_pendingVolume = volume;
}

void CPlayThread::RequestMute(bool mute) {
  if (!m_bWake) {
    CFlvReader::SetMute(mute);
    return;
  }
  std::lock_guard<std::mutex> guard(m_requestLock);
  m_pendingMute = mute ? 1 : 0;
}

std::pair<int, int> CPlayThread::NaturalSize() const {
  return {m_naturalWidthCopy.load(), m_naturalHeightCopy.load()};
}

void CPlayThread::UpdateCopies() {
  m_statusCopy = GetStatus();
  auto [width, height] = GetVideoSize();
  m_naturalWidthCopy = width;
  m_naturalHeightCopy = height;
}

// Player thread: volume and mute asked for on the GUI thread. The size is
// applied by the frame loop, as its own pass.
void CPlayThread::ApplyRequests() {
  // -1 stands for nothing asked. The values are taken under the lock and applied after it, so the
  // GUI thread is not held up by the reader.
  int volume, mute;
  {
    std::lock_guard<std::mutex> guard(m_requestLock);
    volume = m_pendingVolume;
    mute = m_pendingMute;
    m_pendingVolume = m_pendingMute = -1;
  }
  if (mute >= 0) SetMute(mute != 0);
  if (volume >= 0) SetVolume(volume);
}

void CPlayThread::OnStatus(int status) {
  CFlvReader::OnStatus(status);
  // The copies are refreshed before the signal goes out, so its receiver reads values at least as
  // new as this status.
  UpdateCopies();
  // The reports of a run being stopped (the close it asked for) would
  // reach the panel after it may have opened something new.
  if (!m_bStop) emit statusChanged(E_PlayerStatus(status));
}

// On the player thread the size is fitted and applied at once; from any other thread it is stored
// for the loop, or dropped when no run is started. A later request replaces one still waiting.
void CPlayThread::SetVideoSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  if (QThread::currentThreadId() == m_threadId.load()) {
    m_pPanel->FitVideoSize(width, height);
    const BITMAPINFOHEADER* header = GetBitmapInfo();
    UpdateCopies();
    if (header->biWidth == width && header->biHeight == height) return;
    CFlvReader::SetVideoSize(width, height);
    // The panel gets the size the header now states, not the one asked for, because PresentFrame
    // drops frames that differ from the panel's size.
    m_pPanel->SetVideoSize(GetBitmapInfo()->biWidth, GetBitmapInfo()->biHeight);
    return;
  }
  if (!m_bWake) return;
  std::lock_guard<std::mutex> guard(m_requestLock);
  m_pendingWidth = width;
  m_pendingHeight = height;
}

void CPlayThread::run() {
  m_threadId = QThread::currentThreadId();
  // Every end of a run leaves the reader uninitialised, so the next run
  // makes its player on its own thread.
  auto finish = [this] {
    Close();
    Uninit();
    UpdateCopies();
    m_pPanel->SetVideoSize(0, 0);
    m_threadId = nullptr;
  };
  QString movie = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/RtmpPlayer.swf"));
  if (!Init(nullptr, 0, 0, reinterpret_cast<const char16_t*>(movie.utf16()))) return finish();
  ApplyRequests();
  if (!Open(reinterpret_cast<const char16_t*>(m_url.utf16()), 0)) return finish();
  if (m_url.toLower().startsWith(QStringLiteral("rtmp://"))) {
    do {
      flash::PumpMessages();
      ApplyRequests();
      if (m_bStop) return finish();
      // Waits at most 2 ms, so the reports that end the connecting state keep being pumped and a
      // stop is noticed quickly.
      if (GetStatus() == ePlayerConnecting) WaitWake(2);
    } while (GetStatus() == ePlayerConnecting);
  }
  if (!Start(0)) return finish();

  uint32_t t0 = timeGetTime();
  int64_t last = 0;
  while (!m_bStop) {
    WaitWake(2);
    if (m_bStop) break;
    int width = 0, height = 0;
    {
      std::lock_guard<std::mutex> guard(m_requestLock);
      // Swapping with zero takes the request and clears it in one step.
      std::swap(width, m_pendingWidth);
      std::swap(height, m_pendingHeight);
    }
    if (width && height) {
      SetVideoSize(width, height);
      continue;
    }
    ApplyRequests();
    // The number of the frame due by now: at 8 fps, 300 ms gives 2. After a delay it may jump from
    // 2 to 6, and one frame is read, not four. The unsigned difference stays right when the tick
    // counter wraps.
    int64_t n = int64_t(double(uint32_t(timeGetTime() - t0)) * double(m_fps.load()) / 1000.0);
    if (GetStatus() == ePlayerPlaying && n != last) {
      const void* pixels = ReadFrame(true, 0);
      UpdateCopies();
      if (pixels) {
        const BITMAPINFOHEADER* header = GetBitmapInfo();
        m_pPanel->PresentFrame(pixels, header->biWidth, header->biHeight);
      }
      // Advanced even when no pixels came, so the next read waits for the next frame's turn.
      last = n;
    }
    flash::PumpMessages();
  }
  finish();
}
