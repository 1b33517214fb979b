// CPlayThread: the relay panel's player thread. It is itself the stream
// reader: it hosts the movie, pumps the movie's reports and reads at most
// fps frames a second, handing each to its panel.
//
// The movie and its player belong to this thread. Requests from the GUI
// thread (volume, mute, video size) are queued and applied by the frame
// loop; the GUI reads status and natural size from copies kept here.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "studio/relay/flv_reader.h"

Q_DECLARE_METATYPE(E_PlayerStatus)

class CFlvPlayer;

// True for "rtmp://" (lower case) followed by a host: the only addresses a
// panel plays from the live list.
bool IsRelayAddress(const QString& url);
// Scheme, host (with port) and application of an RTMP address, for logs:
// the stream name, query and user part may carry a key.
QString RelayAddressForLog(const QString& url);

class CPlayThread : public QThread, public CFlvReader {
  Q_OBJECT
 public:
  explicit CPlayThread(CFlvPlayer* panel);
  ~CPlayThread() override;

  void Play(const QString& url);
  // Stops the thread and joins it; the movie's waits are interruptible, so
  // this returns within about a second even when the server hangs.
  void StopPlayback();
  void SetFps(float fps) { m_fps.store(fps); }
  float Fps() const { return m_fps.load(); }
  QString Url() const { return m_url; }
  // True from Play to StopPlayback.
  bool Started() const { return m_bWake; }

  void OnStatus(int status) override;
  void SetVideoSize(int width, int height) override;

  // GUI thread: queued to the player thread while it runs, applied at once
  // to the stored values otherwise.
  void RequestVolume(int volume);
  void RequestMute(bool mute);
  // Copies the GUI thread may read at any time.
  int PlayerStatus() const { return m_statusCopy.load(); }
  std::pair<int, int> NaturalSize() const;

 signals:
  void statusChanged(E_PlayerStatus status);

 protected:
  void run() override;

 private:
  void ApplyRequests();
  void Wake();
  void WaitWake(int milliseconds);
  void UpdateCopies();

  CFlvPlayer* m_pPanel;
  std::atomic<bool> m_bStop{false};
  std::atomic<Qt::HANDLE> m_threadId{nullptr};
  std::atomic<float> m_fps{8.0f};
  bool m_bWake = false;  // the wake event exists (GUI thread only)
  QString m_url;

  std::mutex m_wakeLock;
  std::condition_variable m_wakeCondition;
  bool m_bSignalled = false;

  std::mutex m_requestLock;  // the pending requests
  int m_pendingWidth = 0, m_pendingHeight = 0;
  int m_pendingVolume = -1;
  int m_pendingMute = -1;

  std::atomic<int> m_statusCopy{0};
  std::atomic<int> m_naturalWidthCopy{0}, m_naturalHeightCopy{0};
};
