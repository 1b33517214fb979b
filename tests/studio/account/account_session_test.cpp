// The account session without widgets: a sign-in written to UsersList.json
// and read back by the next start, switching between accounts of two
// companies, the avatar cache, the company list and the user-info reply.
#include "studio/account/account_session.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "studio/account/json_fields.h"
#include "tests/studio/account/account_files.h"
#include "tests/studio/account/memory_store.h"

using account::AccountSession;
using accounttest::Parse;
using accounttest::ReadAll;
using accounttest::ReadJson;

namespace {

// The last company follows one without a text appname: the walk never reaches it.
const char kCompanies[] = R"([
  {"companyname":"Acme","appname":"acme","domain":"a.example","appkey":"k","appsecret":"s",
   "contact":{"qq":"111","tel":"222"}},
  {"companyname":"Other","appname":"other","contact":{"qq":"333"}},
  {"companyname":"NoApp"},
  {"companyname":"Late","appname":"late"}])";

class AccountSessionTest : public ::testing::Test {
 protected:
  QString Folder() const { return dir.path() + "/data"; }
  QString FilePath() const { return Folder() + "/UsersList.json"; }
  // The steps of a sign-in as the login dialog takes them.
  static void SignIn(AccountSession& s, const QString& companyId, const QString& id, const char* inf,
                     const char* anchor = "1") {
    const int index = s.FindCompany(companyId);
    ASSERT_GE(index, 0) << companyId.toStdString();
    s.ChooseCompany(index);
    s.BeginSignIn(id, "pw-" + id, true, false);
    Json::Value login(Json::objectValue);
    login["logintoken"] = "tok-" + id.toStdString();
    login["anchor"] = anchor;
    s.TakeLoginReply(login, companyId, id);
    s.TakeTokenCheck(Parse(inf), companyId);
  }
  QTemporaryDir dir;
  accounttest::MemoryStore store;
};

