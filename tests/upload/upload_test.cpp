// The library through its exports, against the storage and operator-service
// stand-ins on 127.0.0.1: whole uploads, injected faults, stopping, the
// video API calls and restoring from a resume file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/codepage.h"
#include "tests/fixtures/base/peak_memory.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/storage/storage_server.h"
#include "tests/upload/pellam_env.h"
#include "upload/pellam.h"

namespace {

using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;
using castdesk::test::StorageFault;
using castdesk::test::StorageServer;

// Upper bound for the waits, not a pause: a wait returns as soon as its condition holds, so a
// passing test never spends the whole minute.
constexpr int kWaitMs = 60000;
const std::string kKey = "app-key";
const std::string kSecret = "0123456789abcdef0123456789abcdef-tail";

// One callback's arguments, converted to owned UTF-8 strings, so a test can look at them long
// after the callback has returned.
struct Report {
  std::string fileId;
  int finished;
  uint64_t uploaded, total;
  std::string message;  // "-" for null
};

// The callback is a plain function without access to the fixture, so the collected reports are
// global. g_lock guards g_reports, and g_changed wakes WaitForReport when one is added. SetUp
// empties the list, since it would otherwise carry over between tests.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Report> g_reports;

// Reports arrive while the test thread sits in WaitForReport, hence the lock. The 42 is the user
// value given to Pellam_Init and has to come back unchanged. A null message is stored as "-",
// which CheckReports expects on the first report.
void OnReport(const char16_t* fileId, int finished, uint64_t uploaded, uint64_t total, const char16_t* message,
              int user) {
  EXPECT_EQ(user, 42);
  std::lock_guard lock(g_lock);
  g_reports.push_back(Report{os::Utf16ToUtf8(fileId), finished, uploaded, total,
                             message ? os::Utf16ToUtf8(message) : std::string("-")});
  g_changed.notify_all();
}

// Hands out a copy taken under the lock, so a caller can walk the list while further reports come
// in.
std::vector<Report> Reports() {
  std::lock_guard lock(g_lock);
  return g_reports;
}

// Looks through the whole list since it was last cleared, so a report that came before the call
// counts too. The predicate runs with g_lock held: calling Reports() from it would deadlock, as
// the mutex is not recursive. Returns false on timeout.
bool WaitForReport(const std::function<bool(const Report&)>& match, int timeoutMs = kWaitMs) {
  std::unique_lock lock(g_lock);
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Report& r : g_reports)
      if (match(r)) return true;
    return false;
  });
}

std::u16string W(const std::string& s) { return os::Utf8ToUtf16(s); }

// The same size and seed give the same bytes on each run. Whole 4-byte words are filled, so a size
// that is not a multiple of 4 ends in one to three zero bytes.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  // Written as i + 4 <= size because size - 4 would wrap around for sizes under 4.
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t v = random();
    memcpy(&bytes[i], &v, 4);
  }
  return bytes;
}

