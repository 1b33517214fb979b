// The live service client against the operator-service stand-in (signatures
// checked there with OpenSSL), and a whole live through the recorder core,
// the real encoder, the real thumbnail compressor and nginx.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "encoder/ferrox.h"
#include "platform/plexa/plexa.h"
#include "sdk/recorder/recorder.h"
#include "sdk/service/live_client.h"
#include "sdk/service/operator_api.h"
#include "sdk_test_util.h"
#include "tests/fixtures/devices/silent_front.h"
#include "tests/fixtures/base/peak_memory.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/rtmp/nginx_rtmp_server.h"

using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;
using sdktest::Statuses;
using sdktest::U16;

namespace {

// The tests read the log lines a debugger would see.
[[maybe_unused]] const bool kDebuggerListens = setenv("CASTDESK_DEBUG_OUTPUT", "1", 1) == 0;

constexpr const char* kKey = "app-key-1";
constexpr const char* kSecret = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes
constexpr const char* kSetLive = "/api/live/setliveid";
constexpr const char* kGetLive = "/api/live/getliveid";
constexpr const char* kGetPath = "/api/live/getuploadpath";

// Polls about every 10 ms and asks once more after the last sleep. Time spent inside the predicate
// is not counted, so the limit is a lower bound. It returns at the first true, which lets a
// predicate start a report itself: no second one is started once the first is accepted.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 20000) {
  for (int i = 0; i < timeoutMs / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Stays -1 when the body cannot be parsed or has no whole number under "status", so such a call
// shows up in the comparisons.
int StatusOf(const castdesk::test::OperatorCall& call) {
  Json::Value root;
  int64_t status = -1;
  operator_api::ParseJson(call.body, &root);
  operator_api::IntMember(root, "status", &status);
  return int(status);
}

// Lists the calls in the order the service holds them, including those it answered with an
// injected failure.
std::vector<int> Reported(const OperatorService& service) {
  std::vector<int> out;
  for (const auto& call : service.Requests(kSetLive)) out.push_back(StatusOf(call));
  return out;
}

// Collects the client's callbacks, which can come from its request threads, hence the atomics.
// Kind 2 asks for a stop; other kinds are counted as path answers, and kind 1 also leaves its
// flag. A pathOk of -1 means that no answer has come yet.
struct Events {
  static void Callback(int kind, int flag, void* user) {
    auto* self = static_cast<Events*>(user);
    (kind == 2 ? self->stops : self->paths).fetch_add(1);
    if (kind == 1) self->pathOk.store(flag);
  }
  std::atomic<int> stops{0}, paths{0}, pathOk{-1};
};

}  // namespace

TEST(OperatorApi, SignsWithTheFirst32BytesOfTheSecret) {
  struct Case {
    const char* secret;
    const char* hex;
  } cases[] = {
      {kSecret, "86c0d07d6b87dad9934fcc9345ab64ce613a8a15"},
      {"tenbytes!!", "10ab7a43acbd4f4f98f413007a891115fdfdb82f"},
  };
  for (const Case& c : cases) {
    operator_api::SignedHeaders h;
    // Nonce and time are passed in, so the signature can be compared with a fixed value. The
    // second secret is shorter than 32 bytes and is used whole.
    ASSERT_TRUE(operator_api::Sign(kKey, c.secret, 12345, 1700000000u, &h)) << c.secret;
    EXPECT_EQ(h.appkey, kKey);
    EXPECT_EQ(h.nonce, "12345");
    EXPECT_EQ(h.timestamp, "1700000000");
    EXPECT_EQ(h.signature, c.hex) << c.secret;
    EXPECT_EQ(h.signature, OperatorService::Signature(c.secret, "12345", "1700000000"));
  }
  operator_api::SignedHeaders untouched;
  EXPECT_FALSE(operator_api::Sign("", kSecret, 1, 2, &untouched));
  EXPECT_FALSE(operator_api::Sign(kKey, "", 1, 2, &untouched));
  EXPECT_TRUE(untouched.signature.empty());
}

// The code falls back to 0 when it is missing, is text, does not fit or the body cannot be parsed;
// only an empty body gives 404. Any object replaces the last error, with an empty text if its
// message is missing or not a string, as in the 1e99 row. An array or broken JSON leaves the text
// alone.
TEST(OperatorApi, ReadReplyTable) {
  struct Case {
    const char* body;
    int code;
    const char16_t* lastError;  // "was" = left as it was
  } cases[] = {
      {R"({"code":200,"message":"好的"})", 200, u"好的"},
      {R"([200,"x"])", 0, u"was"},
      {"", 404, u"was"},
      {R"({"message":"no code"})", 0, u"no code"},
      {R"({"code":"200","message":"text code"})", 0, u"text code"},
      {R"({"code":200,"message":5,"data":"text"})", 200, u""},
      {R"({"code":200,)", 0, u"was"},
      {R"({"code":1e99})", 0, u""},
  };
  for (const Case& c : cases) {
    GString lastError(u"was");
    Json::Value root;
    EXPECT_EQ(operator_api::ReadReply(c.body, &root, &lastError), c.code) << c.body;
    EXPECT_TRUE(lastError.Equals(c.lastError)) << c.body;
    // Members of another type, or under a "data" that is no object, read empty.
    EXPECT_EQ(operator_api::TextOr(operator_api::ObjectMember(root, "data"), "liveid"), "") << c.body;
  }
}

class LiveClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start());
    service.AddLiveRoutes("live42", "rtmp://127.0.0.1:1/app/key");
    encoder = CreateFerrox();
    LiveServiceOptions options;
    options.connectTimeoutMs = 2000;
    options.stallTimeoutMs = 1500;
    client.reset(CreateLiveService(encoder, options));
    client->SetEventCallback(&Events::Callback, &events);
  }
  // The client goes first, as it was created with the encoder's pointer and reports into events.
  void TearDown() override {
    client.reset();
    DestroyFerrox(encoder);
  }

  OperatorService service{kKey, kSecret};
  IFerrox* encoder = nullptr;
  std::unique_ptr<ILiveClient> client;
  Events events;
};

