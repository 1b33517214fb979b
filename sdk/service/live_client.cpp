// CLiveService: the client of the operator's live service (output 3). The
// live id request blocks its caller; state reports, the upload path and the
// thumbnail run on their own request objects' threads.
#include <json/value.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "base/glogger.h"
#include "base/net/ghttprequest.h"
#include "base/net/gurl.h"
#include "encoder/ferrox.h"
#include "platform/os/tick.h"
#include "sdk/service/live_client.h"
#include "sdk/service/operator_api.h"

namespace {

bool IsHttpUrl(const GUrl& url) {
  return (url.m_scheme.CompareNoCase("http") == 0 || url.m_scheme.CompareNoCase("https") == 0) &&
         !url.m_host.IsEmpty();
}

// Scheme, host and application only: the stream key never reaches the log.
std::u16string LoggableUrl(const GUrl& url) {
  std::u16string shown = url.m_scheme.ToU16() + u"://" + url.m_host.ToU16();
  std::u16string path = url.m_path.ToU16();
  while (!path.empty() && path[0] == u'/') path.erase(0, 1);
  const size_t slash = path.find(u'/');
  // Without a second segment the path is the stream name, not the application.
  if (slash != std::u16string::npos && slash > 0) shown += u"/" + path.substr(0, slash);
  return shown;
}

// The service answers with small JSON documents.
constexpr int64_t kMaxReplyBytes = 4 << 20;

class CLiveService final : public ILiveClient {
 public:
  CLiveService(IFerrox* encoder, const LiveServiceOptions& options)
      : m_encoder(encoder), m_options(options), m_seed(GetTickCount()) {
    for (GHttpRequest* r : {&m_pathRequest, &m_thumbRequest, &m_reportRequest}) {
      r->SetTimeouts(options.connectTimeoutMs, options.stallTimeoutMs);
      r->SetMaxResponseBytes(kMaxReplyBytes);
    }
    m_pathRequest.SetDeadline(options.requestDeadlineMs);
    m_reportRequest.SetDeadline(options.requestDeadlineMs);
    m_thumbRequest.SetDeadline(options.thumbnailDeadlineMs);
  }

  ~CLiveService() override {
    SetEventCallback(nullptr, nullptr);
    for (GHttpRequest* r : {&m_pathRequest, &m_thumbRequest, &m_reportRequest}) r->Cancel();
  }

  int SetCloudService(const char16_t* apiBase, const char* appKey, const char* appSecret) override {
    GString base(apiBase ? apiBase : u"");
    GUrl url;
    if (!url.Parse(base, false) || !IsHttpUrl(url)) return 0;
    std::u16string text = base.ToU16();
    while (!text.empty() && text.back() == u'/') text.pop_back();
    std::lock_guard lock(m_lock);
    m_apiBase = std::move(text);
    m_appKey = appKey ? appKey : "";
    m_appSecret = appSecret ? appSecret : "";
    return 1;
  }

  const char16_t* GetRtmpUrl(const char16_t* userId, const char16_t* title,
                             const char16_t* description) override {
    if (!HasKey()) return Refuse(u"未设置直播服务");
    const std::u16string uid = userId ? userId : u"";
    for (size_t i = 0; i < uid.size(); ++i) {
      const char16_t c = uid[i];
      if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) {
        Log(u"[SDK]GetRtmpUrl, UID 格式错误!");
        return Refuse(u"UID 格式错误");
      }
      if (i == 32) {
        Log(u"[SDK]GetRtmpUrl, UID 太长!");
        return Refuse(u"UID 太长");
      }
    }
    if (!title || !title[0]) return Refuse(u"直播标题为空");

    GHttpRequest request;
    request.SetTimeouts(m_options.connectTimeoutMs, m_options.stallTimeoutMs);
    request.SetDeadline(m_options.requestDeadlineMs);
    request.SetMaxResponseBytes(kMaxReplyBytes);
    if (!request.Open(GString(Base() + u"/api/live/getliveid"), u"POST", nullptr, nullptr) ||
        !SignRequest(request))
      return Refuse(u"无法发出直播服务请求");
    {
      std::lock_guard lock(m_lock);
      m_userId = uid;
      m_title = title;
      m_description = description ? description : u"";
      m_liveId.clear();
      m_rtmpUrl.clear();
    }

