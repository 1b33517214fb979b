#include "base/net/ghttprequest.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os/codepage.h"
#include "platform/os/lasterror.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Largest response a GBuffer holds.
constexpr int64_t kLargestResponseBytes = int64_t(INT32_MAX) - 64;
constexpr int64_t kFirstResponseBytes = 64 * 1024;
constexpr int kPollMs = 100;
constexpr long kFileSendBufferBytes = 256 * 1024;

std::once_flag g_curlInit;
std::mutex g_caLock;
std::string g_caBundle;

// A method is an HTTP token: it goes into the request line as it stands.
bool IsToken(const GString& text) {
  if (text.IsEmpty()) return false;
  for (int32_t i = 0; i < text.Length(); ++i) {
    char16_t c = text.CharAt(i);
    if (c <= 0x20 || c >= 0x7F || strchr("\"(),/:;<=>?@[\\]{}", int(c))) return false;
  }
  return true;
}

bool HostIsUsable(const GString& host) {
  if (host.IsEmpty()) return false;
  bool ipv6 = false;
  for (int32_t i = 0; i < host.Length(); ++i) ipv6 = ipv6 || host.CharAt(i) == u':';
  for (int32_t i = 0; i < host.Length(); ++i) {
    char16_t c = host.CharAt(i);
    bool digit = c >= u'0' && c <= u'9';
    bool hex = digit || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (ipv6) {
      if (!hex && c != u':' && c != u'.') return false;
    } else if (!(digit || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-' ||
                 c == u'.' || c == u'_' || c == u'~' || c >= 0x80)) {
      return false;
    }
  }
  return true;
}

bool HasLineBreakOrZero(const GString& text) {
  for (int32_t i = 0; i < text.Length(); ++i) {
    char16_t c = text.CharAt(i);
    if (c == u'\r' || c == u'\n' || c == 0) return true;
  }
  return false;
}

std::string Ansi(const GString& text) {
  std::string out;
  os::WideToMultiByte(0, text.Text(), size_t(text.Length()), out);
  return out;
}

// A name inside a quoted multipart header parameter: CR, LF and '"' are
// written as escapes, as browsers do, so no text can end the header.
std::string QuotedPartName(const GString& text) {
  std::string out;
  for (char c : text.Utf8()) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '"') {
      out += "%22";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Scheme, host and port of an absolute URL, the way curl reads it; empty
// when it does not parse.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin OriginOf(const char* url) {
  Origin origin;
  CURLU* parsed = curl_url();
  if (!parsed) return origin;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK) {
    const std::pair<CURLUPart, std::string*> parts[] = {
        {CURLUPART_SCHEME, &origin.scheme}, {CURLUPART_HOST, &origin.host}, {CURLUPART_PORT, &origin.port}};
    for (const auto& [part, text] : parts) {
      char* value = nullptr;
      if (curl_url_get(parsed, part, &value, CURLU_DEFAULT_PORT) == CURLUE_OK && value) {
        *text = value;
        for (char& c : *text) c = char(tolower(static_cast<unsigned char>(c)));
      }
      curl_free(value);
    }
  }
  curl_url_cleanup(parsed);
  return origin;
}

int32_t IndexOfName(const GRingArray<GNameValue>& list, const GString& name) {
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list[i].name.Compare(name, 0) == 0) return i;
  return -1;
}

// SetParam and SetHeader share the list rules.
bool SetListItem(GRingArray<GNameValue>& list, const GString& name, const GString& value) {
  if (name.IsEmpty()) {
    list.Clear();
    return true;
  }
  int32_t index = IndexOfName(list, name);
  if (index >= 0) {
    if (value.IsEmpty()) {
      list.RemoveAt(index);
    } else {
      list[index].value = value;
    }
    return true;
  }
  if (value.IsEmpty()) return false;
  return list.PushBack(GNameValue{name, value}) >= 0;
}

uint32_t MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_HTTP_INVALID_SERVER_RESPONSE;  // not HTTP/1.x
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_COULDNT_RESOLVE_HOST: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PEER_FAILED_VERIFICATION: return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_ABORTED_BY_CALLBACK: return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

}  // namespace