class Upload : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_lock);
      g_reports.clear();
    }
    operatorService.AddVideoRoutes();
    ASSERT_TRUE(operatorService.Start());
    ASSERT_TRUE(storage.Start());
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the name, which is why TearDown removes the directory.
    dir = "/tmp/pellam_test_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    PointPellamAt(operatorService, storage);
    setenv("PELLAM_CONNECT_PAUSE_MS", "50", 1);
    Init();
  }
  void TearDown() override {
    // The streamed front() is evaluated only when the expectation fails, that is when the list has
    // an entry, so it never touches an empty list. This check runs after all tests of the fixture,
    // whatever they check themselves.
    EXPECT_TRUE(storage.Violations().empty()) << storage.Violations().front();
    if (!refusalsExpected) {
      EXPECT_TRUE(operatorService.Refusals().empty()) << operatorService.Refusals().front();
    }
    storage.Stop();
    operatorService.Stop();
    system(("rm -rf " + dir).c_str());
  }
  // May be called repeatedly within a test, also while an upload is running. The secret must equal
  // the one given to operatorService for requests to be accepted; an empty one is used to provoke
  // a refusal.
  void Init(const std::string& secret = kSecret) {
    std::u16string key = W(kKey), s = W(secret), token = u"api-token";
    Pellam_Init(key.c_str(), s.c_str(), token.c_str(), nullptr, OnReport, 42);
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches the library.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Turns a null id into an empty string, so tests check a refused start with empty().
  std::string Start(const std::string& path) {
    const char16_t* id = Pellam_StartUpload(W(path).c_str());
    return id ? os::Utf16ToUtf8(id) : std::string();
  }
  static bool Finished(const Report& r) { return r.finished == 1; }
  // Reports of one upload in order: the start first, finished once and last,
  // counters never going back.
  void CheckReports(const std::string& fileId, uint64_t size) {
    // Works on one snapshot. Call it once the upload has finished, with the list holding the
    // reports of this upload alone, because each entry is compared with the same id and size.
    std::vector<Report> reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().fileId, fileId);
    EXPECT_EQ(reports.front().finished, 0);
    EXPECT_EQ(reports.front().message, "-");
    EXPECT_EQ(reports.back().finished, 1);
    EXPECT_EQ(reports.back().message, "Upload a file successful!");
    EXPECT_EQ(reports.back().uploaded, size);
    uint64_t last = 0;
    int finished = 0;
    for (const Report& r : reports) {
      EXPECT_EQ(r.fileId, fileId);
      EXPECT_EQ(r.total, size);
      // Reports of a failed open or read are left out of the counter check, and they do not move
      // the mark that later reports are measured against. Their id and total are still checked.
      if (r.message != "File open failed!") {
        EXPECT_GE(r.uploaded, last);
        last = r.uploaded;
      }
      // The flags are summed: a total of 1, together with the last report having finished set to
      // 1, shows that no earlier report claimed the end.
      finished += r.finished;
    }
    EXPECT_EQ(finished, 1);
  }
  std::string StoredBytes(const std::string& token) {
    auto files = storage.Files();
    auto it = files.find(token);
    return it == files.end() ? std::string("<none>") : it->second.bytes;
  }

  // Set by a test that provokes refusals on purpose; TearDown then skips its check for them.
  bool refusalsExpected = false;
  OperatorService operatorService{kKey, kSecret};
  StorageServer storage;
  std::string dir;
};

TEST_F(Upload, WholeFilesArriveByteForByte) {
  // The sizes cover both ways of sending: the count of "upload" calls below must be 1, so one file
  // goes as a one-shot and the other two in blocks.
  const size_t sizes[] = {1u << 20, 2u << 20, 37u << 20};
  int n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    {
      // Without clearing, WaitForReport(Finished) would match the previous round's last report and
      // return at once.
      std::lock_guard lock(g_lock);
      g_reports.clear();
    }
    ++n;
    std::string bytes = RandomBytes(size, uint32_t(size));
    std::string path = WriteFile("f" + std::to_string(n) + ".mp4", bytes);
    std::string id = Start(path);
    ASSERT_EQ(id, "fid-" + std::to_string(n));
    ASSERT_TRUE(WaitForReport(Finished));
    ASSERT_TRUE(storage.WaitForFile("UpToken tok-" + std::to_string(n), kWaitMs));
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 37 MiB of random bytes.
    EXPECT_TRUE(StoredBytes("UpToken tok-" + std::to_string(n)) == bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing may follow
    CheckReports(id, size);
  }
  // The call counts run over all three rounds: one openupload and one finish per file.
  EXPECT_EQ(operatorService.Calls("/develoapi/video/openupload"), 3);
  EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 3);
  EXPECT_EQ(storage.Calls("upload"), 1);
  // The suffix and the form fields as the video API sees them.
  auto requests = operatorService.Server().Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().params.find("suffix")->second, "mp4");
  EXPECT_EQ(requests.front().params.find("os")->second, "0");
  EXPECT_EQ(requests.front().params.find("token")->second, "api-token");
}

