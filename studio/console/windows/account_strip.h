// The account strip of the main window: avatar, nickname and signature, or
// the sign-in label while nobody is signed in. It owns the account session
// and the dialogs that show it, opens the account menu and is the console's
// one door to the account.
#pragma once

#include <json/value.h>

#include <QByteArray>
#include <QLabel>
#include <QMenu>
#include <QWidget>

#include <memory>

#include "sdk/recorder/rec_status.h"
#include "studio/account/account_header.h"
#include "studio/console/session/account_adapter.h"

class DlgLogin;
class DlgPersonalData;
class DlgUpHeadImg;

namespace account {
class AccountSession;
}

class CHeadViewArea : public QWidget, public AccountHeader, public console::AccountAdapter::Door {
  Q_OBJECT
 public:
  explicit CHeadViewArea(QWidget* parent = nullptr);
  ~CHeadViewArea() override;

  // mainWindow: the account dialogs' owner; notices: where the strip's
  // news goes.
  void SetMainWindow(QWidget* mainWindow, AccountNoticeSink* notices);
  // The login dialog keeps both; nothing else of it reads them.
  void SetRecorderCallback(RecLiveStatusCb callback, void* user);
  // 1 when signed in, else the result of the modal login dialog.
  int EnsureLogin() override;
  // Over the sign-in dialog, where the account's boxes stand.
  void ShowLiveRequestFailure(const QString& message) override;
  // "token", "anchor" (decimal), or a member of the account's inf as text.
  QByteArray GetUserValue(const QByteArray& key) const;
  DlgLogin* Login() const { return m_pLogin; }
  account::AccountSession& Account() const { return *m_pAccount; }
  // The account as the console's session sees it: this header's account
  // session, which asks for the live's authority on its own client.
  std::unique_ptr<console::LiveAccount> MakeLiveAccount();

  // For the login dialog: relays into the console.
  void SetCompanyName(const QString& name) override;
  void SetLiveEnabled(bool on) override;
  void OnLogoff() override;
  void RefreshUserInfo() override;
  void SetSignedIn(int signedIn) override { m_bSignedIn = signedIn; }
  void ShowSignInLabel(bool shown) override { labName->setVisible(shown); }
  void HideSignInLabels() override;
  void ShowKeepBackground() override;
  void HideKeepBackground() override;

  // Runs the menu's action of that key (what a choice in the menu does).
  void RunMenuAction(const QString& key);
  // The picture shown in labHead for downloaded or uploaded bytes.
  void SetAvatar(const QByteArray& bytes);
  // After an avatar upload: the login dialog's rows read again, the picture shown.
  void OnAvatarUploaded(const QByteArray& jpeg);

  QWidget* m_pMainWindow = nullptr;
  AccountNoticeSink* m_pNotices = nullptr;
  std::unique_ptr<account::AccountSession> m_pAccount;
  DlgLogin* m_pLogin = nullptr;
  DlgPersonalData* m_pPersonalData = nullptr;
  DlgUpHeadImg* m_pUpHead = nullptr;
  int m_bSignedIn = 0;
  QLabel* labHead = nullptr;
  QLabel* label_2 = nullptr;
  QLabel* labSignature = nullptr;
  QLabel* labelName = nullptr;
  QLabel* label = nullptr;
  QLabel* labReg = nullptr;
  QLabel* labName = nullptr;
  qint64 m_nLastInfoRefresh = 0;
  QMenu m_Menu;
  RecLiveStatusCb m_callback = nullptr;
  void* m_callbackUser = nullptr;
  // Where sign-out reads the recorder's status (tests give their own).
  const RecLiveStatus* (*m_pGetStatus)() = nullptr;

 public slots:
  void on_LoginDone(int step);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const QByteArray& Token() const;
  Json::Value& Inf();
};
