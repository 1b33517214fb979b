#include "platform/coreaudio/pulse_model.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/coreaudio/packet_stream.h"
#include "platform/coreaudio/pulse_entry.h"
#include "platform/os/codepage.h"
#include "platform/os/tick.h"

namespace ca {

using namespace pulse;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kOperationTimeoutMs = 3000;
constexpr pa_usec_t kReconnectUs = 1000000;
constexpr uint32_t kPacketMs = 10;
// The fragments a record stream asks the server for. PipeWire's PulseAudio
// server runs its whole graph at the smallest period a client asks for, and
// at 10 ms a busy machine breaks every stream of it; left to choose, it
// hands out fragments of two seconds. 25 ms is about the period a desktop's
// graph runs at by default (1024 frames at 48 kHz); the queue cuts what
// comes into packets of kPacketMs.
constexpr uint32_t kFragmentMs = 25;
// What a reader that fell behind may find queued; beyond it the oldest
// packets go.
constexpr uint32_t kMaxQueuedMs = 7000;
// The first sound after a start waits this long at most for the server's
// first timing report, which says when it was captured (one asked for as
// it comes answers within a few ms); without one it goes as it came.
constexpr uint32_t kFirstReportWaitMs = 250;

// Completion of one server operation, waited for by the thread that asked.
struct OperationWait {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  bool ok = false;

  void Finish(bool success) {
    std::lock_guard lock(mutex);
    done = true;
    ok = success;
    cond.notify_all();
  }
};

}  // namespace

// The connection, the cache of devices and the listeners; shared by the
// model and its streams, which may outlive it. Everything named On* runs on
// the main-loop thread with the loop's lock held. Lock order: the loop's
// lock, then m_mutex, then m_listenerMutex.
class PulseCore {
 public:
  enum class Link { Down, Connecting, Loading, Up };

