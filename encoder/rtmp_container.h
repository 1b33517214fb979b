// CRtmpContainer: publishes the encoder's stream to an RTMP server. An FLV
// writer makes its tags and hands each finished block to it, which puts the
// block on a send queue; a send thread takes the blocks off the queue and
// sends each tag as one RTMP message over librtmp.
//
// A failed send closes the connection and runs the output's own
// reconnection loop on this thread until it succeeds or the run stops,
// reporting each step through the event callback. After a reconnection the
// queue starts at a key frame whose time is 0 and the stream's header blocks
// go out again. The output keeps the live near real time by its own drop
// policy: while connected and falling behind (key frames piling up in its
// queue, or the queue spanning more than a few seconds) it asks the encoder
// to drop input frames. Close sends what is queued while blocks keep
// leaving, within the queue's own span and a little more, and reports what
// it could not.
#pragma once

#include <csignal>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gringarray.h"
#include "base/gthread.h"
#include "base/rate_meter.h"
#include "encoder/flv_container.h"
#include "encoder/output_slot.h"
#include "platform/os/event.h"

struct RTMP;

// Event callback of an RTMP output, by kind. The result is ignored.
enum RtmpEventKind : int32_t {
  kRtmpLost = 0,             // param: int32_t* error of the failed send
  kRtmpStats = 1,            // param: const RtmpSendStats*
  kRtmpNotify = 2,           // no output of this library sends it
  kRtmpReconnecting = 3,     // param: int32_t* attempt, from 1
  kRtmpReconnected = 4,      // param: int32_t* attempt
  kRtmpReconnectFailed = 5,  // param: int32_t[2] {error, ms until the next attempt}
};
using RtmpEventCb = uint32_t (*)(int32_t kind, void* param, void* user);

// Counts of an RTMP output's send queue, written under its lock and read
// without it by its drop policy.
struct RtmpQueueCounts {
  std::atomic<int32_t> videoTags{0};
  std::atomic<int32_t> keyFrameTags{0};
  std::atomic<int64_t> spanMs{0};
};

// The reconnection policy after a loss: attempts every periodMs (at once
// after one that took longer), until one succeeds or stopped() says the run
// ends; the clock is the tick count, watched once a millisecond. attempt()
// makes one connection, false with the last error set; raise(kind, param)
// reports each step (RtmpEventKind).
void RunRtmpReconnectLoop(int32_t lostError, uint32_t periodMs, const std::function<bool()>& attempt,
                          const std::function<bool()>& stopped, const std::function<void(int32_t, void*)>& raise);

// One queued block of FLV tags, exactly as the FLV writer assembled them
// (tag headers and previous tag sizes included). One allocation: the
// header, then size bytes.
struct RtmpQueueItem {
  int64_t timestamp;           // ms; minus the send delay for the blocks that begin the stream
  int64_t presentationOffset;  // frame periods
  int32_t size;
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  // Null when memory runs out.
  static RtmpQueueItem* Make(int64_t timestamp, int64_t presentationOffset, const uint8_t* bytes,
                             int32_t size);
  static void Free(RtmpQueueItem* item);
  bool IsVideo() const { return size > 0 && Bytes()[0] == 9; }
  bool IsAudio() const { return size > 0 && Bytes()[0] == 8; }
  // A video tag holding a key picture (not the decoder configuration).
  bool IsKeyFrame() const;
  // The file header block or a decoder configuration tag.
  bool IsConfiguration() const;
};

// Moves the timestamp of every tag in an FLV byte block back by deltaMs
// (a time that would fall below 0 becomes 0); a leading file header is
// skipped.
void RebaseFlvTags(uint8_t* bytes, int32_t size, int64_t deltaMs);

// The send queue with its counts. Not synchronised: the container guards it
// with its lock; the counts are atomics because the frame path reads them
// without that lock.
class RtmpBacklog {
 public:
  RtmpBacklog() = default;
  ~RtmpBacklog() { Clear(); }
  RtmpBacklog(const RtmpBacklog&) = delete;
  RtmpBacklog& operator=(const RtmpBacklog&) = delete;

  // Takes the item; false (item untouched) when the queue cannot grow.
  bool Push(RtmpQueueItem* item);
  // The oldest item, now the caller's; null when empty.
  RtmpQueueItem* Pop();
  RtmpQueueItem* Front() { return m_items.IsEmpty() ? nullptr : m_items[0]; }
  RtmpQueueItem* Back() { return m_items.IsEmpty() ? nullptr : m_items[m_items.Count() - 1]; }
  RtmpQueueItem* At(int32_t index) { return m_items[index]; }
  int32_t Count() const { return m_items.Count(); }
  int64_t Bytes() const { return m_bytes; }
  void Clear();
  const RtmpQueueCounts& Counts() const { return m_counts; }

