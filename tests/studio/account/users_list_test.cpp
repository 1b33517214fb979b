// Saved accounts and the avatar cache: what reaches the disk, what goes to
// the Secret Service, and how the document reads back.
#include "studio/account/users_list.h"
#include "tests/studio/account/account_files.h"
#include "tests/studio/account/memory_store.h"
#include "tests/fixtures/qtworld/core_app.h"
#include "tests/fixtures/qtworld/not_a_file.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <map>

using account::SavedAccount;
using account::SecretStore;
using account::UsersList;

namespace {

// Saves accounts and avatars through UsersList into a temporary folder, then inspects the files'
// bytes, their permissions and the secret store separately. The fixture gives each test its own
// folder and MemoryStore; a second UsersList on the same folder plays the next program start, so
// it knows only what the disk and the store kept. Further tests place damaged files, links and
// FIFOs where the list or a picture belongs. The last one replaces MemoryStore with the real
// SecretStore on a private keyring, and is skipped when that cannot be started.
QCoreApplication& App() { return castdesk::test::CoreApp("users_list_test"); }

using accounttest::MemoryStore;
using accounttest::Mode;
using accounttest::Parse;
using accounttest::Png;
using accounttest::ReadAll;

// Builds the record of a signed-in account. The two tokens and the password differ from each
// other, so a search of the saved text tells which of them leaked.
Json::Value Account(const char* id, bool spw, const char* pw) {
  Json::Value a(Json::objectValue);
  a["id"] = id;
  a["spw"] = spw;
  a["pw"] = pw;
  Json::Value inf(Json::objectValue);
  inf["uid"] = "7";
  inf["avatar"] = "http://img.example/a/Face.png";
  inf["token"] = "TOKEN-SECRET";
  inf["logintoken"] = "LOGIN-SECRET";
  a["inf"] = inf;
  return a;
}

class UsersListTest : public ::testing::Test {
 protected:
  // Two levels below the temporary folder and not created by the fixture: Save has to make it,
  // while tests that write a file by hand call mkpath first.
  QString Folder() const { return dir.path() + "/app/data"; }
  QTemporaryDir dir;
  MemoryStore store;
};

TEST_F(UsersListTest, RoundTripKeepsNoSecretOnDisk) {
  UsersList list(Folder(), &store);
  EXPECT_FALSE(list.Load());  // first start: no file
  list.Document()["last"] = "u1";
  list.Document()["autologin"] = true;
  list.Document()["lastAppname"] = "acme";
  // The company's display name comes before its appname. The appname is what the store uses, hence
  // the key acme/u1 below.
  ASSERT_TRUE(list.Save(Account("u1", true, "s3cret+&="), "Acme", "acme"));

  const QByteArray text = ReadAll(list.FilePath());
  EXPECT_EQ(Mode(list.FilePath()), 0600);
  EXPECT_EQ(Mode(Folder()), 0700);
  // Searches the raw bytes, so a secret under any key would be found. The password's plain first
  // letters are enough, whatever the writer does with the characters after them.
  for (const char* secret : {"s3cret", "TOKEN-SECRET", "LOGIN-SECRET"}) EXPECT_EQ(text.indexOf(secret), -1) << secret;
  const Json::Value file = Parse(text);
  const Json::Value& entry = file["users"][0]["ListOfUsers"][0];
  // The entry keeps an empty pw beside spw true: the file says that a password is remembered, and
  // the store holds it.
  EXPECT_EQ(entry["pw"].asString(), "");
  EXPECT_TRUE(entry["spw"].asBool());
  EXPECT_EQ(entry["inf"]["uid"].asString(), "7");
  EXPECT_EQ(file["users"][0]["appname"].asString(), "acme");
  EXPECT_EQ(file["users"][0]["companyname"].asString(), "Acme");
  EXPECT_EQ(store.secrets["acme/u1"], "s3cret+&=");

  // A second start reads the selection back, the password from the store.
  UsersList again(Folder(), &store);
  ASSERT_TRUE(again.Load());
  const auto last = again.Last();
  EXPECT_TRUE(last.valid);
  EXPECT_EQ(last.last, "u1");
  EXPECT_TRUE(last.autologin);
  EXPECT_EQ(last.lastAppname, "acme");
  SavedAccount saved;
  // Finds the entry by the company's display name; further down the same entry is found by its
  // appname.
  ASSERT_TRUE(again.Find("u1", "Acme", &saved));
  EXPECT_EQ(saved.companyId, "acme");
  EXPECT_EQ(again.Password(saved), "s3cret+&=");

  // Unticking "remember" takes the password out of the store too.
  again.Document()["autologin"] = false;
  // Saving with spw false also erases what an earlier save put into the store, so nothing can be
  // looked up afterwards.
  ASSERT_TRUE(again.Save(Account("u1", false, ""), "Acme", "acme"));
  EXPECT_EQ(store.secrets.count("acme/u1"), 0u);
  ASSERT_TRUE(again.Find("u1", "acme", &saved));
  EXPECT_EQ(again.Password(saved), "");
}

TEST_F(UsersListTest, WithoutSecretServiceNothingIsRemembered) {
  // A store that refuses and no store at all must lead to the same file.
  for (bool nullStore : {false, true}) {
    SCOPED_TRACE(nullStore);
    store.available = false;
    UsersList list(Folder(), nullStore ? nullptr : &store);
    list.Document()["last"] = "u1";
    list.Document()["autologin"] = true;
    list.Document()["lastAppname"] = "acme";
    ASSERT_TRUE(list.Save(Account("u1", true, "s3cret"), "Acme", "acme"));
    const Json::Value file = Parse(ReadAll(list.FilePath()));
    // Automatic sign-in was asked for but would have no password to use, so the save writes both
    // it and spw as false. The save itself still succeeds.
    EXPECT_FALSE(file["autologin"].asBool());
    EXPECT_FALSE(file["users"][0]["ListOfUsers"][0]["spw"].asBool());
    EXPECT_EQ(file["users"][0]["ListOfUsers"][0]["pw"].asString(), "");
  }
}

TEST_F(UsersListTest, ClearPasswordOfAnOlderFileIsUsedThenMoved) {
  ASSERT_TRUE(QDir().mkpath(Folder()));
  QFile old(Folder() + "/UsersList.json");
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write(R"({"last":"u1","autologin":true,"lastAppname":"acme","users":[
    {"companyname":"Acme","appname":"acme","ListOfUsers":[{"id":"u1","spw":true,"pw":"old","inf":{}},{"id":"","pw":"x"}]},
    {"companyname":"Other","appname":"other","ListOfUsers":[{"id":"u1","spw":false,"pw":""}]}]})");
  old.close();

  UsersList list(Folder(), &store);
  ASSERT_TRUE(list.Load());
  const auto accounts = list.Accounts();
  ASSERT_EQ(accounts.size(), 2);  // the entry without id is not shown
  // Before any save the password comes from the file itself; the store is still empty at this
  // point.
  EXPECT_EQ(list.Password(accounts[0]), "old");
  SavedAccount other;
  // The id u1 exists under both companies, so the company has to take part in the search.
  ASSERT_TRUE(list.Find("u1", "Other", &other));
  EXPECT_EQ(other.appname, "other");
  EXPECT_FALSE(other.spw);

  // The empty object names no account to merge, yet the save still moves clear passwords out of
  // the file and into the store.
  ASSERT_TRUE(list.Save(Json::Value(Json::objectValue), "", ""));  // no sign-in this run: written as it is
  const QByteArray text = ReadAll(list.FilePath());
  EXPECT_EQ(text.indexOf("\"old\""), -1);
  EXPECT_EQ(store.secrets["acme/u1"], "old");
  const Json::Value file = Parse(text);
  EXPECT_EQ(file["users"][0]["ListOfUsers"].size(), 2u);  // the entry without id stays in the file
  // The file was created by hand with default permissions; the save has to narrow them.
  EXPECT_EQ(Mode(list.FilePath()), 0600);

  // Removing takes the first matching entry only; the save merges the current account back.
  ASSERT_TRUE(list.RemoveEntry("u1", "acme"));
  EXPECT_FALSE(list.Find("u1", "acme", &other));
  ASSERT_TRUE(list.Find("u1", "other", &other));
  ASSERT_TRUE(list.Save(Account("u1", false, ""), "Acme", "acme"));
  EXPECT_TRUE(UsersList(Folder(), &store).Load());
}