    int kbps = 0;
    int width = 0, height = 0;
    if (m_encoder) {
      m_encoder->GetBitrate(nullptr, &kbps, nullptr, nullptr);
      width = m_encoder->GetWidth();
      height = m_encoder->GetHeight();
    }
    Json::Value body(Json::objectValue);
    body["uid"] = GString(uid).Utf8();
    body["title"] = GString(title).Utf8();
    body["content"] = GString(description ? description : u"").Utf8();
    body["encode"] = "";
    body["os"] = "0";
    body["bitrate"] = kbps;
    body["scale"] = std::to_string(width) + "/" + std::to_string(height);
    if (!request.Send(GBuffer::FromString(operator_api::WriteCompact(body)))) {
      Log(u"[SDK]GetRtmpUrl, http error!");
      return Refuse(u"连接直播服务失败");
    }

    Json::Value root;
    std::u16string message;
    const int code = ReadReply(request, &root, &message);
    if (code != 200) {
      Log(u"[SDK]GetRtmpUrl, error=%s", message.c_str());
      // The refusal's own message; one without a message is named by its
      // code, a reply that cannot be read as such.
      if (!message.empty()) return nullptr;
      if (code == 0) return Refuse(u"直播服务的回复无法读取");
      const std::string number = std::to_string(code);
      return Refuse(u"直播服务拒绝了请求 (代码 " + std::u16string(number.begin(), number.end()) + u")");
    }
    const Json::Value& data = operator_api::ObjectMember(root, "data");
    const GString liveId = GString::FromUtf8(operator_api::TextOr(data, "liveid"));
    const GString rtmpUrl = GString::FromUtf8(operator_api::TextOr(data, "rtmpurl"));
    GUrl url;
    const bool parsed = url.Parse(rtmpUrl, false);
    std::lock_guard lock(m_lock);
    m_liveId = liveId.ToU16();
    if (!parsed || url.m_scheme.CompareNoCase("rtmp") != 0 || url.m_host.IsEmpty() || url.m_path.IsEmpty() ||
        url.m_path.Equals(u"/")) {
      Log(u"[SDK]GetRtmpUrl, Url error=%s", parsed ? LoggableUrl(url).c_str() : u"");
      m_rtmpUrl.clear();
      // The reply's message spoke of success; the live cannot start.
      m_lastError = u"直播服务没有给出可用的直播地址";
      return nullptr;
    }
    m_rtmpUrl = rtmpUrl.ToU16();
    return m_rtmpUrl.c_str();
  }

  int ReportLiveStatus(int status) override {
    const std::u16string liveId = LiveIdCopy();
    if (!HasKey() || liveId.empty()) return 0;
    std::lock_guard kind(m_reportKind);
    // The end of a run must reach the service, or it believes the live goes
    // on: that report waits for the one in flight, at most its time-outs.
    if ((status == 4 || status == 1) && m_reportRequest.IsRunning() && !m_reportRequest.IsCurrentThread())
      m_reportRequest.Wait(RequestLimitMs());
    Json::Value body(Json::objectValue);
    body["liveid"] = GString(liveId).Utf8();
    body["status"] = status;
    const int result = StartRequest(m_reportRequest, u"/api/live/setliveid", body);
    Log(u"[SDK]ReportLiveStatus 报告直接状态：%d, Ret=%d!", status, result);
    return result;
  }

  int GetUploadPath() override {
    const std::u16string liveId = LiveIdCopy();
    if (!HasKey() || liveId.empty()) return 0;
    std::lock_guard kind(m_pathKind);
    Json::Value body(Json::objectValue);
    body["liveid"] = GString(liveId).Utf8();
    return StartRequest(m_pathRequest, u"/api/live/getuploadpath", body);
  }

