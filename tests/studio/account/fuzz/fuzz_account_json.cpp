// The account code's readers on any bytes: a service reply's body as the
// account client parses it and reads its members, and the same bytes as
// UsersList.json read back at start (accounts, last selection, the avatar
// cache name). Nothing may throw or crash.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include "studio/account/json_fields.h"
#include "studio/account/users_list.h"

namespace {

// Remembers nothing: the desktop's Secret Service is no part of the input.
class NoSecrets : public account::SecretStore {
 public:
  bool Store(const QString&, const QString&, const QString&) override { return false; }
  bool Lookup(const QString&, const QString&, QString*) override { return false; }
  void Clear(const QString&, const QString&) override {}
};

void ReadMembers(const Json::Value& record) {
  for (const char* key : {"code", "msg", "data", "token", "anchor", "uid", "nickname", "avatar", "appname",
                          "companyname", "qq", "tel", "id", "spw", "pw", "inf", "last", "autologin"}) {
    account::TextMember(record, key);
    account::IsTextMember(record, key);
    account::ScalarMember(record, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QTemporaryDir* folder = new QTemporaryDir;  // one for the whole run
  if (!folder->isValid()) abort();
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

  Json::Value root;
  if (!account::ParseJson(bytes, &root) && !root.isNull()) abort();  // a failed parse leaves null
  ReadMembers(root);
  if (root.isObject()) ReadMembers(root["data"]);

  NoSecrets secrets;
  account::UsersList users(folder->path(), &secrets);
  QFile file(users.FilePath());
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) abort();
  file.close();
  if (users.Load()) {
    users.Last();
    account::SavedAccount found;
    for (const account::SavedAccount& entry : users.Accounts()) {
      users.Find(entry.id, entry.appname, &found);
      users.AvatarCachePath(entry.inf);
      ReadMembers(entry.inf);
    }
  }
  return 0;
}
