// CFlvPlayer: one relay panel of the main window. It plays a live chosen
// from the live list or a local FLV/MP4 file on its player thread, shows it
// scaled into the panel and the hover preview, and, while selected, hands
// every frame to the console's source (RelayFrameSink).
#pragma once

#include <QFrame>
#include <QImage>
#include <QMutex>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <atomic>

#include "studio/console/relay/play_thread.h"
#include "studio/console/relay/relay_panel_host.h"
#include "studio/console/session/relay_frame_sink.h"
#include "ui_flv_player.h"

class CFlvPlayer : public QFrame {
  Q_OBJECT
 public:
  explicit CFlvPlayer(QWidget* parent = nullptr);
  ~CFlvPlayer() override;

  // The console that shows the panel, its hover preview and where a
  // selected panel's frames go (none: the panel alone). The console
  // detaches itself before it goes.
  void SetHost(RelayPanelHost* host, RelayPreviewSink* preview, console::RelayFrameSink* frames);
  // False when the panel did not take the selection (no video size yet).
  bool SetSelected(bool selected);
  bool IsSelected() const { return m_bSelected.load(); }
  int PlayerStatus() const { return m_pPlayer->PlayerStatus(); }
  void SetMaxVideoSize(const QSize& size);
  void SetMaxVideoSize(int width, int height) { SetMaxVideoSize(QSize(width, height)); }
  void SetFps(float fps) { m_pPlayer->SetFps(fps); }
  QString Url() const { return m_strUrl; }
  QString Title() const { return m_strTitle; }
  QString StatusText() const { return m_strStatusText; }
  bool IsOpen() const { return m_bOpen.load(); }
  int FromLiveList() const { return m_nFromLiveList; }
  CPlayThread* Player() const { return m_pPlayer; }
  QSize VideoSize() const;
  // A copy of what the panel shows.
  QImage PanelImage() const;
  // Frames that reached the panel so far.
  int FramesPresented() const { return m_nFramesPresented.load(); }

  void ClosePlayer();
  void ResetPlayer();
  // Opens a live address or a file as the two open buttons do after their
  // dialogs.
  void OpenLive(const QString& url, const QString& title);
  void OpenFile(const QString& path);

  // Player thread.
  void SetStatusText(const QString& text);
  void SetVideoSize(int width, int height);
  void FitVideoSize(int& width, int& height);
  // pixels: width x height BGRA as the frame header says; a frame of any
  // other size than the panel's is skipped.
  void PresentFrame(const void* pixels, int width, int height);

  Ui::CFlvPlayer ui;

 signals:
  void playerSelected(CFlvPlayer* player);

 public slots:
  void on_tbOpenRtmp_clicked();
  void on_tbOpenFlv_clicked();
  void on_CloseButton_clicked();
  void on_tbMute_clicked(bool checked);
  void on_hsVolume_valueChanged(int value);
  void on_statusChanged(E_PlayerStatus status);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool Refused();
  void ShowOpenButtons();
  void HidePreview();

  RelayPanelHost* m_pHost = nullptr;
  std::atomic<RelayPreviewSink*> m_pPreview{nullptr};  // the player thread reads it
  // Held while a frame is handed over, so none is once SetHost returns.
  QMutex m_FramesLock;
  console::RelayFrameSink* m_pFrames = nullptr;
  int m_nFromLiveList = 0;
  QString m_strUrl;
  std::atomic<bool> m_bOpen{false};
  QString m_strTitle;
  CPlayThread* m_pPlayer = nullptr;
  std::atomic<bool> m_bSelected{false};
  bool m_bUserMuted = false;
  std::atomic<bool> m_bHoverPreview{false};
  QString m_strStatusText;
  bool m_bFailureShown = false;  // a failure's text stays on the panel
  QTimer m_RepaintTimer;

  // One lock for everything the player thread draws and the GUI paints.
  mutable QMutex m_FrameLock;
  QSize m_MaxVideoSize{1920, 1080};
  QSize m_VideoSize;
  QSize m_PanelSize;
  QImage m_PanelImage;
  QRect m_TargetRect;
  std::atomic<int> m_nFramesPresented{0};
};
