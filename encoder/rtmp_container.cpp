/*
 * Publishes FLV tags to an RTMP server from a thread of its own. TakeTags copies tag blocks into a
 * bounded backlog and wakes the thread, which pops them, sends them through librtmp and, after a
 * failed send, reconnects from within the send loop. The lock of m_flv guards the queue and the
 * replacement of m_rtmp, and is let go for network calls. Open connects before it starts the
 * thread; Close lets the queue drain, ends the thread and then frees the connection.
 */
#include "encoder/rtmp_container.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/glogger.h"
#include "encoder/output_slot.h"
#include "encoder/rtmp_url.h"
#include "platform/os/lasterror.h"
#include "platform/os/tick.h"

// The encoder library's log (logger.cpp).
GLogger* FerroxLog();
#define FLOG(...) GLogger::Printf(FerroxLog(), __VA_ARGS__)

namespace {

uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// FLV tag time: 24 bits and the extension byte as bits 24-31, signed.
int32_t TagTime(const uint8_t* tag) { return int32_t(Be24(tag + 4) | uint32_t(tag[7]) << 24); }

bool HasFileHeader(const uint8_t* bytes, int32_t size) {
  return size >= 3 && bytes[0] == 'F' && bytes[1] == 'L' && bytes[2] == 'V';
}

// The block a reconnected stream may start with: a key picture, or for a
// stream without video an audio frame.
bool IsOriginBlock(const uint8_t* b, int32_t size, bool hasVideo) {
  // Eleven bytes of tag header come first. Byte 11 is 0x17 for a key frame (1) in AVC (7), and
  // byte 12 is 1 for coded data, where 0 would be a decoder configuration.
  if (size < 13) return false;
  if (hasVideo) return b[0] == 9 && b[11] == 0x17 && b[12] == 1;
  return b[0] == 8 && b[12] == 1;
}

// The socket error of a failed send as the Win32 number a caller sees: a
// connection the peer closed or reset is 10054, a send that timed out 10060.
uint32_t SocketErrorToWin32(int error) {
  switch (error) {
    // Zero means that no errno was caught; the failure is then reported as a reset.
    case 0:
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
      return WSAECONNRESET;
    // A blocking socket with a send timeout reports its expiry as EAGAIN.
    case EAGAIN:
      return WSAETIMEDOUT;
    default: {
      uint32_t code = os::ErrnoToWin32(error);
      // An errno without a counterpart must not come out as 0, which would read as success.
      return code ? code : WSAECONNRESET;
    }
  }
}

// librtmp's log goes to ours: errors only, with the stream key of the
// connection that the calling thread works on blanked out. The socket error
// of a failed send is only known from librtmp's message about it.
thread_local const std::vector<std::string>* t_logSecrets = nullptr;
// Per thread, because the log callback is told nothing about the connection. SendQueued clears it
// before a send and reads it after a failure.
thread_local int t_sendErrno = 0;

// Puts the earlier pointer back at the end, so scopes nest: CloseRtmp on the send thread sets its
// list over the one from run. The list is not copied and must outlive the scope.
class ScopedLogSecrets {
 public:
  explicit ScopedLogSecrets(const std::vector<std::string>* secrets) : m_previous(t_logSecrets) {
    t_logSecrets = secrets;
  }
  ~ScopedLogSecrets() { t_logSecrets = m_previous; }

 private:
  const std::vector<std::string>* m_previous;
};

void LibrtmpLog(int level, const char* format, va_list args) {
  if (level > RTMP_LOGERROR || !format) return;
  // Compared with the unexpanded format string, whose first argument is a function name and whose
  // second is the errno. Only the first error is kept, since later sends on the dead connection
  // would hide the cause.
  if (t_sendErrno == 0 && std::strstr(format, "RTMP send error %d")) {
    va_list copy;
    // vsnprintf still needs args from its start, so the errno is read from a copy.
    va_copy(copy, args);
    (void)va_arg(copy, const char*);
    t_sendErrno = va_arg(copy, int);
    va_end(copy);
  }
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  std::string line(text);
  if (t_logSecrets) {
    for (const std::string& secret : *t_logSecrets) {
      if (secret.empty()) continue;
      // The search resumes behind the three stars; otherwise a secret made of asterisks would be
      // found again forever.
      for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3))
        line.replace(at, secret.size(), "***");
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  FLOG(u"librtmp: %s", GString::FromUtf8(line).Text());
}

void InstallLibrtmpLog() {
  static std::once_flag once;
  // The log level and callback of librtmp are global to the process, so one installation serves
  // every publisher.
  std::call_once(once, [] {
    RTMP_LogSetLevel(RTMP_LOGERROR);
    RTMP_LogSetCallback(&LibrtmpLog);
  });
}

// The body of one outgoing message, with the room before it that librtmp
// writes the message header into. One buffer per sending thread, grown to
// the largest tag, so that sending allocates nothing per tag.
char* PacketBody(uint32_t size) {
  struct Buffer {
    char* bytes = nullptr;
    size_t capacity = 0;
    ~Buffer() { std::free(bytes); }
  };
  thread_local Buffer buffer;
  const size_t need = size_t(size) + RTMP_MAX_HEADER_SIZE;
  if (need > buffer.capacity) {
    // Freed and allocated anew instead of resized, as the old content need not be copied. After a
    // failure the capacity is 0, so the next call tries again.
    std::free(buffer.bytes);
    buffer.bytes = static_cast<char*>(std::malloc(need));
    buffer.capacity = buffer.bytes ? need : 0;
    if (!buffer.bytes) return nullptr;
  }
  return buffer.bytes + RTMP_MAX_HEADER_SIZE;
}

std::atomic<CRtmpContainer::SentHook> g_sentHook{nullptr};
std::atomic<void*> g_sentHookUser{nullptr};

uint32_t ForwardToOwner(int32_t kind, void* param, void* user) {
  auto* slot = static_cast<OutputSlot*>(user);
  // The user pointer is the slot that MakeRtmpOutput registered; with no owner set the event is
  // dropped.
  if (slot && slot->owner) slot->owner->OnRtmpEvent(kind, param, slot);
  return 0;
}

}  // namespace