  struct Shift {
    int64_t ms = 0;      // subtracted from every timestamp
    int64_t frames = 0;  // subtracted from every presentation offset
  };
  // After a reconnection: drops what precedes the first key frame (for a
  // stream without video, the first audio frame), moves the rest so that it
  // is at 0 (items that would fall before it are dropped), and puts a copy
  // of each header block (at headerTimestamp) in front. False when there
  // was nothing to start from: then only the header blocks remain.
  bool Resume(const GRingArray<GBuffer>& headerBlocks, int64_t headerTimestamp, bool hasVideo,
              Shift* shift);
  // Keeps the queue within maxSpanMs of media and maxBytes by dropping the
  // oldest group of pictures (with its audio) after the leading header
  // blocks; a stream without video drops its oldest items. Returns the
  // number of items dropped.
  int32_t Bound(int64_t maxSpanMs, int64_t maxBytes, bool hasVideo);
  // Newest minus oldest timestamp of the media items (header blocks left out).
  int64_t SpanMs();

 private:
  void Count(const RtmpQueueItem* item, int32_t sign);
  void UpdateSpan() { m_counts.spanMs.store(SpanMs()); }
  void RemoveAt(int32_t index);

  GRingArray<RtmpQueueItem*> m_items;
  int64_t m_bytes = 0;
  RtmpQueueCounts m_counts;
};

// Blocks SIGPIPE on the calling thread for the scope and consumes one that a
// write to a closed connection raised meanwhile, so that such a write fails
// with EPIPE instead of ending the process.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t m_set;
  sigset_t m_previous;
  bool m_wasPending = false;
};

// The parts of a publishing URL. Valid only for "rtmp://host[:port]/app/stream"
// (scheme in any case; port 1-65535; application and stream name not empty;
// no user information, white space or control characters, which librtmp
// would take as option separators).
struct RtmpPublishUrl {
  bool valid = false;
  std::string loggable;              // "rtmp://host[:port]/app"
  std::vector<std::string> secrets;  // stream name and query: never logged
};
RtmpPublishUrl ParseRtmpPublishUrl(const std::string& url);

// The wait between reconnection attempts in ms: FERROX_RTMP_RECONNECT_MS
// when it holds a number from 1 to 3600000, else defaultMs.
uint32_t RtmpReconnectPeriodMs(uint32_t defaultMs);

class CRtmpContainer : public CBaseContainer, public GThread, private FlvByteSink {
 public:
  static constexpr uint32_t kConnectTimeoutMs = 10000;  // TCP connect
  static constexpr uint32_t kIoTimeoutMs = 10000;       // each blocking receive or send
  // Close: the queue goes out while a block leaves at least this often,
  // taking at most this long beyond the span of media it holds; then the
  // send in flight gets the grace before the socket is shut.
  static constexpr uint32_t kCloseIdleMs = 1000;
  static constexpr uint32_t kCloseDrainMs = 1500;
  static constexpr uint32_t kCloseGraceMs = 500;
  static constexpr uint32_t kReconnectPeriodMs = 30000;
  // How far the queue may fall behind (beyond the send delay) while
  // connected before input is dropped.
  static constexpr int64_t kMaxLiveLagMs = 3000;
  static constexpr int32_t kSendBufferBytes = 256 * 1024;
  static constexpr int64_t kMaxBacklogMs = 30000;  // beyond the send delay
  static constexpr int64_t kMaxBacklogBytes = int64_t(64) << 20;
  static constexpr int64_t kMaxSendDelaySeconds = 3600;

  CRtmpContainer();
  ~CRtmpContainer() override;

  void SetEventCallback(RtmpEventCb callback, void* user);

  // Connects to url and starts the send thread; timeOffset is the send delay
  // in seconds. False with the last error: 87 for a URL that cannot be
  // published to, 10054 when the server could not be reached or refused.
  bool Open(const char16_t* url, int64_t timeOffset) override;
  // Ends the send thread (shutting the socket down when a send is stuck),
  // closes the connection and discards what was not sent.
  bool Close() override;
  // The FLV writer's: its blocks come to the queue.
  bool SetStreams(const VideoStreamParams* video, const AudioStreamParams* audio) override {
    return m_flv.SetStreams(video, audio);
  }
  VideoStreamParams* GetVideoParams() override { return m_flv.GetVideoParams(); }
  AudioStreamParams* GetAudioParams() override { return m_flv.GetAudioParams(); }
  bool SetVideoHeaders(const VideoCodecConfig& config) override { return m_flv.SetVideoHeaders(config); }
  bool Flush() override { return m_flv.Flush(); }
  int64_t HeldBytes() override { return m_flv.HeldBytes(); }

