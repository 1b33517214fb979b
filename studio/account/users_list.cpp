/*
 * Keeps the saved accounts in one in-memory JSON document, m_doc, with remembered passwords held
 * apart in the desktop's secret store. Load replaces the document, Last, Accounts and Find read it
 * through helpers that turn a wrong shape into an empty result, and Save and RemoveEntry change
 * it. It reaches the disk only through Save, whose last step, Write, strips a copy; m_doc itself
 * still has whatever password and token Save was given. A removal therefore lasts only once a
 * later Save succeeds. Avatars lie in the same folder under names derived from their URLs.
 */
#include "studio/account/users_list.h"

// libsecret's headers pull in GLib, whose "signals" member clashes with Qt's macro.
#undef signals
#include <libsecret/secret.h>

#include <json/reader.h>
#include <json/writer.h>

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>

#include <memory>
#include <string_view>

#include "platform/os/files.h"
#include "studio/account/json_fields.h"

namespace account {
namespace {

// The schema name and the two attributes are what a stored password is found by: change one and
// those saved earlier are no longer matched. The null entry ends the attribute list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.castdesk.Account",
      SECRET_SCHEMA_NONE,
      {{"appname", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Strict: only a JSON true counts, so 1 or "true" reads as false.
bool Bool(const Json::Value& parent, const char* name) {
  if (!parent.isObject()) return false;
  const Json::Value* v = parent.find(name, name + strlen(name));
  return v && v->isBool() && v->asBool();
}

// Returns a reference, not a copy: into parent, which must outlive it, or to one shared null
// value. Unlike operator[] on a mutable value, it adds no member.
const Json::Value& Member(const Json::Value& parent, const char* name) {
  static const Json::Value null;
  if (!parent.isObject()) return null;
  const Json::Value* v = parent.find(name, name + strlen(name));
  return v ? *v : null;
}

// Chosen by type, not content: an empty text in appname still wins over companyname. Write uses
// the result as the appname half of the secret's key.
QString CompanyId(const Json::Value& group) {
  if (IsTextMember(group, "appname")) return TextMember(group, "appname");
  if (IsTextMember(group, "companyname")) return TextMember(group, "companyname");
  return {};
}

// Mode 0600 through a temporary file; unlike QSaveFile, a link at the path
// is replaced rather than written through.
bool WriteWhole(const QString& path, const QByteArray& bytes) {
  return os::ReplaceFileContents(QFile::encodeName(path).toStdString(),
                                 std::string_view(bytes.constData(), size_t(bytes.size())), 0600);
}

// mkpath also succeeds on a folder that already exists, whatever its mode, so chmod then narrows
// it to the owner.
bool MakeFolder(const QString& folder) {
  if (!QDir().mkpath(folder)) return false;
  return chmod(QFile::encodeName(folder).constData(), 0700) == 0;
}

}  // namespace

bool SecretStore::Store(const QString& appname, const QString& account, const QString& password) {
  GError* error = nullptr;
  // Named locals keep the UTF-8 buffers alive while libsecret reads the raw pointers.
  const QByteArray app = appname.toUtf8(), user = account.toUtf8(), secret = password.toUtf8();
  const QByteArray label = "Castdesk " + app + " " + user;
  // The attribute pairs must match Schema() and end with a null pointer. An item already stored
  // under the same pair is updated, so no Clear is needed first. The call blocks until the service
  // has answered.
  const gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                 secret.constData(), nullptr, &error, "appname", app.constData(),
                                                 "account", user.constData(), nullptr);
  if (error) g_error_free(error);
  return ok;
}

bool SecretStore::Lookup(const QString& appname, const QString& account, QString* password) {
  GError* error = nullptr;
  const QByteArray app = appname.toUtf8(), user = account.toUtf8();
  gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, "appname", app.constData(), "account",
                                              user.constData(), nullptr);
  if (error) g_error_free(error);
  // Null stands for a failed call as well as for no such item; either way *password is left
  // untouched.
  if (!secret) return false;
  *password = QString::fromUtf8(secret);
  secret_password_free(secret);
  return true;
}

void SecretStore::Clear(const QString& appname, const QString& account) {
  GError* error = nullptr;
  const QByteArray app = appname.toUtf8(), user = account.toUtf8();
  secret_password_clear_sync(Schema(), nullptr, &error, "appname", app.constData(), "account", user.constData(),
                             nullptr);
  if (error) g_error_free(error);
}

QString AvatarExtension(const QString& upperUrl) {
  const qsizetype dot = upperUrl.lastIndexOf('.');
  // Covers both no dot (-1) and a dot as the first character (0).
  if (dot < 1) return ".jpg";
  const QString ext = upperUrl.mid(dot);
  if (ext.size() > 16 || ext.contains('/') || ext.contains('\\')) return ".jpg";
  for (QChar c : ext)
    if (c.category() == QChar::Other_Control || c.unicode() < 0x20) return ".jpg";
  return ext;
}

UsersList::UsersList(QString folder, SecretStore* store) : m_folder(std::move(folder)), m_store(store) {
  // Separators are unified before the end is tested, so "data\" becomes "data/" and gets no second
  // slash.
  m_folder.replace('\\', '/');
  if (!m_folder.endsWith('/')) m_folder += '/';
}

QString UsersList::FilePath() const { return m_folder + "UsersList.json"; }

QImage ReadPictureFile(const QString& path, qint64 maxBytes, bool followLink) {
  std::string bytes;
  if (path.isEmpty() || !os::ReadFileBounded(QFile::encodeName(path).toStdString(), size_t(maxBytes), &bytes,
                                             followLink ? os::Links::kFollow : os::Links::kRefuse))
    return {};
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
}

bool UsersList::Load() {
  // The dialog's thread reads it: a FIFO or a device here must not hold it.
  std::string text;
  if (!os::ReadFileBounded(QFile::encodeName(FilePath()).toStdString(), size_t(kMaxUsersListBytes), &text,
                           os::Links::kRefuse))
    return false;
  Json::Value root;
  if (!ParseJson(QByteArray::fromStdString(text), &root) || !root.isObject()) return false;
  m_doc = root;
  return true;
}

LastSelection UsersList::Last() const {
  LastSelection out;
  // Without a text in "last" the autologin flag is not even read.
  if (!IsTextMember(m_doc, "last")) return out;
  out.valid = true;
  out.last = TextMember(m_doc, "last");
  out.autologin = Bool(m_doc, "autologin");
  out.lastAppname = TextMember(m_doc, "lastAppname");
  return out;
}

QList<SavedAccount> UsersList::Accounts() const {
  QList<SavedAccount> out;
  const Json::Value& users = Member(m_doc, "users");
  if (!users.isArray()) return out;
  for (const Json::Value& group : users) {
    const Json::Value& list = Member(group, "ListOfUsers");
    if (!list.isArray()) continue;
    for (const Json::Value& entry : list) {
      SavedAccount a;
      a.id = TextMember(entry, "id");
      // Also drops an entry that is no object, since TextMember reads it as empty.
      if (a.id.isEmpty()) continue;
      a.appname = TextMember(group, "appname");
      a.companyname = TextMember(group, "companyname");
      a.companyId = CompanyId(group);
      a.spw = Bool(entry, "spw");
      a.pw = TextMember(entry, "pw");
      a.inf = Member(entry, "inf");
      out.append(a);
    }
  }
  return out;
}

bool UsersList::Find(const QString& id, const QString& appname, SavedAccount* out) const {
  bool found = false;
  const Json::Value& users = Member(m_doc, "users");
  if (!users.isArray()) return false;
  for (const Json::Value& group : users) {
    if (TextMember(group, "appname") != appname && TextMember(group, "companyname") != appname) continue;
    const Json::Value& list = Member(group, "ListOfUsers");
    if (!list.isArray()) continue;
    for (const Json::Value& entry : list) {
      if (TextMember(entry, "id") != id) continue;
      out->id = id;
      out->appname = TextMember(group, "appname");
      out->companyname = TextMember(group, "companyname");
      out->companyId = CompanyId(group);
      out->spw = Bool(entry, "spw");
      out->pw = TextMember(entry, "pw");
      out->inf = Member(entry, "inf");
      found = true;
      // Leaves only this group's list; the outer loop goes on, so a later matching group
      // overwrites *out.
      break;
    }
  }
  return found;
}

QString UsersList::Password(const SavedAccount& entry) const {
  // Tested first, so a pw left in an entry that is not remembered is not handed out.
  if (!entry.spw) return {};
  if (!entry.pw.isEmpty()) return entry.pw;
  QString password;
  if (m_store && m_store->Lookup(entry.appname, entry.id, &password)) return password;
  return {};
}

bool UsersList::RemoveEntry(const QString& id, const QString& appname) {
  // operator[] adds a null "users" member when there is none; the next Save turns it into an
  // array.
  Json::Value& users = m_doc["users"];
  if (!users.isArray()) return false;
  for (Json::Value& group : users) {
    if (TextMember(group, "appname") != appname && TextMember(group, "companyname") != appname) continue;
    Json::Value& list = group["ListOfUsers"];
    if (!list.isArray()) continue;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      if (TextMember(list[i], "id") != id) continue;
      Json::Value removed;
      // The later entries move down by one, which is harmless because the loop ends here.
      list.removeIndex(i, &removed);
      return true;
    }
  }
  return false;
}

