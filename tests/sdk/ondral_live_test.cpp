// Output 3 through libOndral.so's exports: the live id request as the
// operator-service stand-in receives it, and what the host sees when the
// service or the user id is not right.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "audio/audio_test_util.h"
#include "sdk/api/ondral.h"
#include "sdk/service/operator_api.h"
#include "sdk_test_util.h"
#include "tests/fixtures/http/operator_service.h"

using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;
using sdktest::U16;

namespace {

// The tests read the log lines a debugger would see.
[[maybe_unused]] const bool kDebuggerListens = setenv("CASTDESK_DEBUG_OUTPUT", "1", 1) == 0;

constexpr const char* kKey = "app-key-1";
constexpr const char* kSecret = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
constexpr const char* kGetLive = "/api/live/getliveid";

class OndralLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is set before Ondral_Init so that the library starts with the temp folder as its home.
    setenv("HOME", temp.Path().c_str(), 1);
    ca::SimulatedModel().Clear();
    // The library gets a pointer to log, which stays valid because TearDown uninitialises the
    // library before the fixture's members are destroyed.
    ASSERT_EQ(Ondral_Init(u"Acme", u"Studio", &sdktest::StatusLog::Callback, &log), 1);
    ASSERT_TRUE(service.Start());
    service.AddLiveRoutes("live42", "rtmp://127.0.0.1:1935/live/sk123");
  }
  // gtest runs this even when an ASSERT in SetUp failed, so it can follow an Ondral_Init that did
  // not return 1.
  void TearDown() override { Ondral_Uninit(); }

  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void Connect() { ASSERT_EQ(RecLive_SetCloudService(U16(service.Url("")).c_str(), kKey, kSecret), 1); }
  // Slot 3 takes a user id when set but reads back as the live id the service gave; slot 9 reads
  // back the stream address.
  std::u16string LiveId() { return RecLive_GetSavePath(3); }
  std::u16string LastError() { return RecLive_GetCloudLastError(); }

  TempFolder temp;
  sdktest::StatusLog log;
  OperatorService service{kKey, kSecret};
};

}  // namespace

// An rtmp address is refused as a service, so output 3 has nobody to ask and fails.
TEST_F(OndralLive, NoServiceNoRequest) {
  EXPECT_EQ(RecLive_SetCloudService(u"rtmp://127.0.0.1/x", kKey, kSecret), 0);
  EXPECT_EQ(RecLive_SetSavePath(u"user1", u"t", u"d", 3, nullptr), 0);
  EXPECT_EQ(service.Calls(kGetLive), 0);
}

TEST_F(OndralLive, LiveIdRequestBodyAsTheServerParsedIt) {
  Connect();
  ASSERT_EQ(VidParam_SetSize(-50, -50), 1);
  ASSERT_EQ(VidParam_SetBitrate(0, 1500, 1500, 0), 1);
  // The capture spans just this one call, so the secrets looked for below are looked for in its
  // log lines alone.
  testing::internal::CaptureStderr();
  ASSERT_EQ(RecLive_SetSavePath(u"user1", u"我的直播", u"desc \"q\"", 3, nullptr), 1);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LiveId(), u"live42");
  EXPECT_EQ(std::u16string(RecLive_GetSavePath(9)), u"rtmp://127.0.0.1:1935/live/sk123");
  ASSERT_EQ(service.Calls(kGetLive), 1);
  EXPECT_EQ(service.Refused(), 0);
  Json::Value root;
  ASSERT_TRUE(operator_api::ParseJson(service.Requests(kGetLive)[0].body, &root));
  // The seven members are all checked below, so an extra one fails here.
  EXPECT_EQ(root.size(), 7u);
  // The "?" fallback tells a missing member from an empty one, which matters for encode, expected
  // to be present and empty.
  EXPECT_EQ(operator_api::TextOr(root, "uid", "?"), "user1");
  EXPECT_EQ(operator_api::TextOr(root, "title", "?"), "我的直播");
  EXPECT_EQ(operator_api::TextOr(root, "content", "?"), "desc \"q\"");
  EXPECT_EQ(operator_api::TextOr(root, "encode", "?"), "");
  EXPECT_EQ(operator_api::TextOr(root, "os", "?"), "0");
  int64_t bitrate = 0;
  EXPECT_TRUE(operator_api::IntMember(root, "bitrate", &bitrate));
  EXPECT_EQ(bitrate, 1500);
  EXPECT_EQ(operator_api::TextOr(root, "scale", "?"), "-50/-50");
  EXPECT_EQ(errors.find(kSecret), std::string::npos);
  EXPECT_EQ(errors.find("sk123"), std::string::npos);
}