  PulseCore() {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) return;
    m_api = pa_threaded_mainloop_get_api(m_loop);
    pa_threaded_mainloop_set_name(m_loop, "castdesk-pulse");
    if (pa_threaded_mainloop_start(m_loop) < 0) {
      pa_threaded_mainloop_free(m_loop);
      m_loop = nullptr;
      return;
    }
    pa_threaded_mainloop_lock(m_loop);
    StartConnect();
    pa_threaded_mainloop_unlock(m_loop);
  }

  ~PulseCore() {
    if (!m_loop) return;
    pa_threaded_mainloop_lock(m_loop);
    m_closing = true;
    if (m_retry) m_api->time_free(m_retry), m_retry = nullptr;
    DropContext();
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
  }

  // ---- asked by the model and the streams (never on the loop's thread)

  bool OnLoopThread() const { return m_loop && pa_threaded_mainloop_in_thread(m_loop); }
  void Lock() { pa_threaded_mainloop_lock(m_loop); }
  void Unlock() { pa_threaded_mainloop_unlock(m_loop); }
  pa_context* Context() { return m_context; }  // under the loop's lock
  pa_mainloop_api* Api() { return m_api; }

  // Waits for the running connection attempt, or for one to succeed.
  bool WaitUp(uint32_t timeoutMs, bool oneAttempt) {
    if (!m_loop || OnLoopThread()) return false;
    std::unique_lock lock(m_mutex);
    const uint64_t failures = m_failures;
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return m_link == Link::Up || (oneAttempt && (m_failures != failures || m_link == Link::Down));
    }) && m_link == Link::Up;
  }

  Link State() {
    std::lock_guard lock(m_mutex);
    return m_link;
  }

  // Runs the operation made under the loop's lock and waits for it, at most
  // the time-out; a late operation is cancelled, so its callback never runs.
  bool Await(pa_operation* op, OperationWait& wait) {
    if (!op) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kOperationTimeoutMs);
    for (;;) {
      {
        std::unique_lock lock(wait.mutex);
        if (wait.cond.wait_for(lock, std::chrono::milliseconds(20), [&] { return wait.done; })) break;
      }
      Lock();
      const bool running = pa_operation_get_state(op) == PA_OPERATION_RUNNING;
      Unlock();
      if (!running || Clock::now() >= deadline) break;
    }
    Lock();
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    Unlock();
    std::lock_guard lock(wait.mutex);
    return wait.done && wait.ok;
  }

  // A copy of the cached device with that id.
  bool Find(const std::u16string& id, DeviceEntry& out) {
    std::lock_guard lock(m_mutex);
    const DeviceEntry* e = FindLocked(id);
    if (!e) return false;
    out = *e;
    return true;
  }

  std::u16string InterfaceName(const DeviceEntry& e) {
    std::lock_guard lock(m_mutex);
    auto card = m_cards.find(e.card);
    if (card != m_cards.end() && !card->second.empty()) return card->second;
    return e.productName;
  }

  void List(EDataFlow flow, DWORD stateMask, std::vector<EndpointInfo>& out) {
    std::lock_guard lock(m_mutex);
    out.clear();
    for (int pass = 0; pass < 2; ++pass) {
      const bool sinks = pass == 0;
      if ((sinks && flow == eCapture) || (!sinks && flow == eRender)) continue;
      for (const auto& [index, e] : sinks ? m_sinks : m_sources)
        if (e.state & stateMask) out.push_back({e.id, sinks ? eRender : eCapture, e.state});
    }
  }

  bool Default(EDataFlow flow, std::u16string& id) {
    std::lock_guard lock(m_mutex);
    const std::string& name = flow == eRender ? m_defaultSink : m_defaultSource;
    for (const auto& [index, e] : flow == eRender ? m_sinks : m_sources) {
      if (e.name == name && e.state == DEVICE_STATE_ACTIVE) {
        id = e.id;
        return true;
      }
    }
    return false;  // none, or a monitor: not a capture endpoint
  }

  void StoreVolume(bool sink, const std::string& name, const pa_cvolume& volume) {
    std::lock_guard lock(m_mutex);
    for (auto& [index, e] : sink ? m_sinks : m_sources)
      if (e.name == name) e.volume = volume;
  }

  void AddListener(ModelListener* listener) {
    std::lock_guard lock(m_listenerMutex);
    m_listeners.push_back(listener);
  }
  void RemoveListener(ModelListener* listener) {
    std::lock_guard lock(m_listenerMutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
  }

 private:
  using Notice = std::function<void(ModelListener*)>;

  const DeviceEntry* FindLocked(const std::u16string& id) const {
    const bool sink = id.starts_with(kSinkPrefix);
    if (!sink && !id.starts_with(kSourcePrefix)) return nullptr;
    for (const auto& [index, e] : sink ? m_sinks : m_sources)
      if (e.id == id) return &e;
    return nullptr;
  }

  void Notify(const std::vector<Notice>& notices) {
    if (notices.empty()) return;
    std::lock_guard lock(m_listenerMutex);
    for (const Notice& notice : notices)
      for (ModelListener* listener : m_listeners) notice(listener);
  }

  void SetLink(Link link) {
    {
      std::lock_guard lock(m_mutex);
      m_link = link;
    }
    m_cond.notify_all();
  }

  // ---- on the loop's thread (or under its lock)

  void DropContext() {
    if (!m_context) return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
  }

  void StartConnect() {
    if (m_closing) return;
    DropContext();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Castdesk");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    m_context = pa_context_new_with_proplist(m_api, "Castdesk", props);
    pa_proplist_free(props);
    SetLink(Link::Connecting);
    if (!m_context) {
      ConnectionLost();
      return;
    }
    pa_context_set_state_callback(m_context, &PulseCore::OnContextState, this);
    // Never start a server of our own: no answer means no PulseAudio.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ConnectionLost();
  }

  // Every endpoint leaves as if unplugged; the next attempt comes later.
  void ConnectionLost() {
    std::vector<Notice> notices;
    {
      std::lock_guard lock(m_mutex);
      if (m_link == Link::Up) {
        for (auto* devices : {&m_sinks, &m_sources})
          for (const auto& [index, e] : *devices)
            notices.push_back([id = e.id](ModelListener* l) { l->OnDeviceRemoved(id); });
        notices.push_back([](ModelListener* l) { l->OnDefaultDeviceChanged(eRender, eConsole, u""); });
        notices.push_back([](ModelListener* l) { l->OnDefaultDeviceChanged(eCapture, eConsole, u""); });
      }
      m_sinks.clear();
      m_sources.clear();
      m_cards.clear();
      m_defaultSink.clear();
      m_defaultSource.clear();
      m_link = Link::Down;
      ++m_failures;
    }
    m_cond.notify_all();
    Notify(notices);
    if (!m_closing && !m_retry) {
      timeval at;
      pa_timeval_add(pa_gettimeofday(&at), kReconnectUs);
      m_retry = m_api->time_new(m_api, &at, &PulseCore::OnRetry, this);
    }
  }

  static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
    auto* self = static_cast<PulseCore*>(user);
    api->time_free(event);
    self->m_retry = nullptr;
    self->StartConnect();
  }

  static void OnContextState(pa_context* c, void* user) {
    auto* self = static_cast<PulseCore*>(user);
    if (c != self->m_context) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(c, &PulseCore::OnEvent, self);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                 PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
        Unref(pa_context_subscribe(c, mask, nullptr, nullptr));
        self->SetLink(Link::Loading);
        self->m_pendingLoads = 4;
        Unref(pa_context_get_server_info(c, &PulseCore::OnServerLoad, self));
        Unref(pa_context_get_card_info_list(c, &PulseCore::OnCardLoad, self));
        Unref(pa_context_get_sink_info_list(c, &PulseCore::OnSinkLoad, self));
        Unref(pa_context_get_source_info_list(c, &PulseCore::OnSourceLoad, self));
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->ConnectionLost();
        break;
      default:
        break;
    }
  }

  static void Unref(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

  // One of the four first reads is complete; with the last, the devices
  // are there for everyone.
  void LoadDone() {
    if (--m_pendingLoads > 0) return;
    std::vector<Notice> notices;
    {
      std::lock_guard lock(m_mutex);
      if (m_link != Link::Loading) return;
      m_link = Link::Up;
      for (auto* devices : {&m_sinks, &m_sources})
        for (const auto& [index, e] : *devices)
          notices.push_back([id = e.id](ModelListener* l) { l->OnDeviceAdded(id); });
    }
    m_cond.notify_all();
    for (EDataFlow flow : {eRender, eCapture}) {
      std::u16string id;
      if (Default(flow, id))
        notices.push_back([flow, id](ModelListener* l) { l->OnDefaultDeviceChanged(flow, eConsole, id); });
    }
    Notify(notices);
  }

  void Upsert(std::map<uint32_t, DeviceEntry>& devices, DeviceEntry entry) {
    std::vector<Notice> notices;
    {
      std::lock_guard lock(m_mutex);
      const bool tell = m_link == Link::Up;
      auto it = devices.find(entry.index);
      if (it == devices.end()) {
        if (tell) notices.push_back([id = entry.id](ModelListener* l) { l->OnDeviceAdded(id); });
      } else if (it->second.state != entry.state && tell) {
        notices.push_back(
            [id = entry.id, state = entry.state](ModelListener* l) { l->OnDeviceStateChanged(id, state); });
      }
      const EDataFlow flow = entry.sink ? eRender : eCapture;
      const std::string& defaultName = entry.sink ? m_defaultSink : m_defaultSource;
      const bool wasDefault = it != devices.end() && it->second.state == DEVICE_STATE_ACTIVE &&
                              it->second.name == defaultName;
      const bool isDefault = entry.state == DEVICE_STATE_ACTIVE && entry.name == defaultName;
      if (tell && wasDefault != isDefault)
        notices.push_back([flow, id = isDefault ? entry.id : std::u16string()](ModelListener* l) {
          l->OnDefaultDeviceChanged(flow, eConsole, id);
        });
      devices[entry.index] = std::move(entry);
    }
    Notify(notices);
  }

  void Remove(std::map<uint32_t, DeviceEntry>& devices, uint32_t index) {
    std::vector<Notice> notices;
    {
      std::lock_guard lock(m_mutex);
      auto it = devices.find(index);
      if (it == devices.end()) return;
      if (m_link == Link::Up)
        notices.push_back([id = it->second.id](ModelListener* l) { l->OnDeviceRemoved(id); });
      devices.erase(it);
    }
    Notify(notices);
  }

  void StoreServer(const pa_server_info* info) {
    std::vector<Notice> notices;
    const std::string sink = info && info->default_sink_name ? info->default_sink_name : "";
    const std::string source = info && info->default_source_name ? info->default_source_name : "";
    bool sinkChanged, sourceChanged, tell;
    {
      std::lock_guard lock(m_mutex);
      sinkChanged = sink != m_defaultSink;
      sourceChanged = source != m_defaultSource;
      tell = m_link == Link::Up;
      m_defaultSink = sink;
      m_defaultSource = source;
    }
    if (!tell) return;
    for (EDataFlow flow : {eRender, eCapture}) {
      if (!(flow == eRender ? sinkChanged : sourceChanged)) continue;
      std::u16string id;
      Default(flow, id);
      notices.push_back([flow, id](ModelListener* l) { l->OnDefaultDeviceChanged(flow, eConsole, id); });
    }
    Notify(notices);
  }

  void StoreCard(const pa_card_info* info) {
    std::lock_guard lock(m_mutex);
    const char* description = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_DESCRIPTION);
    m_cards[info->index] = os::Utf8ToUtf16(description ? description : info->name ? info->name : "");
  }

  static bool Current(pa_context* c, void* user) { return c == static_cast<PulseCore*>(user)->m_context; }

  static void OnServerLoad(pa_context* c, const pa_server_info* info, void* user) {
    if (!Current(c, user)) return;
    auto* self = static_cast<PulseCore*>(user);
    self->StoreServer(info);
    self->LoadDone();
  }
  static void OnServerUpdate(pa_context* c, const pa_server_info* info, void* user) {
    if (Current(c, user) && info) static_cast<PulseCore*>(user)->StoreServer(info);
  }
  static void OnCardLoad(pa_context* c, const pa_card_info* info, int eol, void* user) {
    if (!Current(c, user)) return;
    auto* self = static_cast<PulseCore*>(user);
    if (info) self->StoreCard(info);
    if (eol) self->LoadDone();
  }
  static void OnCardUpdate(pa_context* c, const pa_card_info* info, int eol, void* user) {
    if (Current(c, user) && info) static_cast<PulseCore*>(user)->StoreCard(info);
  }
  static void OnSinkLoad(pa_context* c, const pa_sink_info* info, int eol, void* user) {
    if (!Current(c, user)) return;
    OnSinkUpdate(c, info, eol, user);
    if (eol) static_cast<PulseCore*>(user)->LoadDone();
  }
  static void OnSinkUpdate(pa_context* c, const pa_sink_info* info, int eol, void* user) {
    if (!Current(c, user) || !info) return;
    auto* self = static_cast<PulseCore*>(user);
    self->Upsert(self->m_sinks, EntryOf(*info));
  }
  static void OnSourceLoad(pa_context* c, const pa_source_info* info, int eol, void* user) {
    if (!Current(c, user)) return;
    OnSourceUpdate(c, info, eol, user);
    if (eol) static_cast<PulseCore*>(user)->LoadDone();
  }
  static void OnSourceUpdate(pa_context* c, const pa_source_info* info, int eol, void* user) {
    if (!Current(c, user) || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // loopback goes through the sink
    auto* self = static_cast<PulseCore*>(user);
    self->Upsert(self->m_sources, EntryOf(*info));
  }

  static void OnEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* user) {
    auto* self = static_cast<PulseCore*>(user);
    if (c != self->m_context) return;
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed)
          self->Remove(self->m_sinks, index);
        else
          Unref(pa_context_get_sink_info_by_index(c, index, &PulseCore::OnSinkUpdate, self));
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed)
          self->Remove(self->m_sources, index);
        else
          Unref(pa_context_get_source_info_by_index(c, index, &PulseCore::OnSourceUpdate, self));
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        Unref(pa_context_get_server_info(c, &PulseCore::OnServerUpdate, self));
        break;
      case PA_SUBSCRIPTION_EVENT_CARD:
        if (removed) {
          std::lock_guard lock(self->m_mutex);
          self->m_cards.erase(index);
          break;
        }
        Unref(pa_context_get_card_info_by_index(c, index, &PulseCore::OnCardUpdate, self));
        // A port plugged or unplugged shows in the card's sinks and sources.
        Unref(pa_context_get_sink_info_list(c, &PulseCore::OnSinkUpdate, self));
        Unref(pa_context_get_source_info_list(c, &PulseCore::OnSourceUpdate, self));
        break;
      default:
        break;
    }
  }

  pa_threaded_mainloop* m_loop = nullptr;
  pa_mainloop_api* m_api = nullptr;
  pa_context* m_context = nullptr;
  pa_time_event* m_retry = nullptr;
  bool m_closing = false;
  int m_pendingLoads = 0;

  std::mutex m_mutex;
  std::condition_variable m_cond;
  Link m_link = Link::Down;
  uint64_t m_failures = 0;
  std::map<uint32_t, DeviceEntry> m_sinks;
  std::map<uint32_t, DeviceEntry> m_sources;
  std::map<uint32_t, std::u16string> m_cards;
  std::string m_defaultSink;
  std::string m_defaultSource;

  std::mutex m_listenerMutex;  // held while notifying, so a listener is not removed mid-call
  std::vector<ModelListener*> m_listeners;
};