struct GHttpRequest::Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;  // easy is in multi
  curl_slist* headers = nullptr;
  // The library's own headers alone: what goes to another origin.
  curl_slist* ownHeaders = nullptr;
  std::string url;
  Origin origin;         // of the URL the request was opened with
  std::string formBody;  // the body built from the parameters, when there is one
  // The body as it arrives: grown by doubling, used bytes apart, so that it
  // moves into the response at the end without a copy.
  GBuffer response;
  int64_t responseBytes = 0;
  int64_t maxResponseBytes = kDefaultMaxResponseBytes;
  std::string date;
  bool responseTooLarge = false;
  uint64_t receivedBytes = 0;
  GHttpRequest* owner = nullptr;
  // A body read from a file as it goes out.
  int bodyFile = -1;
  int64_t bodyOffset = 0;
  int64_t bodyLength = 0;
  int64_t bodyPosition = 0;
  bool bodyReadFailed = false;
  // Bytes of the request after its header, and whether the peer's reply is
  // acknowledged at once (see TransferOnce).
  int64_t requestBodyBytes = 0;
  bool quickAck = false;
  // The connection's socket, from its creation to its closing.
  curl_socket_t socket = CURL_SOCKET_BAD;

  ~Session() {
    Detach();
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(ownHeaders);
  }
  void Detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }
  void StartRequest() {
    curl_slist_free_all(headers);
    curl_slist_free_all(ownHeaders);
    headers = ownHeaders = nullptr;
    formBody.clear();
    response.Clear();
    responseBytes = 0;
    date.clear();
    responseTooLarge = false;
    receivedBytes = 0;
    bodyFile = -1;
    bodyOffset = bodyLength = bodyPosition = 0;
    bodyReadFailed = false;
    requestBodyBytes = 0;
    quickAck = false;
  }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Session*>(user);
    const int64_t wanted = std::min<int64_t>(int64_t(size * count), self->bodyLength - self->bodyPosition);
    int64_t done = 0;
    while (done < wanted) {
      const ssize_t n = pread(self->bodyFile, buffer + done, size_t(wanted - done),
                              off_t(self->bodyOffset + self->bodyPosition + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Unreadable, or the file is shorter than it was: the body cannot be sent.
        self->bodyReadFailed = true;
        return CURL_READFUNC_ABORT;
      }
      done += n;
    }
    self->bodyPosition += done;
    return size_t(done);
  }

  static int OnSocketMade(void* user, curl_socket_t socket, curlsocktype) {
    static_cast<Session*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
  }
  static int OnSocketClosing(void* user, curl_socket_t socket) {
    auto* self = static_cast<Session*>(user);
    if (self->socket == socket) self->socket = CURL_SOCKET_BAD;
    return close(socket);
  }

  // libcurl sends a body again after a redirect or on a fresh connection.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Session*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > self->bodyLength) return CURL_SEEKFUNC_FAIL;
    self->bodyPosition = int64_t(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Session*>(user);
    size_t n = size * count;
    self->receivedBytes += n;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a redirect or an interim 1xx): its own headers.
      self->date.clear();
      self->owner->m_state.store(kReceiving);
    } else if (line.size() >= 5 && strncasecmp(line.data(), "date:", 5) == 0) {
      line.remove_prefix(5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      self->date.assign(line);
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Session*>(user);
    size_t n = size * count;
    self->receivedBytes += n;
    const int64_t needed = self->responseBytes + int64_t(n);
    if (needed > self->maxResponseBytes) {
      self->responseTooLarge = true;
      return 0;
    }
    if (needed > self->response.Length()) {
      int64_t grown = std::max<int64_t>(self->response.Length() * 2, kFirstResponseBytes);
      grown = std::max(needed, std::min(grown, self->maxResponseBytes));
      if (!self->response.Resize(int32_t(grown))) {
        self->responseTooLarge = true;
        return 0;
      }
    }
    memcpy(self->response.Data() + self->responseBytes, data, n);
    self->responseBytes = needed;
    return n;
  }
  // The redirect's own body is not the response.
  void DropBody() {
    response.Clear();
    responseBytes = 0;
  }
  // Hands the body over without copying it.
  GBuffer TakeBody() {
    response.Resize(int32_t(responseBytes));
    GBuffer body = std::move(response);
    responseBytes = 0;
    return body;
  }
};