TEST_F(OndralLive, UserIdTable) {
  Connect();
  struct Case {
    std::u16string uid;
    int result;
    const char* logged;
  } cases[] = {
      {std::u16string(32, u'a'), 1, nullptr},
      {u"z09", 1, nullptr},
      {std::u16string(33, u'b'), 0, "UID 太长!"},
      {u"userA", 0, "UID 格式错误!"},
      {u"user-1", 0, "UID 格式错误!"},
      {u"用户", 0, "UID 格式错误!"},
      // The first offending character decides.
      {u"A" + std::u16string(40, u'c'), 0, "UID 格式错误!"},
  };
  // The running total of requests expected: an accepted id adds one and a refused id none, so it
  // ends at 2.
  int calls = 0;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(RecLive_SetSavePath(c.uid.c_str(), u"t", u"d", 3, nullptr), c.result);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.logged) {
      EXPECT_NE(errors.find(c.logged), std::string::npos) << errors;
    } else {
      ++calls;
    }
    EXPECT_EQ(service.Calls(kGetLive), calls);
  }
  // An empty title asks nothing.
  EXPECT_EQ(RecLive_SetSavePath(u"user1", u"", u"d", 3, nullptr), 0);
  EXPECT_EQ(service.Calls(kGetLive), calls);
}

// The call fails because the stream address is not rtmp, yet the live id from the same reply stays
// readable.
TEST_F(OndralLive, HttpRtmpUrlKeepsTheLiveId) {
  OperatorService other{kKey, kSecret};
  ASSERT_TRUE(other.Start());
  other.AddLiveRoutes("live9", "http://127.0.0.1:1935/live/secretkey77");
  ASSERT_EQ(RecLive_SetCloudService(U16(other.Url("/")).c_str(), kKey, kSecret), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RecLive_SetSavePath(u"user1", u"t", u"d", 3, nullptr), 0);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LiveId(), u"live9");
  // The log shortens the address: port 1935 and the last path part, the stream key, are left out.
  EXPECT_NE(errors.find("Url error=http://127.0.0.1/live"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("secretkey77"), std::string::npos);
}

TEST_F(OndralLive, RefusalsAndTransportFailures) {
  Connect();
  // The service's message becomes the last error text.
  service.Inject(kGetLive, OperatorReply{500, OperatorService::Envelope(500, "服务忙", "")});
  EXPECT_EQ(RecLive_SetSavePath(u"user1", u"t", u"d", 3, nullptr), 0);
  EXPECT_EQ(LastError(), u"服务忙");
  // Members of another type read empty, and nothing throws.
  for (const char* body : {R"({"code":200,"data":"x"})", R"({"code":200,"data":{"liveid":5,"rtmpurl":[1]}})",
                           R"({"code":"200"})", "[]", "{"}) {
    // The HTTP status is 200 each time, so the body alone makes the call fail; a numeric liveid of
    // 5 reads as empty, not as "5".
    service.Inject(kGetLive, OperatorReply{200, body});
    EXPECT_EQ(RecLive_SetSavePath(u"user1", u"t", u"d", 3, nullptr), 0) << body;
    EXPECT_EQ(LiveId(), u"") << body;
  }
  // After a success ("ok"), every failure leaves a text that says it failed.
  struct Failure {
    const char* reply;  // nullptr: the user id is refused before any request
    std::u16string text;
  } failures[] = {
      {R"({"code":200,"message":"ok","data":{"liveid":"l1","rtmpurl":"http://h/live/x"}})", u"直播服务没有给出可用的直播地址"},
      {R"({"code":200,"message":"ok","data":{}})", u"直播服务没有给出可用的直播地址"},
      {R"({"code":403,"message":"没有直播权限"})", u"没有直播权限"},
      {R"({"code":403})", u"直播服务拒绝了请求 (代码 403)"},
      {"{", u"直播服务的回复无法读取"},
      {nullptr, u"UID 格式错误"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.reply ? f.reply : "bad user id");
    // An injected reply serves one request, so this call gets the normal route again. Its "ok"
    // replaces the previous row's text, which matters as the first two rows expect the same words.
    ASSERT_EQ(RecLive_SetSavePath(u"user1", u"t", u"d", 3, nullptr), 1);
    ASSERT_EQ(LastError(), u"ok");
    if (f.reply) service.Inject(kGetLive, OperatorReply{200, f.reply});
    // The capital U breaks the lower-case rule, so this row needs no injected reply.
    EXPECT_EQ(RecLive_SetSavePath(f.reply ? u"user1" : u"User1", u"t", u"d", 3, nullptr), 0);
    EXPECT_EQ(LastError(), f.text);
  }
  // A closed port: no reply, and a text that says so.
  const int port = ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  const std::u16string closed = U16("http://127.0.0.1:" + std::to_string(port));
  // Setting the address succeeds with nothing listening there; the failure shows only when a live
  // id is asked for.
  ASSERT_EQ(RecLive_SetCloudService(closed.c_str(), kKey, kSecret), 1);
  EXPECT_EQ(RecLive_SetSavePath(u"user1", u"t", u"d", 3, nullptr), 0);
  EXPECT_EQ(LastError(), u"连接直播服务失败");
}
