// The service client against the operator-service stand-in: what goes on the
// wire for each kind, and how replies, faults and refusals come back.
#include "studio/account/http_apis.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "tests/fixtures/base/peak_memory.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtworld/core_app.h"

using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;
using castdesk::test::RawHttpRequest;
using castdesk::test::RawHttpServer;
using castdesk::test::ServedRequest;

namespace {

// Drives CHttpApis against HTTP servers the tests start themselves and checks both ends: the bytes
// a request puts on the wire and the Done signal that reports its outcome. A Client records the
// latest Done and counts them, while Pump turns the Qt loop until a condition holds, because
// outcomes arrive through that loop. A call that returns false was refused at once and brings no
// Done; one that returns true is followed by a Done unless it is aborted. SetCompany and the
// CASTDESK_ variables act on the whole process, so they must be set before the request that relies
// on them.
constexpr int kWaitMs = 15000;
const std::string kKey = "key-1";
const std::string kSecret = "secret-longer-than-thirty-two-characters-xyz";

QCoreApplication& App() { return castdesk::test::CoreApp("http_apis_test"); }

// The condition is tested before the clock, so one that already holds returns true without turning
// the loop, and one that came true in the last turn still counts after the deadline. With a
// condition that stays false this is a pause of ms milliseconds in which events still run; tests
// use it to show that no late Done follows.
bool Pump(const std::function<bool()>& done, int ms = kWaitMs) {
  App();
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

struct Outcome {
  // Counts over the client's whole life, so a second Done for one request, or a Done after an
  // abort, shows up as a number too high.
  int count = 0;
  int kind = -1;
  bool ok = false;
  QString message;
};

struct Client {
  std::unique_ptr<CHttpApis> apis{new CHttpApis(nullptr, nullptr)};
  Outcome last;
  Client() {
    App();
    // The slot holds this, so a Client has to stay at the address where it was built.
    QObject::connect(apis.get(), &CHttpApis::Done, [this](int kind, bool ok, const QString& message) {
      ++last.count;
      last.kind = kind;
      last.ok = ok;
      last.message = message;
    });
  }
  // The count is the total since the client was built, not the number still to come: after three
  // finished requests the next one is awaited with Wait(4).
  bool Wait(int count = 1) { return Pump([&] { return last.count >= count; }); }
};

class ServiceTest : public ::testing::Test {
 public:
  // The service starts before its address is read, because host and domain both carry its port.
  // The two variables stay set after the test ends.
  void SetUp() override {
    service.AddAccountRoutes();
    ASSERT_TRUE(service.Start());
    host = QString::fromStdString(service.Url(""));
    qputenv("CASTDESK_API_HOST", host.toUtf8());
    qputenv("CASTDESK_WEB_HOST", host.toUtf8());
    domain = "127.0.0.1:" + QString::number(service.Server().Port());
    // Takes the same key and secret the service was constructed with, so both sides work with
    // equal values when a request's signature is computed.
    CHttpApis::SetCompany(domain, QString::fromStdString(kKey), QString::fromStdString(kSecret));
  }
  QString Url(const char* path) const { return host + path; }

  OperatorService service{kKey, kSecret};
  QString host;
  QString domain;
};

// One request and what the server must have seen of it. A nullptr in body or contentType skips
// that comparison, whereas an empty string is compared: the liveid row demands that the
// Content-Type header reads back empty.
struct WireCase {
  const char* name;
  // Returns whether the client took the request. The row for CheckVersion supplies its own true,
  // so there the wait for Done is the first real check.
  std::function<bool(CHttpApis&, ServiceTest&)> send;
  int kind;
  const char* method;
  const char* target;
  const char* body;  // nullptr: checked apart
  const char* contentType;
};

// Form values are percent-encoded byte by byte: a+b&c=d goes out as a%2Bb%26c%3Dd, and a space as
// %20 rather than a plus. Register sends the password as typed, encoded this way; login's body
// does not contain the typed abc at all.
TEST_F(ServiceTest, WireTableOfTheEighteenKinds) {
  const WireCase cases[] = {
      {"register", [](CHttpApis& c, ServiceTest&) { return c.Register("a+b&c=d", "p=1&2 x", "中文"); }, 0, "POST",
       "/api/verify/register",
       "accounts=a%2Bb%26c%3Dd&nickname=%E4%B8%AD%E6%96%87&password=p%3D1%262%20x&os=0",
       "application/x-www-form-urlencoded"},
      {"login", [](CHttpApis& c, ServiceTest&) { return c.Login("u1", "abc"); }, 1, "POST", "/api/verify/login",
       "accounts=u1&password=a9d6c8324dd7c13bf798e82164c14c0bfe27f39f&os=0", "application/x-www-form-urlencoded"},
      {"checktoken", [](CHttpApis& c, ServiceTest&) { return c.CheckToken("t+k/1="); }, 2, "POST",
       "/api/verify/checktoken", "token=t%2Bk%2F1%3D", "application/x-www-form-urlencoded"},
      {"logout", [](CHttpApis& c, ServiceTest&) { return c.Logout("t&1"); }, 3, "POST", "/api/verify/logout",
       "token=t%261", "application/x-www-form-urlencoded"},
      {"uploadavatar", [](CHttpApis& c, ServiceTest&) { return c.UploadAvatar("t"); }, 4, "POST",
       "/api/user/uploadavatar", "token=t", "application/x-www-form-urlencoded"},
      {"uploadfile",
       [](CHttpApis& c, ServiceTest& t) { return c.UploadFile("t+1", t.Url("/upload?sid=9"), "JPEG\r\n", "head.jpg"); },
       5, "POST", "/upload", nullptr, "multipart/form-data; boundary=XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ"},
      {"download", [](CHttpApis& c, ServiceTest& t) { return c.Download(t.Url("/files/avatar.png")); }, 6, "GET",
       "/files/avatar.png", "", nullptr},
      {"modifyinfo", [](CHttpApis& c, ServiceTest&) { return c.ModifyInfo("t", "昵称", 1, "2000-01-02", "a,b", "s=1"); },
       7, "POST", "/api/user/modifyinfo",
       "token=t&nickname=%E6%98%B5%E7%A7%B0&sex=1&birthday=2000-01-02&citys=a%2Cb&signature=s%3D1",
       "application/x-www-form-urlencoded"},
      {"modifypwd", [](CHttpApis& c, ServiceTest&) { return c.ModifyPassword("t", "n+w"); }, 8, "POST",
       "/api/user/modifypwd", "token=t&password=n%2Bw", "application/x-www-form-urlencoded"},
      {"citylist", [](CHttpApis& c, ServiceTest&) { return c.GetCityList(-3); }, 9, "POST", "/api/open/getcitylist",
       "pid=-3", "application/x-www-form-urlencoded"},
      {"versioncheck", [](CHttpApis& c, ServiceTest&) { return c.CheckVersion(), true; }, 10, "POST",
       "/api/open/versioncheck", "os=0&version=112", "application/x-www-form-urlencoded"},
      {"companylist", [](CHttpApis& c, ServiceTest&) { return c.GetCompanyList(); }, 11, "GET",
       "/api/open/getcompanylist?os=0", "os=0", "application/x-www-form-urlencoded"},
      {"liveid", [](CHttpApis& c, ServiceTest&) { return c.GetLiveId("7", "标题"); }, 12, "POST",
       "/api/live/getliveid", nullptr, ""},
      {"livelist", [](CHttpApis& c, ServiceTest&) { return c.GetLiveList("7"); }, 13, "POST", "/api/live/getlist",
       "os=0&appkey=key-1&uid=7", "application/x-www-form-urlencoded"},
      {"userinfo", [](CHttpApis& c, ServiceTest&) { return c.GetUserInfo("7"); }, 14, "POST",
       "/api/user//getuserinfo", "uid=7", "application/x-www-form-urlencoded"},
      {"getauth", [](CHttpApis& c, ServiceTest&) { return c.GetAuth("7"); }, 15, "POST", "/api/user/getauth",
       "uid=7", "application/x-www-form-urlencoded"},
      {"marklist", [](CHttpApis& c, ServiceTest&) { return c.GetMarkList(); }, 16, "POST", "/api/mark/getmarklist",
       "", "application/x-www-form-urlencoded"},
      {"savemark", [](CHttpApis& c, ServiceTest&) { return c.SaveMark("7", "1,2"); }, 17, "POST",
       "/api/mark/savemark", "uid=7&mid=1%2C2", "application/x-www-form-urlencoded"},
  };
  Client client;
  int sent = 0;
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send(*client.apis, *this));
    ++sent;
    // The reply must be in before the next row is sent, because a client refuses a second request
    // while one is running.
    ASSERT_TRUE(client.Wait(sent));
    EXPECT_EQ(client.last.kind, c.kind);
    EXPECT_TRUE(client.last.ok) << client.last.message.toStdString();
    const ServedRequest served = service.Server().LastRequest();
    const RawHttpRequest& raw = served.raw;
    EXPECT_EQ(raw.method, c.method);
    // The target is the path with its query. The company list carries os=0 both here and in the
    // body of its GET, whereas the upload's sid=9 is gone from the target, having moved into the
    // form.
    EXPECT_EQ(raw.target, c.target);
    EXPECT_EQ(raw.version, "HTTP/1.1");
    EXPECT_EQ(raw.Header("Host"), domain.toStdString());
    if (c.body) {
      EXPECT_EQ(raw.body, c.body);
    }
    if (c.contentType) {
      EXPECT_EQ(raw.Header("Content-Type"), c.contentType);
    }
  }
  EXPECT_EQ(service.Refused(), 0) << (service.Refusals().empty() ? "" : service.Refusals().front());