GHttpRequest::GHttpRequest() { SetPriority(kCallerPriority); }

GHttpRequest::~GHttpRequest() {
  // From another thread: end the request before the members go. From the
  // callback: the transfer is over and run() touches nothing after it.
  if (IsRunning() && !IsCurrentThread()) {
    Cancel();
    Wait(INFINITE);
  }
  CloseSession();
}

void GHttpRequest::SetCaBundle(const GString& path) {
  std::lock_guard lock(g_caLock);
  g_caBundle = path.Utf8();
}

void GHttpRequest::SetTimeouts(uint32_t connectMs, uint32_t stallMs) {
  if (!MayChange()) return;
  m_connectTimeoutMs = connectMs ? connectMs : kDefaultConnectTimeoutMs;
  m_stallTimeoutMs = stallMs ? stallMs : kDefaultStallTimeoutMs;
}

void GHttpRequest::SetMinimumSpeed(uint32_t bytesPerSecond) {
  if (!MayChange()) return;
  m_minBytesPerSecond = bytesPerSecond ? bytesPerSecond : kDefaultMinBytesPerSecond;
}

void GHttpRequest::SetDeadline(uint32_t totalMs) {
  if (!MayChange()) return;
  m_deadlineMs = totalMs;
}

void GHttpRequest::SetMaxResponseBytes(int64_t bytes) {
  if (!MayChange()) return;
  m_maxResponseBytes = bytes <= 0 ? kDefaultMaxResponseBytes : std::min(bytes, kLargestResponseBytes);
}

bool GHttpRequest::MayChange() {
  if (IsRunning()) return IsCurrentThread();
  if (!IsCurrentThread()) Wait(0);  // closes the ended thread
  return true;
}

void GHttpRequest::CloseSession() {
  // Closing the connection happens outside the lock, so that Cancel never
  // waits for it.
  std::unique_ptr<Session> closing;
  {
    std::lock_guard lock(m_sessionLock);
    closing = std::move(m_session);
  }
}

void GHttpRequest::Reset() {
  if (!MayChange()) return;
  m_url.Clear();
  m_urlValid = true;
  m_params.Clear();
  m_headers.Clear();
  m_body.Clear();
  m_bodyFile = -1;
  m_response.Clear();
  m_method = u"";
  m_filePartName = u"";
  m_state.store(kConnecting);
  m_callback = nullptr;
  m_user = nullptr;
  m_keepAlive = 0;
  m_responseDate = SYSTEMTIME{};
  m_status = 0;
  if (!IsCurrentThread()) CloseSession();
  m_lastError = 0;
}

bool GHttpRequest::Open(const GString& url, const GString& method, DoneCallback callback,
                        void* user) {
  return Open(url, method, false, callback, user);
}

bool GHttpRequest::Open(const GString& url, const GString& method, bool keepAlive,
                        DoneCallback callback, void* user) {
  if (!MayChange()) return false;
  m_url.Clear();
  m_urlValid = m_url.Parse(url, false);
  m_callback = callback;
  m_user = user;
  m_method = method;
  m_keepAlive = keepAlive ? 1 : 0;
  return m_urlValid;
}

bool GHttpRequest::SetParam(const GString& name, const GString& value) {
  if (!MayChange()) return false;
  return SetListItem(m_params, name, value);
}

bool GHttpRequest::SetHeader(const GString& name, const GString& value) {
  if (!MayChange()) return false;
  if (HasLineBreakOrZero(name) || HasLineBreakOrZero(value)) return false;
  for (int32_t i = 0; i < name.Length(); ++i) {
    char16_t c = name.CharAt(i);
    if (c == u':' || c == u' ' || c == u'\t') return false;
  }
  return SetListItem(m_headers, name, value);
}

bool GHttpRequest::SetFileParam(const GString& name, const GString& fileName) {
  if (!MayChange()) return false;
  bool ok = true;
  if (!name.IsEmpty() && !fileName.IsEmpty()) {
    ok = SetListItem(m_params, name, fileName);
    if (ok) m_filePartName = name;
  } else if (fileName.IsEmpty() && !name.IsEmpty()) {
    SetListItem(m_params, name, GString());
  }
  if (name.IsEmpty() || fileName.IsEmpty()) {
    if (!m_filePartName.IsEmpty()) SetListItem(m_params, m_filePartName, GString());
    m_filePartName = u"";
  }
  return ok;
}

