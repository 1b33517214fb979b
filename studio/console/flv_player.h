// A relay panel of the main window. Until the relay player exists a panel
// plays nothing: it cannot be selected and reports status 0.
#pragma once

#include <QFrame>

class CFlvPlayer : public QFrame {
  Q_OBJECT
 public:
  explicit CFlvPlayer(QWidget* parent = nullptr);

  void SetMainWindow(QWidget* mainWindow) { m_pMainWindow = mainWindow; }
  // Refused while no video size is known, which is always the case here.
  bool SetSelected(bool selected);
  bool IsSelected() const { return m_selected; }
  int PlayerStatus() const { return 0; }
  void ClosePlayer() {}
  void SetFps(int fps) { m_fps = fps; }
  void SetMaxVideoSize(int width, int height) {
    m_maxWidth = width;
    m_maxHeight = height;
  }

 signals:
  void playerSelected(CFlvPlayer* player);

 private:
  QWidget* m_pMainWindow = nullptr;
  bool m_selected = false;
  int m_fps = 15;
  int m_maxWidth = 0;
  int m_maxHeight = 0;
};

// Whether the movie player for relay mode can be made; not yet.
inline bool FlashPlayerAvailable() { return false; }
