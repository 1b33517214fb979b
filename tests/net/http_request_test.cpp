/*
 * Checks GHttpRequest against servers that run inside the test process: one with routes that logs
 * what it served, a raw one whose handler writes its bytes by hand to break, stall or flood a
 * reply, and one with TLS. The usual path is Open, the setters, Send, and then a look at the
 * request's results and at the server's log. Without a callback Send blocks until the end. With
 * one it returns early, and the test waits for the callback and then for Wait before it relies on
 * the request being over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/net/ghttprequest.h"
#include "platform/os/systime.h"
#include "tests/fixtures/base/peak_memory.h"
#include "tests/fixtures/base/system_time.h"
#include "tests/fixtures/http/test_http_server.h"

namespace {

using castdesk::test::HttpTestServer;
using castdesk::test::RawHttpRequest;
using castdesk::test::RawHttpServer;
using castdesk::test::ServedRequest;
using castdesk::test::TestCertificates;
using namespace std::chrono_literals;

// A ceiling for waits on things that should happen soon; only a failing test uses it up.
constexpr int kWaitMs = 10000;
// The boundary is a constant of the class, so a test can spell out a multipart body byte for byte,
// or plant the delimiter in a value.
const std::string kBoundary = GHttpRequest::kBoundary;

GString W(const std::string& utf8) { return GString::FromUtf8(utf8); }
// The length comes from the view and not from a terminator, so zero bytes inside a body survive.
GBuffer B(std::string_view bytes) { return GBuffer(bytes.data(), int32_t(bytes.size())); }
std::string Text(const GBuffer& buffer) { return std::string(buffer.View()); }

// The marker tells a parameter that never arrived from one that arrived with an empty value.
std::string Param(const ServedRequest& r, const std::string& name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? "<none>" : it->second;
}

// A server with the routes the tests use.
class Http : public testing::Test {
 protected:
  void SetUp() override {
    auto& h = server.Handlers();
    h.Get("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    h.Post("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("posted", "text/plain"); });
    // The path picks the answer: /status/404 replies with status 404 and the body "page for 404".
    h.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("page for " + std::string(req.matches[1]), "text/html");
    });
    // Sends the caller's X-Date back as the Date header, so a test decides which date the client
    // has to read.
    h.Get("/date", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Date", req.get_header_value("X-Date"));
      res.set_content("dated", "text/plain");
    });
    h.Get("/now", [](const httplib::Request&, httplib::Response& res) {
      char text[64];
      time_t now = time(nullptr);
      tm utc{};
      gmtime_r(&now, &utc);
      strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
      res.set_header("Date", text);
    });
    h.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 3145735 bytes, a length that ends off any round block size. The second term of the pattern
      // grows by one every 4096 bytes, so a lost or repeated block of that size shifts the values
      // after it.
      std::string body(3 * 1024 * 1024 + 7, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + (i >> 12));
      res.set_content(body, "application/octet-stream");
    });
    h.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/p"); });
    h.Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/p", 302); });
    // Unlike the 302 of /moved, a 307 obliges the client to repeat the method and the body.
    h.Post("/kept", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/p", 307); });
    ASSERT_TRUE(server.Start());
  }

  GString Url(const std::string& path) { return W(server.Url(path)); }

  // Built anew for each test, so its log starts empty and tests can compare exact request counts.
  HttpTestServer server;
};

TEST_F(Http, GetPutsParametersIntoTheQuery) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/p?keep=1"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.SetParam(u"a", u"1"));
  ASSERT_TRUE(r.SetParam(u"b", u"x y"));
  // The value holds the query's own separators: unescaped, "&d=2" would arrive as a parameter of
  // its own, and the plus could be read as a space.
  ASSERT_TRUE(r.SetParam(u"c", W("1&d=2+3 中")));
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(Text(r.Response()), "ok");
  EXPECT_EQ(r.LastError(), 0u);
  EXPECT_EQ(r.State(), GHttpRequest::kDone);

  ServedRequest s = server.LastRequest();
  EXPECT_EQ(s.raw.method, "GET");
  // The URL already has a query, so the parameters join it with an ampersand; a space goes out as
  // %20 and not as a plus.
  EXPECT_EQ(s.raw.target, "/p?keep=1&a=1&b=x%20y&c=1%26d%3D2%2B3%20%E4%B8%AD");
  EXPECT_EQ(s.raw.version, "HTTP/1.1");
  EXPECT_EQ(Param(s, "c"), "1&d=2+3 中");
  EXPECT_EQ(Param(s, "d"), "<none>");
  EXPECT_EQ(s.raw.body, "");
  // Comparing the whole list checks the order and also that the HTTP library adds no header of its
  // own.
  EXPECT_EQ(s.raw.HeaderNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Connection", "Accept-Language", "Accept"}));
  EXPECT_EQ(s.raw.Header("User-Agent"), GHttpRequest::kUserAgent);
  EXPECT_EQ(s.raw.Header("Connection"), "Close");
  EXPECT_EQ(s.raw.Header("Accept-Language"), "zh-cn");
  EXPECT_EQ(s.raw.Header("Accept"), "*/*");
  EXPECT_EQ(r.Params().Count(), 0);  // moved into the URL
}

TEST_F(Http, PostSendsAnUrlEncodedForm) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/p"), u"POST", nullptr, nullptr));
  ASSERT_TRUE(r.SetHeader(u"Appkey", u"k1"));
  ASSERT_TRUE(r.SetParam(u"a", u"1"));
  ASSERT_TRUE(r.SetParam(u"text", W("a&b=c+d 中")));
  ASSERT_TRUE(r.Send(B("xyz")));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(Text(r.Response()), "posted");

  ServedRequest s = server.LastRequest();
  EXPECT_EQ(s.raw.target, "/p");
  // The bytes given to Send follow the parameters after another ampersand, so the server reads
  // "xyz" as a name without a value.
  EXPECT_EQ(s.raw.body, "a=1&text=a%26b%3Dc%2Bd%20%E4%B8%AD&xyz");
  EXPECT_EQ(s.raw.Header("Content-Type"), "application/x-www-form-urlencoded");
  // 3 for "a=1", 1 for the ampersand, 30 for the encoded text parameter and 4 for "&xyz" make 38.
  EXPECT_EQ(s.raw.Header("Content-Length"), "38");
  EXPECT_EQ(Param(s, "a"), "1");
  EXPECT_EQ(Param(s, "text"), "a&b=c+d 中");
  EXPECT_EQ(Param(s, "xyz"), "");
  EXPECT_EQ(s.raw.HeaderNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Appkey", "Content-Type", "Connection",
                                      "Accept-Language", "Accept", "Content-Length"}));
}