TEST_F(Upload, InjectedFailuresAreRetriedAndReported) {
  // The two statuses differ in their body. A body text becomes the report's message, here "busy",
  // while an empty body leads to the general retry message counted below.
  StorageFault status{StorageFault::kStatus, 503, "busy"};
  StorageFault bare{StorageFault::kStatus, 500, ""};
  storage.Inject("mkblk", status, 2);
  storage.Inject("bput", bare, 2);
  storage.Inject("bput", StorageFault{StorageFault::kDropResponse}, 2);
  storage.Inject("bput", StorageFault{StorageFault::kBadOffset}, 2);
  storage.Inject("bput", StorageFault{StorageFault::kBackOffset}, 2);
  storage.Inject("bput", StorageFault{StorageFault::kControlCtx}, 2);
  storage.Inject("bput", StorageFault{StorageFault::kNoCtx}, 1);
  storage.Inject("bput", StorageFault{StorageFault::kSlashCtx}, 3);
  storage.Inject("bput", StorageFault{StorageFault::kDelay, 0, "", 300}, 2);
  storage.Inject("mkfile", status, 1);
  storage.Inject("mkfile", StorageFault{StorageFault::kDropResponse}, 1);
  // An HTTP 200 is not enough: the code inside the envelope is 500 here. Both injected replies
  // make the library ask again, so the finish count at the end is 3, two failures and one success.
  operatorService.Inject("/develoapi/video/finish", OperatorReply{200, OperatorService::Envelope(500, "later", "")});
  operatorService.Inject("/develoapi/video/finish", OperatorReply{200, "{}", 0, true});

  std::string bytes = RandomBytes(10u << 20, 5);
  std::string id = Start(WriteFile("faults.mp4", bytes));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForReport(Finished));
  ASSERT_TRUE(storage.WaitForFile("UpToken tok-1", kWaitMs));
  EXPECT_TRUE(StoredBytes("UpToken tok-1") == bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CheckReports(id, bytes.size());
  int busy = 0, retry = 0;
  for (const Report& r : Reports()) {
    busy += r.message == "busy";
    retry += r.message == "Are retry to upload!";
  }
  // These two come from mkblk. The failing mkfile answer carries the same text but adds no "busy"
  // report.
  EXPECT_EQ(busy, 2);
  // The sum is 9: two bare statuses, two of each offset fault, two control contexts and one
  // missing context. It is a lower bound, because the other faults may add retry messages of their
  // own.
  EXPECT_GE(retry, 2 + 2 + 2 + 2 + 1);  // bare status, bad offsets, bad contexts
  EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 3);
}

TEST_F(Upload, StartRefusals) {
  // These four paths, empty, null, missing and of zero length, are turned down before anything is
  // sent, and they leave the error text empty.
  EXPECT_EQ(Pellam_StartUpload(u""), nullptr);
  EXPECT_EQ(Pellam_StartUpload(nullptr), nullptr);
  EXPECT_EQ(Pellam_StartUpload(W(dir + "/missing").c_str()), nullptr);
  EXPECT_EQ(Pellam_StartUpload(W(WriteFile("empty", "")).c_str()), nullptr);
  EXPECT_EQ(operatorService.Calls("/develoapi/video/openupload"), 0);
  EXPECT_EQ(std::u16string(Pellam_GetErrorStr()), u"");

  // The HTTP status is 200, but the envelope's code decides, and its message becomes the error
  // text.
  operatorService.Inject("/develoapi/video/openupload", OperatorReply{200, OperatorService::Envelope(500, "no quota", "")});
  EXPECT_EQ(Pellam_StartUpload(W(WriteFile("a.bin", "abc")).c_str()), nullptr);
  EXPECT_EQ(std::u16string(Pellam_GetErrorStr()), u"no quota");
  // "code" as a text is a failure.
  operatorService.Inject("/develoapi/video/openupload",
                         OperatorReply{200, "{\"code\":\"200\",\"data\":{\"uploadToken\":\"t\",\"fileid\":\"f\"}}"});
  EXPECT_EQ(Pellam_StartUpload(W(WriteFile("b.bin", "abc")).c_str()), nullptr);
  // A body that is no JSON has no message to show, so the HTTP status number serves as the error
  // text.
  operatorService.Inject("/develoapi/video/openupload", OperatorReply{502, "<html>bad gateway</html>"});
  EXPECT_EQ(Pellam_StartUpload(W(WriteFile("c.bin", "abc")).c_str()), nullptr);
  EXPECT_EQ(std::u16string(Pellam_GetErrorStr()), u"502");
  // A refused start is told by the null return alone; the callback hears nothing.
  EXPECT_TRUE(Reports().empty());
}