  int UploadThumbnail(const void* jpeg, int byteCount) override {
    std::u16string liveId, path;
    {
      std::lock_guard lock(m_lock);
      liveId = m_liveId;
      path = m_uploadPath;
    }
    if (!HasKey() || liveId.empty() || path.empty() || !jpeg || byteCount <= 0) return 0;
    // The path comes from the service, and signed data goes there: only
    // over http or https.
    GUrl url;
    if (!url.Parse(GString(path), false) || !IsHttpUrl(url)) {
      Log(u"[SDK]UploadThumbnail, upload path refused: %s", url.m_scheme.Text());
      return 0;
    }
    std::lock_guard kind(m_thumbKind);
    GHttpRequest& r = m_thumbRequest;
    r.Reset();
    if (!r.Open(GString(path), u"POST", &CLiveService::OnRequestDone, this) || !SignRequest(r) ||
        !r.SetParam(u"liveid", GString(liveId)) || !r.SetFileParam(u"upfile", u"thumb.jpg"))
      return 0;
    return r.Send(GBuffer(jpeg, byteCount)) ? 1 : 0;
  }

  void SetEventCallback(EventCallback callback, void* user) override {
    std::lock_guard lock(m_callbackLock);
    m_callback = callback;
    m_callbackUser = user;
  }

  const char16_t* LastError() override {
    std::lock_guard lock(m_lock);
    return m_lastError.c_str();
  }
  void SetLastError(const char16_t* text) override {
    std::lock_guard lock(m_lock);
    m_lastError = text ? text : u"";
  }
  const char16_t* LiveId() override {
    std::lock_guard lock(m_lock);
    return m_liveId.c_str();
  }
  const char16_t* UploadPath() override {
    std::lock_guard lock(m_lock);
    return m_uploadPath.c_str();
  }
  bool HasRunIdentity() override {
    std::lock_guard lock(m_lock);
    return !m_userId.empty() && !m_liveId.empty() && !m_rtmpUrl.empty();
  }
  void ClearRun() override {
    std::lock_guard lock(m_lock);
    m_userId.clear();
    m_liveId.clear();
    m_rtmpUrl.clear();
  }

 private:
  template <class... Args>
  void Log(const char16_t* format, Args... args) {
    if (GLogger* log = m_encoder ? m_encoder->GetLogger() : nullptr) GLogger::Printf(log, format, args...);
  }

  // A failed live-id request leaves a text that says so, never the
  // success message of an earlier reply.
  const char16_t* Refuse(const std::u16string& text) {
    std::lock_guard lock(m_lock);
    m_lastError = text;
    return nullptr;
  }

  bool HasKey() {
    std::lock_guard lock(m_lock);
    return !m_appKey.empty() && !m_appSecret.empty() && !m_apiBase.empty();
  }
  std::u16string Base() {
    std::lock_guard lock(m_lock);
    return m_apiBase;
  }
  std::u16string LiveIdCopy() {
    std::lock_guard lock(m_lock);
    return m_liveId;
  }

  uint32_t RequestLimitMs() const {
    const uint32_t connect = m_options.connectTimeoutMs ? m_options.connectTimeoutMs
                                                        : GHttpRequest::kDefaultConnectTimeoutMs;
    const uint32_t stall =
        m_options.stallTimeoutMs ? m_options.stallTimeoutMs : GHttpRequest::kDefaultStallTimeoutMs;
    const uint32_t limit = m_options.requestDeadlineMs ? std::min(m_options.requestDeadlineMs, connect + stall)
                                                        : connect + stall;
    return limit + 1000;
  }

  // The four headers; 1 only when all were taken, else nothing may be sent.
  int SignRequest(GHttpRequest& request) {
    std::string key, secret;
    uint32_t nonce;
    {
      std::lock_guard lock(m_lock);
      key = m_appKey;
      secret = m_appSecret;
      nonce = uint32_t(operator_api::NextRand(&m_seed));
    }
    operator_api::SignedHeaders headers;
    if (!operator_api::Sign(key, secret, nonce, operator_api::UnixTimeNow(), &headers)) return 0;
    if (!operator_api::SetSignedHeaders(request, headers)) return 0;
    std::lock_guard lock(m_lock);
    m_lastError.clear();
    return 1;
  }