TEST_F(Http, PostWithoutParametersSendsTheBodyAsItIs) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/p"), u"POST", nullptr, nullptr));
  // The explicit length is needed: built from the literal alone, the string would stop at the zero
  // after "a".
  const std::string body("a\0b\xFF\r\n", 6);
  ASSERT_TRUE(r.Send(B(body)));
  ServedRequest s = server.LastRequest();
  EXPECT_EQ(s.raw.body, body);
  // Raw bytes are not labelled as a form; only parameters bring that type in.
  EXPECT_EQ(s.raw.HeaderCount("Content-Type"), 0);
  EXPECT_EQ(s.raw.HeaderCount("Expect"), 0);

  // Empty: a POST of length 0.
  ASSERT_TRUE(r.Send(GBuffer()));
  // The second Send went out without another Open, with the same address and method.
  s = server.LastRequest();
  EXPECT_EQ(s.raw.method, "POST");
  EXPECT_EQ(s.raw.Header("Content-Length"), "0");
}

// A body read from a file range as it goes out: the server gets exactly the
// range, again after a redirect that keeps the method; a range the file
// cannot fill fails as a read fault and the object stays usable.
TEST_F(Http, FileRangeBodiesComeFromTheFile) {
  std::string bytes(700001, '\0');
  // The second term grows every 1024 bytes, so a range read from a wrong offset does not look like
  // the right one.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 13 + (i >> 10));
  std::string path = testing::TempDir() + "/http_range_XXXXXX";
  // mkstemp writes the final name over the X characters, hence the writable data().
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  // The name goes at once, but the file lives on until fd is closed, so nothing is left behind if
  // an ASSERT ends the test early.
  unlink(path.c_str());

  // A part from the middle, the whole file, an empty range, and one sent to /kept, where the
  // redirect makes the client read the range a second time.
  struct Case {
    const char* target;
    int64_t offset, length;
  } cases[] = {{"/p", 12345, 300000}, {"/p", 0, int64_t(bytes.size())}, {"/p", 5, 0}, {"/kept", 99, 65537}};
  GHttpRequest r;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.offset << "+" << c.length);
    ASSERT_TRUE(r.Open(Url(c.target), u"POST", true, nullptr, nullptr));
    ASSERT_TRUE(r.SendFileRange(fd, c.offset, c.length)) << r.LastError();
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(Text(r.Response()), "posted");
    const ServedRequest s = server.LastRequest();
    EXPECT_EQ(s.raw.method, "POST");
    EXPECT_EQ(s.raw.Header("Content-Length"), std::to_string(c.length));
    EXPECT_TRUE(s.raw.body == bytes.substr(size_t(c.offset), size_t(c.length)));
  }

  // The count so far, used twice: to show that refused calls send nothing, and to skip the older
  // entries when the log is searched at the end.
  const size_t served = server.Requests().size();
  // One fault in each entry: no descriptor, a negative offset, a negative length, and a parameter
  // set beside a file range.
  struct Refused {
    int fd;
    int64_t offset, length;
    bool withParameter;
  } refused[] = {{-1, 0, 1, false}, {fd, -1, 1, false}, {fd, 0, -1, false}, {fd, 0, 1, true}};
  for (const Refused& c : refused) {
    ASSERT_TRUE(r.Open(Url("/p"), u"POST", true, nullptr, nullptr));
    if (c.withParameter) {
      ASSERT_TRUE(r.SetParam(u"a", u"1"));
    }
    EXPECT_FALSE(r.SendFileRange(c.fd, c.offset, c.length));
    EXPECT_EQ(r.LastError(), uint32_t(ERROR_INVALID_PARAMETER));
    // An empty name clears the parameter list; otherwise the last entry's parameter would stay and
    // get the later ranges refused too.
    r.SetParam(u"", u"");
  }
  EXPECT_EQ(server.Requests().size(), served);

  ASSERT_TRUE(r.Open(Url("/p"), u"POST", true, nullptr, nullptr));
  // Starts 10 bytes before the end of the file and asks for 100. The shortage shows only while the
  // body is being read, so this is a read fault and not a bad argument.
  EXPECT_FALSE(r.SendFileRange(fd, int64_t(bytes.size()) - 10, 100));
  EXPECT_EQ(r.LastError(), uint32_t(ERROR_READ_FAULT));
  EXPECT_EQ(r.Status(), 0);
  ASSERT_TRUE(r.Open(Url("/p"), u"POST", true, nullptr, nullptr));
  ASSERT_TRUE(r.SendFileRange(fd, 1, 2));
  // The cut request's connection may be logged by the server after this one.
  const std::vector<ServedRequest> after = server.Requests();
  // Searches the new entries instead of taking the last one, because the order of the two is not
  // fixed.
  EXPECT_TRUE(std::any_of(after.begin() + ptrdiff_t(served), after.end(),
                          [&](const ServedRequest& s) { return s.raw.body == bytes.substr(1, 2); }));
  close(fd);
}