  // The server's own form parser reads back what was typed.
  const auto requests = service.Server().Requests();
  // The rows went out one at a time in table order, so a request's index equals its kind: 0 is
  // register, and further down 5 is the upload and 12 the live id. A row inserted in between
  // shifts these indexes.
  const ServedRequest& reg = requests.at(0);
  // A parameter that never arrived reads as a marker text, so it cannot be mistaken for one sent
  // empty.
  auto param = [&](const char* name) {
    auto it = reg.params.find(name);
    return it == reg.params.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(param("accounts"), "a+b&c=d");
  EXPECT_EQ(param("password"), "p=1&2 x");
  EXPECT_EQ(param("nickname"), "中文");

  const ServedRequest& upload = requests.at(5);
  // Compared whole, since order and line ends matter in multipart. The URL's query comes first as
  // the field sid, then the token, then the file. The file's bytes end in their own line break,
  // which is why two line breaks stand before the closing boundary.
  EXPECT_EQ(upload.raw.body,
            "--XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Disposition: form-data; name=\"sid\"\r\n\r\n9\r\n"
            "--XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Disposition: form-data; name=\"token\"\r\n\r\nt+1\r\n"
            "--XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Disposition: form-data; name=\"upfile\"; filename=\"head.jpg\"\r\n\r\nJPEG\r\n\r\n"
            "--XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ--\r\n");
  EXPECT_EQ(upload.files.count("upfile"), 1u);
  EXPECT_EQ(upload.raw.Header("Accept"), "*/*");
  EXPECT_EQ(upload.raw.Header("Connection"), "Close");
  // Covers the upload and the download as well, which go to a full URL given by the caller; a
  // header sent twice would fail here too.
  for (const ServedRequest& r : requests) EXPECT_EQ(r.raw.HeaderCount("Signature"), 1) << r.raw.target;
  const ServedRequest& liveId = requests.at(12);
  // Title precedes uid although the call passes the uid first, and the title travels as plain
  // UTF-8 without escapes.
  EXPECT_EQ(liveId.raw.body, "{\"title\":\"标题\",\"uid\":\"7\"}");
}

TEST_F(ServiceTest, RepliesAndTheirJudgement) {
  Client client;
  // Waits for one more Done than before the call, so the steps below don't depend on how many ran
  // earlier. A refused send is reported, but the wait still runs to its limit.
  auto run = [&](const std::function<bool()>& send) {
    const int before = client.last.count;
    EXPECT_TRUE(send());
    EXPECT_TRUE(client.Wait(before + 1));
  };

  // An error page is a download like any other.
  service.Inject("/files/avatar.png", OperatorReply{404, "<html>not here</html>"});
  run([&] { return client.apis->Download(Url("/files/avatar.png")); });
  EXPECT_TRUE(client.last.ok);
  // For a download, ok says only that a reply came, not that it is the picture. Whoever uses the
  // bytes has to judge them, as UsersList::StoreAvatar does by decoding.
  EXPECT_EQ(client.apis->GetRawReply(), "<html>not here</html>");

  // Uploads need not answer JSON; a JSON failure still fails.
  service.Inject("/upload", OperatorReply{200, "ok"});
  run([&] { return client.apis->UploadFile("t", Url("/upload"), "x", "a.jpg"); });
  EXPECT_TRUE(client.last.ok);
  service.Inject("/upload", OperatorReply{200, "{\"code\":500,\"message\":\"x\"}"});
  // The HTTP status is 200 here; the code 500 inside the JSON is what makes the upload fail, and
  // its message is passed on.
  run([&] { return client.apis->UploadFile("t", Url("/upload"), "x", "a.jpg"); });
  EXPECT_FALSE(client.last.ok);
  EXPECT_EQ(client.last.message, "x");

  // Live authority: 200, 202 and 203 succeed; every answer is kept whole
  // for the account session to read.
  struct AuthCase {
    // The code inside the envelope, not the HTTP status, which is 200 for all four rows.
    int code;
    bool ok;
  } authCases[] = {{200, true}, {202, true}, {203, true}, {404, false}};
  for (const auto& c : authCases) {
    service.Inject("/api/user/getauth", OperatorReply{200, OperatorService::Envelope(c.code, "m" + std::to_string(c.code), "{}")});
    run([&] { return client.apis->GetAuth("7"); });
    EXPECT_EQ(client.last.ok, c.ok) << c.code;
    // On success the message is dropped: code 202 arrives with the text m202, yet Done carries an
    // empty string. Code 404 delivers m404.
    EXPECT_EQ(client.last.message, c.ok ? QString() : QString("m%1").arg(c.code));
    // Answered stays true for the 404 row: the service did reply, even though the request counts
    // as failed. That tells a refusal from a transport fault.
    EXPECT_TRUE(client.apis->Answered());
    EXPECT_EQ(client.apis->GetReply()["code"].asInt(), c.code);
    EXPECT_EQ(client.apis->GetReply()["message"].asString(), "m" + std::to_string(c.code));
  }

  // Not JSON, not an object, a code other than 200, a status of 500 with JSON.
  struct ReplyCase {
    // The envelope decides, not the status: a status of 500 with code 200 succeeds. The code must
    // be a number, so the string "200" fails, with an empty message because that reply holds none.
    OperatorReply reply;
    bool ok;
    const char* message;
  } replyCases[] = {
      {{500, "<html>oops</html>"}, false, "返回数据格式错误"},
      {{200, "[1,2]"}, false, "返回数据格式错误"},
      {{200, "{\"code\":\"200\"}"}, false, ""},
      {{200, OperatorService::Envelope(401, "token expired", "")}, false, "token expired"},
      {{500, OperatorService::Envelope(200, "", "{}")}, true, ""},
  };
  for (const auto& c : replyCases) {
    service.Inject("/api/verify/checktoken", c.reply);
    run([&] { return client.apis->CheckToken("t"); });
    EXPECT_EQ(client.last.ok, c.ok) << c.reply.body;
    EXPECT_EQ(client.last.message, QString::fromUtf8(c.message)) << c.reply.body;
    EXPECT_EQ(client.last.kind, 2);
  }
  EXPECT_EQ(service.Refused(), 0);
}

TEST_F(ServiceTest, HostileUrlsAndBoundaryAreRefused) {
  Client client;
  // Only an absolute http address with a host gets through in these tests; other schemes, an empty
  // host and a relative path are turned down by the call itself, before anything is sent.
  for (const char* url : {"file:///etc/passwd", "qrc:/x.png", "data:text/plain,hi", "ftp://127.0.0.1/x", "http:///x",
                          "relative/path"}) {
    EXPECT_FALSE(client.apis->Download(url)) << url;
    EXPECT_FALSE(client.apis->UploadFile("t", url, "x", "a.jpg")) << url;
  }
  // The boundary inside the content would end a part early, so such an upload is refused rather
  // than sent. It is tried in the file's bytes and then in the token, since both become parts.
  const QByteArray inside = QByteArray("a--") + account::kBoundary + "--b";
  EXPECT_FALSE(client.apis->UploadFile("t", Url("/upload"), inside, "a.jpg"));
  EXPECT_FALSE(client.apis->UploadFile(QString::fromLatin1(inside), Url("/upload"), "x", "a.jpg"));
  // Runs the loop for 200 ms, so a Done or a request that was merely postponed would turn up
  // before the counts are compared with zero.
  EXPECT_TRUE(Pump([] { return false; }, 200) == false);
  EXPECT_EQ(client.last.count, 0);
  EXPECT_EQ(service.Server().Requests().size(), 0u);

  // Names and file names cannot break out of their quotes.
  QByteArray body;
  // Calls the builder directly: the field f supplies the file name for the bytes, while the other
  // field becomes an ordinary part. A quote turns into %22, CR into %0D and LF into %0A.
  ASSERT_TRUE(account::BuildMultipart({{"n\"a\r\nme", "v"}, {"f", "x\".jpg\r\nX: y"}}, "f", "bytes", &body));
  EXPECT_NE(body.indexOf("name=\"n%22a%0D%0Ame\"\r\n"), -1) << body.toStdString();
  EXPECT_NE(body.indexOf("filename=\"x%22.jpg%0D%0AX: y\"\r\n"), -1) << body.toStdString();
}

// Needs a process in which SetCompany has not been called yet, because the company is static and
// outlasts the test that set it.
TEST(HttpApis, NoCompanyRefusesCompanyRequests) {
  Client client;
  EXPECT_TRUE(CHttpApis::ApiBase().isEmpty());
  EXPECT_FALSE(client.apis->Register("a", "b", "c"));
  EXPECT_FALSE(client.apis->Login("a", "b"));
  EXPECT_FALSE(client.apis->CheckToken("t"));
  // A full URL does not help: upload and download are also refused without a company, although
  // they don't need its address.
  EXPECT_FALSE(client.apis->UploadFile("t", "http://127.0.0.1:1/u", "x", "a"));
  EXPECT_FALSE(client.apis->Download("http://127.0.0.1:1/a.png"));
  EXPECT_FALSE(client.apis->GetAuth("7"));
  EXPECT_FALSE(client.apis->GetMarkList());

  // The company list and the version check do not need a company.
  OperatorService service(kKey, kSecret);
  service.AddAccountRoutes();
  ASSERT_TRUE(service.Start());
  qputenv("CASTDESK_API_HOST", QByteArray::fromStdString(service.Url("")));
  ASSERT_TRUE(client.apis->GetCompanyList());
  // The refused calls above sent no Done, so the company list is the first one counted.
  ASSERT_TRUE(client.Wait(1));
  EXPECT_EQ(client.last.kind, 11);
  // Signed with the empty key and secret (no company yet): taken.
  EXPECT_TRUE(client.last.ok) << client.last.message.toStdString();
  EXPECT_EQ(service.Calls("/api/open/getcompanylist"), 1);
  // Only the kind of the answer is checked for this request, not whether it succeeded.
  client.apis->CheckVersion();
  ASSERT_TRUE(client.Wait(2));
  EXPECT_EQ(client.last.kind, 10);
}

// The time-out bounds the whole request: a server that keeps sending a few
// bytes a second does not restart it.
TEST(HttpApis, TricklingServerEndsAtTheTimeOut) {
  qputenv("CASTDESK_API_TIMEOUT_S", "1");
  RawHttpServer trickle(RawHttpServer::Trickle());
  ASSERT_TRUE(trickle.Start());
  CHttpApis::SetCompany("127.0.0.1:" + QString::number(trickle.Port()), "k", "s");
  Client client;
  QElapsedTimer timer;
  timer.start();
  ASSERT_TRUE(client.apis->CheckToken("t1"));
  ASSERT_TRUE(client.Wait(1));
  // The time-out is 1 s; the limit of 10 s leaves room for a slow machine and still lies below the
  // 15 s that Wait allows.
  EXPECT_LT(timer.elapsed(), 10000);
  EXPECT_FALSE(client.last.ok);
  EXPECT_EQ(client.last.message, "HTTP request failed");
  trickle.Stop();
}

TEST(HttpApis, OneRequestAtATimeAbortAndSilence) {
  qputenv("CASTDESK_API_TIMEOUT_S", "1");
  // Reads the request, writes nothing and returns true, so the client is left waiting for a reply.
  RawHttpServer silent([](int, const RawHttpRequest&) { return true; });
  ASSERT_TRUE(silent.Start());
  CHttpApis::SetCompany("127.0.0.1:" + QString::number(silent.Port()), "k", "s");

  Client client;
  ASSERT_TRUE(client.apis->CheckToken("t1"));
  // A refused second request leaves the first one untouched; it is t1 that ends with the Done
  // awaited below.
  EXPECT_FALSE(client.apis->CheckToken("t2"));
  EXPECT_FALSE(client.apis->Download(QString::fromStdString(silent.Url("/a.png"))));
  ASSERT_TRUE(Pump([&] { return silent.Requests().size() >= 1; }));

  // A silent server: the time-out ends the request with the transport text.
  ASSERT_TRUE(client.Wait(1));
  EXPECT_EQ(client.last.kind, 2);
  EXPECT_FALSE(client.last.ok);
  EXPECT_EQ(client.last.message, "HTTP request failed");
  // Still one request on the wire: the refused calls were dropped, not queued for later.
  EXPECT_EQ(silent.Requests().size(), 1u);

  // Abort: no Done ever, and the client takes the next request.
  qputenv("CASTDESK_API_TIMEOUT_S", "30");
  ASSERT_TRUE(client.apis->GetAuth("7"));
  // Waits until the second request has reached the server, so that Abort hits one already under
  // way and not one still to be sent.
  ASSERT_TRUE(Pump([&] { return silent.Requests().size() >= 2; }));
  client.apis->Abort();
  Pump([] { return false; }, 300);
  EXPECT_EQ(client.last.count, 1);
  ASSERT_TRUE(client.apis->Logout("t"));
  // Reset comes before the loop has turned again, so it also covers a request that was accepted a
  // moment ago. Like Abort, it must leave the count at 1.
  client.apis->Reset();
  Pump([] { return false; }, 200);
  EXPECT_EQ(client.last.count, 1);
  silent.Stop();
}

TEST(HttpApis, RefusedConnectionReportsFailure) {
  RawHttpServer closed([](int, const RawHttpRequest&) { return false; });
  ASSERT_TRUE(closed.Start());
  // The port is noted while the server runs and used after it has stopped, so nothing is listening
  // there when the client connects.
  const int port = closed.Port();
  closed.Stop();
  CHttpApis::SetCompany("127.0.0.1:" + QString::number(port), "k", "s");
  Client client;
  // The call still returns true: a connection that fails is reported through Done, not by the
  // return value.
  ASSERT_TRUE(client.apis->Logout("t"));
  ASSERT_TRUE(client.Wait(1));
  EXPECT_FALSE(client.last.ok);
  EXPECT_EQ(client.last.message, "HTTP request failed");
}

TEST(HttpApis, SameSecondSameNonce) {
  OperatorService service(kKey, kSecret);
  service.AddAccountRoutes();
  ASSERT_TRUE(service.Start());
  CHttpApis::SetCompany("127.0.0.1:" + QString::number(service.Server().Port()), QString::fromStdString(kKey),
                        QString::fromStdString(kSecret));
  Client client;
  // Retry until two requests fall in the same second (a loaded machine may split them).
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(client.apis->GetMarkList());
    // Two requests per attempt make the running totals 1 and 2, then 3 and 4, and so on.
    ASSERT_TRUE(client.Wait(2 * attempt + 1));
    ASSERT_TRUE(client.apis->GetMarkList());
    ASSERT_TRUE(client.Wait(2 * attempt + 2));
    const auto requests = service.Server().Requests();
    // Both references point into the local list, which lives until the end of this attempt.
    const RawHttpRequest& a = requests[requests.size() - 2].raw;
    const RawHttpRequest& b = requests.back().raw;
    // The headers are comparable only when both requests carry the same second; otherwise the next
    // attempt sends a fresh pair.
    if (a.Header("Timestamp") != b.Header("Timestamp")) continue;
    EXPECT_EQ(a.Header("Nonce"), b.Header("Nonce"));
    EXPECT_EQ(a.Header("Signature"), b.Header("Signature"));
    break;
  }
  EXPECT_EQ(service.Refused(), 0);
}