  // Makes a new connection to url (null: the last one). Called by Open and,
  // on the send thread, by the reconnection loop.
  bool Connect(const char16_t* url);
  // Sends the tags of one block: each tag as one message on chunk stream 4
  // with a full header; a script tag gets "@setDataFrame" in front. Returns
  // the bytes consumed, 0 when nothing could be sent for want of memory,
  // negative when a send failed.
  static int32_t SendFlvTags(RTMP* rtmp, const uint8_t* bytes, int32_t size);

  // What the encoder asks of every output.
  bool IsConnected() const override { return m_connected.load() != 0; }
  bool IsReconnecting() const override { return m_reconnecting.load() != 0; }
  int64_t QueuedMs() const override { return m_queue.Counts().spanMs.load(); }
  bool WantsInputDropped() const override;

  // The send thread.
  uint32_t run() override;

  // What the last Close could not send in its time: blocks and their span.
  int32_t DroppedAtCloseItems() const { return m_droppedAtCloseItems; }
  int64_t DroppedAtCloseMs() const { return m_droppedAtCloseMs; }

  // For tests and benchmarks.
  int32_t QueuedItems();
  int64_t QueuedBytes();
  int64_t QueuedSpanMs();
  // Called on the send thread after each block that left the socket.
  using SentHook = void (*)(void* user, const RtmpQueueItem& item);
  static void SetSentHook(SentHook hook, void* user);

 protected:
  bool WriteVideo(const MediaPacket& packet) override { return m_flv.WritePacket(packet); }
  bool WriteAudio(const MediaPacket& packet) override { return m_flv.WritePacket(packet); }

 private:
  // Queues one block of the FLV writer's, under its lock.
  bool TakeTags(uint8_t* bytes, int32_t size) override;
  bool SendQueued();
  void ReportIdle();
  void CountSent(const RtmpQueueItem& item);
  bool OpenSocket(RTMP* rtmp, int* socketError);
  // Discards what the server sent; false when it closed the connection.
  bool DrainIncoming(int* socketError);
  void WatchSocket(int fd);
  void ForgetSocket();
  // Shuts the connection's socket down so that a blocked send or receive
  // returns at once.
  void AbortSocket();
  void CloseRtmp(RTMP* rtmp, bool shortSendTimeout);
  bool FailConnect(RTMP* rtmp, uint32_t code);
  void Resume();
  void Raise(int32_t kind, void* param);

  void ReconnectAfterLoss(int32_t error);

  RTMP* m_rtmp = nullptr;
  std::atomic<uint8_t> m_connected{0};
  std::atomic<uint8_t> m_reconnecting{0};
  std::atomic<uint8_t> m_stopped{1};
  std::atomic<uint8_t> m_closing{0};  // Close: send what is queued, then end
  std::atomic<uint64_t> m_sentItems{0};  // blocks that left the socket
  int32_t m_droppedAtCloseItems = 0;
  int64_t m_droppedAtCloseMs = 0;
  std::unique_ptr<os::Event> m_wake;
  RtmpEventCb m_callback = nullptr;
  void* m_user = nullptr;
  RtmpSendStats m_stats{};
  RateMeter m_meter;
  int64_t m_lastReportMs = 0;
  RtmpBacklog m_queue;  // guarded by m_lock
  GString m_url;
  std::vector<char> m_urlBytes;  // librtmp keeps pointers into it while connected
  std::vector<std::string> m_secrets;
  int64_t m_sendDelayMs = 0;
  // Set when a reconnection found no key frame queued: tags are dropped
  // until the next key frame, which becomes time 0.
  bool m_awaitKeyFrame = false;

  std::mutex m_socketLock;
  int m_watchFd = -1;  // a duplicate of the connection's socket, for AbortSocket

  // Last: its blocks may still come while it closes.
  CFlvContainer m_flv{this};
};

// Makes the RTMP output of a slot, reporting its events to the slot's owner.
CBaseContainer* MakeRtmpOutput(OutputSlot* slot);
