// A signed-in account for console tests: token, uid "7", an anchor flag and
// contacts; getauth goes through client when one is given (its replies reach
// the window's reply slot), else nowhere.
#pragma once

#include <QByteArray>
#include <QString>

#include "studio/account/http_apis.h"
#include "studio/console/windows/main_window.h"
#include "studio/console/session/live_account.h"

class TestLiveAccount : public console::LiveAccount {
 public:
  static constexpr const char* kToken = "tok+en/1=";

  // With a window: getauth replies reach its slot.
  explicit TestLiveAccount(DavavuRazu* window = nullptr)
      : client(window ? new CHttpApis(window, SLOT(on_AuthApis_Done(int, bool, const QString&))) : nullptr) {}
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
    if (client) client->GetAuth(uid);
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
  CHttpApis* client;
  LiveAuthority authority;
};