// ---- queue items ------------------------------------------------------------

RtmpQueueItem* RtmpQueueItem::Make(int64_t timestamp, int64_t presentationOffset, const uint8_t* bytes,
                                   int32_t size) {
  if (size < 0) return nullptr;
  // Item and bytes share one block, so a single free releases both. The input is copied and stays
  // the caller's.
  auto* item = static_cast<RtmpQueueItem*>(std::malloc(sizeof(RtmpQueueItem) + size_t(size)));
  if (!item) return nullptr;
  item->timestamp = timestamp;
  item->presentationOffset = presentationOffset;
  item->size = size;
  if (size > 0) std::memcpy(item->Bytes(), bytes, size_t(size));
  return item;
}

void RtmpQueueItem::Free(RtmpQueueItem* item) { std::free(item); }

bool RtmpQueueItem::IsKeyFrame() const { return IsOriginBlock(Bytes(), size, true); }

// True for a block that starts with the FLV file header, a script tag (type 18), or an audio or
// video tag whose packet type is 0. Span and trimming pass over such blocks at the front of the
// queue, because what follows cannot be decoded without them.
bool RtmpQueueItem::IsConfiguration() const {
  const uint8_t* b = Bytes();
  if (HasFileHeader(b, size)) return true;
  if (size >= 1 && b[0] == 18) return true;
  return size >= 13 && (b[0] == 8 || b[0] == 9) && b[12] == 0;
}

// Moves every tag of a block back by deltaMs, in place and not below zero: with a delta of 5000 a
// tag at 5040 becomes 40, and one at 4990 becomes 0.
void RebaseFlvTags(uint8_t* bytes, int32_t size, int64_t deltaMs) {
  // Nine bytes of FLV header and the four-byte tag size that follows it.
  int64_t pos = HasFileHeader(bytes, size) ? 13 : 0;
  while (pos + 11 <= size) {
    uint8_t* tag = bytes + pos;
    int64_t time = int64_t(TagTime(tag)) - deltaMs;
    if (time < 0) time = 0;
    const uint32_t t = uint32_t(time);
    // The low 24 bits come first and the top byte last: 0x01020304 is stored as 02 03 04 01.
    tag[4] = uint8_t(t >> 16);
    tag[5] = uint8_t(t >> 8);
    tag[6] = uint8_t(t);
    tag[7] = uint8_t(t >> 24);
    // Header, body and the four bytes that repeat the tag's size.
    pos += 11 + int64_t(Be24(tag + 1)) + 4;
  }
}

// ---- the send queue ---------------------------------------------------------

void RtmpBacklog::Count(const RtmpQueueItem* item, int32_t sign) {
  // Each item that enters or leaves must pass here once with the matching sign, or the totals
  // drift. The tag counts are atomic because WantsInputDropped reads them without taking the lock.
  m_bytes += int64_t(sign) * item->size;
  if (item->IsVideo()) m_counts.videoTags.fetch_add(sign);
  if (item->IsKeyFrame()) m_counts.keyFrameTags.fetch_add(sign);
}

// The queue owns the item only when this returns true; otherwise the caller still has to free it.
bool RtmpBacklog::Push(RtmpQueueItem* item) {
  if (!item || m_items.PushBack(item) < 0) return false;
  Count(item, +1);
  UpdateSpan();
  return true;
}

// The popped item belongs to the caller, who frees it after sending.
RtmpQueueItem* RtmpBacklog::Pop() {
  if (m_items.IsEmpty()) return nullptr;
  RtmpQueueItem* item = m_items[0];
  m_items.RemoveAt(0);
  Count(item, -1);
  UpdateSpan();
  return item;
}

void RtmpBacklog::RemoveAt(int32_t index) {
  RtmpQueueItem* item = m_items[index];
  if (!item) return;
  m_items.RemoveAt(index);
  Count(item, -1);
  UpdateSpan();
  RtmpQueueItem::Free(item);
}

void RtmpBacklog::Clear() {
  for (int32_t i = 0; i < m_items.Count(); ++i) RtmpQueueItem::Free(m_items[i]);
  m_items.Clear();
  m_bytes = 0;
  m_counts.videoTags.store(0);
  m_counts.keyFrameTags.store(0);
  m_counts.spanMs.store(0);
}

bool RtmpBacklog::Resume(const GRingArray<GBuffer>& headerBlocks, int64_t headerTimestamp, bool hasVideo,
                         Shift* shift) {
  // Readies the backlog for a new connection: items before the first origin block are freed, that
  // block becomes time 0, and the stored headers go in front. With a key frame at 61000, an item
  // at 61040 becomes 40. When no origin block is queued, only the headers remain and the result is
  // false.
  auto isOrigin = [&](const RtmpQueueItem* item) {
    return IsOriginBlock(item->Bytes(), item->size, hasVideo);
  };
  while (!m_items.IsEmpty() && !isOrigin(m_items[0])) RemoveAt(0);
  const bool found = !m_items.IsEmpty();
  Shift moved;
  if (found) {
    moved.ms = m_items[0]->timestamp;
    moved.frames = hasVideo ? m_items[0]->presentationOffset : 0;
  }
  GRingArray<RtmpQueueItem*> kept;
  for (int32_t k = 0; k < headerBlocks.Count(); ++k) {
    const GBuffer& block = headerBlocks[k];
    RtmpQueueItem* item = RtmpQueueItem::Make(headerTimestamp, 0, block.Data(), block.Length());
    if (item && kept.PushBack(item) < 0) RtmpQueueItem::Free(item);
  }
  for (int32_t i = 0; i < m_items.Count(); ++i) {
    RtmpQueueItem* item = m_items[i];
    // Audio queued behind the key frame can carry an earlier time; it would fall before the new
    // zero, so it is left out.
    if (item->timestamp < moved.ms) {
      RtmpQueueItem::Free(item);
      continue;
    }
    item->timestamp -= moved.ms;
    item->presentationOffset -= moved.frames;
    RebaseFlvTags(item->Bytes(), item->size, moved.ms);
    if (kept.PushBack(item) < 0) RtmpQueueItem::Free(item);
  }
  m_items = std::move(kept);
  // Items were freed and added above without Count, so the totals are rebuilt from the new list.
  m_bytes = 0;
  m_counts.videoTags.store(0);
  m_counts.keyFrameTags.store(0);
  for (int32_t i = 0; i < m_items.Count(); ++i) Count(m_items[i], +1);
  UpdateSpan();
  if (shift) *shift = moved;
  return found;
}