bool GHttpRequest::Send(const GBuffer& body) {
  if (IsRunning()) return false;
  if (!IsCurrentThread()) Wait(0);
  m_lastError = 0;
  m_response.Clear();
  m_body = body;
  m_bodyFile = -1;
  m_cancel.store(false);
  if (m_callback) return Start();
  return run() == 0;
}

bool GHttpRequest::SendFileRange(int fd, int64_t offset, int64_t length) {
  if (IsRunning()) return false;
  if (!IsCurrentThread()) Wait(0);
  m_response.Clear();
  m_status = 0;
  if (fd < 0 || offset < 0 || length < 0 ||
      (m_method.Compare(u"POST", 1) == 0 && m_params.Count() > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  m_lastError = 0;
  m_body.Clear();
  m_bodyFile = fd;
  m_bodyFileOffset = offset;
  m_bodyFileLength = length;
  m_cancel.store(false);
  if (m_callback) return Start();
  return run() == 0;
}

void GHttpRequest::Cancel() {
  m_cancel.store(true);
  std::lock_guard lock(m_sessionLock);
  if (m_session) curl_multi_wakeup(m_session->multi);
}

bool GHttpRequest::Fail(uint32_t error) {
  m_lastError = error;
  SetLastError(error);
  return false;
}

bool GHttpRequest::OpenConnection() {
  if (m_cancel.load()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
  if (!m_urlValid || !HostIsUsable(m_url.m_host)) return Fail(ERROR_INTERNET_INVALID_URL);
  const bool secure = m_url.m_scheme.Compare(u"https", 0) == 0;
  if (!secure && !m_url.m_scheme.IsEmpty() && m_url.m_scheme.Compare(u"http", 0) != 0)
    return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  if (!IsToken(m_method)) return Fail(ERROR_INVALID_PARAMETER);

  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // A connection kept by an earlier request serves only keep-alive requests.
  if (!m_keepAlive) CloseSession();
  if (!m_session) {
    auto session = std::make_unique<Session>();
    session->multi = curl_multi_init();
    session->easy = curl_easy_init();
    if (!session->multi || !session->easy) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::lock_guard lock(m_sessionLock);
    m_session = std::move(session);
  }
  Session& s = *m_session;
  s.owner = this;
  s.StartRequest();
  curl_easy_reset(s.easy);

  if (m_method.Compare(u"GET", 1) == 0) {
    // Encoded here so that '&', '=' and '+' in a value stay part of it; the
    // request target keeps the escapes as they are.
    for (int32_t i = 0; i < m_params.Count(); ++i) {
      GBuffer name = GUrl::EncodeFormValue(m_params[i].name);
      GBuffer value = GUrl::EncodeFormValue(m_params[i].value);
      m_url.SetQueryParam(GString(name.CStr(), name.Length(), 65001),
                          GString(value.CStr(), value.Length(), 65001));
    }
    m_params.Clear();
  }

  GBuffer target = m_url.GetRequestTarget();
  std::string host = m_url.m_host.Utf8();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  s.url = (secure ? "https://" : "http://") + host + ":" + std::to_string(m_url.GetPort());
  if (target.IsEmpty() || target.CStr()[0] != '/') s.url += "/";
  s.url.append(target.CStr(), size_t(target.Length()));
  s.origin = OriginOf(s.url.c_str());
  s.maxResponseBytes = m_maxResponseBytes;

  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Transfer, which decides what goes along.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_maxResponseBytes));
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(m_connectTimeoutMs));
  // A request goes out as soon as it is written, never held for an ACK.
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Session::OnSocketMade);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &s);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Session::OnSocketClosing);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &s);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // direct: the proxy mode has no setter
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard lock(g_caLock);
    if (!g_caBundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, g_caBundle.c_str());
  }
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, m_keepAlive ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Session::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Session::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  return true;
}

