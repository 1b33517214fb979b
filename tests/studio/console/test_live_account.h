// A signed-in account for console tests: token, uid "7", an anchor flag and
// contacts; getauth goes through an account session when asked for (its
// answers reach the session as the header's do), else nowhere, or is
// allowed at once.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>

#include <memory>

#include "studio/account/account_session.h"
#include "studio/account/http_apis.h"
#include "studio/console/session/live_account.h"
#include "studio/console/session/account_adapter.h"
#include "tests/studio/account/memory_store.h"

class TestLiveAccount : public console::LiveAccount {
 public:
  static constexpr const char* kToken = "tok+en/1=";

  // With a client: getauth goes to the service through an account session.
  explicit TestLiveAccount(bool withClient = false) {
    if (!withClient) return;
    session = std::make_unique<account::AccountSession>(&store, QDir::tempPath());
    session->SetLiveRequests({[this] { return GetListener() && GetListener()->WaitsForAuthority(); },
                              [this](int kind, bool ok, bool waited, const QString&) {
                                console::DeliverLiveAnswer(kind, ok, waited, signedIn != 0, GetListener());
                              }});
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
    if (session) {
      session->SendGetAuth(uid);
    } else if (grants) {
      // The service allows the live at once.
      authority.code = 200;
      if (GetListener() && GetListener()->WaitsForAuthority()) GetListener()->OnLiveAuthority();
    }
  }
  void AbortGetAuth() override {
    if (session) session->AbortLiveRequest();
  }
  void SaveMark(const QString& uid, const QString& ids) override {
    if (session) session->SaveMark(uid, ids);
  }
  const LiveAuthority& Authority() const override { return session ? session->Authority() : authority; }

  int signedIn = 1;
  int anchor = 1;
  // Without a client: getauth is allowed at once.
  bool grants = false;
  LiveAuthority authority;
  accounttest::MemoryStore store;
  std::unique_ptr<account::AccountSession> session;
};

// An account whose every getauth the service allows at once.
inline std::unique_ptr<TestLiveAccount> GrantingAccount() {
  auto account = std::make_unique<TestLiveAccount>();
  account->grants = true;
  return account;
}
