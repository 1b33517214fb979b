/*
 * Records from WASAPI endpoints and passes each packet with its capture time to a raw callback.
 * CQuarro holds the endpoint list and two captures, one for output and one for input; each
 * CQuarrop runs its own thread, which opens the device, reports begin, pumps packets and reports
 * end. Device and session notifications only set bits in m_change, and a timer later acts on them:
 * it reads the list again under m_lock and restarts the captures concerned. InitRecDev has to come
 * first, as it supplies the callback, builds the list and starts the timer.
 */
#include "audio/wasapi/cquarro.h"

#include <cstring>
#include <string>

#include "platform/coreaudio/thread_timer.h"

using namespace ca;

namespace {

// A device change waits for the next tick, so about this long at most before it is acted on.
constexpr UINT kWatchIntervalMs = 100;

// Built on the first call. TimerProc gets no user pointer and finds the object through here too.
CQuarro& QuarroObject() {
  static CQuarro instance;
  return instance;
}

// Clearing the pointer lets cleanup code call this for every interface, whether or not it was
// obtained, and makes a second call harmless.
template <class T>
void SafeRelease(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

bool SameId(const GString& a, const char16_t* b) { return b && a.Compare(b, 1) == 0; }

// A property that fails to read or is not a string gives an empty text, so a missing name does not
// make ReadEndpoint refuse the device.
GString ReadText(IPropertyStore* store, const PROPERTYKEY& key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  GString text;
  if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
    text = value.pwszVal;
  PropVariantClear(&value);
  return text;
}

bool Contains(const GString& text, const char16_t* needle) {
  return text.ToU16().find(needle) != std::u16string::npos;
}

}  // namespace

extern "C" VARNEL_EXPORT IVarnel* VarnelInstance() { return &QuarroObject(); }

// ---------------------------------------------------------------- CQuarrop

CQuarrop::~CQuarrop() {
  // The thread waits on m_stopEvent, so it must have ended before the handle is closed.
  Stop();
  if (m_stopEvent) CloseHandle(m_stopEvent);
}

void CQuarrop::Setup(CQuarro* owner, IVarnel::RawDataCallback callback, void* user) {
  m_owner = owner;
  m_callback = callback;
  m_user = user;
}

// A capture that was running goes on with the new device. With the same id the thread is left
// alone and the final Start finds it running; with an empty id Start refuses and the capture stays
// stopped.
void CQuarrop::SetDevice(int32_t kind, int32_t flow, const GString& id) {
  const bool running = IsRunning();
  if (m_deviceId.Compare(id, 1) != 0) Stop();
  m_kind = kind;
  m_flow = flow;
  m_deviceId = id;
  if (running) Start();
}

// Clears the selection only. Enumerate stops the thread beforehand, since run() reads these
// fields.
void CQuarrop::ClearDevice() {
  m_flow = eRender;
  m_deviceId = GString();
}

// Returns 1 when the thread runs or was started. That does not mean the device opened: run() does
// that later, and on failure ends without a begin event.
int CQuarrop::Start() {
  if (IsRunning()) return 1;
  if (!m_owner || !m_callback || m_deviceId.IsEmpty()) return 0;
  if (!m_stopEvent) m_stopEvent = CreateEventW(nullptr, 0, 0, nullptr);
  if (!m_stopEvent) return 0;
  // A stop noticed through m_stop can leave the event signalled. The leftover would end the new
  // thread's first wait, so event and flags are cleared before the thread exists.
  ResetEvent(m_stopEvent);
  m_stop.store(0);
  m_disconnected.store(false);
  return GThread::Start() ? 1 : 0;
}

void CQuarrop::Stop() {
  if (!IsRunning()) {
    Wait(INFINITE);  // collects a thread that ended by itself
    return;
  }
  // The flag is set before the event, so a thread woken by either handle sees it. The event ends a
  // wait; the flag ends a Drain between two packets.
  m_stop.store(1);
  SetEvent(m_stopEvent);
  // A callback may call Stop on the capture thread itself. Waiting there would wait for itself
  // forever; the thread ends once the callback has returned.
  if (IsCurrentThread()) return;
  Wait(INFINITE);
}

// The thread's body. The setup is one chain in which each step needs the one before, and the first
// failure skips the rest. The interfaces start as null, so the same cleanup serves a full setup
// and a partial one.
unsigned int CQuarrop::run() {
  const HRESULT com = CoInitialize(nullptr);
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;
  IAudioSessionControl* session = nullptr;
  WAVEFORMATEX* format = nullptr;
  bool registered = false;
  // Decided by the flow, not by the kind: a recording line that counts as Output is an eCapture
  // endpoint and is read like a microphone, not by loopback.
  const bool loopback = m_flow == eRender;

  REFERENCE_TIME period = 0;
  bool ready =
      m_owner &&
      SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                 IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator))) &&
      SUCCEEDED(enumerator->GetDevice(m_deviceId.Text(), &device)) &&
      SUCCEEDED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&client))) &&
      SUCCEEDED(client->GetDevicePeriod(&period, nullptr)) &&
      SUCCEEDED(client->GetMixFormat(&format)) &&
      SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                   loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK
                                            : AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                                  AUDCLNT_STREAMFLAGS_NOPERSIST,
                                   0, 0, format, nullptr)) &&
      SUCCEEDED(client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture))) &&
      SUCCEEDED(client->GetService(IID_IAudioSessionControl, reinterpret_cast<void**>(&session)));
  if (ready) {
    // Required for capture: without this registration a lost session would not set m_disconnected,
    // and OnTimer would not learn of it.
    registered = SUCCEEDED(session->RegisterAudioSessionNotification(&m_watch));
    ready = registered;
  }

  if (ready) {
    DWORD taskIndex = 0;
    // The raised scheduling class is optional; when it is refused, capture runs at the thread's
    // ordinary priority.
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Capture", &taskIndex);
    if (task) AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
    if (loopback)
      LoopLoopback(client, capture, format);
    else
      LoopEvents(client, capture, format);
    if (task) AvRevertMmThreadCharacteristics(task);
  }

  // Unregistered while the session is still held, so no event reaches m_watch after the thread has
  // let go of it.
  if (registered) session->UnregisterAudioSessionNotification(&m_watch);
  SafeRelease(session);
  SafeRelease(capture);
  SafeRelease(client);
  SafeRelease(device);
  SafeRelease(enumerator);
  if (format) CoTaskMemFree(format);
  // A success other than S_OK, for COM already initialised on this thread, also needs its matching
  // call. It comes last, after the interfaces are released.
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