TEST_F(AccountSessionTest, SignInIsWrittenAndTheNextStartReadsItBack) {
  {
    AccountSession session(&store, Folder());
    EXPECT_FALSE(session.Load());  // first start: no file
    EXPECT_EQ(session.UserValue("token"), QByteArray());
    EXPECT_EQ(session.UserValue("anchor"), QByteArray("0"));
    session.TakeCompanyList(Parse(kCompanies));
    ASSERT_EQ(session.FindCompany("acme"), 0);
    session.ChooseCompany(0);
    session.BeginSignIn("u1", "pw+1&", true, true);
    session.TakeLoginReply(Parse(R"({"logintoken":"tok+1","anchor":"1"})"), "acme", "u1");
    EXPECT_EQ(session.Token(), QByteArray("tok+1"));
    EXPECT_EQ(session.LoginAnchor(), 1);
    EXPECT_EQ(session.Anchor(), 1);
    EXPECT_FALSE(QFile::exists(FilePath()));  // only the token check writes
    session.TakeTokenCheck(Parse(R"({"uid":"7","nickname":"N","sex":2,"avatar":"http://img.example/a.png"})"),
                           "acme");
    EXPECT_EQ(session.UserValue("token"), QByteArray("tok+1"));
    EXPECT_EQ(session.UserValue("uid"), QByteArray("7"));
    EXPECT_EQ(session.UserValue("sex"), QByteArray("2"));
    EXPECT_EQ(session.UserValue("missing"), QByteArray());
  }
  const QByteArray text = ReadAll(FilePath());
  EXPECT_EQ(accounttest::Mode(FilePath()), 0600);
  for (const char* secret : {"pw+1", "tok+1"}) EXPECT_EQ(text.indexOf(secret), -1) << secret;
  const Json::Value doc = Parse(text);
  EXPECT_EQ(doc["last"].asString(), "u1");
  EXPECT_EQ(doc["lastAppname"].asString(), "acme");
  EXPECT_TRUE(doc["autologin"].asBool());
  ASSERT_EQ(doc["users"].size(), 1u);
  EXPECT_EQ(doc["users"][0]["companyname"].asString(), "Acme");
  EXPECT_EQ(doc["users"][0]["appname"].asString(), "acme");
  EXPECT_EQ(doc["users"][0]["ListOfUsers"][0]["inf"]["uid"].asString(), "7");
  EXPECT_EQ(store.secrets["acme/u1"], "pw+1&");

  AccountSession next(&store, Folder());
  ASSERT_TRUE(next.Load());
  const account::LastSelection last = next.Users().Last();
  EXPECT_TRUE(last.valid);
  EXPECT_EQ(last.last, "u1");
  EXPECT_TRUE(last.autologin);
  EXPECT_EQ(last.lastAppname, "acme");
  account::SavedAccount saved;
  ASSERT_TRUE(next.Users().Find("u1", "acme", &saved));
  EXPECT_EQ(next.Users().Password(saved), "pw+1&");
  EXPECT_EQ(saved.inf["nickname"].asString(), "N");
  // A new run holds no token until it signs in.
  EXPECT_TRUE(next.Token().isEmpty());
  EXPECT_FALSE(next.CurrentAccount().isMember("id"));
}

TEST_F(AccountSessionTest, SwitchingAccountsKeepsEachInItsCompany) {
  AccountSession session(&store, Folder());
  session.TakeCompanyList(Parse(kCompanies));
  SignIn(session, "Acme", "a", R"({"uid":"1","nickname":"A"})");
  SignIn(session, "other", "b", R"({"uid":"2","nickname":"B"})", "0");
  EXPECT_EQ(session.UserValue("uid"), QByteArray("2"));
  EXPECT_EQ(session.UserValue("token"), QByteArray("tok-b"));
  EXPECT_EQ(session.Anchor(), 0);
  EXPECT_EQ(session.CompanyName(), "Other");
  EXPECT_EQ(session.AppName(), "other");
  EXPECT_EQ(account::TextMember(session.CompanyContact(true), "qq"), "333");
  EXPECT_EQ(account::TextMember(session.CompanyContact(false), "qq"), "111");
  Json::Value doc = ReadJson(FilePath());
  ASSERT_EQ(doc["users"].size(), 2u);
  EXPECT_EQ(doc["users"][0]["ListOfUsers"][0]["id"].asString(), "a");
  EXPECT_EQ(doc["users"][1]["ListOfUsers"][0]["id"].asString(), "b");
  EXPECT_EQ(doc["last"].asString(), "b");
  EXPECT_EQ(doc["lastAppname"].asString(), "other");

  // Back to the first: the login reply takes its old entry out of the
  // groups named by the typed ID, the token check puts the new one back.
  session.ChooseCompany(session.FindCompany("Acme"));
  session.BeginSignIn("a", "pw-a", true, false);
  session.TakeLoginReply(Parse(R"({"logintoken":"tok-a2"})"), "Acme", "a");
  account::SavedAccount entry;
  EXPECT_FALSE(session.Users().Find("a", "acme", &entry));
  EXPECT_TRUE(session.Users().Find("b", "other", &entry));
  session.TakeTokenCheck(Parse(R"({"uid":"1","nickname":"A2"})"), "Acme");
  doc = ReadJson(FilePath());
  ASSERT_EQ(doc["users"][0]["ListOfUsers"].size(), 1u);
  EXPECT_EQ(doc["users"][0]["ListOfUsers"][0]["inf"]["nickname"].asString(), "A2");
  EXPECT_EQ(doc["users"][1]["ListOfUsers"][0]["id"].asString(), "b");
  EXPECT_EQ(session.LoginAnchor(), 0);  // no anchor in the reply

  // Signing out drops the token; the record stays for the header to clear.
  session.SignOut();
  EXPECT_TRUE(session.Token().isEmpty());
  EXPECT_EQ(session.UserValue("anchor"), QByteArray("0"));
  EXPECT_EQ(session.UserValue("nickname"), QByteArray("A2"));
}

TEST_F(AccountSessionTest, AvatarCacheFollowsTheRecord) {
  AccountSession session(&store, Folder());
  session.TakeCompanyList(Parse(kCompanies));
  SignIn(session, "acme", "u1", R"({"uid":"7","avatar":"http://img.example/a/Face.png"})");
  const QString path = session.AvatarCachePath(session.Inf());
  EXPECT_TRUE(path.startsWith(Folder() + "/"));
  EXPECT_TRUE(path.endsWith(".PNG"));
  EXPECT_EQ(path, session.AvatarCachePath(Parse(R"({"avatar":"HTTP://IMG.EXAMPLE/A/FACE.PNG"})")));

  EXPECT_FALSE(session.StoreAvatar("<html>404</html>"));
  EXPECT_FALSE(QFile::exists(path));
  const QByteArray red = accounttest::Png(Qt::red);
  ASSERT_TRUE(session.StoreAvatar(red));
  EXPECT_EQ(ReadAll(path), red);
  EXPECT_EQ(accounttest::Mode(path), 0600);

  // An upload names a new picture: cached under the new name, the old one
  // kept, the file names the new URL.
  const QByteArray blue = accounttest::Png(Qt::blue);
  session.SetAvatar("http://img.example/b/new.jpg", blue);
  const QString newPath = session.AvatarCachePath(session.Inf());
  EXPECT_NE(newPath, path);
  EXPECT_TRUE(newPath.endsWith(".JPG"));
  EXPECT_EQ(ReadAll(newPath), blue);
  EXPECT_EQ(ReadAll(path), red);
  EXPECT_EQ(ReadJson(FilePath())["users"][0]["ListOfUsers"][0]["inf"]["avatar"].asString(),
            "http://img.example/b/new.jpg");

  // A record that is no object becomes one.
  session.Inf() = "junk";
  session.SetAvatar("http://img.example/c.png", blue);
  EXPECT_EQ(session.UserValue("avatar"), QByteArray("http://img.example/c.png"));
  EXPECT_TRUE(QFileInfo::exists(session.AvatarCachePath(session.Inf())));
}

TEST_F(AccountSessionTest, CompanyListAndUserInfo) {
  AccountSession session(&store, Folder());
  for (const char* unusable : {"[]", R"([{"appname":"x"}])", R"({"companyname":"x"})"}) {
    session.TakeCompanyList(Parse(unusable));
    EXPECT_FALSE(session.HasCompanyList()) << unusable;
    EXPECT_EQ(session.FindCompany("x"), -1) << unusable;
  }
  EXPECT_TRUE(session.CompanyContact(false).isNull());
  session.TakeCompanyList(Parse(kCompanies));
  EXPECT_TRUE(session.HasCompanyList());
  const struct {
    const char* id;
    int index;
  } cases[] = {{"acme", 0}, {"Acme", 0}, {"other", 1}, {"Other", 1}, {"ACME", -1}, {"NoApp", -1}, {"late", -1},
               {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(session.FindCompany(c.id), c.index) << c.id;

  session.Inf() = Parse(R"({"uid":"7","nickname":"old","extra":"kept"})");
  ASSERT_EQ(session.Anchor(), 0);
  EXPECT_FALSE(session.TakeUserInfo(Parse(R"({"uid":7,"nickname":"x","anchor":"1"})"), "acme"));
  EXPECT_EQ(session.UserValue("nickname"), QByteArray("old"));
  EXPECT_EQ(session.Anchor(), 0);
  ASSERT_TRUE(session.TakeUserInfo(Parse(R"({"uid":"7","nickname":"new","sex":1,"anchor":"1"})"), "acme"));
  EXPECT_EQ(session.UserValue("nickname"), QByteArray("new"));
  EXPECT_EQ(session.UserValue("sex"), QByteArray("1"));
  EXPECT_EQ(session.UserValue("signature"), QByteArray());
  EXPECT_EQ(session.UserValue("extra"), QByteArray("kept"));
  EXPECT_EQ(session.Anchor(), 1);
  EXPECT_EQ(session.UsersDoc()["lastAppname"].asString(), "acme");
}

// A getauth reply read once: its code and message whenever it is an
// object, the plan's seconds (0 for what is missing or no integer) when the
// console waits for it; a reply that is no object leaves the record.
TEST_F(AccountSessionTest, AuthorityIsReadFromTheReplyOnce) {
  const struct {
    const char* reply;
    bool plan;
    int code;
    const char* message;
    int begin, span, end;
  } cases[] = {
      {R"({"code":203,"message":"m","data":{"begintime":5,"spantime":60,"endtime":90}})", true, 203, "m", 5, 60, 90},
      {R"({"code":202,"data":{"begintime":"5","spantime":1.5,"endtime":null}})", true, 202, "", 0, 0, 0},
      {R"({"code":200,"data":[1,2]})", true, 200, "", 0, 0, 0},
      {R"({"code":"200","message":7})", true, 0, "", 0, 0, 0},
      {R"({"code":404,"message":"no","data":{"begintime":5}})", false, 404, "no", 1, 2, 3},
      {R"([])", true, 7, "kept", 1, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    AccountSession session(&store, Folder());
    session.TakeAuthorityAnswer(Parse(R"({"code":7,"message":"kept","data":{"begintime":1,"spantime":2,"endtime":3}})"),
                                true);
    session.TakeAuthorityAnswer(Parse(c.reply), c.plan);
    const LiveAuthority& authority = session.Authority();
    EXPECT_EQ(authority.code, c.code);
    EXPECT_EQ(authority.message, c.message);
    EXPECT_EQ(authority.beginTime, c.begin);
    EXPECT_EQ(authority.spanTime, c.span);
    EXPECT_EQ(authority.endTime, c.end);
    EXPECT_EQ(authority.remainTime, 0);  // the console's clock, never the reply's
  }
}

}  // namespace
