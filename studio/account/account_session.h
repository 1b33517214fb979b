// AccountSession: the signed-in account without widgets. It owns the saved
// accounts (UsersList.json) and the avatar cache beside them, the account
// being signed in, the company list and the company chosen in it, the login
// token with the anchor flags, and the live authority: it asks for it on a
// client of its own and reads the answer once. The login dialog and the
// other account dialogs show it and change it; the console and the account
// header read it.
#pragma once

#include <json/value.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include "studio/account/live_authority.h"
#include "studio/account/users_list.h"

class CHttpApis;

namespace account {

class AccountSession {
 public:
  // store: where remembered passwords go (null: the desktop's Secret
  // Service); folder: where UsersList.json and the avatar cache lie (empty:
  // the SDK's application-data folder).
  explicit AccountSession(SecretStore* store = nullptr, const QString& folder = {});
  ~AccountSession();
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // The login token; empty while signed out.
  const QByteArray& Token() const { return m_token; }
  // A login the service refused although a token was kept: it goes.
  void DropToken() { m_token.clear(); }
  // The anchor flag of the login reply (non-zero: the account may broadcast).
  int LoginAnchor() const { return m_nLoginAnchor; }
  // The current anchor flag: the login reply's, refreshed by the user info.
  int Anchor() const { return m_nAnchor; }
  // {"id", "spw", "pw", "inf"}: the account being signed in or signed in;
  // "pw" is held in memory only (the writer hands it to the Secret Service).
  const Json::Value& CurrentAccount() const { return m_CurrentAccount; }
  const Json::Value& CompanyList() const { return m_CompanyList; }
  // The company chosen at the last sign-in: its index, companyname and appname.
  int CompanyIndex() const { return m_nCompanyIndex; }
  QString CompanyName() const { return m_strCompanyName; }
  QString AppName() const { return m_strAppName; }

  // The saved accounts and the avatar cache.
  UsersList& Users() { return m_Users; }
  const UsersList& Users() const { return m_Users; }
  Json::Value& UsersDoc() { return m_Users.Document(); }
  // Reads UsersList.json again; false (the document untouched) when it is
  // missing or no JSON object.
  bool Load() { return m_Users.Load(); }
  // Merges the current account into its company's group and writes the file.
  bool Save() { return m_Users.Save(m_CurrentAccount, m_strCompanyName, m_strAppName); }
  QString AvatarCachePath(const Json::Value& inf) const { return m_Users.AvatarCachePath(inf); }

  // The current account's user record ("inf", made null when missing).
  Json::Value& Inf() { return m_CurrentAccount["inf"]; }
  // "token", "anchor" (the login reply's, decimal) or a member of the
  // account's record as text; empty when there is none.
  QByteArray UserValue(const QByteArray& key) const;

  // The company whose appname or companyname is companyId (case-sensitive);
  // the walk stops at the first element without a text appname. -1: none.
  int FindCompany(const QString& companyId) const;
  // The list has arrived: its first element has a text appname.
  bool HasCompanyList() const;
  // A company list reply's data; kept only when its first element has a
  // text companyname.
  void TakeCompanyList(const Json::Value& data);
  // Makes the company at a FindCompany index the chosen one and returns it.
  const Json::Value& ChooseCompany(int index);
  // The contact record ("qq", "tel") of the chosen company, or of the first
  // one; null when missing.
  const Json::Value& CompanyContact(bool chosen) const;

  // A press of the login button: the token dropped, the current account made
  // anew from what was typed, the document's "autologin" set.
  void BeginSignIn(const QString& id, const QString& password, bool savePassword, bool autoLogin);
  // The login reply's data: the token and the anchor flags taken; when
  // companyId names a company, the groups of that companyname forget the
  // account id (the token check stores it again).
  void TakeLoginReply(const Json::Value& data, const QString& companyId, const QString& id);
  // The token check's data becomes the account's record; the account is
  // remembered as the last one of companyId and the file written.
  void TakeTokenCheck(const Json::Value& data, const QString& companyId);
  // The user-info reply's data refreshes the record and the anchor flag;
  // false (nothing changed) without a text uid.
  bool TakeUserInfo(const Json::Value& data, const QString& companyId);
  // A downloaded avatar, cached for the current account when it is a picture.
  bool StoreAvatar(const QByteArray& bytes) { return m_Users.StoreAvatar(Inf(), bytes); }
  // An uploaded avatar: the record names it, the picture is cached under
  // its name and the file written.
  void SetAvatar(const QString& url, const QByteArray& bytes);
  void SignOut();

  // ------------------------------------------------ the live authority
  // The last getauth answer, as the service gave it.
  const LiveAuthority& Authority() const { return m_Authority; }
  // A getauth reply read into Authority(), the one place it is read: its
  // code and message whenever it is an object, its plan when readPlan (the
  // console waits for it).
  void TakeAuthorityAnswer(const Json::Value& reply, bool readPlan);
  // What the console does with the answers of the live's requests on the
  // session's own client: waits() whether it waits for a getauth answer;
  // done(kind, ok, waited, message) once the answer was read (ok: the
  // service allowed or planned the live, or took the tags).
  struct LiveRequests {
    std::function<bool()> waits;
    std::function<void(int kind, bool ok, bool waited, const QString& message)> done;
  };
  void SetLiveRequests(LiveRequests requests) { m_LiveRequests = std::move(requests); }
  // getauth for that user; false while a request of the client is pending.
  bool SendGetAuth(const QString& uid);
  void AbortLiveRequest();
  // The tags chosen for a live (ids joined by ','), on the same client.
  bool SaveMark(const QString& uid, const QString& ids);

 private:
  CHttpApis& LiveClient();
  void OnLiveReply(int kind, bool ok, const QString& message);

  QByteArray m_token;
  int m_nLoginAnchor = 0;
  int m_nAnchor = 0;
  Json::Value m_CurrentAccount{Json::objectValue};
  LiveAuthority m_Authority;
  Json::Value m_CompanyList{Json::arrayValue};
  int m_nCompanyIndex = 0;
  QString m_strCompanyName;
  QString m_strAppName;
  std::unique_ptr<SecretStore> m_ownStore;
  UsersList m_Users;
  std::unique_ptr<CHttpApis> m_pLiveClient;  // made at the first request
  LiveRequests m_LiveRequests;
};

}  // namespace account