// Reads packets until the client has none left. `stopped` makes it ignore m_stop, which is already
// 1 after a requested stop; otherwise the last Drain would read nothing.
void CQuarrop::Drain(IAudioCaptureClient* capture, const WAVEFORMATEX* format, bool stopped) {
  while (stopped || !m_stop.load()) {
    UINT32 next = 0;
    if (FAILED(capture->GetNextPacketSize(&next)) || next == 0) return;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpc = 0;
    HRESULT hr = capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
    if (FAILED(hr)) return;
    // AUDCLNT_S_BUFFER_EMPTY is a success code, so the FAILED test above lets it through with no
    // data to read.
    if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) {
      capture->ReleaseBuffer(0);
      return;
    }
    // Silent packets carry no samples; the mixer pads the gap. The others go
    // on with their capture time (100 ns units).
    if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
      // Ten units of 100 ns make a microsecond: a qpc of 12345670 becomes 1234567. The packet
      // points into the device's buffer, so the callback has to finish with it before
      // ReleaseBuffer.
      const IVarnel::SCapPacket packet{data, frames * format->nBlockAlign, int64_t(qpc / 10)};
      m_callback(IVarnel::ECapDevType(m_kind), IVarnel::RecPacket, sizeof(packet), &packet, m_user);
    }
    // Silent packets are released as well; the next GetBuffer fails while a packet is still held.
    capture->ReleaseBuffer(frames);
  }
}