bool UsersList::Save(const Json::Value& current, const QString& companyName, const QString& appName) {
  if (!m_doc.isObject()) m_doc = Json::Value(Json::objectValue);
  Json::Value& users = m_doc["users"];
  if (IsTextMember(current, "id")) {
    const std::string company = companyName.toStdString(), app = appName.toStdString();
    Json::Value* group = nullptr;
    if (users.isArray()) {
      for (Json::Value& g : users) {
        // companyname is compared with both names. A group called "acme-app" is found by a call
        // with company "Acme" and app "acme-app", then renamed to "Acme" below instead of a second
        // group being added.
        if (TextMember(g, "companyname") == companyName || TextMember(g, "companyname") == appName) {
          group = &g;
          break;
        }
      }
    }
    if (group) {
      (*group)["appname"] = app;
      (*group)["companyname"] = company;
      Json::Value& list = (*group)["ListOfUsers"];
      bool replaced = false;
      if (list.isArray()) {
        for (Json::Value& entry : list) {
          if (TextMember(entry, "id") == TextMember(current, "id")) {
            // The whole entry is replaced, not merged: members that current lacks are gone.
            entry = current;
            replaced = true;
            break;
          }
        }
      } else {
        // Reached for a missing list too, as operator[] has just added it as null.
        list = Json::Value(Json::arrayValue);
      }
      if (!replaced) list.append(current);
    } else {
      if (!users.isArray()) users = Json::Value(Json::arrayValue);
      Json::Value g(Json::objectValue);
      g["companyname"] = company;
      g["appname"] = app;
      g["ListOfUsers"] = Json::Value(Json::arrayValue);
      g["ListOfUsers"].append(current);
      users.append(g);
    }
  } else if (users.isNull()) {
    users = Json::Value(Json::arrayValue);
  }
  return Write(m_doc);
}