// Media time from the first item that is no configuration to the newest one; headers in front
// carry an artificial time and would stretch it. An empty queue, or one with headers alone, gives
// 0.
int64_t RtmpBacklog::SpanMs() {
  for (int32_t i = 0; i < m_items.Count(); ++i) {
    if (m_items[i]->IsConfiguration()) continue;
    return m_items[m_items.Count() - 1]->timestamp - m_items[i]->timestamp;
  }
  return 0;
}

// Drops the oldest media until both limits hold. With video, each round takes everything up to the
// next key frame: headers, K1, P, P, K2, P becomes headers, K2, P. Without a later key frame the
// loop stops, even if a limit is still exceeded.
int32_t RtmpBacklog::Bound(int64_t maxSpanMs, int64_t maxBytes, bool hasVideo) {
  int32_t dropped = 0;
  while (m_items.Count() > 1 && (m_bytes > maxBytes || SpanMs() > maxSpanMs)) {
    int32_t start = 0;
    while (start < m_items.Count() && m_items[start]->IsConfiguration()) ++start;
    // The newest item is kept, so a single oversized block cannot empty the queue.
    if (start >= m_items.Count() - 1) break;
    int32_t end = start + 1;
    if (hasVideo) {
      // Pictures go by whole groups, so that what stays starts with a key frame.
      while (end < m_items.Count() && !m_items[end]->IsKeyFrame()) ++end;
      if (end >= m_items.Count()) break;
    }
    // Removal closes the gap, so the same index is taken each time.
    for (int32_t i = start; i < end; ++i) RemoveAt(start);
    dropped += end - start;
  }
  return dropped;
}