bool GHttpRequest::SendRequest() {
  Session& s = *m_session;
  const bool post = m_method.Compare(u"POST", 1) == 0;
  bool haveFormBody = false;

  if (post && m_params.Count() > 0) {
    haveFormBody = true;
    if (m_filePartName.IsEmpty()) {
      for (int32_t i = 0; i < m_params.Count(); ++i) {
        if (i > 0) s.formBody += '&';
        s.formBody += GUrl::EncodeFormValue(m_params[i].name).View();
        s.formBody += '=';
        s.formBody += GUrl::EncodeFormValue(m_params[i].value).View();
      }
      if (!m_body.IsEmpty()) {
        s.formBody += '&';
        s.formBody += m_body.View();
      }
      SetHeader(u"Content-Type", u"application/x-www-form-urlencoded");
    } else {
      const std::string delimiter = std::string("--") + kBoundary;
      std::string& b = s.formBody;
      for (int32_t i = 0; i < m_params.Count(); ++i) {
        const GNameValue& p = m_params[i];
        b += delimiter + "\r\n";
        std::string_view content;
        std::string text;
        if (p.name.Compare(m_filePartName, 1) == 0 && !m_body.IsEmpty()) {
          b += "Content-Type: application/octet-stream\r\n";
          b += "Content-Disposition: form-data; name=\"" + QuotedPartName(p.name) +
               "\"; filename=\"" + QuotedPartName(p.value) + "\"\r\n\r\n";
          content = m_body.View();
        } else {
          b += "Content-Type: text/plain; charset=UTF-8\r\n";
          b += "Content-Disposition: form-data; name=\"" + QuotedPartName(p.name) + "\"\r\n\r\n";
          text = p.value.Utf8();
          content = text;
        }
        // Content holding the delimiter would end its part early and start
        // others: such a body cannot be framed with the fixed boundary.
        if (content.find(delimiter) != std::string_view::npos) {
          m_filePartName = u"";
          return Fail(ERROR_INVALID_PARAMETER);
        }
        b += content;
        b += "\r\n";
      }
      b += delimiter + "--\r\n";
      SetHeader(u"Content-Type", GString(u"multipart/form-data; boundary=") +
                                     GString(kBoundary, -1, 65001));
    }
    m_body.Clear();
  }
  m_filePartName = u"";

  SetHeader(u"Connection", m_keepAlive ? u"Keep-Alive" : u"Close");
  SetHeader(u"Accept-Language", u"zh-cn");
  SetHeader(u"Accept", u"*/*");

  const bool fileBody = m_bodyFile >= 0 && !haveFormBody;
  const char* bodyData = haveFormBody ? s.formBody.data() : m_body.CStr();
  const size_t bodyLength = haveFormBody ? s.formBody.size()
                            : fileBody  ? size_t(m_bodyFileLength)
                                        : size_t(m_body.Length());
  s.requestBodyBytes = int64_t(bodyLength);

  // The wire order of the headers.
  static const char16_t* const kFixed[] = {u"Connection", u"Accept-Language", u"Accept"};
  GRingArray<GNameValue> wire;
  if (m_fixedHeadersFirst) {
    for (const char16_t* name : kFixed) {
      int32_t index = IndexOfName(m_headers, name);
      if (index >= 0) wire.PushBack(m_headers[index]);
    }
    for (int32_t i = 0; i < m_headers.Count(); ++i) {
      bool fixed = false;
      for (const char16_t* name : kFixed) fixed = fixed || m_headers[i].name.Compare(name, 0) == 0;
      if (!fixed) wire.PushBack(m_headers[i]);
    }
  } else {
    wire = m_headers;
  }
  auto append = [this](curl_slist*& list, const char* line) {
    curl_slist* grown = curl_slist_append(list, line);
    if (!grown) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    list = grown;
    return true;
  };
  // The caller's headers go to the request's origin only; a redirect to
  // another one takes the library's own (the fixed three and the type of a
  // form body it built).
  bool haveContentType = false, haveExpect = false;
  bool ownContentType = false;
  for (int32_t i = 0; i < wire.Count(); ++i) {
    const GNameValue& h = wire[i];
    std::string line = Ansi(h.name) + ": ";
    if (h.name.Compare(u"Content-Length", 0) == 0) {
      // The length of what is sent, whatever the caller wrote.
      line += std::to_string(bodyLength);
    } else {
      line += Ansi(h.value);
    }
    const bool contentType = h.name.Compare(u"Content-Type", 0) == 0;
    bool library = contentType && haveFormBody;
    for (const char16_t* name : kFixed) library = library || h.name.Compare(name, 0) == 0;
    haveContentType = haveContentType || contentType;
    haveExpect = haveExpect || h.name.Compare(u"Expect", 0) == 0;
    ownContentType = ownContentType || (library && contentType);
    if (!append(s.headers, line.c_str())) return false;
    if (library && !append(s.ownHeaders, line.c_str())) return false;
  }
  // No header of the library's own beyond Host, User-Agent and the length.
  if (!haveContentType && !append(s.headers, "Content-Type:")) return false;
  if (!haveExpect && !append(s.headers, "Expect:")) return false;
  if (!ownContentType && !append(s.ownHeaders, "Content-Type:")) return false;
  if (!append(s.ownHeaders, "Expect:")) return false;

  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
  const std::string method = m_method.Utf8();
  if (bodyLength > 0 || post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bodyLength));
    if (fileBody) {
      s.bodyFile = m_bodyFile;
      s.bodyOffset = m_bodyFileOffset;
      s.bodyLength = m_bodyFileLength;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Session::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &s);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Session::OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &s);
      // Fewer, larger reads and sends for a large body.
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kFileSendBufferBytes);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bodyData);
    }
    if (!post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return true;
}