TEST_F(Http, MultipartCarriesTheFilePart) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/p"), u"POST", nullptr, nullptr));
  ASSERT_TRUE(r.SetHeader(u"Content-Type", u"text/plain"));  // replaced by the multipart type
  ASSERT_TRUE(r.SetHeader(u"Signature", u"s"));
  ASSERT_TRUE(r.SetParam(u"n", u"v"));
  ASSERT_TRUE(r.SetFileParam(u"f", u"p.jpg"));
  // The content ends in a line break of its own, so a body that merged it with the one before the
  // delimiter would lose two bytes.
  const std::string file("\x01\x02\r\n", 4);
  ASSERT_TRUE(r.Send(B(file)));

  ServedRequest s = server.LastRequest();
  const std::string line = "--" + kBoundary + "\r\n";
  // SetFileParam supplies the field name and the file name, while the bytes given to Send become
  // the content of that part.
  EXPECT_EQ(s.raw.body, line +
                            "Content-Type: text/plain; charset=UTF-8\r\n"
                            "Content-Disposition: form-data; name=\"n\"\r\n\r\n"
                            "v\r\n" +
                            line +
                            "Content-Type: application/octet-stream\r\n"
                            "Content-Disposition: form-data; name=\"f\"; filename=\"p.jpg\"\r\n\r\n" +
                            file + "\r\n--" + kBoundary + "--\r\n");
  EXPECT_EQ(s.raw.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(s.raw.Header("Content-Type"), "multipart/form-data; boundary=" + kBoundary);
  // Index 2 comes right after Host and User-Agent, where the caller's headers begin.
  EXPECT_EQ(s.raw.HeaderNames()[2], "Content-Type");  // where the caller put it
  ASSERT_EQ(s.files.count("f"), 1u);
  EXPECT_EQ(s.files.find("f")->second.filename, "p.jpg");
  EXPECT_EQ(s.files.find("f")->second.content, file);
  EXPECT_EQ(s.files.find("f")->second.content_type, "application/octet-stream");
  EXPECT_EQ(s.files.find("n")->second.content, "v");

  // The file part is marked for one request only; the parameter stays.
  ASSERT_TRUE(r.Send(B(file)));
  s = server.LastRequest();
  EXPECT_EQ(s.raw.Header("Content-Type"), "application/x-www-form-urlencoded");
  // Without the mark the file name is sent as an ordinary form value.
  EXPECT_EQ(Param(s, "f"), "p.jpg");
}

TEST_F(Http, MultipartNamesCannotAddHeadersOrParts) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/p"), u"POST", nullptr, nullptr));
  // Written out raw, the quote would close the name and the line breaks would start a header line.
  ASSERT_TRUE(r.SetParam(u"x\"\r\nX-Injected: 1\r\n\r\nv", u"ok"));
  ASSERT_TRUE(r.SetFileParam(u"f", u"evil\".jpg\r\nContent-Type: text/html"));
  ASSERT_TRUE(r.Send(B("data")));
  ServedRequest s = server.LastRequest();
  EXPECT_EQ(s.files.size(), 2u);
  // The words themselves are still in the body, but %0D%0A follows them, so no real header line is
  // formed.
  EXPECT_EQ(s.raw.body.find("X-Injected: 1\r\n"), std::string::npos);
  EXPECT_NE(s.raw.body.find("name=\"x%22%0D%0AX-Injected: 1%0D%0A%0D%0Av\""), std::string::npos);
  EXPECT_EQ(s.files.find("f")->second.content, "data");

  // Content that holds the delimiter would start parts of its own: refused.
  const size_t before = server.Requests().size();
  ASSERT_TRUE(r.SetParam(u"n", W("a\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"admin\"\r\n\r\n1")));
  ASSERT_TRUE(r.SetFileParam(u"f", u"p.jpg"));
  EXPECT_FALSE(r.Send(B("data")));
  EXPECT_EQ(r.LastError(), ERROR_INVALID_PARAMETER);
  // Refused before anything goes out, so the server's count has not moved.
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(Http, HeadersKeepTheirOrderAndRefuseLineBreaks) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/p"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.SetHeader(u"Appkey", u"k"));
  ASSERT_TRUE(r.SetHeader(u"Nonce", u"1"));
  ASSERT_TRUE(r.SetHeader(u"Timestamp", u"2"));
  ASSERT_TRUE(r.SetHeader(u"appkey", u"k2"));  // keeps its place
  ASSERT_TRUE(r.SetHeader(u"Timestamp", u""));  // removed
  EXPECT_FALSE(r.SetHeader(u"Empty", u""));     // nothing to add

  // A line break in a value or name would start a header of its own; a colon or a space would
  // break the name. None of these may reach the list.
  for (auto [name, value] : {std::pair<const char16_t*, const char16_t*>{u"X-A", u"1\r\nX-B: 2"},
                             {u"X-A", u"1\nX-B: 2"},
                             {u"X-A", u"1\r"},
                             {u"X-A\r\nX-B", u"2"},
                             {u"X:A", u"1"},
                             {u"X A", u"1"}}) {
    EXPECT_FALSE(r.SetHeader(name, value));
  }
  // Given with its length of 3, because a plain literal would end at the zero and look harmless.
  const char16_t withZero[] = {u'a', 0, u'b'};
  EXPECT_FALSE(r.SetHeader(u"X-Z", GString(withZero, 3)));

  ASSERT_TRUE(r.Send(GBuffer()));
  ServedRequest s = server.LastRequest();
  // Appkey is still ahead of Nonce after its change, Timestamp is gone, and none of the refused
  // names was sent.
  EXPECT_EQ(s.raw.HeaderNames(), (std::vector<std::string>{"Host", "User-Agent", "Appkey", "Nonce",
                                                           "Connection", "Accept-Language", "Accept"}));
  EXPECT_EQ(s.raw.Header("Appkey"), "k2");
  EXPECT_EQ(s.raw.HeaderCount("X-B"), 0);

  // The upload library's order: the fixed headers first, the caller's after.
  GHttpRequest upload;
  upload.SetFixedHeadersFirst(true);
  ASSERT_TRUE(upload.Open(Url("/p"), u"POST", false, nullptr, nullptr));
  ASSERT_TRUE(upload.SetHeader(u"Authorization", u"token"));
  ASSERT_TRUE(upload.SetHeader(u"Accept", u"*/*"));
  ASSERT_TRUE(upload.SetHeader(u"Content-Length", u"999"));  // what is sent counts
  ASSERT_TRUE(upload.SetHeader(u"Content-Type", u"text/plain;charset=UTF-8"));
  ASSERT_TRUE(upload.Send(B("c1,c2")));
  s = server.LastRequest();
  // Accept is in the fixed block already, so the caller's one does not appear a second time.
  // Content-Length keeps the caller's place, but its value is the 5 bytes of "c1,c2" and not 999.
  EXPECT_EQ(s.raw.HeaderNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Connection", "Accept-Language", "Accept",
                                      "Authorization", "Content-Length", "Content-Type"}));
  EXPECT_EQ(s.raw.Header("Content-Length"), "5");
  EXPECT_EQ(s.raw.body, "c1,c2");
}

