// A secret store in memory for the account tests: what was stored, and a
// switch for a machine without a Secret Service.
#pragma once

#include <QString>

#include <map>

#include "studio/account/users_list.h"

namespace accounttest {

class MemoryStore : public account::SecretStore {
 public:
  bool Store(const QString& app, const QString& account, const QString& password) override {
    if (!available) return false;
    secrets[app + "/" + account] = password;
    return true;
  }
  bool Lookup(const QString& app, const QString& account, QString* password) override {
    auto it = secrets.find(app + "/" + account);
    if (!available || it == secrets.end()) return false;
    *password = it->second;
    return true;
  }
  void Clear(const QString& app, const QString& account) override { secrets.erase(app + "/" + account); }
  bool available = true;
  std::map<QString, QString> secrets;
};

}  // namespace accounttest