bool GHttpRequest::Transfer() {
  Session& s = *m_session;
  const auto deadline = m_deadlineMs ? Clock::now() + std::chrono::milliseconds(m_deadlineMs)
                                     : Clock::time_point::max();
  int32_t hops = 0;
  for (;;) {
    if (!TransferOnce(deadline)) return false;
    long code = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &location);
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (redirect && location) {
      if (!FollowRedirect(location, hops)) return false;
      continue;
    }
    m_status = int32_t(code);
    m_response = s.TakeBody();
    SYSTEMTIME date{};
    if (!s.date.empty() && ParseHttpDate(s.date.c_str(), &date)) m_responseDate = date;
    return true;
  }
}

// The next request of a redirect, the way curl follows one: 303, and 301 or
// 302 after a POST, become a GET without a body; from HTTPS only to HTTPS.
bool GHttpRequest::FollowRedirect(const char* location, int32_t& hops) {
  Session& s = *m_session;
  if (++hops > kMaxRedirects) return Fail(ERROR_HTTP_REDIRECT_FAILED);
  const Origin next = OriginOf(location);
  if (next.scheme != "http" && next.scheme != "https") return Fail(ERROR_HTTP_REDIRECT_FAILED);
  if (s.origin.scheme == "https" && next.scheme != "https")
    return Fail(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
  long code = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
  s.url = location;
  s.DropBody();
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, next == s.origin ? s.headers : s.ownHeaders);
  const bool post = m_method.Compare(u"POST", 1) == 0;
  const bool head = m_method.Compare(u"HEAD", 1) == 0;
  if ((code == 303 && !head) || ((code == 301 || code == 302) && post)) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  return true;
}

