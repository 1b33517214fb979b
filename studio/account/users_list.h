// The saved accounts (UsersList.json) and the avatar cache, without widgets:
// the account session holds them and calls these.
//
// Passwords never reach the file: "pw" is written empty and a remembered
// password goes to the Secret Service under (appname, account). Without a
// Secret Service nothing is remembered. The login token is never written.
#pragma once

#include <json/value.h>

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

namespace account {

// The desktop's Secret Service through libsecret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual bool Store(const QString& appname, const QString& account, const QString& password);
  virtual bool Lookup(const QString& appname, const QString& account, QString* password);
  virtual void Clear(const QString& appname, const QString& account);
};

struct SavedAccount {
  QString id;
  QString appname;      // the group's appname
  QString companyname;  // the group's companyname
  QString companyId;    // appname when it is a text, else companyname, else empty
  bool spw = false;
  QString pw;           // only from files of older versions
  Json::Value inf;
};

struct LastSelection {
  bool valid = false;  // "last" was a text
  QString last;
  bool autologin = false;
  QString lastAppname;
};

class UsersList {
 public:
  // folder: the application-data folder; the file and the avatar cache lie in it.
  UsersList(QString folder, SecretStore* store);

  QString FilePath() const;
  // Reads the file into the document. False (the document untouched) when
  // the file is missing or not a JSON object.
  bool Load();
  // Merges the current account ({"id","spw","pw","inf"}) into its company's
  // group, then writes the whole document. current without "id": writes only.
  bool Save(const Json::Value& current, const QString& companyName, const QString& appName);
  // Takes the first matching entry out of the document (no write).
  bool RemoveEntry(const QString& id, const QString& appname);

  Json::Value& Document() { return m_doc; }
  LastSelection Last() const;
  // Entries with an id, in the file's order.
  QList<SavedAccount> Accounts() const;
  // The entry shown for (id, appname); when several groups match the last one wins.
  bool Find(const QString& id, const QString& appname, SavedAccount* out) const;
  // The remembered password of an entry: a "pw" left by an older version, else
  // the Secret Service's; empty when not remembered or unavailable.
  QString Password(const SavedAccount& entry) const;

  QString AvatarCachePath(const Json::Value& inf) const;
  // Writes the avatar only when the bytes decode as a picture.
  bool StoreAvatar(const Json::Value& inf, const QByteArray& bytes) const;

 private:
  bool Write(const Json::Value& doc) const;

  QString m_folder;
  SecretStore* m_store;
  Json::Value m_doc{Json::objectValue};
};

// Bounds of the files read here: far beyond any real list, and the largest
// avatar a download keeps.
constexpr qint64 kMaxUsersListBytes = 16 << 20;
constexpr qint64 kMaxAvatarBytes = 5 << 20;
// A picture the user picks to upload as an avatar.
constexpr qint64 kMaxPickedPictureBytes = 32 << 20;

// A picture read whole through the bounded reader (a regular file of at
// most maxBytes, never waited on); a null image otherwise. A cached avatar
// is read without following a link at its path; a picked file as chosen.
QImage ReadPictureFile(const QString& path, qint64 maxBytes, bool followLink);
inline QImage ReadCachedAvatar(const QString& path) { return ReadPictureFile(path, kMaxAvatarBytes, false); }

// The cache file name's extension: the upper-cased URL's text from its last
// dot, when safe as a file name; else ".jpg".
QString AvatarExtension(const QString& upperUrl);

}  // namespace account