// The loopback client is opened without the event flag, so a periodic timer wakes Pump in place of
// the stream's own event. If the timer cannot be made, no begin event is sent.
void CQuarrop::LoopLoopback(IAudioClient* client, IAudioCaptureClient* capture,
                            const WAVEFORMATEX* format) {
  HANDLE timer = CreateWaitableTimerW(nullptr, 0, nullptr);
  if (!timer) return;
  UINT32 bufferFrames = 0;
  client->GetBufferSize(&bufferFrames);
  // Sent before Pump starts the client, so the receiver knows the format before the first packet.
  m_callback(IVarnel::ECapDevType(m_kind), IVarnel::RecBegin, 18u + format->cbSize, format, m_user);
  // Polled twice per buffer.
  LONG periodMs = LONG((uint64_t(bufferFrames) * 1000 / format->nSamplesPerSec) / 2);
  // A 480-frame buffer at 48000 Hz lasts 10 ms and is polled every 5. One shorter than 2 ms, or of
  // unknown size, gives 0, which would make the timer fire once only.
  if (periodMs < 1) periodMs = 1;
  // Negative means relative to now, in 100 ns units: the first tick comes after 5 ms.
  const int64_t due = -50000;
  SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, 0);
  Pump(client, capture, format, timer);
  CancelWaitableTimer(timer);
  CloseHandle(timer);
}

void CQuarrop::LoopEvents(IAudioClient* client, IAudioCaptureClient* capture,
                          const WAVEFORMATEX* format) {
  HANDLE ready = CreateEventW(nullptr, 0, 0, nullptr);
  if (!ready) return;
  // An event-driven client refuses to start without its handle, so this comes before Pump.
  client->SetEventHandle(ready);
  m_callback(IVarnel::ECapDevType(m_kind), IVarnel::RecBegin, 18u + format->cbSize, format, m_user);
  Pump(client, capture, format, ready);
  CloseHandle(ready);
}

// The common loop of both ways of capture. It sends the end event itself, so each begin event sent
// by its callers is followed by one, whatever ended the loop.
void CQuarrop::Pump(IAudioClient* client, IAudioCaptureClient* capture, const WAVEFORMATEX* format,
                    HANDLE wake) {
  client->Start();
  HANDLE handles[2] = {m_stopEvent, wake};
  // The stop event stands first and therefore wins when both are signalled. A failed wait also
  // ends the loop, as only the wake handle's result continues it.
  while (WaitForMultipleObjects(2, handles, 0, INFINITE) == WAIT_OBJECT_0 + 1) {
    if (m_stop.load()) break;
    Drain(capture, format, false);
  }
  // A stop keeps what was captured up to it: the stream holds it after the
  // stop (the model waits, bounded, for the server to deliver it).
  client->Stop();
  Drain(capture, format, true);
  m_callback(IVarnel::ECapDevType(m_kind), IVarnel::RecEnd, 0, nullptr, m_user);
}

// No reference is counted here: the watch is a member of its CQuarrop and lives exactly as long.
HRESULT CQuarrop::SessionWatch::QueryInterface(const GUID& iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAudioSessionEvents)) {
    *object = static_cast<IAudioSessionEvents*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT CQuarrop::SessionWatch::OnDisplayNameChanged(LPCWSTR name, const GUID* context) {
  return m_capture.m_owner->OnDisplayNameChanged(name, context);
}
HRESULT CQuarrop::SessionWatch::OnIconPathChanged(LPCWSTR path, const GUID* context) {
  return m_capture.m_owner->OnIconPathChanged(path, context);
}
HRESULT CQuarrop::SessionWatch::OnSimpleVolumeChanged(float volume, BOOL mute, const GUID* context) {
  return m_capture.m_owner->OnSimpleVolumeChanged(volume, mute, context);
}
HRESULT CQuarrop::SessionWatch::OnChannelVolumeChanged(DWORD count, float* volumes, DWORD changed,
                                                       const GUID* context) {
  return m_capture.m_owner->OnChannelVolumeChanged(count, volumes, changed, context);
}
HRESULT CQuarrop::SessionWatch::OnGroupingParamChanged(const GUID* param, const GUID* context) {
  return m_capture.m_owner->OnGroupingParamChanged(param, context);
}
HRESULT CQuarrop::SessionWatch::OnStateChanged(AudioSessionState state) {
  return m_capture.m_owner->OnStateChanged(state);
}
HRESULT CQuarrop::SessionWatch::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
  // Set before the owner is told. The owner's bit may be taken up by OnTimer at once, and OnTimer
  // then asks Disconnected() to decide whether this capture restarts.
  m_capture.m_disconnected.store(true);
  return m_capture.m_owner->OnSessionDisconnected(reason);
}