  // The reply's code; its message becomes the last error text.
  int ReadReply(const GHttpRequest& request, Json::Value* root, std::u16string* message = nullptr) {
    std::lock_guard lock(m_lock);
    GString text(m_lastError);
    const int code = operator_api::ReadReply(request.Response().View(), root, &text);
    m_lastError = text.ToU16();
    if (message) *message = m_lastError;
    return code;
  }

  // Called with the kind's lock held. 0 while a request of the kind runs.
  int StartRequest(GHttpRequest& r, const char16_t* path, const Json::Value& body) {
    r.Reset();
    if (!r.Open(GString(Base() + path), u"POST", &CLiveService::OnRequestDone, this) || !SignRequest(r))
      return 0;
    return r.Send(GBuffer::FromString(operator_api::WriteCompact(body))) ? 1 : 0;
  }

  void RaiseEvent(int kind, int flag) {
    std::lock_guard lock(m_callbackLock);
    if (m_callback) m_callback(kind, flag, m_callbackUser);
  }

  static void OnRequestDone(GHttpRequest* request, int32_t ok, void* user) {
    auto* self = static_cast<CLiveService*>(user);
    if (request == &self->m_pathRequest) {
      if (ok) {
        Json::Value root;
        if (self->ReadReply(*request, &root) == 200) {
          const std::string path = operator_api::TextOr(operator_api::ObjectMember(root, "data"), "path");
          std::lock_guard lock(self->m_lock);
          self->m_uploadPath = GString::FromUtf8(path).ToU16();
          self->m_failures = 0;
        } else {
          ok = 0;
        }
      } else {
        self->Log(u"[SDK]Get http error %08X(%d), st=%d!", request->LastError(), int(request->LastError()),
                  int(request->State()));
      }
      self->RaiseEvent(1, ok);
    } else if (request == &self->m_thumbRequest) {
      Json::Value root;
      self->ReadReply(*request, &root);
    } else if (request == &self->m_reportRequest) {
      bool failed = request->Status() >= 400;
      if (!failed) {
        Json::Value root;
        failed = self->ReadReply(*request, &root) != 200;
      }
      int failures;
      {
        std::lock_guard lock(self->m_lock);
        failures = self->m_failures = failed ? self->m_failures + 1 : 0;
      }
      if (failures >= 2) self->RaiseEvent(2, 0);
    }
  }

  IFerrox* const m_encoder;
  const LiveServiceOptions m_options;

  // Guards every text, the key, the seed and the failure count: they are
  // met by the host's, the record, the encoder's, the compressor's and the
  // request threads. Texts handed out stay valid until they next change.
  std::mutex m_lock;
  std::string m_appKey;
  std::string m_appSecret;
  std::u16string m_apiBase;
  std::u16string m_lastError;
  std::u16string m_userId, m_title, m_description;
  std::u16string m_liveId, m_rtmpUrl, m_uploadPath;
  uint32_t m_seed;
  int32_t m_failures = 0;

  // Held while the callback runs, so that none runs after it was taken away.
  std::mutex m_callbackLock;
  EventCallback m_callback = nullptr;
  void* m_callbackUser = nullptr;

  // One request object a kind; its lock orders the threads that start one.
  std::mutex m_pathKind, m_thumbKind, m_reportKind;
  GHttpRequest m_pathRequest;
  GHttpRequest m_thumbRequest;
  GHttpRequest m_reportRequest;
};

}  // namespace

ILiveClient* CreateLiveService(IFerrox* encoder, const LiveServiceOptions& options) {
  return new CLiveService(encoder, options);
}

ILiveClient* CreateKeylessLiveClient() { return new CLiveService(nullptr, {}); }
