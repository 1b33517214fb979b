// GHttpRequest: one HTTP or HTTPS request at a time (libcurl underneath),
// blocking on the caller's thread, or on the object's own thread with a
// completion callback. Form parameters go into the query for GET and into an
// URL-encoded or multipart body for POST.
//
// The request thread reads and writes the object without a lock: while it
// runs, the changing operations refuse from other threads and work only from
// the request thread itself (the callback may prepare the next request).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/gringarray.h"
#include "base/gstring.h"
#include "base/gthread.h"
#include "base/net/gurl.h"
#include "platform/os/wintypes.h"

// WinINet error numbers the request reports in LastError().
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

class GHttpRequest : public GThread {
 public:
  // ok = 0 when no complete response was read (connection, sending or
  // reading failed, or the request was cancelled), 1 otherwise.
  using DoneCallback = void (*)(GHttpRequest* request, int32_t ok, void* user);

  enum RequestState : int32_t {
    kConnecting = 0,  // connecting and sending
    kReceiving = 1,
    kDone = 2,
    kFailed = 3,
    kCancelled = 4,
  };

  static constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
  static constexpr const char* kBoundary = "XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ";
  static constexpr uint32_t kDefaultConnectTimeoutMs = 30000;
  static constexpr uint32_t kDefaultStallTimeoutMs = 60000;
  static constexpr int32_t kMaxRedirects = 10;
  static constexpr int64_t kDefaultMaxResponseBytes = 64 << 20;
  static constexpr uint32_t kDefaultMinBytesPerSecond = 64;

  GHttpRequest();
  ~GHttpRequest() override;

  // Ends an ended request thread; empties URL, lists, texts, body, response;
  // zeroes state, callback, keep-alive, date, status and the last error, and
  // closes a kept connection.
  void Reset();

  // Parses the URL without percent-decoding and keeps method and callback
  // (null callback: Send blocks). Keep-alive is off with the first form.
  // False while another thread's request runs, or for a URL that does not
  // parse (the request then fails with ERROR_INTERNET_INVALID_URL).
  bool Open(const GString& url, const GString& method, DoneCallback callback, void* user);
  bool Open(const GString& url, const GString& method, bool keepAlive, DoneCallback callback,
            void* user);

  // Empty name: empties the list. A parameter of that name (any case) gets
  // the value, or goes when the value is empty. A new name needs a value.
  bool SetParam(const GString& name, const GString& value);
  // The same rules on the header list, which keeps the order in which names
  // were first set. Refuses a name or value holding CR, LF or a zero
  // character, and a name holding ':' or a blank.
  bool SetHeader(const GString& name, const GString& value);
  // Marks the parameter name (value = fileName) as the file part of a
  // multipart body; its content is the body given to Send. An empty file
  // name removes the parameter; an empty name or file name unmarks.
  bool SetFileParam(const GString& name, const GString& fileName);

  // Sends the request with the body. Without a callback: runs on this
  // thread and returns true when a complete response was read. With one:
  // starts the request thread and returns whether it started. False while
  // a request thread runs (on that thread too).
  bool Send(const GBuffer& body);

  // Send with the body read from a file as the request goes out: length
  // bytes from offset of the open descriptor fd (read with pread, so the
  // descriptor's position is not used), straight into the library's send
  // buffer, never held whole. The descriptor must stay open until the
  // request ends. Refused (ERROR_INVALID_PARAMETER) for a negative fd,
  // offset or length and for a POST with form parameters. A read that fails
  // or ends early fails the request with ERROR_READ_FAULT.
  bool SendFileRange(int fd, int64_t offset, int64_t length);

  // Ends the request in progress from any thread: a blocking Send returns
  // false, the callback gets ok = 0, the state becomes kCancelled and the
  // last error ERROR_INTERNET_OPERATION_CANCELLED. No effect when idle.
  void Cancel();

  uint32_t run() override;

  // Time-outs of every request: for the connection to be made, and for the
  // time without any byte moving in either direction. 0 = the default.
  void SetTimeouts(uint32_t connectMs, uint32_t stallMs);
  // A transfer that moves fewer than bytesPerSecond on average over a stall
  // window fails with ERROR_INTERNET_TIMEOUT, so a peer that trickles ends
  // too. 0 = the default; a byte per window is always required.
  void SetMinimumSpeed(uint32_t bytesPerSecond);
  // The longest a whole request may take, redirects included; 0 = no limit.
  void SetDeadline(uint32_t totalMs);
  // The largest response body kept; a longer one fails with
  // ERROR_NOT_ENOUGH_MEMORY and nothing of it is kept. 0 = the default.
  void SetMaxResponseBytes(int64_t bytes);
  // Puts "Connection", "Accept-Language" and "Accept" before the caller's
  // headers, as the upload library sends them; by default they follow.
  void SetFixedHeadersFirst(bool on) { m_fixedHeadersFirst = on; }
  // The CA certificates (PEM file) that peers are verified against, for the
  // whole process; empty = the system's store.
  static void SetCaBundle(const GString& path);

  // Results, read after the end of a request.
  int32_t Status() const { return m_status; }  // 0 when no complete response came
  const GBuffer& Response() const { return m_response; }
  const SYSTEMTIME& ResponseDate() const { return m_responseDate; }
  uint32_t LastError() const { return m_lastError; }
  int32_t State() const { return m_state.load(); }

  const GUrl& Url() const { return m_url; }
  const GString& Method() const { return m_method; }
  bool KeepAlive() const { return m_keepAlive != 0; }
  const GRingArray<GNameValue>& Params() const { return m_params; }
  const GRingArray<GNameValue>& Headers() const { return m_headers; }

 private:
  struct Session;  // the library's handles: kept between requests with keep-alive

  bool MayChange();
  bool OpenConnection();
  bool SendRequest();
  bool Transfer();
  bool TransferOnce(std::chrono::steady_clock::time_point deadline);
  void AcknowledgeAtOnce(Session& s);
  bool FollowRedirect(const char* location, int32_t& hops);
  void CloseSession();
  bool Fail(uint32_t error);

  GUrl m_url;
  GRingArray<GNameValue> m_params;
  GRingArray<GNameValue> m_headers;
  GBuffer m_body;
  GString m_method;
  GString m_filePartName;
  GBuffer m_response;
  std::atomic<int32_t> m_state{kConnecting};
  DoneCallback m_callback = nullptr;
  void* m_user = nullptr;
  int32_t m_keepAlive = 0;
  SYSTEMTIME m_responseDate{};
  int32_t m_status = 0;
  std::unique_ptr<Session> m_session;
  uint32_t m_lastError = 0;

  bool m_fixedHeadersFirst = false;
  uint32_t m_connectTimeoutMs = kDefaultConnectTimeoutMs;
  uint32_t m_stallTimeoutMs = kDefaultStallTimeoutMs;
  uint32_t m_minBytesPerSecond = kDefaultMinBytesPerSecond;
  uint32_t m_deadlineMs = 0;
  int64_t m_maxResponseBytes = kDefaultMaxResponseBytes;
  std::atomic<bool> m_cancel{false};
  std::mutex m_sessionLock;  // guards m_session against Cancel's wake-up
  bool m_urlValid = true;
  // The body of SendFileRange; fd -1 when the body is m_body.
  int m_bodyFile = -1;
  int64_t m_bodyFileOffset = 0;
  int64_t m_bodyFileLength = 0;
};

// Reads an HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT". False when the
// zone is not GMT or a field is out of range. Day of week and month come from
// the leading letters of their names (7 and 12 when none matches).
bool ParseHttpDate(const char* text, SYSTEMTIME* date);