// ---------------------------------------------------------------- CQuarro

CQuarro::CQuarro() { m_comInitialised = CoInitialize(nullptr) == S_OK; }

CQuarro::~CQuarro() {
  // The timer goes first, so that OnTimer cannot start a capture again after EndCapture.
  if (m_timerId) KillTimer(0, m_timerId);
  m_timerId = 0;
  EndCapture();
  ReleaseEnumerator();
  if (m_comInitialised) CoUninitialize();
}

void CQuarro::ReleaseEnumerator() {
  if (!m_enumerator) return;
  // The enumerator holds `this` as its listener; it has to forget it before the last use of the
  // pointer here.
  m_enumerator->UnregisterEndpointNotificationCallback(this);
  SafeRelease(m_enumerator);
}

// This back end delivers raw packets only. The mixed form is refused, as is StartCapture2.
int CQuarro::InitRecDev(MixedDataCallback, void*) { return 0; }

// May be called again: the old timer is removed first, and an enumerator already held is used
// again. The first list is not announced by an event; the caller reads it with DeviceCount and
// DeviceInfo.
int CQuarro::InitRecDev(RawDataCallback cb, void* user) {
  if (m_timerId) KillTimer(0, m_timerId);
  m_timerId = 0;
  m_callback = cb;
  m_user = user;
  m_output.Setup(this, cb, user);
  m_input.Setup(this, cb, user);
  // Cleared before Enumerate, which covers earlier changes; a notification that arrives during it
  // sets its bit anew for the first tick.
  m_change.store(0);
  bool changed = false;
  bool ok;
  {
    GAutoLock lock(m_lock);
    ok = Enumerate(&changed);
  }
  if (ok) m_timerId = SetTimer(0, 0, kWatchIntervalMs, &CQuarro::TimerProc);
  return ok ? 1 : 0;
}

// The endpoint records stay, but without an enumerator SelectDevice and SetDeviceVolume return 0
// until InitRecDev makes a new one.
void CQuarro::UnInitRecDev() {
  if (m_timerId) KillTimer(0, m_timerId);
  m_timerId = 0;
  EndCapture();
  GAutoLock lock(m_lock);
  ReleaseEnumerator();
}

unsigned int CQuarro::DeviceCount(ECapDevType kind) {
  if (kind == CapNone) return 0;
  GAutoLock lock(m_lock);
  return unsigned(kind == CapOutput ? m_outputIndices.Count() : m_inputIndices.Count());
}

const IVarnel::SCapDevice CQuarro::DeviceInfo(ECapDevType kind, unsigned int index) {
  SCapDevice info{};
  if (kind == CapNone) return info;
  GAutoLock lock(m_lock);
  const GRingArray<int32_t>& list = kind == CapOutput ? m_outputIndices : m_inputIndices;
  if (index >= unsigned(list.Count())) return info;
  // `index` counts within one kind, and the list translates it to a place in m_endpoints: with
  // output indices 0 and 2, index 1 is record 2. The pointers returned lead into that record,
  // which Enumerate overwrites or removes.
  EndpointRecord& record = m_endpoints[list[int32_t(index)]];
  info.type = ECapDevType(record.kind);
  info.name = record.name.Text();
  info.id = record.id.Text();
  info.adapterName = record.adapterName.Text();
  info.description = record.description.Text();
  info.volume = record.volume;
  info.format = &record.format.Format;
  return info;
}