TEST_F(UsersListTest, UnreadableFilesLeaveTheDocument) {
  UsersList list(Folder(), &store);
  list.Document()["last"] = "keep";
  ASSERT_TRUE(QDir().mkpath(Folder()));
  // The last two parse as JSON but are not objects, so valid syntax alone is not enough for Load
  // to succeed.
  for (const char* text : {"", "not json", "[1,2]", "\"x\""}) {
    QFile f(list.FilePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    EXPECT_FALSE(list.Load()) << text;
    EXPECT_EQ(list.Document()["last"].asString(), "keep");
  }
  QFile f(list.FilePath());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(R"({"last":5,"autologin":true,"lastAppname":"a"})");
  f.close();
  // The file is an object, so Load takes it, but last is a number. The whole selection then counts
  // as invalid, and autologin reads false although the file says true.
  ASSERT_TRUE(list.Load());
  EXPECT_FALSE(list.Last().valid);
  EXPECT_FALSE(list.Last().autologin);
}

TEST(AvatarCache, ExtensionRule) {
  // The URL is given in upper case, as the cache uses it. The extension becomes part of a file
  // name, so a backslash, a line break or 26 letters after the dot fall back to .jpg.
  struct Case {
    const char* url;
    const char* ext;
  } cases[] = {
      {"HTTP://IMG.EXAMPLE/A/FACE.PNG", ".PNG"},
      {"HTTP://IMG.EXAMPLE/A/FACE", ".jpg"},            // the only dot is in the host
      {"HTTP://IMG.EXAMPLE/A/FACE.PNG?X=1", ".PNG?X=1"}, // whatever follows the dot
      {"HTTP://H/A.\\X", ".jpg"},
      {"HTTP://H/A.\\..\\..\\X", ".jpg"},
      {"HTTP://H/A.ABCDEFGHIJKLMNOPQRSTUVWXYZ", ".jpg"},
      {"HTTP://H/A.P\nNG", ".jpg"},
      {".PNG", ".jpg"},
      {"", ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(account::AvatarExtension(c.url), c.ext) << c.url;
}

TEST_F(UsersListTest, AvatarCachedOnlyWhenItDecodes) {
  UsersList list(Folder(), &store);
  Json::Value inf(Json::objectValue);
  inf["avatar"] = "http://img.example/a/Face.png";
  const QString path = list.AvatarCachePath(inf);
  Json::Value upper(Json::objectValue);
  upper["avatar"] = "HTTP://IMG.EXAMPLE/A/FACE.PNG";
  // URLs that differ only in case share one cached file.
  EXPECT_EQ(list.AvatarCachePath(upper), path);
  EXPECT_TRUE(path.startsWith(Folder() + "/"));
  EXPECT_TRUE(path.endsWith(".PNG"));
  // A name of 32 characters whatever the URL's length, plus the 4 of .PNG.
  EXPECT_EQ(QFileInfo(path).fileName().size(), 32 + 4);

  // Bytes that don't decode as a picture are refused before a file appears.
  EXPECT_FALSE(list.StoreAvatar(inf, "<html>404</html>"));
  EXPECT_FALSE(QFile::exists(path));
  const QByteArray png = Png();
  ASSERT_TRUE(list.StoreAvatar(inf, png));
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_FALSE(list.StoreAvatar(inf, "<html>500</html>"));
  EXPECT_EQ(ReadAll(path), png);  // an error page never replaces the picture

  // The part after the dot tries to climb out of the folder; falling back to .jpg keeps the file
  // inside it.
  inf["avatar"] = "http://h/a.\\..\\..\\x";
  ASSERT_TRUE(list.StoreAvatar(inf, png));
  EXPECT_TRUE(list.AvatarCachePath(inf).endsWith(".jpg"));
  // Exactly the two pictures: nothing was left behind by the refused attempts, and the second URL
  // did not land elsewhere.
  EXPECT_EQ(QDir(Folder()).entryList(QDir::Files).size(), 2);
}

// Links planted where the list and a cached avatar go are replaced; the
// files they point to keep their bytes.
TEST_F(UsersListTest, SavesReplaceLinksAndLeaveTheirTargets) {
  UsersList list(Folder(), &store);
  // This first save creates the folder, without which the links below could not be placed.
  ASSERT_TRUE(list.Save(Account("u1", false, ""), "Acme", "acme"));
  Json::Value inf(Json::objectValue);
  inf["avatar"] = "http://img.example/a/Face.png";
  const QString victim = dir.path() + "/victim";
  for (const QString& path : {list.FilePath(), list.AvatarCachePath(inf)}) {
    {
      QFile f(victim);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("keep");
    }
    // Creating a link fails where a file already exists, so the list saved above has to go first.
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(victim, path));
    if (path == list.FilePath())
      ASSERT_TRUE(list.Save(Account("u2", false, ""), "Acme", "acme"));
    else
      ASSERT_TRUE(list.StoreAvatar(inf, Png()));
    EXPECT_EQ(ReadAll(victim), "keep") << path.toStdString();
    // The new content took the link's place; writing through the link would have left it standing
    // and changed the target.
    EXPECT_FALSE(QFileInfo(path).isSymLink()) << path.toStdString();
    EXPECT_EQ(Mode(path), 0600) << path.toStdString();
  }
}

// What is not a file of the list's own where it or a cached avatar lies (a
// FIFO, links to a device, a FIFO or another file) reads as none at once:
// no saved accounts, the default picture.
TEST_F(UsersListTest, NotAFileReadsAsNoneAtOnce) {
  UsersList list(Folder(), &store);
  ASSERT_TRUE(list.Save(Account("u1", false, ""), "Acme", "acme"));
  Json::Value inf(Json::objectValue);
  inf["avatar"] = "http://img.example/a/Face.png";
  const QString other = dir.path() + "/other", fifo = dir.path() + "/fifo";
  {
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A copy of a valid list, so a reader that followed a link to it would find an account and
    // fail the test.
    f.write(ReadAll(list.FilePath()));
  }
  // Opening a FIFO for reading normally blocks until someone writes, which is why the time is
  // measured below.
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString avatar = list.AvatarCachePath(inf);
  for (const QString& target : castdesk::test::NotAFileTargets(fifo, other)) {
    SCOPED_TRACE(target.toStdString());
    for (const QString& path : {list.FilePath(), avatar}) ASSERT_TRUE(castdesk::test::PlaceNotAFile(path, target));
    QElapsedTimer timer;
    timer.start();
    UsersList fresh(Folder(), &store);
    EXPECT_FALSE(fresh.Load());
    EXPECT_TRUE(fresh.Accounts().isEmpty());
    EXPECT_TRUE(account::ReadCachedAvatar(avatar).isNull());
    EXPECT_LT(timer.elapsed(), 1000);
  }
  // A picture beyond the bound is not read.
  QFile::remove(avatar);
  {
    QFile f(avatar);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Png());
    // Extends the file past the limit while its beginning stays a valid picture, so size is the
    // only ground for refusing it.
    f.resize(account::kMaxAvatarBytes + 1);
  }
  EXPECT_TRUE(account::ReadCachedAvatar(avatar).isNull());
  // With the limit raised by one byte the same file decodes, which shows that the refusal above
  // was about size.
  EXPECT_FALSE(account::ReadPictureFile(avatar, account::kMaxAvatarBytes + 1, false).isNull());
}

// A private session bus and GNOME keyring in a temporary HOME, stopped by pid.
class KeyringSession {
 public:
  ~KeyringSession() {
    // The keyring is a client of the bus, so it is stopped first. Each gets 5 s to end by itself
    // before it is killed.
    for (QProcess* p : {&m_keyring, &m_bus}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }
  // On failure returns false with the reason in why, which the test prints when it skips. The
  // environment it sets stays changed for the whole process.
  bool Start(QString* why) {
    App();
    if (!m_home.isValid()) return *why = "no temporary folder", false;
    const QString run = m_home.path() + "/run";
    QDir().mkpath(run);
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The bus gets the temporary HOME too: a keyring it might activate on its
    // own must not be the user's.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QList<QPair<const char*, QString>> vars = {{"HOME", m_home.path()},
                                                      {"XDG_RUNTIME_DIR", run},
                                                      {"XDG_DATA_HOME", m_home.path() + "/data"},
                                                      {"XDG_CONFIG_HOME", m_home.path() + "/config"},
                                                      {"XDG_CACHE_HOME", m_home.path() + "/cache"}};
    for (const auto& [name, value] : vars) {
      env.insert(name, value);
      // The test process needs the same values as the daemons, because the SecretStore it uses
      // finds the bus through its own environment.
      qputenv(name, value.toUtf8());
    }
    env.remove("DISPLAY");
    m_bus.setProcessEnvironment(env);
    // Without forking, the process started here is the daemon itself, so the destructor can stop
    // it. The address is printed to standard output, where it is read next, possibly in several
    // pieces; the newline marks its end.
    m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + run + "/bus"});
    if (!m_bus.waitForStarted(10000)) return *why = "dbus-daemon did not start", false;
    QByteArray address;
    while (!address.contains('\n') && m_bus.waitForReadyRead(10000)) address += m_bus.readAllStandardOutput();
    address = address.trimmed();
    if (address.isEmpty()) return *why = "dbus-daemon gave no address", false;
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(address));
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    m_keyring.setProcessEnvironment(env);
    m_keyring.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    if (!m_keyring.waitForStarted(10000)) return *why = "gnome-keyring-daemon did not start", false;
    m_keyring.write("test-password");
    m_keyring.waitForBytesWritten(10000);
    // The password to unlock with is read from standard input, and closing the channel tells the
    // daemon that it is complete.
    m_keyring.closeWriteChannel();
    // Nothing may ask for the secrets before the keyring owns their name:
    // the bus would start another keyring that waits on a prompt.
    bool owned = false;
    // Up to 100 tries with 100 ms between them, given up early if the keyring exits. The question
    // goes to the bus itself, so asking does not start a keyring.
    for (int i = 0; i < 100 && !owned && m_keyring.state() != QProcess::NotRunning; ++i) {
      QProcess ask;
      ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
      if (!ask.waitForFinished(10000)) break;
      const QByteArray answer = ask.readAllStandardOutput() + ask.readAllStandardError();
      owned = answer.contains("boolean true");
      if (!owned) QThread::msleep(100);
    }
    if (!owned)
      return *why = "the keyring did not take the Secret Service name: " + QString::fromUtf8(m_keyring.readAllStandardError()), false;

    // Owning the name does not prove that the keyring is unlocked; storing a value does. The probe
    // entry lives in the temporary home and goes with it.
    SecretStore probe;
    if (probe.Store("probe", "probe", "x")) return true;
    return *why = "the keyring never took a secret: " + QString::fromUtf8(m_keyring.readAllStandardError()), false;
  }

 private:
  // Declared first and so destroyed last, after the processes that use the folder.
  QTemporaryDir m_home;
  QProcess m_bus;
  QProcess m_keyring;
};