namespace {

// A record stream: the server's fragments are queued as packets of up to
// 10 ms as they come, each with the capture time the server's latest timing
// report gives its first frame (before any report, when it came), and
// handed out at once. Whatever the source's pace (fragments, blocks, a
// hold-up of the server), where a packet belongs is its reader's to decide:
// the stream itself neither smooths, follows, restamps nor fills anything.
class PulseStream final : public PacketStream {
 public:
  PulseStream(std::shared_ptr<PulseCore> core, const pa_sample_spec& spec)
      : m_core(std::move(core)), m_spec(spec) {
    m_frameBytes = uint32_t(pa_frame_size(&spec));
    m_periodFrames = std::max<uint32_t>(spec.rate * kPacketMs / 1000, 1);
    m_maxQueuedFrames = uint32_t(uint64_t(spec.rate) * kMaxQueuedMs / 1000);
  }

  ~PulseStream() override {
    m_core->Lock();
    if (m_reportTimer) m_core->Api()->time_free(m_reportTimer);
    // Its answer must not reach a stream that is gone.
    if (m_timingOp) {
      pa_operation_cancel(m_timingOp);
      pa_operation_unref(m_timingOp);
    }
    if (m_stream) {
      pa_stream_set_state_callback(m_stream, nullptr, nullptr);
      pa_stream_set_read_callback(m_stream, nullptr, nullptr);
      pa_stream_disconnect(m_stream);
      pa_stream_unref(m_stream);
      m_stream = nullptr;
    }
    m_core->Unlock();
  }