// ---- signals, URLs, settings ------------------------------------------------

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigemptyset(&m_set);
  sigaddset(&m_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // Remembered so that the destructor swallows only a signal raised inside the scope.
  m_wasPending = sigismember(&pending, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  // A SIGPIPE raised meanwhile has to be taken out before the old mask returns; otherwise it would
  // be delivered at that moment and, by default, end the process. The zero timeout makes this a
  // poll, repeated only after an interruption.
  if (!m_wasPending) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&m_set, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

RtmpPublishUrl ParseRtmpPublishUrl(const std::string& url) {
  RtmpPublishUrl out;
  // librtmp reads text after a space in a URL as connection options, so spaces and control
  // characters make the URL invalid.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return out;
  // The shortest prefix is seven characters, rtmp and "://". Variants such as rtmps fail here,
  // because their fifth character is not the colon.
  if (url.size() < 7 || url.compare(4, 3, "://") != 0) return out;
  for (size_t i = 0; i < 4; ++i)
    if ((url[i] | 0x20) != "rtmp"[i]) return out;
  const size_t slash = url.find('/', 7);
  if (slash == std::string::npos) return out;
  const std::string authority = url.substr(7, slash - 7);
  if (authority.empty() || authority.find_first_of("@?#[]") != std::string::npos) return out;
  const size_t colon = authority.find(':');
  if (colon == 0) return out;
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return out;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return out;
  }
  const size_t appEnd = url.find('/', slash + 1);
  if (appEnd == std::string::npos || appEnd == slash + 1) return out;
  const std::string app = url.substr(slash + 1, appEnd - slash - 1);
  if (app.find_first_of("?#") != std::string::npos) return out;
  const std::string stream = url.substr(appEnd + 1);
  if (stream.empty() || stream[0] == '?') return out;
  out.valid = true;
  out.loggable = url.substr(0, appEnd);
  // What follows the application names the stream and often carries the
  // key or a token; none of it is logged.
  std::vector<std::string> secrets = {stream};
  // The parts are listed besides the whole, since a message may show just one of them: abc?k=1
  // also yields abc and k=1.
  const size_t query = stream.find('?');
  if (query != std::string::npos) {
    secrets.push_back(stream.substr(0, query));
    if (query + 1 < stream.size()) secrets.push_back(stream.substr(query + 1));
  }
  const size_t last = stream.rfind('/');
  if (last != std::string::npos && last + 1 < stream.size()) secrets.push_back(stream.substr(last + 1));
  // Longest first: if abc were blanked before abc?k=1, the whole would no longer match.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.secrets = std::move(secrets);
  return out;
}

uint32_t RtmpReconnectPeriodMs(uint32_t defaultMs) {
  const char* text = std::getenv("FERROX_RTMP_RECONNECT_MS");
  if (!text || !*text) return defaultMs;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // The whole text must be a number from 1 to 3600000 (one hour); "5s" or "0" gives the default.
  if (*end != 0 || value < 1 || value > 3600000) return defaultMs;
  return uint32_t(value);
}

void RunRtmpReconnectLoop(int32_t lostError, uint32_t periodMs, const std::function<bool()>& attempt,
                          const std::function<bool()>& stopped, const std::function<void(int32_t, void*)>& raise) {
  // Reports the loss and then tries until an attempt succeeds or stopped answers true; in the
  // latter case no closing event is raised. The first attempt comes at once, and the period runs
  // from the start of each attempt. With a period of 3000 ms and an attempt that took 800, the
  // failure event announces 2200 ms of waiting.
  raise(kRtmpLost, &lostError);
  int32_t number = 0;
  while (!stopped()) {
    ++number;
    raise(kRtmpReconnecting, &number);
    const uint32_t began = GetTickCount();
    if (attempt()) {
      raise(kRtmpReconnected, &number);
      return;
    }
    // Taken right after the attempt, before another call can replace its last error.
    const uint32_t code = GetLastError();
    // Unsigned subtraction stays right when the tick counter wraps.
    const uint32_t took = GetTickCount() - began;
    int32_t failed[2] = {int32_t(code), int32_t(took > periodMs ? 0 : periodMs - took)};
    raise(kRtmpReconnectFailed, failed);
    while (!stopped() && GetTickCount() - began < periodMs) os::SleepMs(1);
  }
}

CBaseContainer* MakeRtmpOutput(OutputSlot* slot) {
  auto* output = new (std::nothrow) CRtmpContainer();
  if (!output) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  output->SetEventCallback(&ForwardToOwner, slot);
  return output;
}

// ---- the publisher ----------------------------------------------------------

CRtmpContainer::CRtmpContainer() {
  SetPriority(GThread::kCallerPriority);
  InstallLibrtmpLog();
}

CRtmpContainer::~CRtmpContainer() {
  if (!m_stopped.load() || m_rtmp) CRtmpContainer::Close();
  // The thread uses members of this object, so it must have ended before they are destroyed; a
  // thread cannot wait for itself.
  if (!GThread::IsCurrentThread()) GThread::Wait(INFINITE);
  GAutoLock hold(m_flv.Lock());
  m_queue.Clear();
}

void CRtmpContainer::SetEventCallback(RtmpEventCb callback, void* user) {
  m_callback = callback;
  m_user = user;
}

void CRtmpContainer::SetSentHook(SentHook hook, void* user) {
  // The user pointer is stored first, so a sender that sees a newly installed hook finds its user
  // already there.
  g_sentHookUser.store(user);
  g_sentHook.store(hook);
}

void CRtmpContainer::Raise(int32_t kind, void* param) {
  if (m_callback) m_callback(kind, param, m_user);
}

int32_t CRtmpContainer::QueuedItems() {
  GAutoLock hold(m_flv.Lock());
  return m_queue.Count();
}

int64_t CRtmpContainer::QueuedBytes() {
  GAutoLock hold(m_flv.Lock());
  return m_queue.Bytes();
}

int64_t CRtmpContainer::QueuedSpanMs() {
  GAutoLock hold(m_flv.Lock());
  return m_queue.SpanMs();
}

bool CRtmpContainer::Open(const char16_t* url, int64_t timeOffset) {
  if (!m_stopped.load()) {
    SetLastError(ERROR_BUSY);
    return false;
  }
  // A send thread that closed its own connection may still be on its way out.
  if (!GThread::IsCurrentThread()) GThread::Wait(INFINITE);
  // The offset counts seconds and becomes the span the queue must hold before media leaves: 3, if
  // within the cap, gives 3000 ms.
  const int64_t seconds = std::clamp<int64_t>(timeOffset, 0, kMaxSendDelaySeconds);
  m_sendDelayMs = seconds * 1000;
  {
    GAutoLock hold(m_flv.Lock());
    m_flv.BeginSinkStream(m_sendDelayMs);
    m_queue.Clear();
    m_awaitKeyFrame = false;
  }
  m_closing.store(0);
  m_droppedAtCloseItems = 0;
  m_droppedAtCloseMs = 0;
  if (!m_wake) m_wake = std::make_unique<os::Event>(false, false);
  m_wake->Reset();
  // Cleared before Connect, which gives up as soon as it finds this flag set.
  m_stopped.store(0);
  if (!Connect(url)) {
    // Kept aside, as the clean-up may change the last error.
    const uint32_t code = GetLastError();
    m_stopped.store(1);
    {
      GAutoLock hold(m_flv.Lock());
      m_queue.Clear();
    }
    SetLastError(code);
    return false;
  }
  m_open = 1;
  // Started only after a successful Connect, because run ends at once when it finds no connection.
  if (!GThread::Start()) {
    Close();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

// The shared exit of a failed Connect: the object is detached under the lock, closed and freed
// outside it, and the error is set last so that the clean-up cannot change it.
bool CRtmpContainer::FailConnect(RTMP* rtmp, uint32_t code) {
  if (rtmp) {
    {
      GAutoLock hold(m_flv.Lock());
      if (m_rtmp == rtmp) m_rtmp = nullptr;
    }
    CloseRtmp(rtmp, true);
    RTMP_Free(rtmp);
  }
  // A Close while connecting is no connection failure.
  if (m_stopped.load()) code = 0;
  else if (code == 0) code = WSAECONNRESET;
  SetLastError(code);
  return false;
}

bool CRtmpContainer::Connect(const char16_t* url) {
  // Only Open (before the send thread runs) and the send thread itself
  // connect, so the connection is never replaced under a running send.
  if (!GThread::IsCurrentThread() && GThread::IsRunning()) {
    SetLastError(ERROR_BUSY);
    return false;
  }
  RTMP* old = nullptr;
  {
    GAutoLock hold(m_flv.Lock());
    old = m_rtmp;
    m_rtmp = nullptr;
    m_connected.store(0);
  }
  // Closed outside the lock, since the goodbye to the server can block and would hold up whoever
  // queues tags.
  if (old) {
    CloseRtmp(old, true);
    RTMP_Free(old);
  }
  RTMP* rtmp = RTMP_Alloc();
  if (!rtmp) return FailConnect(nullptr, ERROR_NOT_ENOUGH_MEMORY);
  // Before anything can close it: a zeroed object holds socket 0.
  RTMP_Init(rtmp);
  {
    GAutoLock hold(m_flv.Lock());
    m_rtmp = rtmp;
  }
  if (m_stopped.load()) return FailConnect(rtmp, 0);

  // Reconnections pass null and reuse the URL given to Open.
  if (url) m_url = url;
  const std::string text = m_url.Utf8();
  const RtmpPublishUrl parsed = ParseRtmpPublishUrl(text);
  // The log scope in run points at this member, so it may change only on the send thread or while
  // that thread is not running.
  m_secrets = parsed.secrets;
  ScopedLogSecrets hideKey(&m_secrets);
  const GString shown = parsed.valid ? GString::FromUtf8(parsed.loggable) : LoggableRtmpUrl(m_url.Text());
  FLOG(u"RTMP 对象初始化完成，URL=%s", shown.Text());

  // librtmp points into this text for as long as the connection lives.
  m_urlBytes.assign(text.begin(), text.end());
  m_urlBytes.push_back('\0');
  // librtmp's own parse must agree before anything is sent: plain RTMP with a host, an application
  // and a play path.
  if (!parsed.valid || !RTMP_SetupURL(rtmp, m_urlBytes.data()) || rtmp->Link.protocol != RTMP_PROTOCOL_RTMP ||
      rtmp->Link.hostname.av_len == 0 || rtmp->Link.app.av_len == 0 || rtmp->Link.playpath.av_len == 0) {
    FLOG(u"RTMP 对象设置URL失败，ErrCode=%d", int(ERROR_INVALID_PARAMETER));
    return FailConnect(rtmp, ERROR_INVALID_PARAMETER);
  }

  // Placed after the protocol test, because it adds a write flag to that field, and before the
  // connection, because the flag makes librtmp publish instead of play.
  RTMP_EnableWrite(rtmp);
  FLOG(u"RTMP 对象开始连接服务器");
  int socketError = 0;
  bool ok = false;
  {
    ScopedSigpipeBlock noSigpipe;
    // OpenSocket supplies a connected socket; RTMP_Connect1 then performs the handshake and sends
    // the connect command.
    ok = OpenSocket(rtmp, &socketError) && RTMP_Connect1(rtmp, nullptr);
  }
  if (!ok) {
    FLOG(u"RTMP 对象连接服务器失败，ErrCode=%d", int(SocketErrorToWin32(socketError)));
    return FailConnect(rtmp, WSAECONNRESET);
  }
  FLOG(u"RTMP 对象开始连接流");
  {
    ScopedSigpipeBlock noSigpipe;
    ok = RTMP_ConnectStream(rtmp, 0) != 0;
  }
  if (!ok) {
    FLOG(u"RTMP 对象连接流失败，ErrCode=%d", int(WSAECONNRESET));
    return FailConnect(rtmp, WSAECONNRESET);
  }
  // A Close may have come during the handshake; the connection is then given up instead of being
  // announced as live.
  if (m_stopped.load()) return FailConnect(rtmp, 0);

  bool reconnected = false;
  int32_t queued = 0;
  {
    GAutoLock hold(m_flv.Lock());
    m_connected.store(1);
    // Stored header tags mean that the stream has begun, so this is a reconnection and the new
    // session needs them again.
    if (!m_flv.HeaderTags().IsEmpty()) {
      Resume();
      reconnected = true;
      queued = m_queue.Count();
    }
  }
  FLOG(u"RTMP 对象连接完成");
  if (reconnected) FLOG(u"RTMP 对象重新连接完成，缓冲队列数据=%d", queued);
  return true;
}

// Called with the lock held after a reconnection.
void CRtmpContainer::Resume() {
  const bool hasVideo = m_flv.GetVideoParams()->enabled != 0;
  RtmpBacklog::Shift shift;
  if (m_queue.Resume(m_flv.HeaderTags(), -m_sendDelayMs, hasVideo, &shift)) {
    // New tags continue the moved timeline.
    m_flv.ShiftTimeline(shift.frames, shift.ms);
    m_awaitKeyFrame = false;
  } else {
    // Nothing to start from yet: the next key frame becomes time 0. Before
    // the first frame the timing step sets the origin by itself.
    const CFlvContainer::Timeline timeline = m_flv.CurrentTimeline();
    m_awaitKeyFrame = hasVideo ? timeline.videoFrames > 0 : timeline.audioFrames > 0;
  }
}

bool CRtmpContainer::OpenSocket(RTMP* rtmp, int* socketError) {
  // librtmp strings carry a length and need not end in a zero, so the length is passed on.
  const std::string host(rtmp->Link.hostname.av_val, size_t(rtmp->Link.hostname.av_len));
  // 1935 is the standard port of RTMP.
  const std::string port = std::to_string(rtmp->Link.port ? rtmp->Link.port : 1935);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    *socketError = EHOSTUNREACH;
    return false;
  }
  // One deadline for all addresses together, so a host with many dead addresses does not multiply
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  int fd = -1;
  int error = ECONNREFUSED;
  for (addrinfo* a = found; a && fd < 0 && !m_stopped.load(); a = a->ai_next) {
    int candidate = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (candidate < 0) {
      error = errno;
      continue;
    }
    // A bounded send buffer keeps the backlog in our queue, where the
    // congestion rule sees it, instead of in megabytes of kernel buffer.
    const int sendBuffer = kSendBufferBytes;
    setsockopt(candidate, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    int rc = ::connect(candidate, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Waited in short steps so that Close ends the attempt at once.
      rc = -1;
      error = ETIMEDOUT;
      while (!m_stopped.load() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{candidate, POLLOUT, 0};
        int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) {
          error = errno;
          break;
        }
        if (ready > 0) {
          int soError = 0;
          socklen_t length = sizeof(soError);
          // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
          getsockopt(candidate, SOL_SOCKET, SO_ERROR, &soError, &length);
          if (soError == 0) rc = 0;
          else error = soError;
          break;
        }
      }
    } else if (rc != 0) {
      error = errno;
    }
    if (rc == 0) fd = candidate;
    else close(candidate);
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *socketError = m_stopped.load() ? 0 : error;
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  // librtmp expects blocking calls; the two timeouts below keep each from waiting without end.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const timeval io{time_t(kIoTimeoutMs / 1000), suseconds_t(kIoTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof(io));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof(io));
  // What RTMP_Connect0 would have set up around its own connect.
  rtmp->m_sb.sb_socket = fd;
  rtmp->m_sb.sb_timedout = 0;
  rtmp->m_pausing = 0;
  rtmp->m_fDuration = 0.0;
  rtmp->m_bSendCounter = 1;
  WatchSocket(fd);
  return true;
}

void CRtmpContainer::WatchSocket(int fd) {
  // A duplicate stays valid after librtmp closes its descriptor, so shutting
  // it down never reaches a descriptor number reused meanwhile.
  const int watch = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard hold(m_socketLock);
  if (m_watchFd >= 0) close(m_watchFd);
  m_watchFd = watch;
  // Close may have tried to abort before this descriptor was stored. The check under the same lock
  // makes up for that missed shutdown.
  if (m_watchFd >= 0 && m_stopped.load()) shutdown(m_watchFd, SHUT_RDWR);
}

void CRtmpContainer::ForgetSocket() {
  // The duplicate keeps the connection open in the kernel even after librtmp closes its own
  // descriptor, so it must be closed as well.
  std::lock_guard hold(m_socketLock);
  if (m_watchFd >= 0) close(m_watchFd);
  m_watchFd = -1;
}

void CRtmpContainer::AbortSocket() {
  std::lock_guard hold(m_socketLock);
  // Shutting down wakes a send or receive that blocks in another thread, which closing a
  // descriptor would not do reliably.
  if (m_watchFd >= 0) shutdown(m_watchFd, SHUT_RDWR);
}

void CRtmpContainer::CloseRtmp(RTMP* rtmp, bool shortSendTimeout) {
  {
    ScopedSigpipeBlock noSigpipe;
    ScopedLogSecrets hideKey(&m_secrets);
    // RTMP_Close says goodbye to the server; a stalled server must not hold it.
    if (shortSendTimeout && RTMP_IsConnected(rtmp)) {
      const timeval brief{0, 500000};
      setsockopt(RTMP_Socket(rtmp), SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof(brief));
    }
    RTMP_Close(rtmp);
  }
  // Comes after RTMP_Close, so that AbortSocket can still cut short a goodbye that hangs.
  ForgetSocket();
}

// Queues one block of FLV tags with its media time and wakes the sender. It takes no lock itself,
// so the caller must hold that of m_flv. Video is stamped from the muxer's timeline, audio from
// its own tag.
bool CRtmpContainer::TakeTags(uint8_t* b, int32_t size) {
  if (m_stopped.load() || !m_wake) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const bool hasVideo = m_flv.GetVideoParams()->enabled != 0;
  const CFlvContainer::Timeline timeline = m_flv.CurrentTimeline();
  // Headers are stamped one delay before zero. With a delay of 3000 ms, a first frame at 0 already
  // makes the queue span 3000, so SendQueued releases the headers while the frame waits.
  int64_t timestamp = -m_sendDelayMs;
  int64_t offset = 0;
  if (b[0] == 9) {
    if (timeline.videoFrames > 0) timestamp = timeline.ptsMs;
    offset = timeline.presentationOffset;
  } else if (b[0] == 8 && size >= 11) {
    timestamp = TagTime(b);
    offset = timeline.presentationOffset;
  }
  if (m_awaitKeyFrame) {
    // Nothing before the key frame can be shown after a reconnection.
    if (!IsOriginBlock(b, size, hasVideo)) return true;
    const int64_t frames = hasVideo ? offset : 0;
    // The awaited block becomes the new zero, in its own bytes and in the muxer's timeline alike:
    // a key frame at 90500 goes out as 0, and a tag 40 ms later as 40.
    RebaseFlvTags(b, size, timestamp);
    m_flv.ShiftTimeline(frames, timestamp);
    offset -= frames;
    timestamp = 0;
    m_awaitKeyFrame = false;
  }
  RtmpQueueItem* item = RtmpQueueItem::Make(timestamp, offset, b, size);
  if (!item || !m_queue.Push(item)) {
    RtmpQueueItem::Free(item);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The delay is added to the limit because the queue holds that much on purpose.
  const int32_t dropped = m_queue.Bound(m_sendDelayMs + kMaxBacklogMs, kMaxBacklogBytes, hasVideo);
  if (dropped > 0) FLOG(u"RTMP 缓冲队列超出上限，丢弃最早的数据 %d 项", dropped);
  m_wake->Set();
  return true;
}

bool CRtmpContainer::WantsInputDropped() const {
  // While reconnecting the queue holds the outage, bounded by itself, and
  // says nothing about the upload's speed.
  if (!m_connected.load()) return false;
  const RtmpQueueCounts& counts = m_queue.Counts();
  // Up to four queued video tags never ask for a drop. Above that, a third key frame is enough
  // whatever the span, as is a span beyond the delay and the allowed lag.
  if (counts.videoTags.load() <= 4) return false;
  return counts.keyFrameTags.load() > 2 || counts.spanMs.load() > m_sendDelayMs + kMaxLiveLagMs;
}

void CRtmpContainer::ReconnectAfterLoss(int32_t error) {
  m_reconnecting.store(1);
  // Runs on the send thread, which sends nothing meanwhile. m_closing also ends the loop, so a
  // Close during an outage does not wait for the server to return.
  RunRtmpReconnectLoop(
      error, RtmpReconnectPeriodMs(kReconnectPeriodMs), [this] { return Connect(nullptr); },
      [this] { return m_stopped.load() != 0 || m_closing.load() != 0; },
      [this](int32_t kind, void* param) { Raise(kind, param); });
  m_reconnecting.store(0);
}

bool CRtmpContainer::Close() {
  FLOG(u"准备关闭 RTMP 对象");
  // Done before the stop flag is set, because TakeTags refuses blocks afterwards; tags that
  // closing the muxer may still produce can be queued.
  m_flv.Close();
  CBaseContainer::Close();
  if (!GThread::IsCurrentThread() && GThread::IsRunning() && m_wake) {
    // What is queued goes out first: as long as blocks keep leaving, for
    // as long as the queue's media lasts and a little more, so a slow
    // server still gets a backlog of seconds; a stalled one is given up.
    int64_t spanMs;
    {
      GAutoLock hold(m_flv.Lock());
      spanMs = m_queue.SpanMs();
    }
    m_closing.store(1);
    m_wake->Set();
    const uint64_t start = os::MonotonicMs();
    // The limit grows with the backlog: 4000 ms of queued media adds 4000 to kCloseDrainMs.
    const uint64_t until = start + kCloseDrainMs + uint64_t(std::max<int64_t>(spanMs, 0));
    uint64_t sent = m_sentItems.load(), lastProgress = start;
    for (;;) {
      // Succeeds once the thread has ended, which it does by itself when closing is set and the
      // queue is empty.
      if (GThread::Wait(50)) break;
      const uint64_t now = os::MonotonicMs();
      if (m_sentItems.load() != sent) {
        sent = m_sentItems.load();
        lastProgress = now;
      }
      if (now >= until || now - lastProgress >= kCloseIdleMs) break;
    }
  }
  m_stopped.store(1);
  m_connected.store(0);
  if (!GThread::IsCurrentThread()) {
    // Wait for the send thread also while it is in the reconnection loop;
    // a send stuck on a stalled server is ended by shutting the socket.
    if (m_wake) m_wake->Set();
    // A blocked send does not notice the flag. After the grace time the socket is shut down, which
    // makes the send fail, and the second wait can then finish.
    if (!GThread::Wait(kCloseGraceMs)) {
      AbortSocket();
      GThread::Wait(INFINITE);
    }
  }
  // The send thread has ended by now or is the caller itself, so no send is using the connection.
  RTMP* rtmp = nullptr;
  {
    GAutoLock hold(m_flv.Lock());
    rtmp = m_rtmp;
    m_rtmp = nullptr;
  }
  if (rtmp) {
    FLOG(u"RTMP 数据送线程结束");
    CloseRtmp(rtmp, true);
    RTMP_Free(rtmp);
    FLOG(u"RTMP 对象释放完成");
  }
  {
    GAutoLock hold(m_flv.Lock());
    int32_t items = 0;
    // Headers hold no media, so they are not counted as lost.
    for (int32_t i = 0; i < m_queue.Count(); ++i) items += m_queue.At(i)->IsConfiguration() ? 0 : 1;
    m_droppedAtCloseItems = items;
    m_droppedAtCloseMs = items ? m_queue.SpanMs() : 0;
    if (items) FLOG(u"RTMP 关闭时未能发出的数据已丢弃：items=%d, ms=%d", int(items), int(m_droppedAtCloseMs));
    m_queue.Clear();
    m_awaitKeyFrame = false;
  }
  m_closing.store(0);
  FLOG(u"RTMP 对象关闭完成");
  return true;
}

namespace {

// One line a packet, 30-60 a second while live: only when the user asks
// for it with CASTDESK_TRACE=1.
bool PacketTraceWanted() {
  // Evaluated once, so later changes of the variable have no effect. Empty or "0" means off.
  static const bool wanted = [] {
    const char* value = std::getenv("CASTDESK_TRACE");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return wanted;
}

}  // namespace

// Walks through a block tag by tag and sends each as one RTMP message. A negative result means
// that the connection failed, and SendQueued reacts to that alone.
int32_t CRtmpContainer::SendFlvTags(RTMP* rtmp, const uint8_t* bytes, int32_t size) {
  if (!rtmp || !bytes || size < 11) return 0;
  static const AVal kSetDataFrame = {const_cast<char*>("@setDataFrame"), 13};
  const bool trace = FerroxLog()->m_debugger != 0 && PacketTraceWanted();
  const uint8_t* p = bytes;
  int32_t remaining = size;
  while (remaining > 0) {
    if (HasFileHeader(p, remaining)) {
      p += 13;
      remaining -= 13;
      continue;
    }
    if (remaining < 11) break;
    const uint8_t type = p[0];
    const uint32_t bodySize = Be24(p + 1);
    const int32_t time = TagTime(p);
    p += 11;
    remaining -= 11;
    // A tag whose body is cut off is not sent, so no read goes past the block.
    if (int64_t(bodySize) > remaining) break;
    // The debugger trace of this platform is standard error.
    if (trace) std::fprintf(stderr, "rtmp: type=%d, size=%d, time=%d\n", type, int(bodySize), time);
    // The name as an AMF string takes one type byte, two length bytes and 13 characters, 16 in
    // all.
    const uint32_t room = bodySize + (type == 18 ? 16 : 0);
    RTMPPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    char* body = PacketBody(room);
    if (!body) {
      RTMP_Log(RTMP_LOGDEBUG, "%s, failed to allocate packet", __func__);
      return 0;
    }
    packet.m_body = body;
    char* at = body;
    if (type == 18) {
      // The server keeps the metadata only when it comes as @setDataFrame.
      at = AMF_EncodeString(at, body + room, &kSetDataFrame);
      if (!at) return 0;
    }
    std::memcpy(at, p, bodySize);
    at += bodySize;
    // Asks for the full message header, so each message carries its own whole timestamp and does
    // not build on the one before.
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = type;
    packet.m_nChannel = 4;
    packet.m_nTimeStamp = uint32_t(time);
    packet.m_nInfoField2 = rtmp->m_stream_id;
    packet.m_hasAbsTimestamp = 0;
    packet.m_nBodySize = uint32_t(at - body);
    if (!RTMP_SendPacket(rtmp, &packet, 0)) return -1;
    p += bodySize + 4;
    remaining -= int32_t(bodySize) + 4;
  }
  return remaining > 0 ? size - remaining : size + remaining;
}

bool CRtmpContainer::DrainIncoming(int* socketError) {
  // Discards what the server sends: left unread, it would fill the receive window and stall the
  // server. Reading also reveals a closed connection while sends still succeed into the kernel's
  // buffer.
  const int fd = m_rtmp ? RTMP_Socket(m_rtmp) : -1;
  if (fd < 0) {
    *socketError = ENOTCONN;
    return false;
  }
  uint8_t scratch[4096];
  // At most 64 reads of 4096 bytes, so a talkative server cannot keep the thread from sending.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) {
      *socketError = ECONNRESET;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    *socketError = errno;
    return false;
  }
  return true;
}

void CRtmpContainer::CountSent(const RtmpQueueItem& item) {
  int64_t elapsed = 0;
  m_meter.Add(item.size, &elapsed);
  m_stats.sendRateBps = int32_t(m_meter.ValueRate() * 8.0);
  // Bytes over milliseconds, turned into bits per second: 500000 bytes in 4000 ms give 1000000.
  m_stats.meanSendRateBps =
      elapsed > 0 ? int32_t(double(m_meter.ValueTotal()) * 1000.0 / double(elapsed) * 8.0) : 0;
  m_sentItems.fetch_add(1);
  m_stats.highestTimestampMs = std::max(m_stats.highestTimestampMs, item.timestamp);
  // Frame number times frame period, rounded to milliseconds: frame 90 at 1/30 second gives 3000.
  m_stats.lastPresentationMs = int64_t(double(item.presentationOffset) * m_framePeriod * 1000.0 + 0.5);
  // Statistics go out with a sent item, but only when more than a second has passed since the last
  // report.
  if (elapsed - m_lastReportMs > 1000) {
    Raise(1, &m_stats);
    m_lastReportMs = elapsed;
  }
  if (SentHook hook = g_sentHook.load()) hook(g_sentHookUser.load(), item);
}

// Called after a second without a wake-up, so that listeners keep getting statistics while nothing
// is sent.
void CRtmpContainer::ReportIdle() {
  double rate = 0;
  int64_t elapsed = 0;
  if (m_meter.SampleCount() > 0) {
    m_meter.Tick(&elapsed);
    rate = m_meter.ValueRate();
  }
  m_stats.sendRateBps = int32_t(rate * 8.0);
  m_stats.meanSendRateBps =
      elapsed > 0 ? int32_t(double(m_meter.ValueTotal()) * 1000.0 / double(elapsed) * 8.0) : 0;
  Raise(1, &m_stats);
}

// Sends what the queue holds; false when the thread is to end.
bool CRtmpContainer::SendQueued() {
  // The lock covers looking at the queue and popping, and is released for the send, so a slow
  // network does not hold up the encoder. A popped item belongs to this method and is freed on
  // each way out.
  m_flv.Lock().Enter();
  while (m_queue.Count() > 0 && m_rtmp && !m_stopped.load()) {
    // With a delay of 3000, a front at 1000 stays while the newest item is at 3990 and leaves when
    // one at 4000 arrives. Closing lifts the delay so that the rest can drain.
    if (m_sendDelayMs > 0 && !m_closing.load() &&
        m_queue.Back()->timestamp - m_queue.Front()->timestamp < m_sendDelayMs)
      break;
    RtmpQueueItem* item = m_queue.Pop();
    m_flv.Lock().Leave();
    if (m_rtmp && !m_stopped.load()) {
      t_sendErrno = 0;
      int socketError = 0;
      int32_t sent = SendFlvTags(m_rtmp, item->Bytes(), item->size);
      // A send can succeed locally although the server has already hung up, so the incoming side
      // is checked after every block.
      if (sent >= 0 && !DrainIncoming(&socketError)) sent = -1;
      if (sent < 0) {
        // The errno from librtmp's message comes first; the one from DrainIncoming applies when
        // the send itself went through.
        const uint32_t error = SocketErrorToWin32(t_sendErrno ? t_sendErrno : socketError);
        SetLastError(error);
        FLOG(u"RTMP Write 失败 ErrCode=%d", int(error));
        // A connection lost while stopping or closing ends the thread instead of starting a
        // reconnection.
        if (!m_rtmp || m_stopped.load() || m_closing.load()) {
          RtmpQueueItem::Free(item);
          return false;
        }
        // Turns WantsInputDropped off for the outage, and the statistics start afresh for the next
        // connection.
        m_connected.store(0);
        m_meter.Reset();
        std::memset(&m_stats, 0, sizeof(m_stats));
        m_lastReportMs = 0;
        // Reconnecting depends on a registered callback. Without one the output closes itself from
        // this thread, in which case Close skips its waits.
        if (m_callback) {
          Raise(1, &m_stats);
          FLOG(u"RTMP Write 失败，关闭 连接");
          RTMP* dead = nullptr;
          {
            GAutoLock hold(m_flv.Lock());
            dead = m_rtmp;
            m_rtmp = nullptr;
          }
          CloseRtmp(dead, true);
          FLOG(u"RTMP Write 失败，释放 对象");
          RTMP_Free(dead);
          FLOG(u"RTMP Write 失败，回调通知，准备重连");
          // Returns once reconnected, or when the output closes.
          ReconnectAfterLoss(int32_t(error));
        } else {
          RtmpQueueItem::Free(item);
          Close();
          return false;
        }
      } else {
        CountSent(*item);
      }
    }
    // A block whose send failed is freed as well, not sent again: the new connection starts from a
    // key picture still queued or yet to come.
    RtmpQueueItem::Free(item);
    m_flv.Lock().Enter();
  }
  m_flv.Lock().Leave();
  return true;
}

// The send thread sleeps until tags arrive or a second passes, then sends or reports. It ends on a
// stop, on a failure that SendQueued does not recover from, or, while closing, once the queue is
// empty.
uint32_t CRtmpContainer::run() {
  // A write to a connection the server closed fails with EPIPE instead of
  // ending the process.
  ScopedSigpipeBlock noSigpipe;
  ScopedLogSecrets hideKey(&m_secrets);
  m_meter.Reset();
  std::memset(&m_stats, 0, sizeof(m_stats));
  m_lastReportMs = 0;
  while (m_rtmp && !m_stopped.load()) {
    const bool woken = m_wake->Wait(1000);
    if (!m_rtmp || m_stopped.load()) break;
    // Read before sending: a Close that arrives during the send also sets the event, so the loop
    // makes another pass before it ends.
    const bool closing = m_closing.load() != 0;
    if (woken || closing) {
      if (!SendQueued()) break;
    } else {
      ReportIdle();
    }
    if (closing) {
      GAutoLock hold(m_flv.Lock());
      if (m_queue.Count() == 0) break;
    }
  }
  m_meter.Release();
  return 0;
}
