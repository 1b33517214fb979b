// DlgLogin: the modal sign-in dialog, a view of the account session. It asks
// for the company list at once, checks the typed company ID against it,
// signs in, confirms the token, remembers the account and fetches its
// avatar. It only signs in: the live's requests are the account session's.
#pragma once

#include <json/value.h>

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <memory>

#include "studio/account/account_dialog.h"
#include "studio/account/account_session.h"
#include "studio/account/http_apis.h"

class AccountHeader;

// One row of the account combo's drop-down.
class Qacount : public QWidget {
  Q_OBJECT
 public:
  Qacount(QWidget* parent, const QString& id, const QString& appname, const QPixmap& picture, int row);

  QLabel* labelImage = nullptr;
  QLabel* labelName = nullptr;
  QPushButton* CloseButton = nullptr;
  int m_nRow = 0;
  QString m_strAppname;
  bool m_bPressed = false;

 signals:
  void ShowAccount(const QString& id, const QString& appname);
  void RemoveAccount(const QString& id, const QString& appname);

 public slots:
  void on_CloseButton_clicked();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class DlgLogin : public account::AccountDialog {
  Q_OBJECT
 public:
  // The parent is the account header; the dialog shows and changes the
  // header's account session.
  DlgLogin(QWidget* parent, account::AccountSession* account);
  // A dialog with a session of its own. store: where remembered passwords go
  // (null: the desktop's Secret Service); folder: where UsersList.json lies
  // (empty: the SDK's application-data folder).
  explicit DlgLogin(QWidget* parent, account::SecretStore* store = nullptr, const QString& folder = {});
  ~DlgLogin() override;

  void SetMainWindow(QWidget* mainWindow);
  void SetLoginDoneReceiver(QObject* receiver, const char* slot);
  void Logout();
  void OpenRegister();

  account::AccountSession& Account() { return *m_pAccount; }
  // Reads the saved accounts again and rebuilds the account rows.
  void loadUsersList();
  void saveUsersList() { m_pAccount->Save(); }
  QString avatarCachePath(const Json::Value& inf) const { return m_pAccount->AvatarCachePath(inf); }
  // The sign-in button again in place of cancel (after a sign-out).
  void ShowSignInButton();
  // A request of the dialog's client still on its way is dropped.
  void AbortRequest() { m_pHttpApis->Abort(); }
  // The avatar the last download brought.
  QByteArray DownloadedAvatar() const { return m_pHttpApis->GetRawReply(); }
  // The signed-in user's record asked for again; its answer refreshes the header.
  bool RequestUserInfo(const QString& uid) { return m_pHttpApis->GetUserInfo(uid); }

 signals:
  void LoginDone(int step);

 public slots:
  void on_pbutLogin_clicked();
  void on_Login_Done(int kind, bool ok, const QString& message);
  void on_PromptPushButton_clicked();
  void on_labRegist_linkActivated(const QString& link);
  void on_CancelpbutLogin_clicked();
  void on_chkAutoLogin_toggled(bool on);
  void on_chkSavePasswrod_toggled(bool on);
  void on_pbutClose_clicked();
  void on_combUsers_currentIndexChanged(int index);
  void showAccount(const QString& id, const QString& appname);
  void removeAccount(const QString& id, const QString& appname);

 protected:
  void OnEnter() override { on_pbutLogin_clicked(); }
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  friend struct DlgLoginTestAccess;  // tests fill the form
  void BuildForm();
  void SetInputsEnabled(bool on);
  void ShowEntry(const account::SavedAccount& entry, bool framed);
  void Warn(const QString& text);

  CHttpApis* m_pHttpApis = nullptr;
  bool m_bCancelled = false;

  QWidget* widget_2 = nullptr;
  QLabel* labTitle = nullptr;
  QLabel* label = nullptr;
  QLineEdit* lineEdit = nullptr;
  QPushButton* PromptPushButton = nullptr;
  QLabel* labHeadImage = nullptr;
  QComboBox* combUsers = nullptr;
  QLineEdit* liedPassword = nullptr;
  QCheckBox* chkAutoLogin = nullptr;
  QCheckBox* chkSavePasswrod = nullptr;
  QPushButton* pbutLogin = nullptr;
  QPushButton* CancelpbutLogin = nullptr;
  QPushButton* pbutClose = nullptr;
  QLabel* labRegist = nullptr;
  QLabel* labMissPassword = nullptr;

  QWidget* m_pMainWindow = nullptr;
  QListWidget* m_pAccountList = nullptr;
  int m_nRowCursor = 0;
  QPointer<QObject> m_pLoginDoneReceiver;
  QByteArray m_LoginDoneSlot;
  AccountHeader* m_pHeadView = nullptr;
  std::unique_ptr<account::AccountSession> m_ownAccount;
  account::AccountSession* m_pAccount;
  bool m_bReceiverConnected = false;
};

// The avatar picture with a 1-pixel frame of (170, 170, 170) along its edge.
QImage FramedAvatar(const QImage& picture, const QSize& size);