  HRESULT Connect(const std::string& source, const pa_channel_map& map) {
    m_core->Lock();
    pa_context* context = m_core->Context();
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) {
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Capture");
      m_stream = pa_stream_new_with_proplist(context, "Capture", &m_spec, &map, props);
      pa_proplist_free(props);
    }
    bool connected = false;
    if (m_stream) {
      pa_stream_set_state_callback(m_stream, &PulseStream::OnState, this);
      pa_stream_set_read_callback(m_stream, &PulseStream::OnRead, this);
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof(attr));
      attr.fragsize = FramesOf(kFragmentMs) * m_frameBytes;
      // A stream stays on its device: when the device goes, so does the stream.
      // Timing updates let each fragment be stamped with its capture time.
      const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE);
      connected = pa_stream_connect_record(m_stream, source.c_str(), &attr, flags) == 0;
    }
    m_core->Unlock();
    if (!connected) return AUDCLNT_E_DEVICE_INVALIDATED;

    const auto deadline = Clock::now() + std::chrono::milliseconds(kOperationTimeoutMs);
    std::unique_lock lock(m_mutex);
    m_cond.wait_until(lock, deadline, [&] { return m_ready || m_invalid; });
    return m_ready && !m_invalid ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }

  uint32_t BufferFrames() const override { return m_periodFrames * 2; }
  REFERENCE_TIME DevicePeriod() const override { return REFERENCE_TIME(kPacketMs) * 10000; }

  HRESULT Start() override { return Cork(false); }
  // As an audio engine keeps its buffer after a stop: what the server
  // delivered stays to be read (the reader waits, before it stops, for what
  // is on its way).
  HRESULT Stop() override { return Cork(true); }

  void SetReadyEvent(HANDLE event) override {
    std::lock_guard lock(m_mutex);
    m_event = event;
  }

  void SetDisconnectHandler(std::function<void(AudioSessionDisconnectReason)> handler) override {
    bool gone;
    {
      std::lock_guard lock(m_mutex);
      m_disconnect = std::move(handler);
      gone = m_invalid && !m_disconnectSent;
      m_disconnectSent = m_disconnectSent || gone;
    }
    if (gone && m_disconnect) m_disconnect(DisconnectReasonDeviceRemoval);
  }

 private:
  struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;
    uint64_t timeUs = 0;  // capture time of its first frame
    uint64_t index = 0;   // its first frame among those read
  };

  UINT32 NextFramesLocked() override { return m_packetOut ? 0 : ReadyFrames(); }
  bool PacketReadyLocked() override { return ReadyFrames() != 0; }

  // Under m_mutex: the frames of the next packet.
  uint32_t ReadyFrames() const {
    if (m_queue.empty()) return 0;
    if (m_started && m_originUs == 0 && !m_reportGivenUp) return 0;  // waiting for the first report
    return m_queue.front().frames;
  }

  void TakePacketLocked(ModelPacket& out) override {
    Packet& packet = m_queue.front();
    out.captureUs = packet.timeUs;
    out.data = packet.bytes.data();
    out.frames = ReadyFrames();
  }

  void ReleasedLocked(UINT32 frames) override {
    if (frames == 0) return;  // read again next time
    m_delivered += std::min(frames, m_queue.front().frames);
    // After a stop the packet goes with what followed the stop.
    PopFront();
  }

  HRESULT Cork(bool cork) {
    {
      std::lock_guard lock(m_mutex);
      // After Stop the ready event is no longer signalled, a failed stream's
      // either: its owner may close it.
      if (cork) m_started = false;
      if (m_invalid) return cork ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
      if (!cork && m_started) return AUDCLNT_E_NOT_STOPPED;
      m_started = !cork;
      if (!cork) {
        // A corked source moved on without the stream: old reports and what
        // is still queued place it wrong.
        m_originUs = 0;
        m_reportGivenUp = false;
        m_appendUs = 0;
        while (!m_queue.empty() && !(m_packetOut && m_queue.size() == 1)) PopBack();
        m_run = Run{m_readFrames};
      }
    }
    m_core->Lock();
    if (!cork && m_reportTimer) {
      // Meant for the run before.
      m_core->Api()->time_free(m_reportTimer);
      m_reportTimer = nullptr;
    }
    if (m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
      pa_operation* op = pa_stream_cork(m_stream, cork ? 1 : 0, nullptr, nullptr);
      if (op) pa_operation_unref(op);
    }
    m_core->Unlock();
    return S_OK;
  }

  uint32_t FramesOf(uint32_t ms) const { return uint32_t(uint64_t(m_spec.rate) * ms / 1000); }

  // Under m_mutex and the loop's lock: the capture time of the next frame
  // read, by the latest timing report. Each report says when the frame at
  // the server's write index was captured; with the client's read index
  // that places the stream's first frame in time. A monitor's frames are
  // heard after the sink took them, by up to its latency, but the PulseAudio
  // daemon holds them back while the sink may still rewind them and counts
  // that hold nowhere: the newest frame sent was heard between the report
  // and the report plus the latency, and half the latency is the middle
  // (where a player's own reports put it on a null sink; PipeWire reports no
  // such latency). Before any report the data read ended when it came.
  void StampRead(pa_stream* s) {
    const pa_timing_info* info = pa_stream_get_timing_info(s);
    // A report made before any data came since the start places nothing: the
    // sink of a monitor may still be running at a player's long latency then.
    if (m_started && m_run.firstDataUs > 0 && info && info->playing && !info->read_index_corrupt &&
        !info->write_index_corrupt && uint64_t(info->write_index) > m_run.startFrames * m_frameBytes &&
        (info->timestamp.tv_sec != m_lastReport.tv_sec || info->timestamp.tv_usec != m_lastReport.tv_usec)) {
      m_lastReport = info->timestamp;
      timeval now;
      pa_gettimeofday(&now);
      const double at = double(pa_timeval_load(&info->timestamp)) +
                        (double(os::MonotonicUs()) - double(pa_timeval_load(&now)));
      const double bytesPerUs = double(pa_bytes_per_second(&m_spec)) / 1e6;
      const bool first = m_originUs == 0;
      m_originUs = at - double(info->source_usec) + double(info->sink_usec) / 2 -
                   double(info->write_index) / bytesPerUs;
      if (first) {
        // The sound that waited for it gets its times.
        for (Packet& packet : m_queue)
          if (!(m_packetOut && &packet == &m_queue.front()))
            packet.timeUs = uint64_t(std::max(1.0, m_originUs + double(packet.index) * 1e6 / m_spec.rate));
        if (m_started && m_event && !m_queue.empty()) SetEvent(m_event);
      }
    }
    if (m_originUs != 0) {
      m_appendUs = m_originUs + double(m_readFrames) * 1e6 / m_spec.rate;
    } else {
      const double readable = double(pa_stream_readable_size(s) / m_frameBytes);
      m_appendUs = double(os::MonotonicUs()) - readable * 1e6 / m_spec.rate;
    }
  }

  static void OnRead(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    bool any = false;
    std::lock_guard lock(self->m_mutex);
    if (self->m_started && self->m_run.firstDataUs == 0 && pa_stream_readable_size(s) > 0) {
      self->m_run.firstDataUs = double(os::MonotonicUs());
      timeval at;
      pa_timeval_add(pa_gettimeofday(&at), pa_usec_t(kFirstReportWaitMs) * 1000);
      if (!self->m_reportTimer)
        self->m_reportTimer = self->m_core->Api()->time_new(self->m_core->Api(), &at, &PulseStream::OnReportWait, self);
    }
    self->StampRead(s);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const auto* p = static_cast<const uint8_t*>(data);
      if (!p) {
        // A hole in the server's data: time that brought no sound.
        const uint32_t frames = uint32_t((self->m_partial.size() + bytes) / self->m_frameBytes);
        self->m_partial.clear();
        self->Skip(frames);
        pa_stream_drop(s);
        continue;
      }
      if (!self->m_partial.empty()) {
        // Complete the frame left over from the previous fragment.
        const size_t need = std::min(bytes, self->m_frameBytes - self->m_partial.size());
        self->m_partial.insert(self->m_partial.end(), p, p + need);
        p += need;
        bytes -= need;
        if (self->m_partial.size() == self->m_frameBytes) {
          self->Append(self->m_partial.data(), 1);
          self->m_partial.clear();
          any = true;
        }
      }
      const uint32_t frames = uint32_t(bytes / self->m_frameBytes);
      if (frames) self->Append(p, frames), any = true;
      self->m_partial.assign(p + size_t(frames) * self->m_frameBytes, p + bytes);
      pa_stream_drop(s);
    }
    if (any && self->m_started && self->m_event && (self->m_originUs != 0 || self->m_reportGivenUp))
      SetEvent(self->m_event);
    // The server has just moved its indexes: a report asked for now is as
    // fresh as it can be.
    if (!self->m_timingOp) self->m_timingOp = pa_stream_update_timing_info(s, &PulseStream::OnTiming, self);
  }

  static void OnTiming(pa_stream* s, int, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->m_timingOp) pa_operation_unref(self->m_timingOp);
    self->m_timingOp = nullptr;
    // A source that sends seconds at a time reads again only seconds later:
    // its first sound gets its times from this report, not the next one.
    std::lock_guard lock(self->m_mutex);
    if (self->m_started && self->m_originUs == 0) self->StampRead(s);
  }

  static void OnReportWait(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    api->time_free(event);
    std::lock_guard lock(self->m_mutex);
    self->m_reportTimer = nullptr;
    if (!self->m_started || self->m_originUs != 0) return;
    self->m_reportGivenUp = true;
    if (self->m_event && !self->m_queue.empty()) SetEvent(self->m_event);
  }

  static void OnState(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    std::function<void(AudioSessionDisconnectReason)> disconnect;
    {
      std::lock_guard lock(self->m_mutex);
      if (state == PA_STREAM_READY) self->m_ready = true;
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        self->m_invalid = true;
        if (self->m_disconnect && !self->m_disconnectSent) {
          disconnect = self->m_disconnect;
          self->m_disconnectSent = true;
        }
        // Wake the reader so that it meets the failure at once.
        if (self->m_started && self->m_event) SetEvent(self->m_event);
      }
    }
    self->m_cond.notify_all();
    if (disconnect) disconnect(DisconnectReasonDeviceRemoval);
  }

  // Under m_mutex.
  void PopFront() {
    m_queuedFrames -= m_queue.front().frames;
    m_free.push_back(std::move(m_queue.front().bytes));
    m_queue.pop_front();
  }
  void PopBack() {
    m_queuedFrames -= m_queue.back().frames;
    m_free.push_back(std::move(m_queue.back().bytes));
    m_queue.pop_back();
  }

  // Under m_mutex: frames the server skipped; the next sound is that much later.
  void Skip(uint32_t frames) {
    m_readFrames += frames;
    if (m_appendUs > 0) m_appendUs += double(frames) * 1e6 / m_spec.rate;
    m_discontinuity = true;
  }

  // Under m_mutex: queues whole frames, in packets of up to kPacketMs.
  void Append(const uint8_t* data, uint32_t frames) {
    m_readFrames += frames;
    const uint64_t end = m_readFrames;
    while (frames > 0) {
      Packet* tail = m_queue.empty() ? nullptr : &m_queue.back();
      // A packet handed out is not added to, and a packet holds sound of
      // one run of times.
      if (!tail || tail->frames >= m_periodFrames || (m_packetOut && tail == &m_queue.front()) ||
          std::abs(double(tail->timeUs) + double(tail->frames) * 1e6 / m_spec.rate - m_appendUs) > 500) {
        Packet packet;
        if (!m_free.empty()) {
          packet.bytes = std::move(m_free.back());
          m_free.pop_back();
        }
        packet.bytes.clear();
        packet.bytes.reserve(size_t(m_periodFrames) * m_frameBytes);
        packet.timeUs = uint64_t(std::max(1.0, m_appendUs));
        packet.index = end - frames;
        m_queue.push_back(std::move(packet));
        tail = &m_queue.back();
      }
      const uint32_t take = std::min(frames, m_periodFrames - tail->frames);
      const size_t bytes = size_t(take) * m_frameBytes;
      tail->bytes.insert(tail->bytes.end(), data, data + bytes);
      data += bytes;
      tail->frames += take;
      m_queuedFrames += take;
      frames -= take;
      m_appendUs += double(take) * 1e6 / m_spec.rate;
    }
    // A reader that fell behind loses the oldest packets, never the one it holds.
    while (m_queuedFrames > m_maxQueuedFrames && m_queue.size() > 1) {
      auto victim = m_queue.begin() + (m_packetOut ? 1 : 0);
      m_queuedFrames -= victim->frames;
      m_free.push_back(std::move(victim->bytes));
      m_queue.erase(victim);
      m_discontinuity = true;
    }
  }

  std::shared_ptr<PulseCore> m_core;
  pa_sample_spec m_spec;
  pa_stream* m_stream = nullptr;  // under the loop's lock
  uint32_t m_frameBytes = 0;
  uint32_t m_periodFrames = 0;
  uint32_t m_maxQueuedFrames = 0;
  pa_operation* m_timingOp = nullptr;  // the timing report asked for; under the loop's lock

  std::condition_variable m_cond;
  bool m_ready = false;
  bool m_started = false;
  bool m_disconnectSent = false;
  std::deque<Packet> m_queue;
  std::vector<std::vector<uint8_t>> m_free;
  std::vector<uint8_t> m_partial;
  uint32_t m_queuedFrames = 0;
  double m_appendUs = 0;      // capture time of the next frame queued; 0 = unknown
  uint64_t m_readFrames = 0;  // frames taken from the server, holes included
  // Since the stream last started: the frames read by then, and when its
  // first sound came.
  struct Run {
    uint64_t startFrames = 0;
    double firstDataUs = 0;
  } m_run;
  // The capture time of the stream's first frame by the latest timing
  // report (0: none since the start), and that report's timestamp.
  double m_originUs = 0;
  timeval m_lastReport{};
  bool m_reportGivenUp = false;             // the first sound went without a report
  pa_time_event* m_reportTimer = nullptr;  // under the loop's lock
  HANDLE m_event = nullptr;
  std::function<void(AudioSessionDisconnectReason)> m_disconnect;
};

}  // namespace