TEST_F(LiveClient, NothingGoesOutWithoutKeySecretOrHttpBase) {
  const std::u16string base = U16(service.Url(""));
  // A refused address returns 0 and leaves no service set, so the live id request after these
  // three gives null.
  EXPECT_EQ(client->SetCloudService(u"ftp://127.0.0.1/", kKey, kSecret), 0);
  EXPECT_EQ(client->SetCloudService(u"not a url", kKey, kSecret), 0);
  EXPECT_EQ(client->SetCloudService(nullptr, kKey, kSecret), 0);
  EXPECT_EQ(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  // These pairs are accepted when set and fail only when a request is to be made. The last key has
  // a line break, which cannot stand in a header value.
  for (auto [key, secret] : {std::pair{"", kSecret}, std::pair{kKey, ""}, std::pair{"bad\r\nkey", kSecret}}) {
    ASSERT_EQ(client->SetCloudService(base.c_str(), key, secret), 1);
    EXPECT_EQ(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
    EXPECT_EQ(client->ReportLiveStatus(2), 0);
    EXPECT_EQ(client->GetUploadPath(), 0);
  }
  // Refused is checked as well: a request with a bad signature would show there even if it were
  // not counted as a call.
  EXPECT_EQ(service.Calls(kGetLive), 0);
  EXPECT_EQ(service.Refused(), 0);
}

TEST_F(LiveClient, SilentServerReturnsWithinTheTimeOuts) {
  ASSERT_EQ(client->SetCloudService(U16(service.Url("")).c_str(), kKey, kSecret), 1);
  // The answer is held back for 5000 ms, well past the stall time-out of 1500 ms, so the client
  // has to give up by itself.
  service.Inject(kGetLive, OperatorReply{200, "{}", 5000});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(std::u16string(client->LastError()), u"连接直播服务失败");
  service.Stop();
}

// A service that trickles its reply faster than the stall floor: the live id
// request and the state reports end at their deadline, and the end report
// still goes out after the one in flight.
TEST_F(LiveClient, TricklingServiceEndsAtTheDeadline) {
  using castdesk::test::RawHttpServer;
  RawHttpServer trickle(RawHttpServer::Trickle());
  ASSERT_TRUE(trickle.Start());
  LiveServiceOptions options;
  options.connectTimeoutMs = 2000;
  options.stallTimeoutMs = 1500;
  // A stall time-out alone would not end these requests, since some bytes keep coming; this limit
  // covers the whole request.
  options.requestDeadlineMs = 1500;
  std::unique_ptr<ILiveClient> live(CreateLiveService(encoder, options));
  ASSERT_EQ(live->SetCloudService(U16(trickle.Url("")).c_str(), kKey, kSecret), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(live->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A live id from the real service, then the reports to the trickling one.
  ASSERT_EQ(live->SetCloudService(U16(service.Url("")).c_str(), kKey, kSecret), 1);
  // Reports need a live id, and the trickling server gives none. Changing the address afterwards
  // keeps the id, so the next report is accepted.
  ASSERT_NE(live->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  ASSERT_EQ(live->SetCloudService(U16(trickle.Url("")).c_str(), kKey, kSecret), 1);
  ASSERT_EQ(live->ReportLiveStatus(2), 1);
  // The first request was the live id attempt above; the second is the report, which is now surely
  // in flight when the end report is asked for.
  ASSERT_TRUE(trickle.WaitForRequests(2, 10000));
  start = std::chrono::steady_clock::now();
  // The end report has to wait for the one in flight, which ends at its 1500 ms deadline; without
  // that limit this call could hang.
  EXPECT_EQ(live->ReportLiveStatus(4), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  live.reset();
  trickle.Stop();
}

// 1.5 GiB answers to the live id request, with a length, chunked or until
// the connection ends: each fails at the 4 MiB bound, and the process never
// holds more than that plus 32 MiB.
TEST_F(LiveClient, HostileRepliesStayWithinTheBound) {
  using castdesk::test::RawHttpServer;
  using Flood = RawHttpServer::Flood;
  for (Flood shape : {Flood::kAnnounced, Flood::kChunked, Flood::kUntilClose}) {
    SCOPED_TRACE(int(shape));
    // 3 << 29 is 1,610,612,736 bytes, or 1.5 GiB. The wide type leaves room for larger shifts than
    // a 32-bit int would.
    RawHttpServer flood(RawHttpServer::Flooding(shape, int64_t(3) << 29));
    ASSERT_TRUE(flood.Start());
    ASSERT_EQ(client->SetCloudService(U16(flood.Url("")).c_str(), kKey, kSecret), 1);
    // The peak is a high-water mark of the whole process, so it is reset for each shape; otherwise
    // an earlier round could hide or cause a failure.
    ASSERT_TRUE(castdesk::test::ResetPeakResident());
    const int64_t before = castdesk::test::ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (castdesk::test::kPeakIsTheProgramsOwn) {
      // 4 MiB for the reply plus 32 MiB of slack, 36 MiB above what was resident before the
      // request.
      EXPECT_LT(castdesk::test::PeakResidentBytes() - before, (4 << 20) + (32 << 20));
    }
    flood.Stop();
  }
}

TEST_F(LiveClient, StateReportFailuresStopTheRunOnlyTwiceInARow) {
  ASSERT_EQ(client->SetCloudService(U16(service.Url("")).c_str(), kKey, kSecret), 1);
  ASSERT_NE(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  // Sends one report and waits until the service has counted it. The short sleep lets the client
  // take in the answer, since a live report is turned down while another is running.
  auto report = [&](int status) {
    const int before = service.Calls(kSetLive);
    ASSERT_EQ(client->ReportLiveStatus(status), 1);
    ASSERT_TRUE(WaitUntil([&] { return service.Calls(kSetLive) > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reply is read after the answer
  };
  // A failure, then a success: no stop.
  service.Inject(kSetLive, OperatorReply{500, OperatorService::Envelope(500, "busy", "")});
  report(2);
  // Repeated until accepted, as the failed report may still be finishing. This one succeeds and
  // sets the failure count back to 0.
  ASSERT_TRUE(WaitUntil([&] { return client->ReportLiveStatus(2) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return service.Calls(kSetLive) == 2; }));
  // The failure at the end of one run (a code in the body counts too)...
  service.Inject(kSetLive, OperatorReply{200, OperatorService::Envelope(300, "no", "")});
  // The HTTP status is 200 here, but the 300 in the body makes it a failure, the first in a row
  // again.
  ASSERT_TRUE(WaitUntil([&] { return client->ReportLiveStatus(4) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return service.Calls(kSetLive) == 3; }));
  // Ends the run and drops its live id, but not the failure count. Fetching a live id for the next
  // run does not reset it either, so one more failure makes two.
  client->ClearRun();
  EXPECT_EQ(client->ReportLiveStatus(2), 0);  // no live id any more
  EXPECT_EQ(events.stops.load(), 0);
  // ...counts with the first of the next run (an empty body reads 404).
  ASSERT_NE(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  service.Inject(kSetLive, OperatorReply{200, ""});
  ASSERT_TRUE(WaitUntil([&] { return client->ReportLiveStatus(2) == 1; }));
  // This is the second failure in a row, with the run boundary between them, and it asks for
  // exactly one stop.
  EXPECT_TRUE(WaitUntil([&] { return events.stops.load() == 1; }));
}

TEST_F(LiveClient, EndReportWaitsForTheOneInFlight) {
  ASSERT_EQ(client->SetCloudService(U16(service.Url("")).c_str(), kKey, kSecret), 1);
  ASSERT_NE(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  // A good answer held back for 800 ms, which keeps the first report in flight while the next
  // calls are made.
  service.Inject(kSetLive, OperatorReply{200, OperatorService::Envelope(200, "", ""), 800});
  ASSERT_EQ(client->ReportLiveStatus(2), 1);
  ASSERT_TRUE(WaitUntil([&] { return service.Calls(kSetLive) == 1; }));
  // Another live report while one runs is not started; the end report is.
  EXPECT_EQ(client->ReportLiveStatus(2), 0);
  // Accepted although a report is running: an end report waits its turn where a live report would
  // be dropped.
  EXPECT_EQ(client->ReportLiveStatus(4), 1);
  // Clearing the run straight after must not cancel the end report already accepted; the second
  // call below shows that it went out.
  client->ClearRun();
  ASSERT_TRUE(WaitUntil([&] { return service.Calls(kSetLive) == 2; }));
  EXPECT_EQ(Reported(service), (std::vector<int>{2, 4}));
  EXPECT_EQ(events.stops.load(), 0);
}

TEST_F(LiveClient, UploadPathOnlyOverHttp) {
  OperatorService other{kKey, kSecret};
  ASSERT_TRUE(other.Start());
  other.AddLiveRoutes("live7", "rtmp://127.0.0.1:1/app/key", "file:///etc/passwd");
  ASSERT_EQ(client->SetCloudService(U16(other.Url("")).c_str(), kKey, kSecret), 1);
  ASSERT_NE(client->GetRtmpUrl(u"user1", u"t", u"d"), nullptr);
  ASSERT_EQ(client->GetUploadPath(), 1);
  ASSERT_TRUE(WaitUntil([&] { return events.paths.load() == 1; }));
  // Fetching the path counts as a success, and the text is kept as it came. The scheme is judged
  // only when a thumbnail is to be uploaded.
  EXPECT_EQ(events.pathOk.load(), 1);
  EXPECT_EQ(std::u16string(client->UploadPath()), u"file:///etc/passwd");
  const uint8_t jpeg[4] = {0xFF, 0xD8, 0xFF, 0xD9};
  // Capturing starts before the call, because the refusal shows both as a 0 and as a log line
  // naming the function.
  testing::internal::CaptureStderr();
  EXPECT_EQ(client->UploadThumbnail(jpeg, 4), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("UploadThumbnail"), std::string::npos);
}

// ---------------------------------------------------------------- whole road

namespace {

// What a recorder core needs for a live through the service: the real
// encoder and live client, and a willing front without devices.
struct Road {
  // Members are built in the order they are declared, so front exists before audio takes its
  // address. The deps hold plain pointers into this object, so a Road has to outlive the recorder
  // made from them; the tests keep the recorder in an inner block for that.
  explicit Road(const LiveServiceOptions& options = {})
      : encoder(CreateFerrox()), live(CreateLiveService(encoder, options)), front(true), audio(&front) {
    deps.encoder = encoder;
    deps.audio = &audio;
    deps.front = &front;
    deps.live = live.get();
  }
  // The live client was given the encoder, so it is released before the encoder is destroyed.
  ~Road() {
    live.reset();
    DestroyFerrox(encoder);
  }

  // Time-outs short enough for a service that does not answer.
  static LiveServiceOptions Impatient() {
    LiveServiceOptions options;
    options.connectTimeoutMs = 3000;
    options.stallTimeoutMs = 5000;
    return options;
  }

  // The recorder started with its status log, the service at its address.
  void Open(CRecorder& recorder, sdktest::StatusLog& log, const std::string& serviceUrl) {
    // A failed ASSERT in a helper leaves only the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    ASSERT_EQ(recorder.Init(u"Acme", u"Studio", &sdktest::StatusLog::Callback, &log), 1);
    ASSERT_EQ(live->SetCloudService(U16(serviceUrl).c_str(), kKey, kSecret), 1);
  }
  // A flat picture of that size as the source, the live as the one output.
  void FlatLive(CRecorder& recorder, int width, int height, uint8_t value) {
    // Four bytes a pixel: 160 x 120 takes 76,800 bytes. The buffer is a member, so it stays valid
    // for the recorder after this call returns.
    pixels.assign(size_t(width) * height * 4, value);
    ASSERT_EQ(recorder.SetSource_Image(width, height, pixels.data(), width * 4), 1);
    ASSERT_EQ(encoder->SetSize(width, height, 1), 1);
    // Output 3 takes user, title and description in place of a path, and fetches the live id at
    // once. Open must therefore have set the service before this.
    ASSERT_EQ(encoder->SetSaveFile(u"user1", u"t", u"d", 3, nullptr), 1);
  }

  IFerrox* encoder;
  std::unique_ptr<ILiveClient> live;
  castdesk::test::SilentFront front;
  CRecAudio audio;
  RecorderDeps deps;
  std::vector<uint8_t> pixels;
};

}  // namespace

TEST(LiveRoad, WholeLiveThroughTheService) {
  std::string why;
  if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
  castdesk::test::NginxRtmpServer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string streamKey = "sk9f8e7d6c5b4a";
  OperatorService service{kKey, kSecret};
  ASSERT_TRUE(service.Start());
  service.AddLiveRoutes("live42", nginx.Url("live", streamKey));

  TempFolder temp;
  Road road(Road::Impatient());
  IFerrox* encoder = road.encoder;
  ILiveClient* live = road.live.get();
  RecorderDeps& deps = road.deps;
  deps.capture.AddImgToCompress = &AddImgToCompress;
  // A short period, so that the repeated live report comes within the test's patience.
  deps.liveReportPeriodMs = 1500;
  sdktest::StatusLog log;
  // Captured from before the recorder exists until after it is gone, so that the search for
  // secrets at the end covers its start and shutdown too.
  testing::internal::CaptureStderr();
  {
    CRecorder recorder(deps);
    ASSERT_NO_FATAL_FAILURE(road.Open(recorder, log, service.Url("")));
    std::vector<uint8_t> pixels(size_t(1280) * 720 * 4);
    // The first byte of each pixel rises with the column: i / 4 is the pixel, % 1280 its column,
    // and / 5 brings 0..1279 to 0..255. Column 640 gets 128.
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = uint8_t(i / 4 % 1280 / 5), pixels[i + 1] = 90, pixels[i + 3] = 255;
    ASSERT_EQ(recorder.SetSource_Image(1280, 720, pixels.data(), 1280 * 4), 1);
    ASSERT_EQ(encoder->SetSize(1280, 720, 1), 1);
    encoder->SetBitrate(0, 1200, 1200, 0);
    const std::string flv = temp.File("road.flv");
    ASSERT_EQ(encoder->SetSaveFile(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(encoder->SetSaveFile(u"user1", u"标题", u"说明", 3, nullptr), 1);
    EXPECT_EQ(std::u16string(live->LiveId()), u"live42");
    // One bit for each output: 1 is output 0, the local file, and 8 is output 3, the live.
    ASSERT_EQ(recorder.StartPublish(8 | 1, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    ASSERT_TRUE(WaitUntil([&] { return service.Calls(OperatorService::kUploadRoute) == 1; }, 30000));
    // The repeat of the live report on encoder time.
    ASSERT_TRUE(WaitUntil([&] { return service.Calls(kSetLive) >= 2; }, 30000));
    // Checked before stopping, so that the later check for a publisher that has gone means
    // something.
    ASSERT_TRUE(nginx.WaitForPublisher("live", streamKey, true, 10000));
    recorder.StopPublish();
    ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
    EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
    // The end report goes out on its own thread of work and may arrive after the idle status, so
    // the test waits for it.
    ASSERT_TRUE(WaitUntil([&] { return !Reported(service).empty() && Reported(service).back() == 4; }));
    // The publisher must be gone before the recording is probed below, while it would still be
    // growing.
    ASSERT_TRUE(nginx.WaitForPublisher("live", streamKey, false, 10000));

    const auto reports = Reported(service);
    EXPECT_EQ(reports.front(), 2);
    // How many repeats fit in depends on timing, so the test fixes only the pattern: 2 for each
    // report but the last, then a single 4.
    for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i], 2);
    EXPECT_EQ(service.Calls(kGetPath), 1);
    EXPECT_EQ(service.Refused(), 0);

    const auto liveBody = service.Requests(kGetLive).at(0).body;
    Json::Value root;
    ASSERT_TRUE(operator_api::ParseJson(liveBody, &root));
    EXPECT_EQ(operator_api::TextOr(root, "uid"), "user1");
    EXPECT_EQ(operator_api::TextOr(root, "title"), "标题");
    EXPECT_EQ(operator_api::TextOr(root, "content"), "说明");

    const auto upload = service.Requests(OperatorService::kUploadRoute).at(0);
    EXPECT_NE(upload.contentType.find("multipart/form-data"), std::string::npos);
    // The upload is a form with two parts, the live id as text and the picture as a file.
    ASSERT_EQ(upload.files.count("liveid"), 1u);
    EXPECT_EQ(upload.files.find("liveid")->second.content, "live42");
    ASSERT_EQ(upload.files.count("upfile"), 1u);
    const auto& part = upload.files.find("upfile")->second;
    EXPECT_EQ(part.filename, "thumb.jpg");
    const std::string jpeg = temp.File("thumb.jpg");
    {
      FILE* f = fopen(jpeg.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(part.content.data(), 1, part.content.size(), f);
      fclose(f);
    }
    const std::string thumb = sdktest::ProbeStream(jpeg, "v:0");
    EXPECT_EQ(ProbeValue(thumb, "codec_name"), "mjpeg");
    EXPECT_EQ(ProbeValue(thumb, "width"), "600");
    // The picture is scaled to a width of 600: 600 * 720 / 1280 = 337.5, cut to 337.
    EXPECT_EQ(ProbeValue(thumb, "height"), "337");
    std::string decoded;
    RunProgram({"ffmpeg", "-v", "error", "-i", jpeg, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"},
               &decoded);
    // Reading the header is not enough; a full decode must give 600 * 337 * 4 = 808,800 bytes.
    EXPECT_EQ(decoded.size(), size_t(600) * 337 * 4);

    // Both outputs come from one encoder run, so the local file and the server's recording must
    // have the same format.
    for (const std::string& file : {flv, nginx.Recordings("live").at(0)}) {
      const std::string video = sdktest::ProbeStream(file, "v:0");
      EXPECT_EQ(ProbeValue(video, "codec_name"), "h264") << file;
      EXPECT_EQ(ProbeValue(video, "width"), "1280") << file;
      EXPECT_EQ(ProbeValue(video, "height"), "720") << file;
    }
    // The live id is cleared by the end of the run, while the recorder itself still exists.
    EXPECT_EQ(std::u16string(live->LiveId()), u"");
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find(kSecret), std::string::npos);
  // Only the first 32 bytes are used for signing, so a log with just that part would pass the
  // search for the whole secret.
  EXPECT_EQ(errors.find(std::string(kSecret).substr(0, 32)), std::string::npos);
  EXPECT_EQ(errors.find(streamKey), std::string::npos);
}

TEST(LiveRoad, FailedStartReportsOne) {
  OperatorService service{kKey, kSecret};
  ASSERT_TRUE(service.Start());
  service.AddLiveRoutes("live42", "rtmp://127.0.0.1:1/live/k");
  Road road;
  sdktest::StatusLog log;
  {
    CRecorder recorder(road.deps);
    ASSERT_NO_FATAL_FAILURE(road.Open(recorder, log, service.Url("")));
    ASSERT_NO_FATAL_FAILURE(road.FlatLive(recorder, 64, 48, 100));
    // Stopped during its start delay: the start failed.
    ASSERT_EQ(recorder.StartPublish(8, 30), 1);
    // Waits for the prepare status, so that the stop falls inside the start delay and not before
    // the run has begun.
    ASSERT_TRUE(log.WaitForCode(eLivePrepare));
    recorder.StopPublish();
    ASSERT_TRUE(log.WaitForCode(eLiveIdle, 30000));
    ASSERT_TRUE(WaitUntil([&] { return !Reported(service).empty(); }));
    // A start that fails is reported as 1 alone: no 2, since it never went live, and no 4 for an
    // end.
    EXPECT_EQ(Reported(service), (std::vector<int>{1}));
  }
}

TEST(LiveRoad, FailingReportsStopTheRunAndTheEndIsStillReported) {
  std::string why;
  if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
  castdesk::test::NginxRtmpServer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  OperatorService service{kKey, kSecret};
  ASSERT_TRUE(service.Start());
  service.AddLiveRoutes("live42", nginx.Url("live", "failing"));
  // The report at going live and its first repeat fail. The upload path
  // fails too: a good reply of it resets the failure count, and landing
  // between the two failed reports it would keep the run going.
  service.Inject(kSetLive, OperatorReply{503, OperatorService::Envelope(503, "down", "")}, 2);
  service.Inject(kGetPath, OperatorReply{503, OperatorService::Envelope(503, "down", "")}, 1);
  Road road(Road::Impatient());
  RecorderDeps& deps = road.deps;
  // One second between reports, so the second injected failure follows soon after the first.
  deps.liveReportPeriodMs = 1000;
  sdktest::StatusLog log;
  {
    CRecorder recorder(deps);
    ASSERT_NO_FATAL_FAILURE(road.Open(recorder, log, service.Url("")));
    ASSERT_NO_FATAL_FAILURE(road.FlatLive(recorder, 160, 120, 80));
    ASSERT_EQ(recorder.StartPublish(8, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    // Stopped by the service's client alone; the stop is asked from a request
    // thread, and the end report is not lost waiting for that thread.
    ASSERT_TRUE(log.WaitFor(eLiveIdle, 0, 30000));
    // Timed from the idle status, so the limit covers only how long the end report takes to follow
    // the stop.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Reported(service).size() >= 3; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The two injected failures are used up by the two live reports, so the end report gets the
    // normal answer.
    EXPECT_EQ(Reported(service), (std::vector<int>{2, 2, 4}));
    // A stop asked for by the client passes through the same statuses as an ordinary one and ends
    // with no error value.
    EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  }
}