// Selects the endpoint with this id, or the best-ranked one when the id is null, empty or unknown.
// Enumerate calls it with m_lock held and it calls itself, so the lock must be one that its holder
// can take again.
int CQuarro::SelectDevice(ECapDevType kind, const char16_t* id) {
  if (kind == CapNone) return 0;
  GAutoLock lock(m_lock);
  if (!m_enumerator) return 0;
  const int32_t wanted = kind == CapOutput ? CapOutput : CapInput;
  CQuarrop& capture = CaptureOf(ECapDevType(wanted));

  if (id && *id) {
    for (int32_t i = 0; i < m_endpoints.Count(); ++i) {
      const EndpointRecord& record = m_endpoints[i];
      if (record.kind == wanted && SameId(record.id, id)) {
        capture.SetDevice(wanted, record.flow, record.id);
        return 1;
      }
    }
    // The null id skips this branch, so the call nests only once.
    return SelectDevice(kind, nullptr);
  }

  GString defaults[2];
  for (int32_t flow = eRender; flow <= eCapture; ++flow) {
    IMMDevice* device = nullptr;
    if (SUCCEEDED(m_enumerator->GetDefaultAudioEndpoint(EDataFlow(flow), eConsole, &device))) {
      LPWSTR text = nullptr;
      if (SUCCEEDED(device->GetId(&text)) && text) defaults[flow] = text;
      // `text` is still null when GetId failed; CoTaskMemFree accepts that.
      CoTaskMemFree(text);
    }
    SafeRelease(device);
  }
  // Ranks a record, lower being better. For Output, a headset (2) is taken before a display's
  // audio (3), but only when neither default endpoint is among the candidates.
  auto preference = [&](const EndpointRecord& record) {
    const uint32_t ff = record.formFactor;
    if (wanted == CapOutput) {
      // Output records can be of either flow, so each is compared with the default of its own
      // flow, and the playback default goes before a recording line.
      if (record.flow == eRender && record.id.Compare(defaults[eRender], 1) == 0) return 0;
      if (record.flow == eCapture && record.id.Compare(defaults[eCapture], 1) == 0) return 1;
      if (ff == Headset) return 2;
      if (ff == DigitalAudioDisplayDevice) return 3;
      if (ff == Headphones) return 4;
      return 5;
    }
    if (record.id.Compare(defaults[eCapture], 1) == 0) return 0;
    if (ff == Microphone) return 1;
    if (ff == Headset) return 2;
    if (ff == LineLevel) return 3;
    return 4;
  };
  int32_t best = -1;
  int bestPreference = 1000;
  for (int32_t i = 0; i < m_endpoints.Count(); ++i) {
    const EndpointRecord& record = m_endpoints[i];
    if (record.kind != wanted) continue;
    const int p = preference(record);
    // The strict comparison keeps the earlier record when two rank the same.
    if (p < bestPreference) best = i, bestPreference = p;
  }
  if (best < 0) {
    // Nothing of this kind is left: the empty id stops a running capture and leaves it without a
    // device.
    capture.SetDevice(wanted, eRender, GString());
    return 0;
  }
  capture.SetDevice(wanted, m_endpoints[best].flow, m_endpoints[best].id);
  return 1;
}

const char16_t* CQuarro::CurrentSelected(ECapDevType kind) {
  if (kind == CapNone) return nullptr;
  return CaptureOf(kind).DeviceId().Text();
}

int CQuarro::TypeIsEnabled(ECapDevType kind) {
  if (kind == CapNone) return 0;
  const CQuarrop& capture = CaptureOf(kind);
  return capture.HasDevice() && capture.Enabled() ? 1 : 0;
}

// Sets the wish and, when capture is already going, carries it out at once; otherwise StartCapture
// reads the flag later. The result tells whether a device was found, not whether its thread
// started.
int CQuarro::EnableType(ECapDevType kind, int enable) {
  if (kind == CapNone) return 0;
  CQuarrop& capture = CaptureOf(kind);
  if (!capture.HasDevice() && !SelectDevice(kind, u"")) return 0;
  capture.SetEnabled(enable != 0);
  if (m_started) {
    if (enable)
      capture.Start();
    else
      capture.Stop();
  }
  return 1;
}

int CQuarro::DeviceVolume(const char16_t* id) {
  if (!id) return -1;
  GAutoLock lock(m_lock);
  for (int32_t i = 0; i < m_endpoints.Count(); ++i)
    if (SameId(m_endpoints[i].id, id)) return m_endpoints[i].volume;
  return -1;
}