// Once the whole request is out, the reply is acknowledged as it arrives
// instead of after the delayed-ACK timer: a server that writes a reply's
// header and body separately with Nagle's algorithm on waits for that
// acknowledgement before it sends the body. Linux leaves this mode by
// itself when we send again, so it is asked for on every request.
void GHttpRequest::AcknowledgeAtOnce(Session& s) {
  if (s.socket == CURL_SOCKET_BAD) return;
  s.quickAck = true;
#if defined(TCP_QUICKACK)
  int on = 1;
  setsockopt(s.socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

bool GHttpRequest::TransferOnce(Clock::time_point deadline) {
  Session& s = *m_session;
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
  s.attached = true;
  s.quickAck = false;
  // Each transfer (a followed redirect too) sends the body from its start.
  s.bodyPosition = 0;

  // What arrived of an unfinished response stays readable, unless it was
  // refused for its size.
  auto failWith = [&](uint32_t error) {
    s.Detach();
    if (s.responseTooLarge) {
      s.DropBody();
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (s.bodyReadFailed) error = ERROR_READ_FAULT;
    m_response = s.TakeBody();
    return Fail(error);
  };
  // Progress is judged per stall window: at least a byte, and the minimum
  // speed on average, must move in each.
  const auto window = std::chrono::milliseconds(m_stallTimeoutMs);
  const uint64_t windowBytes =
      std::max<uint64_t>(1, uint64_t(m_minBytesPerSecond) * m_stallTimeoutMs / 1000);
  auto windowStart = Clock::now();
  uint64_t windowProgress = s.receivedBytes;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) return failWith(ERROR_INTERNET_INTERNAL_ERROR);
    if (running == 0) break;
    if (m_cancel.load() || StopRequested()) return failWith(ERROR_INTERNET_OPERATION_CANCELLED);

    curl_off_t sent = 0;
    curl_easy_getinfo(s.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    const uint64_t progress = s.receivedBytes + uint64_t(sent);
    if (!s.quickAck && sent >= s.requestBodyBytes) AcknowledgeAtOnce(s);
    const auto now = Clock::now();
    if (now >= deadline) return failWith(ERROR_INTERNET_TIMEOUT);
    if (now - windowStart >= window) {
      if (progress - windowProgress < windowBytes) return failWith(ERROR_INTERNET_TIMEOUT);
      windowStart = now;
      windowProgress = progress;
    }
    auto wait = std::chrono::milliseconds(kPollMs);
    if (deadline - now < wait) wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms;
    curl_multi_poll(s.multi, nullptr, 0, int(wait.count()), nullptr);
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(s.multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == s.easy) result = message->data.result;
  }
  if (result != CURLE_OK) return failWith(MapCurlError(result));
  s.Detach();
  return true;
}

uint32_t GHttpRequest::run() {
  m_state.store(kConnecting);
  m_status = 0;
  m_responseDate = SYSTEMTIME{};
  const DoneCallback callback = m_callback;
  void* const user = m_user;

  bool ok = OpenConnection() && SendRequest() && Transfer();
  if (ok) {
    m_lastError = 0;
    if (!m_keepAlive) CloseSession();
    m_state.store(kDone);
  } else {
    m_status = 0;  // no complete response
    CloseSession();
    m_state.store(m_lastError == ERROR_INTERNET_OPERATION_CANCELLED ? kCancelled : kFailed);
  }
  const uint32_t result = m_lastError;
  // The callback may destroy the object: nothing of it is touched after.
  if (callback) callback(this, ok ? 1 : 0, user);
  return result;
}

bool ParseHttpDate(const char* text, SYSTEMTIME* date) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
  if (!text || !date) return false;
  char dayName[8] = "";
  char monthName[8] = "";
  char zone[8] = "";
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Every field is bounded: a long name is cut, not written past its buffer.
  if (sscanf(text, "%7[^,]%*[^ ]%9d %7[^ ] %9d %9d:%9d:%9d %7s", dayName, &day, monthName, &year,
             &hour, &minute, &second, zone) != 8)
    return false;
  if (strcasecmp(zone, "GMT") != 0) return false;
  if (day < 1 || day > 31 || year < 1601 || year > 30827 || hour > 23 || hour < 0 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return false;

  auto match = [](const char* name, const char* full) {
    size_t n = strlen(name);
    return n > 0 && strncasecmp(name, full, n) == 0 && n <= strlen(full);
  };
  WORD dayOfWeek = 7;
  for (WORD i = 0; i < 7; ++i) {
    if (match(dayName, kDays[i])) {
      dayOfWeek = i;
      break;
    }
  }
  WORD month = 12;
  for (WORD i = 0; i < 12; ++i) {
    if (match(monthName, kMonths[i])) {
      month = WORD(i + 1);
      break;
    }
  }
  *date = SYSTEMTIME{};
  date->wYear = WORD(year);
  date->wMonth = month;
  date->wDayOfWeek = dayOfWeek;
  date->wDay = WORD(day);
  date->wHour = WORD(hour);
  date->wMinute = WORD(minute);
  date->wSecond = WORD(second);
  date->wMilliseconds = 0;
  return true;
}