TEST_F(Http, ListsFollowTheirRules) {
  GHttpRequest r;
  // The lists can be filled before any Open.
  ASSERT_TRUE(r.SetParam(u"a", u"1"));
  ASSERT_TRUE(r.SetParam(u"B", u"2"));
  ASSERT_TRUE(r.SetParam(u"b", u"3"));  // any case
  // An empty value means removal, and there is no c to remove, so the call reports failure; the
  // same call for a, which exists, succeeds.
  EXPECT_FALSE(r.SetParam(u"c", u""));
  ASSERT_TRUE(r.SetParam(u"a", u""));
  ASSERT_EQ(r.Params().Count(), 1);
  // The entry keeps the spelling it was first given and takes the later value.
  EXPECT_EQ(r.Params()[0].name.Utf8(), "B");
  EXPECT_EQ(r.Params()[0].value.Utf8(), "3");
  // An empty name empties the whole list, and the value passed with it is not used.
  ASSERT_TRUE(r.SetParam(u"", u"ignored"));
  EXPECT_EQ(r.Params().Count(), 0);

  ASSERT_TRUE(r.SetParam(u"n", u"v"));
  ASSERT_TRUE(r.SetFileParam(u"f", u"p.jpg"));
  EXPECT_EQ(r.Params().Count(), 2);
  ASSERT_TRUE(r.SetFileParam(u"", u"x"));  // unmarks and removes the file part
  ASSERT_EQ(r.Params().Count(), 1);
  EXPECT_EQ(r.Params()[0].name.Utf8(), "n");
  ASSERT_TRUE(r.SetFileParam(u"f", u"p.jpg"));
  // An empty file name removes the file part too, just as the empty field name did above.
  ASSERT_TRUE(r.SetFileParam(u"f", u""));
  EXPECT_EQ(r.Params().Count(), 1);
}

TEST_F(Http, KeepAliveReusesOneConnection) {
  GHttpRequest r;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.Open(Url("/p"), u"POST", true, nullptr, nullptr));
    ASSERT_TRUE(r.Send(B("chunk")));
    EXPECT_EQ(r.Status(), 200);
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& s : requests) {
    // The index of the connection that carried the request: 0 for the three of them means that
    // none opened a new one.
    EXPECT_EQ(s.raw.connection, 0);
    EXPECT_EQ(s.raw.Header("Connection"), "Keep-Alive");
  }
  EXPECT_EQ(server.Connections(), 1);

  // Without keep-alive every request has its own connection.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r.Open(Url("/p"), u"POST", nullptr, nullptr));
    ASSERT_TRUE(r.Send(B("x")));
  }
  // The kept connection counts 1 and the two closing requests add one each.
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.LastRequest().raw.Header("Connection"), "Close");
}

// Carries the callback's result to the test thread. A promise can be set only once, so each
// asynchronous request needs a Done of its own, which must outlive the request.
struct Done {
  std::promise<int32_t> ok;
  static void Callback(GHttpRequest* request, int32_t ok, void* user) {
    static_cast<Done*>(user)->ok.set_value(ok);
  }
};

TEST_F(Http, ErrorStatusesAreResponses) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    GHttpRequest r;
    Done done;
    auto ok = done.ok.get_future();
    ASSERT_TRUE(r.Open(Url("/status/" + std::to_string(status)), u"GET", &Done::Callback, &done));
    ASSERT_TRUE(r.Send(GBuffer()));
    // The wait is bounded, so a callback that never comes fails the test instead of hanging it.
    ASSERT_EQ(ok.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    // The 1 means that a complete reply arrived; whether the status is a good one is for the
    // caller to judge.
    EXPECT_EQ(ok.get(), 1);
    // The request still counts as running during its callback, so Wait is needed before the object
    // is used again.
    ASSERT_TRUE(r.Wait(kWaitMs));
    EXPECT_EQ(r.Status(), status);
    EXPECT_EQ(Text(r.Response()), "page for " + std::to_string(status));
    EXPECT_EQ(r.State(), GHttpRequest::kDone);
    EXPECT_EQ(r.LastError(), 0u);

    ASSERT_TRUE(r.Open(Url("/status/" + std::to_string(status)), u"GET", nullptr, nullptr));
    EXPECT_TRUE(r.Send(GBuffer()));
    EXPECT_EQ(r.Status(), status);
  }
}

TEST_F(Http, ReadsTheDateHeader) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/date"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.SetHeader(u"X-Date", u"Sun, 06 Nov 1994 08:49:37 GMT"));
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_TRUE(castdesk::test::SameDateAndTime(r.ResponseDate(), SYSTEMTIME{1994, 11, 0, 6, 8, 49, 37, 0}));
  EXPECT_EQ(r.ResponseDate().wDayOfWeek, 0);

  // Replaces the first value; headers stay on the object between sends, so no new Open is needed.
  ASSERT_TRUE(r.SetHeader(u"X-Date", u"Sun, 06 Nov 1994 08:49:37 PST"));
  ASSERT_TRUE(r.Send(GBuffer()));
  // An unreadable date must give zeros and not leave the one from the previous reply in place.
  EXPECT_EQ(r.ResponseDate().wYear, 0);

  // The server's own clock.
  ASSERT_TRUE(r.Open(Url("/now"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.Send(GBuffer()));
  SYSTEMTIME now{};
  GetSystemTime(&now);
  // Turns a date into one rising number. Months count as 32 days and years as 400, so it is no
  // calendar, but differences within a month are exact.
  auto seconds = [](const SYSTEMTIME& t) {
    return ((int64_t(t.wYear) * 400 + t.wMonth * 32 + t.wDay) * 24 + t.wHour) * 3600 + t.wMinute * 60 +
           t.wSecond;
  };
  // The seconds may tick over between the server's reading and this one, so a small difference is
  // allowed.
  EXPECT_LE(std::llabs(seconds(now) - seconds(r.ResponseDate())), 5);
  EXPECT_EQ(r.ResponseDate().wDayOfWeek, now.wDayOfWeek);
}

TEST_F(Http, LargeResponsesArriveWhole) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/big"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.Send(GBuffer()));
  // Checked fatally, because the loop below takes its range from this length.
  ASSERT_EQ(r.Response().Length(), 3 * 1024 * 1024 + 7);
  const uint8_t* data = r.Response().Data();
  bool same = true;
  // Repeats the formula of the /big route. Folding the result into one flag gives a single failure
  // instead of up to three million.
  for (size_t i = 0; i < size_t(r.Response().Length()); ++i) same = same && data[i] == uint8_t(i * 7 + (i >> 12));
  EXPECT_TRUE(same);
}