TEST_F(UsersListTest, SecretServiceRoundTrip) {
  KeyringSession session;
  QString why;
  if (!session.Start(&why)) GTEST_SKIP() << why.toStdString();

  SecretStore keyring;
  UsersList list(Folder(), &keyring);
  list.Document()["last"] = "张三";
  list.Document()["autologin"] = true;
  list.Document()["lastAppname"] = "acme";
  // Id and password hold characters outside ASCII, which MemoryStore would pass through untouched
  // but a real service has to encode and return unchanged.
  ASSERT_TRUE(list.Save(Account("张三", true, "密码 s3cret"), "Acme", "acme"));
  EXPECT_EQ(ReadAll(list.FilePath()).indexOf("s3cret"), -1);

  UsersList again(Folder(), &keyring);
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.Last().autologin);
  SavedAccount saved;
  ASSERT_TRUE(again.Find("张三", "acme", &saved));
  EXPECT_EQ(again.Password(saved), "密码 s3cret");

  ASSERT_TRUE(again.Save(Account("张三", false, ""), "Acme", "acme"));
  QString left;
  // Asks the keyring directly rather than through the list, so a leftover entry could not hide
  // behind spw false.
  EXPECT_FALSE(keyring.Lookup("acme", "张三", &left));
}

}  // namespace