// Takes 0..65535 and moves the device there step by step from its present position, since the
// interface used here steps up or down by one.
int CQuarro::SetDeviceVolume(const char16_t* id, int volume) {
  GAutoLock lock(m_lock);
  if (!m_enumerator || !id || !*id) return 0;
  EndpointRecord* record = nullptr;
  for (int32_t i = 0; i < m_endpoints.Count() && !record; ++i)
    if (SameId(m_endpoints[i].id, id)) record = &m_endpoints[i];
  // Only capture endpoints have a recording level to set.
  if (!record || record->flow != eCapture) return 0;

  IMMDevice* device = nullptr;
  IAudioEndpointVolume* control = nullptr;
  UINT step = 0, stepCount = 0;
  if (FAILED(m_enumerator->GetDevice(id, &device)) ||
      FAILED(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&control))) ||
      FAILED(control->GetVolumeStepInfo(&step, &stepCount))) {
    SafeRelease(control);
    SafeRelease(device);
    return 0;
  }
  if (volume < 0) volume = 0;
  if (volume > 65535) volume = 65535;
  // This is the value asked for, not the step reached; the next Enumerate replaces it with what
  // the device reports.
  record->volume = volume;
  if (stepCount > 0) {
    // Steps run 0..stepCount-1, and a device may ignore a step: at most
    // stepCount steps are taken.
    UINT target = UINT(uint64_t(volume) * stepCount / 65535);
    // With 101 steps, 32768 gives step 50, and 65535 gives 101, cut to 100. The product above is
    // 64-bit because a large step count could exceed 32 bits.
    if (target >= stepCount) target = stepCount - 1;
    for (UINT n = 0; n < stepCount && step != target; ++n) {
      const bool up = step < target;
      if (FAILED(up ? control->VolumeStepUp(nullptr) : control->VolumeStepDown(nullptr))) break;
      step = up ? step + 1 : step - 1;
    }
  }
  SafeRelease(control);
  SafeRelease(device);
  return 1;
}

// Returns 1 even when no capture is enabled. m_started is what later lets EnableType and OnTimer
// start threads.
int CQuarro::StartCapture() {
  if (m_started) return 1;
  m_started = true;
  for (CQuarrop* capture : {&m_output, &m_input})
    if (capture->HasDevice() && capture->Enabled()) capture->Start();
  return 1;
}

// Stop waits for each thread, so when called from another thread no packet arrives after the
// return. The selection and enabled flags stay for the next StartCapture.
void CQuarro::EndCapture() {
  m_output.Stop();
  m_input.Stop();
  m_started = false;
}

int CQuarro::StartCapture2(WAVEFORMATEX*, const char16_t*) { return 0; }

// Fills a fresh record. Only a missing id, property store or form factor refuses the device;
// without a readable mix format or level the format stays zero and the volume -1.
bool CQuarro::ReadEndpoint(IMMDevice* device, int32_t flow, EndpointRecord& record) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return false;
  record.id = id;
  CoTaskMemFree(id);

  IPropertyStore* store = nullptr;
  if (FAILED(device->OpenPropertyStore(STGM_READ, &store))) return false;
  PROPVARIANT value;
  PropVariantInit(&value);
  const bool formFactorRead = SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_FormFactor, &value));
  record.formFactor = value.vt == VT_UI4 ? value.ulVal : uint32_t(UnknownFormFactor);
  PropVariantClear(&value);
  if (!formFactorRead) {
    store->Release();
    return false;
  }
  record.name = ReadText(store, PKEY_Device_FriendlyName);
  record.description = ReadText(store, PKEY_Device_DeviceDesc);
  record.adapterName = ReadText(store, PKEY_DeviceInterface_FriendlyName);
  store->Release();

  record.format = WAVEFORMATEXTENSIBLE{};
  IAudioClient* client = nullptr;
  if (SUCCEEDED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&client)))) {
    WAVEFORMATEX* mix = nullptr;
    if (SUCCEEDED(client->GetMixFormat(&mix)) && mix) {
      // At most 40 bytes, the size of the record's format, are copied. A plain 18-byte format
      // leaves the rest zero from the line that cleared it.
      std::memcpy(&record.format, mix, FormatCopyBytes(*mix));
      CoTaskMemFree(mix);
    }
    client->Release();
  }

  record.flow = flow;
  record.kind = CapOutput;
  record.volume = -1;
  if (flow == eCapture) {
    record.kind = CapInput;
    IAudioEndpointVolume* control = nullptr;
    if (SUCCEEDED(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&control)))) {
      float level = 0, minDb = 0, maxDb = 0, increment = 0;
      if (SUCCEEDED(control->GetMasterVolumeLevel(&level)) &&
          SUCCEEDED(control->GetVolumeRange(&minDb, &maxDb, &increment)) && maxDb > minDb) {
        // An empty range has no position in it: the volume stays unknown.
        double v = 65535.0 * (double(level) - minDb) / (double(maxDb) - minDb);
        // Linear in decibels: -24 dB in a range of -96 to 0 is three quarters of the way, stored
        // as 49151. A level outside the range goes to the nearer end.
        record.volume = v <= 0 ? 0 : v >= 65535 ? 65535 : int32_t(v);
      }
      control->Release();
    }
    // A recording line that carries the playback mix counts as Output.
    if (Contains(record.description, u"Stereo") || Contains(record.description, u"立体声"))
      record.kind = CapOutput;
  }
  return true;
}