TEST_F(Http, FollowsRedirects) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/moved"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(Text(r.Response()), "ok");

  ASSERT_TRUE(r.Open(Url("/moved"), u"POST", nullptr, nullptr));
  ASSERT_TRUE(r.Send(B("x")));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(Text(r.Response()), "ok");  // 302 turns a POST into a GET
  EXPECT_EQ(server.LastRequest().raw.method, "GET");
}

TEST_F(Http, UrlsThatCannotBeSentFail) {
  // Open fails only for the port beyond 65535. The other addresses pass it and are turned down by
  // Send, which also gives the error after the failed Open.
  struct Case {
    std::string url;
    bool opens;
    uint32_t error;
  } cases[] = {
      {"ftp://127.0.0.1/x", true, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"rtmp://127.0.0.1/app", true, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"http://127.0.0.1:70000/", false, ERROR_INTERNET_INVALID_URL},
      {"http://host?a=1/b", true, ERROR_INTERNET_INVALID_URL},
      {"/no/host", true, ERROR_INTERNET_INVALID_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GHttpRequest r;
    EXPECT_EQ(r.Open(W(c.url), u"GET", nullptr, nullptr), c.opens);
    EXPECT_FALSE(r.Send(GBuffer()));
    EXPECT_EQ(r.LastError(), c.error);
    EXPECT_EQ(r.State(), GHttpRequest::kFailed);
  }
  GHttpRequest r;
  // Written out as it is, this method would end the request line early and put the caller's own in
  // its place.
  ASSERT_TRUE(r.Open(Url("/p"), u"GET /x HTTP/1.0\r\n", nullptr, nullptr));
  EXPECT_FALSE(r.Send(GBuffer()));
  EXPECT_EQ(r.LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Http, EncodedUrlsAreSentAsGiven) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/p?q=x%26y&n=%E4%B8%AD"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.Send(GBuffer()));
  ServedRequest s = server.LastRequest();
  // The escapes pass through untouched: %26 is neither decoded into a separator nor escaped again
  // as %2526.
  EXPECT_EQ(s.raw.target, "/p?q=x%26y&n=%E4%B8%AD");
  EXPECT_EQ(Param(s, "q"), "x&y");
  EXPECT_EQ(Param(s, "n"), "中");

  // The fragment stays with the client.
  ASSERT_TRUE(r.Open(Url("/p?q=1#part"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_EQ(server.LastRequest().raw.target, "/p?q=1");
}

TEST_F(Http, ChangesAreRefusedWhileAnotherThreadsRequestRuns) {
  // The callback is a plain function pointer, so what it needs comes through the user pointer;
  // request is filled in once r exists.
  struct Context {
    GHttpRequest* request;
    HttpTestServer* server;
    bool reopened = false;
    std::promise<void> done;
  } context{nullptr, &server, false, {}};
  auto callback = [](GHttpRequest* request, int32_t ok, void* user) {
    // Open and SetParam are allowed here, but Send must still be refused, because the request that
    // is calling back has not ended yet.
    auto* c = static_cast<Context*>(user);
    // From inside the callback the next request may be prepared.
    c->reopened = request->Open(GString::FromUtf8(c->server->Url("/p")), u"GET", nullptr, nullptr) &&
                  request->SetParam(u"next", u"1") && !request->Send(GBuffer());
    // Set last: once the future is ready, reopened has been written and the test thread may read
    // it.
    c->done.set_value();
  };

  RawHttpServer slow([](int socket, const RawHttpRequest&) {
    // Keeps the reply back long enough for the test thread to try its calls while the request is
    // in flight.
    std::this_thread::sleep_for(300ms);
    RawHttpServer::WriteAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return false;
  });
  ASSERT_TRUE(slow.Start());
  GHttpRequest r;
  context.request = &r;
  auto finished = context.done.get_future();
  ASSERT_TRUE(r.Open(W(slow.Url("/x")), u"GET", callback, &context));
  ASSERT_TRUE(r.Send(GBuffer()));
  // Once the server has the request it is certain to be running, so the refusals below are not a
  // matter of timing.
  ASSERT_TRUE(slow.WaitForRequests(1, kWaitMs));
  EXPECT_FALSE(r.Open(Url("/p"), u"GET", nullptr, nullptr));
  EXPECT_FALSE(r.SetParam(u"a", u"1"));
  EXPECT_FALSE(r.SetHeader(u"A", u"1"));
  EXPECT_FALSE(r.SetFileParam(u"f", u"x"));
  EXPECT_FALSE(r.Send(GBuffer()));
  ASSERT_EQ(finished.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(context.reopened);
  ASSERT_TRUE(r.Wait(kWaitMs));
  // The reply stays readable although the callback has already opened the next request on the same
  // object.
  EXPECT_EQ(Text(r.Response()), "ok");
  // The request prepared in the callback goes now, blocking.
  ASSERT_TRUE(r.Send(GBuffer()));
  // Only the callback's parameter is in the target; the "a" tried from this thread was not taken.
  EXPECT_EQ(server.LastRequest().raw.target, "/p?next=1");
}

// ---- broken peers -------------------------------------------------------

TEST(HttpPeer, TruncatedBodyFailsInBothModes) {
  RawHttpServer server([](int socket, const RawHttpRequest&) {
    // Announces 100 bytes and sends 10, so the client can tell that the body is cut.
    RawHttpServer::WriteAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    return false;  // the connection drops mid-body
  });
  ASSERT_TRUE(server.Start());
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
    GHttpRequest r;
    Done done;
    auto ok = done.ok.get_future();
    // The null callback selects the blocking mode, and done is then left unused.
    ASSERT_TRUE(r.Open(GString::FromUtf8(server.Url("/")), u"GET", blocking ? nullptr : &Done::Callback,
                       &done));
    bool sent = r.Send(GBuffer());
    if (blocking) {
      EXPECT_FALSE(sent);
    } else {
      ASSERT_TRUE(sent);
      ASSERT_EQ(ok.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      EXPECT_EQ(ok.get(), 0);
      ASSERT_TRUE(r.Wait(kWaitMs));
    }
    EXPECT_EQ(r.LastError(), ERROR_INTERNET_CONNECTION_ABORTED);
    EXPECT_EQ(r.State(), GHttpRequest::kFailed);
    // Zero although the status line said 200: a failed request shows no status, so a caller cannot
    // mistake it for a whole reply.
    EXPECT_EQ(r.Status(), 0);
    EXPECT_EQ(Text(r.Response()), "0123456789");  // what came stays readable
  }
}

TEST(HttpPeer, GarbageAndRefusedConnectionsFail) {
  RawHttpServer garbage([](int socket, const RawHttpRequest&) {
    RawHttpServer::WriteAll(socket, "this is not HTTP\r\n\r\n");
    return false;
  });
  ASSERT_TRUE(garbage.Start());
  GHttpRequest r;
  ASSERT_TRUE(r.Open(GString::FromUtf8(garbage.Url("/")), u"GET", nullptr, nullptr));
  EXPECT_FALSE(r.Send(GBuffer()));
  EXPECT_EQ(r.LastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);

  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one on bind; getsockname reads it back, and
  // closing the socket leaves the port without a listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  close(fd);
  ASSERT_TRUE(r.Open(W("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"), u"GET",
                     nullptr, nullptr));
  EXPECT_FALSE(r.Send(GBuffer()));
  EXPECT_EQ(r.LastError(), ERROR_INTERNET_CANNOT_CONNECT);
  // The object has now failed twice in a row, and the second failure shows its own error.
  EXPECT_EQ(r.Status(), 0);
}

class SilentPeer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  GString Url() { return GString::FromUtf8(server.Url("/wait")); }

  // Takes the request and never answers until the test ends.
  RawHttpServer server{[this](int, const RawHttpRequest&) {
    // Holds the connection open without a byte, but returns as soon as the server is stopped, so
    // the end of a test does not wait out the minute.
    server.WaitForStop(60000);
    return false;
  }};
};

TEST_F(SilentPeer, StallTimesOut) {
  GHttpRequest r;
  // The second value is the stall time in milliseconds, the one this peer runs into.
  r.SetTimeouts(2000, 300);
  ASSERT_TRUE(r.Open(Url(), u"GET", nullptr, nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.Send(GBuffer()));
  // Far above the 300 ms, so a slow machine passes, yet far below the minute for which the peer
  // stays silent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.LastError(), ERROR_INTERNET_TIMEOUT);
  EXPECT_EQ(r.State(), GHttpRequest::kFailed);
}

TEST_F(SilentPeer, BlockingSendIsCancelledFromAnotherThread) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url(), u"GET", nullptr, nullptr));
  // Send blocks, so it runs on a second thread while this one cancels it.
  auto sent = std::async(std::launch::async, [&] { return r.Send(GBuffer()); });
  // Cancelling before the request is out would test another case, so the test waits for the server
  // to have it.
  ASSERT_TRUE(server.WaitForRequests(1, kWaitMs));
  r.Cancel();
  ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(r.LastError(), ERROR_INTERNET_OPERATION_CANCELLED);
  EXPECT_EQ(r.State(), GHttpRequest::kCancelled);

  // The object is usable again.
  r.SetTimeouts(2000, 200);
  EXPECT_FALSE(r.Send(GBuffer()));
  // A cancel mark left over from the first request would show here as cancelled and not as a
  // timeout.
  EXPECT_EQ(r.LastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(SilentPeer, AsynchronousRequestIsCancelledAndDestroyed) {
  Done done;
  auto ok = done.ok.get_future();
  {
    GHttpRequest r;
    ASSERT_TRUE(r.Open(Url(), u"GET", &Done::Callback, &done));
    ASSERT_TRUE(r.Send(GBuffer()));
    ASSERT_TRUE(server.WaitForRequests(1, kWaitMs));
    r.Cancel();
    ASSERT_EQ(ok.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    // A cancelled request still makes its callback, with 0.
    EXPECT_EQ(ok.get(), 0);
    ASSERT_TRUE(r.Wait(kWaitMs));
    EXPECT_EQ(r.State(), GHttpRequest::kCancelled);
  }
  // Destroyed while its request still runs: the destructor ends it.
  Done second;
  // second is declared outside the block below, because the destructor of r still calls back into
  // it.
  auto secondOk = second.ok.get_future();
  auto start = std::chrono::steady_clock::now();
  {
    GHttpRequest r;
    ASSERT_TRUE(r.Open(Url(), u"GET", &Done::Callback, &second));
    ASSERT_TRUE(r.Send(GBuffer()));
    // The peer has already logged the cancelled request, so this one is number 2.
    ASSERT_TRUE(server.WaitForRequests(2, kWaitMs));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // No waiting time: the callback must have been made before the destructor returned, since
  // afterwards a caller may free the user data.
  ASSERT_EQ(secondOk.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(secondOk.get(), 0);
}

// ---- limits ---------------------------------------------------------------

// A peer that answers with headers, then writes `chunk` every `everyMs` until
// `totalBytes` went (0: until the test ends or the client goes).
class Streamer {
 public:
  // The handler copies the arguments, since it runs long after the constructor has returned, and
  // reaches the members through this.
  Streamer(std::string headers, size_t chunk, int everyMs, size_t totalBytes)
      : server([=, this](int socket, const RawHttpRequest&) {
          if (!RawHttpServer::WriteAll(socket, headers)) return false;
          const std::string piece(chunk, 'z');
          // With a total of 0 the loop ends only when a write fails or the server is being
          // stopped.
          for (size_t sent = 0; totalBytes == 0 || sent < totalBytes; sent += chunk) {
            if (!RawHttpServer::WriteAll(socket, piece)) return false;
            // Serves as the pause between two pieces and as the way out when the server stops.
            if (everyMs > 0 && server.WaitForStop(everyMs)) return false;
            // Without a pause nothing here waits for the stop, so the flag is looked at after each
            // piece.
            if (everyMs == 0 && stopped.load()) return false;
          }
          return false;
        }) {}
  ~Streamer() {
    // Set before Stop, so that a handler writing without pauses leaves its loop and Stop can
    // finish.
    stopped = true;
    server.Stop();
  }
  GString Url() { return GString::FromUtf8(server.Url("/s")); }

  // Declared ahead of server, so it is built first and destroyed last, while the handler that
  // reads it may run.
  std::atomic<bool> stopped{false};
  RawHttpServer server;
};

// With neither a length nor chunks, the body ends only when the connection closes, so the client
// cannot know its size in advance.
const std::string kEndless = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

TEST(HttpLimits, LongResponsesFailWithNothingKept) {
  struct Case {
    const char* what;
    std::string headers;
    size_t totalBytes;
    int64_t limit;  // 0: the default
  } const cases[] = {
      // 80 MiB, more than the default limit, then the end of the body.
      {"default limit", kEndless, 80u << 20, 0},
      {"endless", kEndless, 0, 1 << 20},
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", 2000000, 1 << 20},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied because the size line is added to it: 7fffffff announces 2147483647 bytes, so the 1
    // MiB limit is reached long before the chunk ends.
    std::string headers = c.headers;
    // Chunked: one endless chunk.
    if (headers.find("chunked") != std::string::npos) headers += "7fffffff\r\n";
    Streamer peer(headers, 64 * 1024, 0, c.totalBytes);
    ASSERT_TRUE(peer.server.Start());
    GHttpRequest r;
    if (c.limit) r.SetMaxResponseBytes(c.limit);
    ASSERT_TRUE(r.Open(peer.Url(), u"GET", nullptr, nullptr));
    EXPECT_FALSE(r.Send(GBuffer()));
    EXPECT_EQ(r.LastError(), uint32_t(ERROR_NOT_ENOUGH_MEMORY));
    // Unlike a reply cut off by the peer, one over the limit leaves nothing to read.
    EXPECT_EQ(r.Response().Length(), 0);
    EXPECT_EQ(r.Status(), 0);
  }
  // At the limit exactly, the body arrives whole.
  Streamer exact("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", 1 << 16, 0, 1 << 20);
  ASSERT_TRUE(exact.server.Start());
  GHttpRequest r;
  r.SetMaxResponseBytes(1 << 20);
  ASSERT_TRUE(r.Open(exact.Url(), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.Send(GBuffer()));
  // 16 pieces of 65536 bytes make 1048576, exactly the limit, so the limit itself is still
  // allowed.
  EXPECT_EQ(r.Response().Length(), 1 << 20);
}

// 1.5 GiB replies of every shape, made as they are sent, to a client bounded
// as the live client and the upload library bound theirs and to one at the
// default: the whole process never holds more than the bound plus 32 MiB,
// since the count is checked where libcurl hands over the bytes.
TEST(HttpLimits, HostileRepliesStayWithinTheBound) {
  using castdesk::test::RawHttpServer;
  using Flood = RawHttpServer::Flood;
  // 3 * 2^29 is 1610612736 bytes, the 1.5 GiB; the cast makes the shift happen in 64 bits.
  constexpr int64_t kFloodBytes = int64_t(3) << 29;
  for (Flood shape : {Flood::kAnnounced, Flood::kChunked, Flood::kUntilClose}) {
    for (int64_t bound : {int64_t(4) << 20, GHttpRequest::kDefaultMaxResponseBytes}) {
      SCOPED_TRACE(std::to_string(int(shape)) + " " + std::to_string(bound));
      RawHttpServer flood(RawHttpServer::Flooding(shape, kFloodBytes));
      ASSERT_TRUE(flood.Start());
      // The peak is reset in each round, so the figure does not include an earlier round with the
      // larger bound.
      ASSERT_TRUE(castdesk::test::ResetPeakResident());
      const int64_t before = castdesk::test::ResidentBytes();
      {
        GHttpRequest r;
        r.SetMaxResponseBytes(bound);
        // Leaves plenty of time, so the request ends on the size bound; the error checked below
        // would be a timeout otherwise.
        r.SetDeadline(60000);
        ASSERT_TRUE(r.Open(GString::FromUtf8(flood.Url("/")), u"POST", nullptr, nullptr));
        EXPECT_FALSE(r.Send(GBuffer("{}", 2)));
        EXPECT_EQ(r.LastError(), uint32_t(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(r.Response().Length(), 0);
      }
      // The server runs in this process and its memory counts as well, which is why the flood must
      // not be held as one block.
      const int64_t grown = castdesk::test::PeakResidentBytes() - before;
      // Where the peak covers more than this program the figure says nothing about the client, so
      // only the error and the empty response are checked.
      if (castdesk::test::kPeakIsTheProgramsOwn) {
        EXPECT_LT(grown, bound + (32 << 20)) << grown;
      }
      flood.Stop();
    }
  }
}

TEST(HttpLimits, TricklingPeerTimesOut) {
  // A byte every 100 ms for 30 s: each byte used to restart the stall time.
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n";
  // 0 leaves the default minimum in place; 100 bytes a second asks for 40 in each 400 ms window.
  for (uint32_t minimum : {0u, 100u}) {
    SCOPED_TRACE(minimum);
    // One byte every 100 ms brings about 4 in a window, below both minimums.
    Streamer peer(headers, 1, 100, 300);
    ASSERT_TRUE(peer.server.Start());
    GHttpRequest r;
    r.SetTimeouts(2000, 400);  // the default minimum, 64 bytes a second, asks 25 a window
    if (minimum) r.SetMinimumSpeed(minimum);
    ASSERT_TRUE(r.Open(peer.Url(), u"GET", nullptr, nullptr));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.Send(GBuffer()));
    // The whole body would take 30 s, so ending within 10 shows that the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.LastError(), ERROR_INTERNET_TIMEOUT);
  }
  // Fast enough for any window, but longer than the whole request may take.
  Streamer steady("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n", 1000, 20, 10000000);
  ASSERT_TRUE(steady.server.Start());
  GHttpRequest r;
  r.SetTimeouts(2000, 400);
  // 1000 bytes every 20 ms is about 50000 a second, well over the minimum, but the 10000000 bytes
  // would need some 200 s. Only the deadline of one second can end this request.
  r.SetDeadline(1000);
  ASSERT_TRUE(r.Open(steady.Url(), u"GET", nullptr, nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.Send(GBuffer()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.LastError(), ERROR_INTERNET_TIMEOUT);
  EXPECT_GT(r.Response().Length(), 0);  // what came stays readable
}

TEST_F(Http, RedirectsToAnotherOriginLeaveTheCallersHeadersBehind) {
  HttpTestServer other;
  other.Handlers().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  other.Handlers().Post("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("posted there", "text/plain");
  });
  ASSERT_TRUE(other.Start());
  // The second server has the same address but another port, which already makes it another
  // origin.
  const std::string elsewhere = other.Url("/landing");
  // The same port on another host name is another origin too.
  const std::string otherHost = "http://localhost:" + std::to_string(server.Port()) + "/p";
  server.Handlers().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere);
  });
  server.Handlers().Get("/host", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(otherHost);
  });
  server.Handlers().Post("/keep", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere, 307);
  });
  server.Handlers().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop");
  });

  GHttpRequest r;
  ASSERT_TRUE(r.Open(Url("/away"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.SetHeader(u"X-Token", u"secret"));
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_EQ(Text(r.Response()), "landed");
  // The first server got the header, so its absence at the second one is due to the redirect.
  EXPECT_EQ(server.LastRequest().raw.Header("X-Token"), "secret");
  RawHttpRequest there = other.LastRequest().raw;
  EXPECT_EQ(there.HeaderCount("X-Token"), 0);
  EXPECT_EQ(there.Header("Accept-Language"), "zh-cn");  // the library's own go along

  ASSERT_TRUE(r.Open(Url("/host"), u"GET", nullptr, nullptr));
  // X-Token was not set again: the caller's headers outlast Open, so this request starts out with
  // it.
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_EQ(Text(r.Response()), "ok");
  ServedRequest landed = server.LastRequest();
  // Both names lead to this server, so its last entry is the request after the redirect.
  EXPECT_EQ(landed.raw.target, "/p");
  EXPECT_EQ(landed.raw.HeaderCount("X-Token"), 0);

  // Within the origin they stay.
  ASSERT_TRUE(r.Open(Url("/moved"), u"GET", nullptr, nullptr));
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_EQ(server.LastRequest().raw.target, "/p");
  EXPECT_EQ(server.LastRequest().raw.Header("X-Token"), "secret");

  // 307 keeps method and body, not the caller's headers.
  ASSERT_TRUE(r.Open(Url("/keep"), u"POST", nullptr, nullptr));
  ASSERT_TRUE(r.SetHeader(u"Content-Type", u"text/plain"));
  ASSERT_TRUE(r.Send(B("body")));
  EXPECT_EQ(Text(r.Response()), "posted there");
  there = other.LastRequest().raw;
  EXPECT_EQ(there.method, "POST");
  EXPECT_EQ(there.body, "body");
  EXPECT_EQ(there.HeaderCount("X-Token"), 0);
  // Content-Type was set by the caller too, so it stays behind although the body goes along.
  EXPECT_EQ(there.HeaderCount("Content-Type"), 0);

  ASSERT_TRUE(r.Open(Url("/loop"), u"GET", nullptr, nullptr));
  EXPECT_FALSE(r.Send(GBuffer()));
  // /loop points to itself, so the client has to stop following at some point and report that.
  EXPECT_EQ(r.LastError(), ERROR_HTTP_REDIRECT_FAILED);
}

// ---- HTTPS --------------------------------------------------------------

class Https : public testing::Test {
 protected:
  void SetUp() override {
    // The certificates are made freshly for the test, so no trust store outside it can know them.
    ASSERT_TRUE(castdesk::test::MakeTestCertificates(&certificates)) << "openssl failed";
    server = std::make_unique<HttpTestServer>(HttpTestServer::Tls{certificates.certFile, certificates.keyFile});
    server->Handlers().Get("/p", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
    server->Handlers().Get("/down", [](const httplib::Request&, httplib::Response& res) {
      // Nothing is expected to answer at this address; a client that followed the redirect would
      // report a failed connection instead of the refused downgrade.
      res.set_redirect("http://127.0.0.1:1/p");
    });
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    // The bundle is set for the whole class and not for one request, so it has to be cleared or
    // later tests would inherit it.
    GHttpRequest::SetCaBundle(GString());
    server.reset();
    castdesk::test::RemoveTestCertificates(certificates);
  }

  TestCertificates certificates;
  // A pointer, because the server can only be built once the certificate files exist, and is taken
  // down before they are removed.
  std::unique_ptr<HttpTestServer> server;
};

TEST_F(Https, VerifiesThePeerAgainstTheGivenCa) {
  GHttpRequest r;
  ASSERT_TRUE(r.Open(W(server->Url("/p")), u"GET", nullptr, nullptr));
  // Not signed by anyone the system trusts.
  EXPECT_FALSE(r.Send(GBuffer()));
  EXPECT_EQ(r.LastError(), ERROR_INTERNET_INVALID_CA);
  EXPECT_EQ(r.Status(), 0);
  // The check happens during the handshake, so the request itself was never sent.
  EXPECT_TRUE(server->Requests().empty());

  GHttpRequest::SetCaBundle(W(certificates.caFile));
  // The same opened request is sent again: a new bundle applies from the next Send, without
  // another Open.
  ASSERT_TRUE(r.Send(GBuffer()));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(Text(r.Response()), "secret");
  EXPECT_EQ(server->LastRequest().raw.Header("Accept-Language"), "zh-cn");

  // No way down from HTTPS to HTTP.
  ASSERT_TRUE(r.Open(W(server->Url("/down")), u"GET", nullptr, nullptr));
  EXPECT_FALSE(r.Send(GBuffer()));
  // The error names the downgrade itself, so the caller can tell it from a server that is down.
  EXPECT_EQ(r.LastError(), ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
}

}  // namespace
