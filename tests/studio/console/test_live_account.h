// A signed-in account for console tests: token, uid "7", an anchor flag and
// contacts; getauth goes through client when one is given (its answers reach
// the session as the header's do), else nowhere.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include "studio/account/http_apis.h"
#include "studio/console/session/live_account.h"
#include "studio/console/windows/account_strip.h"

class TestLiveAccount : public console::LiveAccount {
 public:
  static constexpr const char* kToken = "tok+en/1=";

  // With a client: getauth goes to the service.
  explicit TestLiveAccount(bool withClient = false) {
    if (!withClient) return;
    client = std::make_unique<CHttpApis>(nullptr, nullptr);
    client->SetLiveAuthority(&authority);
    QObject::connect(client.get(), &CHttpApis::Done, [this](int kind, bool ok, const QString&) {
      if (kind == eApiGetAuth) DeliverAuthority(ok, *client, authority, GetListener());
    });
  }
  int EnsureLogin() override { return signedIn; }
  QByteArray UserValue(const QByteArray& key) const override {
    if (!signedIn) return {};
    if (key == "token") return kToken;
    if (key == "uid") return "7";
    if (key == "anchor") return QByteArray::number(anchor);
    return {};
  }
  int Anchor() const override { return anchor; }
  QString Contact(bool chosen, const char* key) const override {
    return QString::fromLatin1(key) + (chosen ? "-chosen" : "-first");
  }
  void SendGetAuth(const QString& uid) override {
    if (client) {
      client->GetAuth(uid);
    } else if (grants) {
      // The service allows the live at once.
      authority.code = 200;
      if (GetListener() && GetListener()->WaitsForAuthority()) GetListener()->OnLiveAuthority();
    }
  }
  void AbortGetAuth() override {
    if (client) client->Abort();
  }
  void SaveMark(const QString& uid, const QString& ids) override {
    if (client) client->SaveMark(uid, ids);
  }
  LiveAuthority& Authority() override { return authority; }

  int signedIn = 1;
  int anchor = 1;
  // Without a client: getauth is allowed at once.
  bool grants = false;
  LiveAuthority authority;
  std::unique_ptr<CHttpApis> client;
};

// An account whose every getauth the service allows at once.
inline std::unique_ptr<TestLiveAccount> GrantingAccount() {
  auto account = std::make_unique<TestLiveAccount>();
  account->grants = true;
  return account;
}