// A video API that trickles its reply faster than the stall floor holds the
// host's call only until the deadline.
TEST_F(Upload, ATricklingVideoApiEndsAtTheDeadline) {
  using castdesk::test::RawHttpServer;
  RawHttpServer trickle(RawHttpServer::Trickle());
  ASSERT_TRUE(trickle.Start());
  setenv("PELLAM_API_BASE", trickle.Url("").c_str(), 1);
  // The stall timeout is kept shorter than the deadline, yet the trickle keeps it from firing, so
  // the 1500 ms deadline has to end the call.
  setenv("PELLAM_STALL_TIMEOUT_MS", "1000", 1);
  setenv("PELLAM_API_DEADLINE_MS", "1500", 1);
  Init();
  const std::string file = WriteFile("a.bin", "abc");
  // The same limit is checked on two exports that report failure differently: null for a start, 0
  // for a delete.
  for (int call = 0; call < 2; ++call) {
    const auto start = std::chrono::steady_clock::now();
    if (call == 0)
      EXPECT_EQ(Pellam_StartUpload(W(file).c_str()), nullptr);
    else
      EXPECT_EQ(Pellam_DeleteFile(u"fid-1"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << call;
  }
  // One request per call, so neither call tried again after its deadline.
  EXPECT_EQ(trickle.Requests().size(), 2u);
  unsetenv("PELLAM_STALL_TIMEOUT_MS");
  unsetenv("PELLAM_API_DEADLINE_MS");
  trickle.Stop();
}

// A storage service that answers at 100 bytes a second holds each request
// only until its deadline (here 600 ms plus the chunk at 10 MiB/s); the
// request is retried, and the upload completes once the service recovers.
TEST_F(Upload, ATricklingStorageServiceEndsEachRequestAtItsDeadline) {
  using castdesk::test::RawHttpServer;
  RawHttpServer trickle(RawHttpServer::Trickle());
  ASSERT_TRUE(trickle.Start());
  // Only storage is redirected. The video API stays on operatorService, so the start still yields
  // an id.
  setenv("PELLAM_STORAGE_BASE", trickle.Url("").c_str(), 1);
  setenv("PELLAM_STORAGE_DEADLINE_MS", "600", 1);
  // At this speed a chunk of 524288 bytes adds 50 ms, which gives its request 650 ms in all.
  setenv("PELLAM_STORAGE_MIN_SPEED", "10485760", 1);
  Init();
  const std::string bytes = RandomBytes(3u << 20, 45);
  const auto start = std::chrono::steady_clock::now();
  const std::string id = Start(WriteFile("trickle.mp4", bytes));
  ASSERT_FALSE(id.empty());
  // A 3 MiB file is a single block, so its requests follow one another. A third request means that
  // the first two were ended and retried.
  EXPECT_TRUE(trickle.WaitForRequests(3, 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The upload is still running here and has to pick up the working address from this Init,
  // without a new start.
  PointPellamAt(operatorService, storage);
  Init();
  ASSERT_TRUE(WaitForReport(Finished));
  ASSERT_TRUE(storage.WaitForFile("UpToken tok-1", kWaitMs));
  EXPECT_TRUE(StoredBytes("UpToken tok-1") == bytes);
  CheckReports(id, bytes.size());
  unsetenv("PELLAM_STORAGE_DEADLINE_MS");
  unsetenv("PELLAM_STORAGE_MIN_SPEED");
  // Init once more after the variables are gone, so the short limits do not stay in force in the
  // library.
  Init();
  trickle.Stop();
}

// 1.5 GiB answers of every shape from the video API and the storage service:
// each request fails at the reply bound and the process never holds more
// than that bound plus 32 MiB.
TEST_F(Upload, HostileRepliesStayWithinTheBound) {
  using castdesk::test::RawHttpServer;
  using Flood = RawHttpServer::Flood;
  constexpr int64_t kFloodBytes = int64_t(3) << 29;
  constexpr int64_t kBound = 4 << 20;
  for (Flood shape : {Flood::kAnnounced, Flood::kChunked, Flood::kUntilClose}) {
    SCOPED_TRACE(int(shape));
    RawHttpServer flood(RawHttpServer::Flooding(shape, kFloodBytes));
    ASSERT_TRUE(flood.Start());
    setenv("PELLAM_API_BASE", flood.Url("").c_str(), 1);
    Init();
    // The peak is a high-water mark for the process. Without the reset, larger buffers of earlier
    // tests would count towards this measurement.
    ASSERT_TRUE(castdesk::test::ResetPeakResident());
    int64_t before = castdesk::test::ResidentBytes();
    EXPECT_EQ(Pellam_StartUpload(W(WriteFile("a.bin", "abc")).c_str()), nullptr);
    // Where the peak figure does not belong to the program alone, the memory check is skipped and
    // the rest of the test still runs.
    if (castdesk::test::kPeakIsTheProgramsOwn) {
      EXPECT_LT(castdesk::test::PeakResidentBytes() - before, kBound + (32 << 20));
    }
    // Storage: the answers to the blocks flood; the job retries them.
    PointPellamAt(operatorService, storage);
    setenv("PELLAM_STORAGE_BASE", flood.Url("").c_str(), 1);
    setenv("PELLAM_CONNECT_PAUSE_MS", "50", 1);
    Init();
    // The same server already counted the request from the video API part, so the wait below asks
    // for two more on top. The second shows that the job went on after the first flooded answer.
    const size_t floodsBefore = flood.Requests().size();
    ASSERT_TRUE(castdesk::test::ResetPeakResident());
    before = castdesk::test::ResidentBytes();
    // The 3 MiB of test data are built within the measured span and use up part of the 32 MiB
    // allowance.
    const std::string id = Start(WriteFile("b.bin", RandomBytes(3u << 20, 3)));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(flood.WaitForRequests(floodsBefore + 2, 30000));
    // The upload cannot complete against this server, so it is stopped before the next round; the
    // result 1 shows it was still running.
    EXPECT_EQ(Pellam_StopUpload(W(id).c_str()), 1);
    if (castdesk::test::kPeakIsTheProgramsOwn) {
      EXPECT_LT(castdesk::test::PeakResidentBytes() - before, kBound + (32 << 20));
    }
    PointPellamAt(operatorService, storage);
    Init();
    flood.Stop();
  }
}

TEST_F(Upload, UnsignedRequestsAreRefusedByTheService) {
  refusalsExpected = true;
  Init("");  // no secret: no signing headers
  EXPECT_EQ(Pellam_StartUpload(W(WriteFile("a.bin", "abc")).c_str()), nullptr);
  EXPECT_EQ(operatorService.Refused(), 1);
  auto requests = operatorService.Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Adding the counts checks both headers at once: the sum is 0 only if neither was sent.
  EXPECT_EQ(requests[0].raw.HeaderCount("Appkey") + requests[0].raw.HeaderCount("Signature"), 0);
  // Fixed headers first, then the caller's.
  EXPECT_EQ(requests[0].raw.headers[2].name, "Connection");
}

TEST_F(Upload, OneShotWithTheBoundaryInsideIsNotRetried) {
  // A multipart body cannot frame a file that holds its fixed delimiter.
  std::string id = Start(WriteFile("boundary.bin", "head --XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ tail"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForReport([](const Report& r) { return r.message == "File open failed!"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The two are the start and the failure. A retry during the 300 ms pause would have added
  // another.
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_EQ(storage.Calls("upload"), 0);
  EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 0);
}

TEST_F(Upload, StopOnAStalledRequestReturnsAndReportsLast) {
  // The 10 MiB make three blocks, of 4, 4 and 2 MiB. Twenty delays are more than enough to stall
  // the first call of each, and the wait for three calls below lets all of them get that far.
  storage.Inject("mkblk", StorageFault{StorageFault::kDelay, 0, "", 30000}, 20);
  std::string id = Start(WriteFile("stall.mp4", RandomBytes(10u << 20, 9)));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(storage.WaitForCalls("mkblk", 3, kWaitMs));
  // An unknown id returns 0 and must leave the running upload alone, as the next stop still finds
  // it.
  EXPECT_EQ(Pellam_StopUpload(W("no-such-id").c_str()), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Pellam_StopUpload(W(id).c_str()), 1);
  // Far less than the injected delay, so the stop has to break off the waiting requests instead of
  // sitting them out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Counted right after the stop returns: the cancel report must already be in the list, and half
  // a second later nothing may have been added.
  size_t count = Reports().size();
  ASSERT_GE(count, 2u);
  Report last = Reports().back();
  EXPECT_EQ(last.finished, 1);
  EXPECT_EQ(last.message, "Has been cancelled to upload!");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Reports().size(), count);
  EXPECT_EQ(Pellam_StopUpload(W(id).c_str()), 0);
  EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 0);
}

TEST_F(Upload, StopOfAOneShotChangesNothing) {
  std::string id = Start(WriteFile("small.bin", RandomBytes(1000, 1)));
  ASSERT_FALSE(id.empty());
  // A one-shot cannot be stopped: the call returns 0 and the file still arrives with the usual
  // success report.
  EXPECT_EQ(Pellam_StopUpload(W(id).c_str()), 0);
  ASSERT_TRUE(WaitForReport(Finished));
  EXPECT_EQ(Reports().back().message, "Upload a file successful!");
}

TEST_F(Upload, VideoApiCalls) {
  PellamFileInfo info;
  // Filled with a non-zero pattern, so the null pointer and the zero count below must have been
  // written by the library.
  memset(&info, 0x55, sizeof info);
  EXPECT_EQ(Pellam_GetFileInfo(&info, u""), &info);
  EXPECT_EQ(info.url, nullptr);
  EXPECT_EQ(info.downloadcount, 0);
  EXPECT_EQ(operatorService.Calls("/develoapi/video/geturl"), 0);

  // Fixes the time zone so that the year checked below does not depend on the machine's setting.
  setenv("TZ", "UTC", 1);
  Pellam_GetFileInfo(&info, u"fid-1");
  EXPECT_EQ(std::u16string(info.url), u"http://videos.example/v.mp4");
  EXPECT_EQ(std::u16string(info.fileid), u"fid-1");
  EXPECT_EQ(std::u16string(info.title), u"t");
  EXPECT_EQ(info.duration, 61);
  // Larger than 32 bits can hold: a count cut to 32 bits would read 205032704.
  EXPECT_EQ(info.downloadcount, 4500000000);
  EXPECT_EQ(info.status, 2);
  EXPECT_EQ(info.createtime.wYear, 1970);

  operatorService.Inject("/develoapi/video/getinfo", OperatorReply{200, OperatorService::Envelope(404, "gone", "")});
  Pellam_GetFileInfo(&info, u"fid-2");
  EXPECT_EQ(info.url, nullptr);  // all zero when getinfo fails
  EXPECT_EQ(std::u16string(Pellam_GetErrorStr()), u"gone");

  EXPECT_EQ(Pellam_DeleteFile(u"fid-1"), 1);
  operatorService.Inject("/develoapi/video/delete", OperatorReply{200, "{\"code\":200}"});
  EXPECT_EQ(Pellam_DeleteFile(u"fid-1"), 1);
  EXPECT_EQ(std::u16string(Pellam_GetErrorStr()), u"");  // 200 without message empties it
  operatorService.Inject("/develoapi/video/delete", OperatorReply{200, "", 0, true});
  EXPECT_EQ(Pellam_DeleteFile(u"fid-1"), 0);

  EXPECT_EQ(Pellam_SetFileInfo(u"fid-1", 5, u"label"), 1);
  EXPECT_EQ(Pellam_SetFileInfo(u"fid-3", 5, nullptr), 1);
  auto requests = operatorService.Server().Requests();
  // The request list covers the whole test so far, so the setinfo calls are picked out by path.
  std::vector<std::pair<std::string, std::string>> setinfo;
  for (const auto& r : requests)
    if (r.path == "/develoapi/video/setinfo")
      setinfo.emplace_back(r.params.find("fileid")->second, r.params.find("content")->second);
  ASSERT_EQ(setinfo.size(), 2u);
  EXPECT_EQ(setinfo[0], std::make_pair(std::string("label"), std::string("fid-1")));
  EXPECT_EQ(setinfo[1], std::make_pair(std::string("fid-3"), std::string("fid-3")));
}

TEST_F(Upload, TamperedResumeFileRestoresNothingAndReports) {
  std::string data = WriteFile("big.mp4", RandomBytes(5u << 20, 3));
  std::string resume = dir + "/resume.json";
  // The file exists and FileSize matches its 5 MiB, but the single chunk ends at 4194304, which
  // leaves the last 1048576 bytes out of the record.
  std::ofstream(resume) << "{\"FileNumber\":1,\"File0\":{\"FilePath\":\"" << data
                        << "\",\"FileId\":\"fid-9\",\"Token\":\"UpToken x\",\"FileSize\":\"5242880\","
                           "\"UploadSize\":\"0\",\"UploadComplete\":0,\"ChunksNumber\":1,"
                           "\"Chunks0\":{\"iOffset\":\"0\",\"iSize\":\"4194304\",\"iChunksSize\":\"4194304\","
                           "\"iFileOffset\":\"0\",\"bUsed\":false,\"ctx\":\"\"}}}\n";
  Pellam_SetContinuingly(W(resume).c_str(), W(resume).c_str());
  ASSERT_TRUE(WaitForReport([](const Report& r) { return r.message == "Resume record is damaged!"; }, 5000));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].fileId, "fid-9");
  EXPECT_EQ(storage.Calls("mkblk"), 0);
  // The next pass writes an empty document, mode 0600.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(resume);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == "{}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct stat st {};
  ASSERT_EQ(stat(resume.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(resume);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{}\n");
}

}  // namespace

namespace {

TEST_F(Upload, AdaptationUnderLatencyAndABandwidthCap) {
  setenv("PELLAM_ADAPT_MS", "150", 1);
  Init();
  storage.SetBandwidth(16 << 20);
  storage.Inject("bput", StorageFault{StorageFault::kDelay, 0, "", 150}, 40);
  // More blocks than the ten requests allowed at once, so the limit checked below is not simply
  // the number of blocks.
  std::string bytes = RandomBytes(48u << 20, 21);  // 12 blocks
  std::string id = Start(WriteFile("adapt.mp4", bytes));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForReport(Finished));
  ASSERT_TRUE(storage.WaitForFile("UpToken tok-1", kWaitMs));
  EXPECT_TRUE(StoredBytes("UpToken tok-1") == bytes);
  EXPECT_LE(storage.MaxInFlight(), 10);
  EXPECT_GT(storage.MaxInFlight(), 5);  // the timer added workers
  // The file is made of whole 4 MiB blocks, so no odd tail can arise and each chunk must be a
  // multiple of 64 KiB, up to eight of them.
  for (int64_t length : storage.ChunkLengths()) {
    EXPECT_EQ(length % 65536, 0) << length;
    EXPECT_LE(length, 524288);
  }
}

TEST_F(Upload, NoMoreWorkersThanBlocks) {
  setenv("PELLAM_ADAPT_MS", "100", 1);
  Init();
  // The cap stretches the transfer so that the 100 ms timer comes round while blocks are still
  // being sent and has the chance to add too many workers.
  storage.SetBandwidth(8 << 20);
  std::string bytes = RandomBytes(10u << 20, 22);  // 3 blocks
  ASSERT_FALSE(Start(WriteFile("three.mp4", bytes)).empty());
  ASSERT_TRUE(WaitForReport(Finished));
  EXPECT_LE(storage.MaxInFlight(), 3);
}

}  // namespace

namespace {

TEST_F(Upload, RefusedConnectionsPauseAndRecover) {
  // Read before stopping, because the library keeps using this address and the server must return
  // on the same port.
  const int port = storage.Port();
  storage.Stop();
  std::string bytes = RandomBytes(3u << 20, 31);
  std::string id = Start(WriteFile("refused.mp4", bytes));
  ASSERT_FALSE(id.empty());
  // Several times the 50 ms connect pause from SetUp, so the upload meets more than one refused
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(storage.Start(port));
  ASSERT_TRUE(WaitForReport(Finished));
  ASSERT_TRUE(storage.WaitForFile("UpToken tok-1", kWaitMs));
  EXPECT_TRUE(StoredBytes("UpToken tok-1") == bytes);
  CheckReports(id, bytes.size());
}

TEST_F(Upload, ReadFailingMidBlockHandsTheBlockBack) {
  // Slows the transfer so that much of the file is still unread when it is cut short below.
  storage.SetBandwidth(4 << 20);
  std::string path = WriteFile("shrinks.mp4", RandomBytes(10u << 20, 32));
  std::string id = Start(path);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(storage.WaitForCalls("bput", 2, kWaitMs));
  // Leaves 1 MiB of 10. The blocks starting at 4 and 8 MiB then lie wholly beyond the end, and the
  // first one loses its last three quarters.
  ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
  ASSERT_TRUE(WaitForReport([](const Report& r) { return r.message == "File open failed!"; }));
  // The result 1 shows that a failed read does not end the upload: it stays active until it is
  // stopped.
  EXPECT_EQ(Pellam_StopUpload(os::Utf8ToUtf16(id).c_str()), 1);
  EXPECT_EQ(Reports().back().message, "Has been cancelled to upload!");
  EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 0);
}

}  // namespace

namespace {

TEST_F(Upload, AKeyThatCannotBeSentSendsNothing) {
  std::u16string key = u"bad\nkey", secret = os::Utf8ToUtf16(kSecret), token = u"api-token";
  // Calls the library directly because the Init helper uses the fixed key. A line break cannot
  // stand in a header value, so the delete below must fail without sending a request.
  Pellam_Init(key.c_str(), secret.c_str(), token.c_str(), nullptr, OnReport, 42);
  EXPECT_EQ(Pellam_DeleteFile(u"fid-1"), 0);
  EXPECT_TRUE(operatorService.Server().Requests().empty());
}

TEST(PellamLibrary, ExportsOnlyTheEightNames) {
  std::string lib = std::string(getenv("CASTDESK_BIN_DIR")) + "/libPellam.so";
  FILE* nm = popen(("nm -D --defined-only " + lib + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm)) {
    std::string text = line;
    // nm prints the name after the last space of a line; pop_back removes the newline that fgets
    // leaves on it.
    std::string name = text.substr(text.find_last_of(' ') + 1);
    name.pop_back();
    if (name.rfind("_", 0) == 0 && name.rfind("Pellam_", 0) != 0) continue;  // _init, _fini, _edata
    names.push_back(name);
  }
  pclose(nm);
  std::sort(names.begin(), names.end());
  // A library that cannot be read gives an empty list, since nm's own message is discarded, and
  // the test fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Pellam_DeleteFile", "Pellam_GetErrorStr", "Pellam_GetFileInfo",
                                             "Pellam_Init", "Pellam_SetContinuingly", "Pellam_SetFileInfo",
                                             "Pellam_StartUpload", "Pellam_StopUpload"}));
}

}  // namespace

namespace {

TEST_F(Upload, AStopCutsARetryPauseShort) {
  // Six times the five seconds allowed below, so a stop that waited for the pause to end would
  // fail the test.
  setenv("PELLAM_RETRY_PAUSE_MS", "30000", 1);
  Init();
  storage.Inject("mkblk", StorageFault{StorageFault::kStatus, 500, "busy"}, 100);
  std::string id = Start(WriteFile("pause.mp4", RandomBytes(10u << 20, 41)));
  ASSERT_FALSE(id.empty());
  // Once this report is in, a request has failed and its retry pause lies ahead; a stop before
  // that would not test the pause.
  ASSERT_TRUE(WaitForReport([](const Report& r) { return r.message == "busy"; }));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Pellam_StopUpload(os::Utf8ToUtf16(id).c_str()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(Reports().back().message, "Has been cancelled to upload!");
}

}  // namespace
