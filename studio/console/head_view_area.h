// The account header of the main window. Until the account side exists
// nobody can sign in: no token, no user values, no live authority.
#pragma once

#include <QByteArray>
#include <QWidget>

#include "sdk/recorder/rec_status.h"

class CHeadViewArea : public QWidget {
  Q_OBJECT
 public:
  explicit CHeadViewArea(QWidget* parent = nullptr);

  void SetMainWindow(QWidget* mainWindow) { m_pMainWindow = mainWindow; }
  void SetRecorderCallback(RecLiveStatusCb callback, void* user) {
    m_callback = callback;
    m_callbackUser = user;
  }
  // 1 when a login token is held; nobody can sign in yet.
  int EnsureLogin() { return 0; }
  // Empty for every key while nobody is signed in.
  QByteArray GetUserValue(const QByteArray& key) const;

 private:
  QWidget* m_pMainWindow = nullptr;
  RecLiveStatusCb m_callback = nullptr;
  void* m_callbackUser = nullptr;
};
