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
#include "studio/console/session/live_account.h"

class DlgLogin;
class DlgPersonalData;
class DlgUpHeadImg;

namespace account {
class AccountSession;
}


// An answer of the account session's live requests (getauth, the tags),
// already read into its record, for the console's session: an authority it
// waited for goes on, a failed one ends the wait. True when the user is to
// hear of the failure.
bool DeliverLiveAnswer(int kind, bool ok, bool waited, bool signedIn, console::LiveAccount::Listener* listener);

class HeaderLiveAccount;

class CHeadViewArea : public QWidget, public AccountHeader {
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
  int EnsureLogin();
  // "token", "anchor" (decimal), or a member of the account's inf as text.
  QByteArray GetUserValue(const QByteArray& key) const;
  DlgLogin* Login() const { return m_pLogin; }
  account::AccountSession& Account() const { return *m_pAccount; }
  // The account as the console's session sees it: this header's session,
  // which asks for the live's authority on its own client.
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
  friend class HeaderLiveAccount;
  const QByteArray& Token() const;
  HeaderLiveAccount* m_pLiveAccount = nullptr;  // the session owns it
  Json::Value& Inf();
};