TEST(HttpApis, VersionDecisionTable) {
  auto reply = [](const char* json) {
    Json::Value v;
    Json::Reader().parse(json, v);
    return v;
  };
  struct Case {
    const char* json;
    // Whether the user asked for the check. It matters when the versions are equal: 112 against
    // 112 gives 0 unasked and 2 when asked.
    bool manual;
    int decision;
  } cases[] = {
      {R"({"code":200,"data":{"version":"113"}})", false, 1},
      {R"({"code":200,"data":{"version":"112"}})", false, 0},
      {R"({"code":200,"data":{"version":"112"}})", true, 2},
      {R"({"code":200,"data":{"version":113}})", true, 0},
      {R"({"code":200,"data":[]})", true, 0},
      {R"({"code":200})", true, 0},
  };
  // The program's own version is passed as 112, so the string "113" yields 1. A version sent as a
  // number, data that is an array and missing data all yield 0, even for a check the user asked
  // for.
  for (const auto& c : cases) EXPECT_EQ(account::VersionDecision(reply(c.json), c.manual, 112, nullptr), c.decision) << c.json;
}

}  // namespace

namespace {

// Replies past the bound end as a failed request, at once and without being
// kept, whatever their shape: one that says its length, one sent chunked, one
// without either that runs until the connection ends, 1.5 GiB each, to a POST,
// to a GET that carries a body (both start on the loop's next turn) and to a
// plain GET. The whole process never holds more than the bound plus 32 MiB,
// and the GUI's loop keeps turning.
TEST(ReplyBound, HostileRepliesFailEarlyWithinTheBound) {
  using Flood = RawHttpServer::Flood;
  const struct Shape {
    const char* name;
    Flood flood;
  } shapes[] = {{"announced", Flood::kAnnounced}, {"chunked", Flood::kChunked}, {"until close", Flood::kUntilClose}};
  const struct Request {
    const char* name;
    // The most a reply to this request may hold, in bytes: 4 << 20 is 4 MiB for the two service
    // calls, 5 << 20 is 5 MiB for the download.
    qint64 bound;
    std::function<bool(CHttpApis&, const RawHttpServer&)> send;
  } requests[] = {
      {"POST", 4 << 20, [](CHttpApis& apis, const RawHttpServer&) { return apis.CheckToken("t"); }},
      {"GET with a body", 4 << 20, [](CHttpApis& apis, const RawHttpServer&) { return apis.GetCompanyList(); }},
      {"download", 5 << 20,
       [](CHttpApis& apis, const RawHttpServer& server) {
         return apis.Download(QString::fromStdString(server.Url("/avatar.png")));
       }},
  };
  // The cast comes before the shift because 3 << 29 is 1610612736 only just below the limit of a
  // 32-bit int; the wider type leaves room for a larger flood.
  constexpr int64_t kFloodBytes = int64_t(3) << 29;  // 1.5 GiB, made as it is sent
  // Longer than the 90 s that Pump waits, so the failure seen below cannot come from the time-out,
  // which reports the same message.
  qputenv("CASTDESK_API_TIMEOUT_S", "120");
  App();
  for (const Shape& shape : shapes) {
    for (const Request& request : requests) {
      SCOPED_TRACE(std::string(shape.name) + ", " + request.name);
      RawHttpServer flood(RawHttpServer::Flooding(shape.flood, kFloodBytes));
      ASSERT_TRUE(flood.Start());
      // Set anew for each server, since each has its own port and the company list goes to this
      // host rather than to the company's domain.
      qputenv("CASTDESK_API_HOST", flood.Url("").c_str());
      CHttpApis::SetCompany("127.0.0.1:" + QString::number(flood.Port()), "k", "s");
      Client client;
      castdesk::test::LoopTicks ticks(10);
      // The peak is reset before the baseline is read, so grown covers this request and not the
      // peak left by an earlier pair of shape and request.
      ASSERT_TRUE(castdesk::test::ResetPeakResident());
      const int64_t before = castdesk::test::ResidentBytes();
      QElapsedTimer elapsed;
      elapsed.start();
      ASSERT_TRUE(request.send(*client.apis, flood));
      ASSERT_TRUE(Pump([&] { return client.last.count >= 1; }, 90000));
      EXPECT_LT(elapsed.elapsed(), 30000);
      const int64_t grown = castdesk::test::PeakResidentBytes() - before;
      if (castdesk::test::kPeakIsTheProgramsOwn) {
        // For the token check this allows 4 + 32 = 36 MiB, for the download 37 MiB, far below the
        // 1.5 GiB on offer.
        EXPECT_LT(grown, request.bound + (32 << 20)) << grown;
      }
      EXPECT_FALSE(client.last.ok);
      EXPECT_EQ(client.last.message, "HTTP request failed");
      // The part received before the bound was hit must not be handed out as if it were a reply.
      EXPECT_TRUE(client.apis->GetRawReply().isEmpty());
      // The loop turned while the reply came, unless it failed within a tick.
      if (elapsed.elapsed() >= 50) {
        EXPECT_GT(ticks.Count(), 0);
      }
      client.apis.reset();
      flood.Stop();
    }
  }
  // Both are removed so that the long time-out and the address of a stopped server don't reach a
  // later test in the same process.
  qunsetenv("CASTDESK_API_TIMEOUT_S");
  qunsetenv("CASTDESK_API_HOST");
}

}  // namespace
