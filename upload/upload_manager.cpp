/*
 * Runs the upload jobs of the process: it creates and lists them, passes their reports to the
 * host's callback, frees them once their threads have ended, and signs the video API calls. A job
 * enters through StartUpload or Restore and leaves its list through StopUpload or Reap; what is
 * still unfinished goes to the resume-file writer as snapshots. Separate locks guard the settings,
 * the texts, the job lists and the writer. Restore has to run before StartWriter, which otherwise
 * finds no writer to start.
 */
#include "upload/upload_manager.h"

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/timeutil.h"
#include "platform/os/tick.h"
#include "sdk/service/operator_api.h"
#include "upload/resume_file.h"
#include "upload/upload_file.h"

namespace {

// Accepts a decimal number up to 86400000, one day in milliseconds. An unset or empty variable,
// trailing characters as in "500ms" or a larger value gives the fallback.
uint32_t EnvMs(const char* name, uint32_t fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  return (end && *end == 0 && value <= 86400000ul) ? uint32_t(value) : fallback;
}

// Trailing slashes go because CallApi appends a path that starts with one: "base//" becomes
// "base".
std::string EnvText(const char* name) {
  const char* text = getenv(name);
  std::string value = text ? text : "";
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// The name is cut at the last slash first, so a dot in a folder name does not count: "/a.b/clip"
// has no suffix, while "/a/clip.tar.gz" gives "gz".
GString SuffixOf(const GString& path) {
  std::u16string text = path.ToU16();
  size_t slash = text.find_last_of(u'/');
  std::u16string name = slash == std::u16string::npos ? text : text.substr(slash + 1);
  size_t dot = name.find_last_of(u'.');
  return dot == std::u16string::npos ? GString() : GString(name.substr(dot + 1));
}

}  // namespace

// ---- settings ------------------------------------------------------------------

PellamSettings PellamSettings::FromEnvironment() {
  PellamSettings s;
  s.apiBase = EnvText("PELLAM_API_BASE");
  s.storageBase = EnvText("PELLAM_STORAGE_BASE");
  s.adaptMs = EnvMs("PELLAM_ADAPT_MS", s.adaptMs);
  s.writerMs = EnvMs("PELLAM_WRITER_MS", s.writerMs);
  s.connectPauseMs = EnvMs("PELLAM_CONNECT_PAUSE_MS", s.connectPauseMs);
  s.retryPauseMs = EnvMs("PELLAM_RETRY_PAUSE_MS", s.retryPauseMs);
  s.retryMaxMs = EnvMs("PELLAM_RETRY_MAX_MS", s.retryMaxMs);
  s.connectTimeoutMs = EnvMs("PELLAM_CONNECT_TIMEOUT_MS", s.connectTimeoutMs);
  s.stallTimeoutMs = EnvMs("PELLAM_STALL_TIMEOUT_MS", s.stallTimeoutMs);
  s.apiDeadlineMs = EnvMs("PELLAM_API_DEADLINE_MS", s.apiDeadlineMs);
  // Zero passes EnvMs, so the settings that must not be zero get their defaults back here and
  // below; the pauses and the connect and stall time-outs keep it.
  if (s.apiDeadlineMs == 0) s.apiDeadlineMs = 30000;
  s.storageDeadlineMs = EnvMs("PELLAM_STORAGE_DEADLINE_MS", s.storageDeadlineMs);
  s.storageMinBytesPerSecond = EnvMs("PELLAM_STORAGE_MIN_SPEED", s.storageMinBytesPerSecond);
  if (s.storageDeadlineMs == 0) s.storageDeadlineMs = 30000;
  if (s.storageMinBytesPerSecond == 0) s.storageMinBytesPerSecond = 16384;
  if (s.adaptMs == 0) s.adaptMs = 3000;
  if (s.writerMs == 0) s.writerMs = 5000;
  return s;
}

// Doubles the first pause for each failure after the first, up to the maximum. With the defaults
// that is 500, 1000, 2000 and so on; the seventh failure reaches 32000, which is cut to 30000.
uint32_t PellamSettings::RetryPauseMs(int32_t failures, bool refusedConnection) const {
  uint64_t pause = retryPauseMs;
  for (int32_t i = 1; i < failures && pause < retryMaxMs; ++i) pause *= 2;
  if (pause > retryMaxMs) pause = retryMaxMs;
  // Applied after the cap, so a connect pause longer than retryMaxMs still holds.
  if (refusedConnection && pause < connectPauseMs) pause = connectPauseMs;
  return uint32_t(pause);
}

// Adds the time the body takes at the minimum speed. With the defaults, 4194304 bytes get 256000
// ms on top of 30000, so 286000 ms. A negative size counts as zero, and the sum stops at one day.
uint32_t PellamSettings::StorageDeadlineMs(int64_t bodyBytes) const {
  const uint64_t sending = uint64_t(std::max<int64_t>(bodyBytes, 0)) * 1000 / storageMinBytesPerSecond;
  return uint32_t(std::min<uint64_t>(storageDeadlineMs + sending, 86400000u));
}

// ---- time helpers --------------------------------------------------------------

SYSTEMTIME SystemTimeFromBase(int32_t baseYear, int64_t ms) {
  SYSTEMTIME base{};
  base.wYear = WORD(baseYear);
  base.wMonth = 1;
  base.wDay = 1;
  return MsToSystemTime(SystemTimeToMs(base) + ms);
}

SYSTEMTIME UnixSecondsToLocal(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm local {};
  tzset();  // the zone's current rules, also after TZ changed
  SYSTEMTIME out{};
  if (!localtime_r(&t, &local)) {
    // Beyond the calendar: held where the milliseconds still fit.
    const int64_t bound = INT64_MAX / 2000;
    // The bound keeps the product near half of INT64_MAX, which leaves room for adding the
    // milliseconds of 1970. No time zone is applied on this path.
    return SystemTimeFromBase(1970, std::clamp(seconds, -bound, bound) * 1000);
  }
  out.wYear = WORD(local.tm_year + 1900);
  out.wMonth = WORD(local.tm_mon + 1);
  out.wDayOfWeek = WORD(local.tm_wday);
  out.wDay = WORD(local.tm_mday);
  out.wHour = WORD(local.tm_hour);
  out.wMinute = WORD(local.tm_min);
  out.wSecond = WORD(local.tm_sec);
  return out;
}

void FillVideoInfo(const Json::Value& data, VideoInfo* info) {
  auto number = [&](const char* name) {
    std::string text;
    return operator_api::TextMember(data, name, &text) ? GString::FromUtf8(text).ToInt64() : 0;
  };
  info->fileid = GString::FromUtf8(operator_api::TextOr(data, "fileid"));
  info->title = GString::FromUtf8(operator_api::TextOr(data, "title"));
  info->content = GString::FromUtf8(operator_api::TextOr(data, "content"));
  info->createtime = UnixSecondsToLocal(number("createtime"));
  // The cast through unsigned keeps the low 32 bits of a number too large for the field:
  // 4294967297 becomes 1.
  info->duration = int32_t(uint32_t(uint64_t(number("duration"))));
  info->downloadcount = number("downloadcount");
  info->status = int32_t(uint32_t(uint64_t(number("status"))));
}

// ---- UploadManager -------------------------------------------------------------

UploadManager* UploadManagerInstance() {
  static UploadManager manager;
  return &manager;
}

UploadManager::UploadManager() : m_seed(GetTickCount()) {
  // libcurl's global set-up on the host's thread at the first call, not on a
  // worker: what it keeps per thread then lives as long as the host's thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  m_settings = PellamSettings::FromEnvironment();
}

UploadManager::~UploadManager() {
  // Set before any lock is taken: Restore then makes no new writer, and a StartUpload that gets
  // m_lock after the lists were emptied sees the flag and does not add its job.
  m_closing.store(true);
  {
    std::lock_guard lock(m_writerLock);
    if (m_writer) m_writer->Stop();
    delete m_writer;
    m_writer = nullptr;
  }
  std::vector<CUploadFile*> all;
  {
    GAutoLock lock(m_lock);
    for (int32_t i = 0; i < m_jobs.Count(); ++i) all.push_back(m_jobs[i]);
    m_jobs.Clear();
    all.insert(all.end(), m_retired.begin(), m_retired.end());
    all.insert(all.end(), m_oneShots.begin(), m_oneShots.end());
    m_retired.clear();
    m_oneShots.clear();
  }
  // Each job is told to stop before the first is deleted, so that they can wind down together.
  for (CUploadFile* job : all) job->Cancel(false);
  for (CUploadFile* job : all) delete job;
}

void UploadManager::Init(const GString& appKey, const GString& appSecret, const GString& apiToken,
                         PellamCallback callback, int32_t user) {
  std::lock_guard lock(m_settingsLock);
  m_appKey = GBuffer::FromString(appKey.Utf8());
  m_appSecret = GBuffer::FromString(appSecret.Utf8());
  m_apiToken = apiToken;
  m_callback = callback;
  m_user = user;
  m_settings = PellamSettings::FromEnvironment();
}

PellamSettings UploadManager::Settings() {
  std::lock_guard lock(m_settingsLock);
  return m_settings;
}

GString UploadManager::ApiToken() {
  std::lock_guard lock(m_settingsLock);
  return m_apiToken;
}

bool UploadManager::HasCallback() {
  std::lock_guard lock(m_settingsLock);
  return m_callback != nullptr;
}

// The callback and its user value are copied as a pair and called with m_settingsLock released, so
// the host may call back into methods that take this lock.
void UploadManager::Callback(const char16_t* fileId, int32_t finished, int64_t uploaded, int64_t size,
                             const char16_t* message) {
  PellamCallback callback;
  int32_t user;
  {
    std::lock_guard lock(m_settingsLock);
    callback = m_callback;
    user = m_user;
  }
  if (callback) callback(fileId ? fileId : u"", finished, uint64_t(uploaded), uint64_t(size), message, user);
}

GString UploadManager::LastMessage() {
  std::lock_guard lock(m_textLock);
  return m_lastMessage;
}

void UploadManager::SetLastMessage(const GString& text) {
  std::lock_guard lock(m_textLock);
  m_lastMessage = text;
}

bool UploadManager::StartUpload(const GString& path, GString* fileId) {
  Reap(false);
  CUploadFile* job = CUploadFile::CreateJob(this, path, ApiToken());
  if (!job) return false;
  GString id = job->OpenUpload(SuffixOf(path));
  if (id.IsEmpty()) {
    delete job;
    return false;
  }
  *fileId = id;
  job->Report(nullptr);
  {
    // Listing and starting share one lock section. Otherwise Reap, which also takes m_lock, could
    // find a listed one-shot job that is not running yet and free it as ended.
    GAutoLock lock(m_lock);
    if (m_closing.load()) {
      delete job;
      return false;
    }
    if (job->IsOneShot()) {
      m_oneShots.push_back(job);
    } else {
      m_jobs.PushBack(job);
    }
    job->StartThreads();
  }
  return true;
}

// Returns 1 for a listed block job that has not finished, else 0; one-shot jobs are not searched.
// Removal under m_lock means that a second stop of the same job finds nothing.
int32_t UploadManager::StopUpload(const GString& fileId) {
  Reap(false);
  CUploadFile* job = nullptr;
  {
    GAutoLock lock(m_lock);
    for (int32_t i = 0; i < m_jobs.Count(); ++i) {
      if (m_jobs[i]->State() != 3 && m_jobs[i]->FileId().Equals(fileId)) {
        job = m_jobs[i];
        m_jobs.RemoveAt(i);
        break;
      }
    }
  }
  if (!job) return 0;
  // Deleting a job has to wait for its threads, and a thread cannot wait for its own end.
  const bool own = job->IsOwnThread();
  job->Cancel(true);
  if (own) {
    // Called from the job's own report: its threads end once this returns.
    GAutoLock lock(m_lock);
    m_retired.push_back(job);
  } else {
    delete job;
  }
  return 1;
}

UploadServices::UploadServices(UploadManager* manager) : api(manager), settings(manager), reports(manager) {}

// Ended jobs are taken out of the lists under m_lock and deleted after its release, so a slow
// deletion does not hold up other users of the lists.
void UploadManager::Reap(bool waitForThreads) {
  std::vector<CUploadFile*> done;
  {
    GAutoLock lock(m_lock);
    auto sweep = [&](std::vector<CUploadFile*>& list, bool oneShot) {
      for (size_t i = 0; i < list.size();) {
        CUploadFile* job = list[i];
        bool ended = oneShot ? !job->IsRunning() : job->ThreadsEnded();
        // Reap can be reached from a job's own report, and that job has to outlive the call.
        if (ended && !job->IsOwnThread()) {
          done.push_back(job);
          list.erase(list.begin() + long(i));
        } else {
          ++i;
        }
      }
    };
    sweep(m_retired, false);
    sweep(m_oneShots, true);
    // A finished block job stays listed (unsaved, unstoppable) until its
    // last thread has ended.
    for (int32_t i = 0; i < m_jobs.Count();) {
      CUploadFile* job = m_jobs[i];
      if (job->State() == 3 && job->ThreadsEnded() && !job->IsOwnThread()) {
        done.push_back(job);
        m_jobs.RemoveAt(i);
      } else {
        ++i;
      }
    }
  }
  for (CUploadFile* job : done) delete job;
  (void)waitForThreads;
}

// ---- video API ------------------------------------------------------------------

bool UploadManager::SignRequest(GHttpRequest& request) {
  std::string key, secret;
  uint32_t nonce;
  {
    // The copies let the signing run without the lock. m_seed is stepped under it too, so two
    // calls at once do not start from the same value.
    std::lock_guard lock(m_settingsLock);
    key = std::string(m_appKey.View());
    secret = std::string(m_appSecret.View());
    nonce = uint32_t(operator_api::NextRand(&m_seed));
  }
  operator_api::SignedHeaders headers;
  if (!operator_api::Sign(key, secret, nonce, operator_api::UnixTimeNow(), &headers)) return false;
  return operator_api::SetSignedHeaders(request, headers);
}

// Returns the "code" member of the reply, which callers here compare with 200. Status 0 gives the
// request's error number instead; an empty body, broken JSON or a code that is missing or outside
// 32 bits gives 0.
int32_t UploadManager::ParseApiReply(GHttpRequest& request, Json::Value* root) {
  *root = Json::Value();
  if (request.Status() == 0) return int32_t(request.LastError());
  if (request.Response().IsEmpty()) return 0;
  // Stands until the body parses as JSON, so an HTML page with status 502 leaves "502" as the last
  // message.
  SetLastMessage(GString::FromInt(request.Status()));
  if (!operator_api::ParseJson(request.Response().View(), root)) return 0;
  SetLastMessage(GString());
  if (!root->isObject()) return 0;
  std::string message;
  if (operator_api::TextMember(*root, "message", &message)) SetLastMessage(GString::FromUtf8(message));
  int64_t code = 0;
  if (!operator_api::IntMember(*root, "code", &code) || code < INT32_MIN || code > INT32_MAX) return 0;
  return int32_t(code);
}

// Unlike ParseApiReply it returns the HTTP status, also for an empty body. A body that is not a
// JSON object gives 0, whatever the status.
int32_t UploadManager::ParseStorageReply(GHttpRequest& request, Json::Value* root) {
  *root = Json::Value();
  if (request.Status() == 0) return int32_t(request.LastError());
  if (request.Response().IsEmpty()) return request.Status();
  if (!operator_api::ParseJson(request.Response().View(), root) || !root->isObject()) return 0;
  std::string message;
  if (operator_api::TextMember(*root, "message", &message)) SetLastMessage(GString::FromUtf8(message));
  return request.Status();
}

int32_t UploadManager::CallApi(const char* operation, const GRingArray<GNameValue>& fields, Json::Value* root,
                               GHttpRequest** inFlight, std::mutex* inFlightLock) {
  const PellamSettings settings = Settings();
  GHttpRequest request;
  request.Open(GString::FromUtf8(settings.apiBase + "/develoapi/video/" + operation), u"POST", false,
               nullptr, nullptr);
  request.SetFixedHeadersFirst(true);
  request.SetTimeouts(settings.connectTimeoutMs, settings.stallTimeoutMs);
  request.SetDeadline(settings.apiDeadlineMs);
  request.SetMaxResponseBytes(kMaxReplyBytes);
  for (int32_t i = 0; i < fields.Count(); ++i) request.SetParam(fields[i].name, fields[i].value);
  if (!SignRequest(request)) {
    std::lock_guard lock(m_settingsLock);
    // A header the request refused (a line break in the key): nothing goes
    // out half signed.
    if (!m_appKey.IsEmpty() && !m_appSecret.IsEmpty()) return 0;
  }
  // The request lives on this stack frame, so it is published and withdrawn under the caller's
  // lock. Whoever cancels it must hold that lock while using the pointer.
  if (inFlight) {
    std::lock_guard lock(*inFlightLock);
    *inFlight = &request;
  }
  request.Send(GBuffer());
  if (inFlight) {
    std::lock_guard lock(*inFlightLock);
    *inFlight = nullptr;
  }
  return ParseApiReply(request, root);
}

namespace {
GRingArray<GNameValue> TokenAndId(const GString& token, const GString& fileId) {
  GRingArray<GNameValue> fields;
  fields.PushBack(GNameValue{u"token", token});
  fields.PushBack(GNameValue{u"fileid", fileId});
  return fields;
}
}  // namespace

bool UploadManager::DeleteVideo(const GString& fileId) {
  Json::Value root;
  return CallApi("delete", TokenAndId(ApiToken(), fileId), &root) == 200;
}

bool UploadManager::SetInfo(const GString& fileId, int32_t value, const GString* text) {
  {
    std::lock_guard lock(m_textLock);
    m_videoInfo.url = GString();
  }
  GRingArray<GNameValue> fields;
  fields.PushBack(GNameValue{u"token", ApiToken()});
  fields.PushBack(GNameValue{u"fileid", text ? *text : fileId});
  fields.PushBack(GNameValue{u"content", fileId});
  Json::Value root;
  return CallApi("setinfo", fields, &root) == 200;
}

bool UploadManager::GetUrl(const GString& fileId) {
  {
    // Cleared first, so a failed call leaves no earlier url behind. The lock is not held while the
    // request runs.
    std::lock_guard lock(m_textLock);
    m_videoInfo.url = GString();
  }
  Json::Value root;
  if (CallApi("geturl", TokenAndId(ApiToken(), fileId), &root) != 200) return false;
  std::string url;
  operator_api::TextMember(root, "data", &url);
  std::lock_guard lock(m_textLock);
  m_videoInfo.url = GString::FromUtf8(url);
  return true;
}

bool UploadManager::GetInfo(const GString& fileId) {
  Json::Value root;
  if (CallApi("getinfo", TokenAndId(ApiToken(), fileId), &root) != 200) return false;
  std::lock_guard lock(m_textLock);
  GString url = m_videoInfo.url;
  FillVideoInfo(operator_api::ObjectMember(root, "data"), &m_videoInfo);
  m_videoInfo.url = url;
  return true;
}

VideoInfo UploadManager::CopyVideoInfo() {
  std::lock_guard lock(m_textLock);
  return m_videoInfo;
}

// ---- resume file ------------------------------------------------------------------

void UploadManager::Restore(const GString& readPath, const GString& writePath) {
  // Held to the end of the method, so the destructor waits for it and then finds the jobs added
  // here.
  std::lock_guard writerLock(m_writerLock);
  // One writer per process; a second call finds it in place.
  if (m_writer || m_closing.load()) return;
  if (readPath.IsEmpty() && writePath.IsEmpty()) return;
  const PellamSettings settings = Settings();
  // Started by StartWriter, which needs m_writerLock and so cannot begin a pass before the records
  // have been read.
  m_writer = new CUBkPointContinuingly(this, readPath, writePath, settings.writerMs);
  bool countDamaged = false;
  const int32_t count = readPath.IsEmpty() ? 0 : m_writer->JobCount(&countDamaged);
  if (countDamaged) Callback(u"", 0, 0, 0, u"Resume record is damaged!");
  for (int32_t n = 0; n < count; ++n) {
    ResumeJob record;
    std::string reason;
    if (!m_writer->ReadJob(n, &record, &reason)) {
      GString fileId;
      int64_t size = 0;
      // Gets an id and size for the report; record 2 is the member "File2". The records after a
      // damaged one are still restored.
      DescribeRecord(m_writer->Document()["File" + std::to_string(n)], &fileId, &size);
      fprintf(stderr, "Pellam: resume record %d not restored: %s\n", int(n), reason.c_str());
      Callback(fileId.Text(), 0, 0, size, u"Resume record is damaged!");
      continue;
    }
    auto* job = new CUploadFile(this, GString(), ApiToken());
    job->Resume(record);
    job->Report(nullptr);
    GAutoLock lock(m_lock);
    m_jobs.PushBack(job);
    job->StartThreads();
  }
}

void UploadManager::StartWriter() {
  std::lock_guard lock(m_writerLock);
  if (m_writer && !m_writer->IsRunning()) m_writer->Start();
}

// StopUpload and Reap remove a job under m_lock before they delete it, so no listed job can vanish
// while its snapshot is taken. One-shot jobs are not included.
std::vector<ResumeJob> UploadManager::UnfinishedJobs() {
  GAutoLock lock(m_lock);
  std::vector<ResumeJob> jobs;
  for (int32_t i = 0; i < m_jobs.Count(); ++i)
    if (m_jobs[i]->State() != 3) jobs.push_back(m_jobs[i]->Snapshot());
  return jobs;
}