// Brings m_endpoints up to date; the caller holds m_lock. Records are marked unseen, those met
// again are marked seen, and the rest are removed. A failure returns before the removal, when
// records not yet reached would look as if they had gone.
bool CQuarro::Enumerate(bool* changed) {
  *changed = false;
  if (!m_enumerator) {
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&m_enumerator)))) {
      m_enumerator = nullptr;
      return false;
    }
    // Done only when the enumerator is made, so repeated calls do not register this listener
    // twice.
    m_enumerator->RegisterEndpointNotificationCallback(this);
  }
  for (int32_t i = 0; i < m_endpoints.Count(); ++i) m_endpoints[i].seen = false;

  bool change = false;
  for (int32_t flow = eRender; flow <= eCapture; ++flow) {
    IMMDeviceCollection* collection = nullptr;
    if (FAILED(m_enumerator->EnumAudioEndpoints(EDataFlow(flow), DEVICE_STATE_ACTIVE, &collection)))
      return false;
    UINT count = 0;
    collection->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      IMMDevice* device = nullptr;
      if (FAILED(collection->Item(i, &device))) continue;
      EndpointRecord record;
      const bool read = ReadEndpoint(device, flow, record);
      device->Release();
      if (!read) {
        collection->Release();
        return false;
      }
      record.seen = true;
      int32_t known = -1;
      for (int32_t r = 0; r < m_endpoints.Count() && known < 0; ++r)
        if (m_endpoints[r].id.Compare(record.id, 1) == 0) known = r;
      if (known >= 0) {
        // Replaced in place: name, format and volume are refreshed and the position stays. It does
        // not count as a list change, so users are not told of it.
        m_endpoints[known] = record;
      } else {
        m_endpoints.PushBack(record);
        change = true;
      }
    }
    collection->Release();
  }

  // Records not met have disappeared: their captures stop and lose the device.
  for (int32_t r = m_endpoints.Count() - 1; r >= 0; --r) {
    if (m_endpoints[r].seen) continue;
    for (CQuarrop* capture : {&m_output, &m_input}) {
      if (capture->DeviceId().Compare(m_endpoints[r].id, 1) != 0) continue;
      // The thread is stopped before ClearDevice takes away the id and flow it was started with.
      if (capture->HasDevice()) capture->Stop();
      capture->ClearDevice();
    }
    // The walk runs from the end, so the records that move down here have already been checked.
    m_endpoints.RemoveAt(r);
    change = true;
  }
  // Both lists hold positions in m_endpoints, which additions and removals have just changed.
  RebuildIndexLists();

  // Defaults at the first enumeration and after a device disappeared.
  for (CQuarrop* capture : {&m_output, &m_input})
    if (!capture->HasDevice()) SelectDevice(ECapDevType(capture->Role()), u"");
  *changed = change;
  return true;
}

void CQuarro::RebuildIndexLists() {
  m_outputIndices.Clear();
  m_inputIndices.Clear();
  for (int32_t i = 0; i < m_endpoints.Count(); ++i)
    (m_endpoints[i].kind == CapOutput ? m_outputIndices : m_inputIndices).PushBack(i);
}

void CQuarro::TimerProc(HWND, UINT, uintptr_t timerId, DWORD) { QuarroObject().OnTimer(timerId); }