// Secrets are stored or cleared before the file is written, so that a failed Store can still be
// recorded there as spw false. This runs over all saved entries, not just the current one.
bool UsersList::Write(const Json::Value& doc) const {
  // The written copy: passwords moved to the Secret Service, tokens dropped.
  Json::Value out = doc;
  const QString last = TextMember(doc, "last");
  const QString lastApp = TextMember(doc, "lastAppname");
  bool lastKept = true;
  Json::Value& users = out["users"];
  if (users.isArray()) {
    for (Json::Value& group : users) {
      if (!group.isObject()) continue;
      Json::Value& list = group["ListOfUsers"];
      if (!list.isArray()) continue;
      const QString app = CompanyId(group);
      for (Json::Value& entry : list) {
        if (!entry.isObject()) continue;
        const QString id = TextMember(entry, "id");
        const QString pw = TextMember(entry, "pw");
        bool spw = Bool(entry, "spw");
        if (!id.isEmpty()) {
          // A remembered entry with an empty pw, the usual state after a reload, takes neither
          // branch, so its stored secret stays.
          if (spw && !pw.isEmpty()) {
            if (!m_store || !m_store->Store(app, id, pw)) spw = false;
          } else if (!spw && m_store) {
            m_store->Clear(app, id);
          }
          // Uses spw as just updated. With last "7" and lastAppname "acme", an unremembered "7" in
          // group "acme" switches autologin off, while a "7" in group "other" does not. An empty
          // lastAppname matches any group.
          if (id == last && (lastApp.isEmpty() || lastApp == app || lastApp == TextMember(group, "companyname")) && !spw)
            lastKept = false;
        }
        // isMember guards keep operator[] from adding members the entry never had.
        if (entry.isMember("spw")) entry["spw"] = spw;
        if (entry.isMember("pw")) entry["pw"] = "";
        // operator[] creates a null inf when it is missing; the isNull branch below takes it out
        // again.
        Json::Value& inf = entry["inf"];
        if (inf.isObject()) {
          inf.removeMember("token");
          inf.removeMember("logintoken");
        } else if (inf.isNull()) {
          entry.removeMember("inf");
        }
      }
    }
  }
  // Automatic login needs a remembered password, so the written flag is cleared; m_doc keeps its
  // own value.
  if (!lastKept && out.isMember("autologin")) out["autologin"] = false;

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "   ";
  writer["emitUTF8"] = true;
  const std::string text = Json::writeString(writer, out) + "\n";
  if (!MakeFolder(m_folder)) return false;
  return WriteWhole(FilePath(), QByteArray::fromStdString(text));
}

QString UsersList::AvatarCachePath(const Json::Value& inf) const {
  // Upper-casing first lets URLs that differ only in case share one cache file.
  const QString url = TextMember(inf, "avatar").toUpper();
  const QByteArray md5 = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex();
  return m_folder + QString::fromLatin1(md5) + AvatarExtension(url);
}

bool UsersList::StoreAvatar(const Json::Value& inf, const QByteArray& bytes) const {
  QImage picture;
  // Decoding is only a test: the received bytes are written unchanged, and the extension comes
  // from the URL, not from the picture's format.
  if (bytes.isEmpty() || !picture.loadFromData(bytes) || picture.isNull()) return false;
  if (!MakeFolder(m_folder)) return false;
  return WriteWhole(AvatarCachePath(inf), bytes);
}

}  // namespace account