PulseDeviceModel::PulseDeviceModel() : m_core(std::make_shared<PulseCore>()) {}

PulseDeviceModel::~PulseDeviceModel() = default;

bool PulseDeviceModel::WaitConnected(uint32_t timeoutMs) { return m_core->WaitUp(timeoutMs, false); }

bool PulseDeviceModel::Probe(uint32_t timeoutMs) { return m_core->WaitUp(timeoutMs, true); }

bool PulseDeviceModel::Connected() const { return m_core->State() == PulseCore::Link::Up; }

HRESULT PulseDeviceModel::Open() {
  switch (m_core->State()) {
    case PulseCore::Link::Up:
      return S_OK;
    case PulseCore::Link::Down:
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    default:
      // An attempt is under way (start-up, or the server came back).
      return m_core->WaitUp(kOperationTimeoutMs, true) ? S_OK : AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
}

HRESULT PulseDeviceModel::ListEndpoints(EDataFlow flow, DWORD stateMask, std::vector<EndpointInfo>& out) {
  if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
  m_core->List(flow, stateMask, out);
  return S_OK;
}

HRESULT PulseDeviceModel::GetEndpoint(const std::u16string& id, EndpointInfo& out) {
  DeviceEntry e;
  if (!m_core->Find(id, e)) return E_NOTFOUND;
  out = {e.id, e.sink ? eRender : eCapture, e.state};
  return S_OK;
}

HRESULT PulseDeviceModel::GetProperties(const std::u16string& id, EndpointProperties& out) {
  DeviceEntry e;
  if (!m_core->Find(id, e)) return E_NOTFOUND;
  out.friendlyName = e.friendlyName;
  out.description = e.description;
  out.interfaceName = m_core->InterfaceName(e);
  out.formFactor = e.formFactor;
  return S_OK;
}

HRESULT PulseDeviceModel::GetMixFormat(const std::u16string& id, WAVEFORMATEXTENSIBLE& out) {
  DeviceEntry e;
  if (!m_core->Find(id, e)) return E_NOTFOUND;
  if (e.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  out = MixFormatOf(e.spec, e.map);
  return S_OK;
}

HRESULT PulseDeviceModel::DefaultEndpoint(EDataFlow flow, ERole, std::u16string& id) {
  if (flow != eRender && flow != eCapture) return E_INVALIDARG;
  return m_core->Default(flow, id) ? S_OK : E_NOTFOUND;
}

HRESULT PulseDeviceModel::CanActivate(const std::u16string& id, const GUID& iid) {
  DeviceEntry e;
  if (!m_core->Find(id, e) || e.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (IsEqualGUID(iid, IID_IAudioClient) || IsEqualGUID(iid, IID_IAudioEndpointVolume)) return S_OK;
  return E_NOINTERFACE;
}

HRESULT PulseDeviceModel::GetVolume(const std::u16string& id, EndpointVolumeInfo& out) {
  DeviceEntry e;
  if (!m_core->Find(id, e)) return AUDCLNT_E_DEVICE_INVALIDATED;
  out.minDb = kMinDb;
  out.maxDb = kMaxDb;
  out.incrementDb = (kMaxDb - kMinDb) / float(kStepCount - 1);
  out.levelDb = LevelDbOf(e.volume);
  out.step = StepOf(out.levelDb);
  out.stepCount = kStepCount;
  return S_OK;
}

HRESULT PulseDeviceModel::SetVolumeLevel(const std::u16string& id, float levelDb) {
  if (m_core->OnLoopThread()) return E_FAIL;
  DeviceEntry e;
  if (!m_core->Find(id, e)) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (!(levelDb >= kMinDb - 0.001f && levelDb <= kMaxDb + 0.001f)) return E_INVALIDARG;
  const pa_volume_t v = VolumeOfLevel(levelDb);
  pa_cvolume volume = e.volume;
  if (!pa_cvolume_valid(&volume)) pa_cvolume_set(&volume, std::max<uint8_t>(e.spec.channels, 1), v);
  pa_cvolume_scale(&volume, v);

  struct VolumeWait : OperationWait {
    PulseCore* core;
    bool sink;
    std::string name;
    pa_cvolume volume;
  } wait;
  wait.core = m_core.get();
  wait.sink = e.sink;
  wait.name = e.name;
  wait.volume = volume;
  // The cache follows at once, so that the next step starts from here.
  auto done = [](pa_context*, int success, void* user) {
    auto* w = static_cast<VolumeWait*>(user);
    if (success) w->core->StoreVolume(w->sink, w->name, w->volume);
    w->Finish(success != 0);
  };
  m_core->Lock();
  pa_operation* op = nullptr;
  if (pa_context* c = m_core->Context(); c && pa_context_get_state(c) == PA_CONTEXT_READY) {
    op = e.sink ? pa_context_set_sink_volume_by_name(c, e.name.c_str(), &volume, done, &wait)
                : pa_context_set_source_volume_by_name(c, e.name.c_str(), &volume, done, &wait);
  }
  m_core->Unlock();
  return m_core->Await(op, wait) ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
}

HRESULT PulseDeviceModel::StepVolume(const std::u16string& id, int direction) {
  EndpointVolumeInfo info;
  HRESULT hr = GetVolume(id, info);
  if (FAILED(hr)) return hr;
  uint32_t step = info.step;
  if (direction > 0 && step + 1 < kStepCount) ++step;
  if (direction < 0 && step > 0) --step;
  if (step == info.step) return S_OK;
  return SetVolumeLevel(id, LevelOfStep(step));
}

HRESULT PulseDeviceModel::OpenStream(const std::u16string& id, bool loopback, const WAVEFORMATEX& format,
                                     std::unique_ptr<ModelStream>& out) {
  if (m_core->OnLoopThread()) return E_FAIL;
  DeviceEntry e;
  if (!m_core->Find(id, e) || e.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (loopback != e.sink) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  pa_sample_spec spec;
  pa_channel_map map;
  if (!SampleSpecOf(format, spec) || !ChannelMapOf(format, map)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  const std::string source = e.sink ? e.monitorSource : e.name;
  if (source.empty()) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto stream = std::make_unique<PulseStream>(m_core, spec);
  HRESULT hr = stream->Connect(source, map);
  if (FAILED(hr)) return hr;
  out = std::move(stream);
  return S_OK;
}

void PulseDeviceModel::AddListener(ModelListener* listener) { m_core->AddListener(listener); }

void PulseDeviceModel::RemoveListener(ModelListener* listener) { m_core->RemoveListener(listener); }

}  // namespace ca