void CQuarro::OnTimer(uintptr_t timerId) {
  // Ignores a tick still on its way from a timer already removed or replaced.
  if (timerId == 0 || timerId != m_timerId) return;
  // Takes all bits in one step; a notification that comes while these are handled sets its bit for
  // the next tick.
  const int change = m_change.exchange(0);
  if (change == 0) return;
  // Noted before Enumerate, which may clear a lost device and select another; the comparison below
  // finds that by the changed id.
  const GString before[2] = {m_output.DeviceId(), m_input.DeviceId()};
  bool listChanged = false;
  if (change & kReenumerate) {
    GAutoLock lock(m_lock);
    if (!Enumerate(&listChanged)) listChanged = false;
  }
  // Many notifications leave the list as it was and end here. A format change sets only kRestart,
  // so it skips the enumeration and still goes on to the restart.
  if (!listChanged && !(change & kRestart)) return;
  if (m_started) {
    // Only captures the change touched start again: a new device, a
    // disconnected session, a thread that ended. The rest keep running,
    // so a microphone does not drop out when a speaker comes or goes.
    for (CQuarrop* capture : {&m_output, &m_input}) {
      if (!capture->HasDevice() || !capture->Enabled()) continue;
      const GString& was = before[capture == &m_output ? 0 : 1];
      const bool touched = capture->DeviceId().Compare(was, 1) != 0 || capture->Disconnected() ||
                           !capture->IsRunning();
      if (!touched) continue;
      // Also needed when the thread has ended by itself: Stop then collects it before a new one is
      // started.
      capture->Stop();
      capture->Start();
    }
  }
  // Sent after the restarts and outside m_lock, so the user sees the new state when it asks for
  // the devices.
  if (listChanged && m_callback) m_callback(CapNone, RecDeviceChanged, 0, nullptr, m_user);
}

// ---------------------------------------------------------------- COM side

HRESULT CQuarro::QueryInterface(const GUID& iid, void** object) {
  if (!object) return E_POINTER;
  // IUnknown is answered through the same base each time, since COM compares objects by that
  // pointer and this one has two bases to offer.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAudioSessionEvents)) {
    *object = static_cast<IAudioSessionEvents*>(this);
  } else if (IsEqualGUID(iid, IID_IMMNotificationClient)) {
    *object = static_cast<IMMNotificationClient*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CQuarro::AddRef() { return ++m_refs; }

// The object is the static one of VarnelInstance and is never deleted here.
ULONG CQuarro::Release() { return --m_refs; }

// Only marks the list as stale. The enumeration is left to OnTimer, so a burst of notifications
// between two ticks costs one.
HRESULT CQuarro::OnDeviceStateChanged(LPCWSTR, DWORD) {
  m_change.fetch_or(kReenumerate);
  return S_OK;
}

HRESULT CQuarro::OnDeviceAdded(LPCWSTR) {
  m_change.fetch_or(kReenumerate);
  return S_OK;
}

HRESULT CQuarro::OnDeviceRemoved(LPCWSTR) {
  m_change.fetch_or(kReenumerate);
  return S_OK;
}

// A new system default does not move a selected capture; defaults count only when SelectDevice has
// to choose.
HRESULT CQuarro::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) { return S_OK; }
HRESULT CQuarro::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }
HRESULT CQuarro::OnDisplayNameChanged(LPCWSTR, const GUID*) { return S_OK; }
HRESULT CQuarro::OnIconPathChanged(LPCWSTR, const GUID*) { return S_OK; }
HRESULT CQuarro::OnSimpleVolumeChanged(float, BOOL, const GUID*) { return S_OK; }
HRESULT CQuarro::OnChannelVolumeChanged(DWORD, float*, DWORD, const GUID*) { return S_OK; }
HRESULT CQuarro::OnGroupingParamChanged(const GUID*, const GUID*) { return S_OK; }
HRESULT CQuarro::OnStateChanged(AudioSessionState) { return S_OK; }

HRESULT CQuarro::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
  // A new format needs only new captures; anything else may change the list.
  m_change.fetch_or(reason == DisconnectReasonFormatChanged ? kRestart : kReenumerate);
  return S_OK;
}
