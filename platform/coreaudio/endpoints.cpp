// COM objects of the stand-in over the current device model.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/coreaudio/device_model.h"

namespace ca {

// Ids of this stand-in's own interfaces and properties.
#define CA_GUID(name, n) \
  const GUID name = {0x5ca0d000u + (n), 0xca00, 0x4a11, {0x8d, 0x0e, 0x51, 0x4d, 0xa0, 0x00, 0x00, (n)}}
// The number goes into both the first field and the last byte, so 2 gives 0x5ca0d002 and a final
// 0x02. Each id needs its own number, or QueryInterface and Activate would confuse two interfaces.
// The extern declarations in coreaudio.h give these constants external linkage; a plain const at
// namespace scope would be visible in this file alone.
CA_GUID(IID_IMMNotificationClient, 2);
CA_GUID(IID_IAudioSessionEvents, 3);
CA_GUID(IID_IMMDeviceEnumerator, 4);
CA_GUID(IID_IAudioClient, 5);
CA_GUID(IID_IAudioCaptureClient, 6);
CA_GUID(IID_IAudioEndpointVolume, 7);
CA_GUID(IID_IAudioSessionControl, 8);
CA_GUID(CLSID_MMDeviceEnumerator, 9);
#undef CA_GUID
namespace {
constexpr GUID kDeviceProperties = {0x5ca0d100, 0xca00, 0x4a11,
                                    {0x8d, 0x0e, 0x51, 0x4d, 0xa0, 0x00, 0x01, 0x00}};
constexpr GUID kEndpointProperties = {0x5ca0d101, 0xca00, 0x4a11,
                                      {0x8d, 0x0e, 0x51, 0x4d, 0xa0, 0x00, 0x01, 0x01}};
}  // namespace
const PROPERTYKEY PKEY_Device_FriendlyName = {kDeviceProperties, 14};
const PROPERTYKEY PKEY_Device_DeviceDesc = {kDeviceProperties, 2};
const PROPERTYKEY PKEY_DeviceInterface_FriendlyName = {kDeviceProperties, 15};
const PROPERTYKEY PKEY_AudioEndpoint_FormFactor = {kEndpointProperties, 0};

namespace {

bool Same(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid;
}

// The extra element is the terminator: a text of 3 characters takes 4 elements, 8 bytes. The
// caller owns the block and frees it with CoTaskMemFree. Null means the allocation failed, which
// callers turn into E_OUTOFMEMORY.
LPWSTR CopyToTaskMem(const std::u16string& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return copy;
}

// Guards g_model, which stays null until a model is set or first asked for.
std::mutex g_modelMutex;
std::shared_ptr<DeviceModel> g_model;

// Reference counting shared by the objects below; each answers its own
// interface and IUnknown.
template <class Interface>
class ComObject : public Interface {
 public:
  // On success the caller gets a reference of its own to release. On an unknown id the output is
  // cleared, so no stale pointer is left behind.
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, OwnIid())) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The result is kept in a local because the object may be gone after the delete, when m_refs
    // can no longer be read. The decrement is atomic, so just one of several releasing threads
    // sees 0 and deletes.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Virtual so that the delete in Release runs the derived destructor, where streams are stopped
  // and listeners released.
  virtual ~ComObject() = default;
  // Classes that have no id of their own here return IID_IUnknown, which makes the second test in
  // QueryInterface the same as the first.
  virtual const GUID& OwnIid() const = 0;

 private:
  // Starts at 1 for the creator. Functions that make an object hand that reference straight to
  // their caller, so they do not call AddRef; doing so would leak the object.
  std::atomic<ULONG> m_refs{1};
};

// An object speaking for one endpoint of the device model.
template <class Interface>
class EndpointObject : public ComObject<Interface> {
 protected:
  EndpointObject(std::shared_ptr<DeviceModel> model, std::u16string id)
      : m_model(std::move(model)), m_id(std::move(id)) {}

  // Shared ownership keeps the model alive for this object even after SetDeviceModel has put
  // another in its place.
  std::shared_ptr<DeviceModel> m_model;
  std::u16string m_id;
};

// The listeners of one session, shared by its audio client and controls.
struct Session {
  std::mutex mutex;
  // Each entry holds one reference on its listener, and the same pointer may stand here more than
  // once.
  std::vector<IAudioSessionEvents*> events;

  void Disconnected(AudioSessionDisconnectReason reason) {
    // Holding the mutex through the calls keeps another thread from removing and releasing a
    // listener while it is being called.
    std::lock_guard lock(mutex);
    for (IAudioSessionEvents* e : events) e->OnSessionDisconnected(reason);
  }
};

class SessionControl final : public ComObject<IAudioSessionControl> {
 public:
  SessionControl(std::shared_ptr<Session> session, std::shared_ptr<ModelStream> stream)
      : m_session(std::move(session)), m_stream(std::move(stream)) {}
  // Takes back the registrations made through this control and leaves those of other controls of
  // the same session. Each is looked up in the shared list first, because another control may
  // already have removed and released it; a release without that check would drop a reference
  // twice.
  ~SessionControl() override {
    std::lock_guard lock(m_session->mutex);
    for (IAudioSessionEvents* e : m_registered) {
      auto& list = m_session->events;
      auto it = std::find(list.begin(), list.end(), e);
      if (it != list.end()) list.erase(it), e->Release();
    }
  }
  HRESULT GetState(AudioSessionState* state) override {
    if (!state) return E_POINTER;
    *state = AudioSessionStateActive;
    return S_OK;
  }
  HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) override {
    if (!events) return E_POINTER;
    std::lock_guard lock(m_session->mutex);
    events->AddRef();
    m_session->events.push_back(events);
    // Remembered separately from the shared list so that the destructor knows which entries came
    // from this control.
    m_registered.push_back(events);
    return S_OK;
  }
  // Searches the session's shared list, so a listener may be removed through a different control
  // than the one that added it. One call removes one entry. Null is never in the list, as
  // registration refuses it, and so gives E_NOTFOUND.
  HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) override {
    std::lock_guard lock(m_session->mutex);
    auto& list = m_session->events;
    auto it = std::find(list.begin(), list.end(), events);
    if (it == list.end()) return E_NOTFOUND;
    list.erase(it);
    auto mine = std::find(m_registered.begin(), m_registered.end(), events);
    if (mine != m_registered.end()) m_registered.erase(mine);
    // Comes after both lists have dropped the pointer, since this may be the last reference.
    events->Release();
    return S_OK;
  }

 private:
  const GUID& OwnIid() const override { return IID_IAudioSessionControl; }
  std::shared_ptr<Session> m_session;
  std::shared_ptr<ModelStream> m_stream;
  std::vector<IAudioSessionEvents*> m_registered;
};

class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(std::shared_ptr<ModelStream> stream) : m_stream(std::move(stream)) {}
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    if (!data || !frames || !flags) return E_POINTER;
    // The packet starts as null data and 0 frames, and the outputs are written whatever the
    // result. If the model has nothing ready and leaves the packet alone, the caller sees those
    // values together with AUDCLNT_S_BUFFER_EMPTY. One microsecond is ten units of 100 ns, so a
    // captureUs of 2500000 comes out as 25000000, and an unknown time stays 0.
    ModelPacket packet;
    const HRESULT hr = m_stream->GetPacket(packet);
    *data = packet.data;
    *frames = packet.frames;
    *flags = packet.flags;
    if (devicePosition) *devicePosition = packet.position;
    // As the audio engine does: the first frame's time in 100 ns units.
    if (qpcPosition) *qpcPosition = packet.captureUs * 10u;
    return hr;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override { return m_stream->ReleasePacket(frames); }
  HRESULT GetNextPacketSize(UINT32* frames) override { return m_stream->NextPacketFrames(frames); }

 private:
  const GUID& OwnIid() const override { return IID_IAudioCaptureClient; }
  std::shared_ptr<ModelStream> m_stream;
};

class AudioClient final : public EndpointObject<IAudioClient> {
 public:
  AudioClient(std::shared_ptr<DeviceModel> model, std::u16string id)
      : EndpointObject(std::move(model), std::move(id)) {}
  ~AudioClient() override {
    // Capture clients and session controls share the stream and may outlive this object. Stopping
    // it here ends the capture even when one of them still holds it.
    if (m_stream) m_stream->Stop();
  }

  // Opens the model's stream. The requested buffer duration, period and session id are not used:
  // the model decides the buffer size. If opening fails, m_stream stays null, so the caller may
  // try again, for instance with another format.
  HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME,
                     REFERENCE_TIME, const WAVEFORMATEX* format, const GUID*) override {
    if (!format) return E_POINTER;
    // Services already handed out hold the first stream, so a second one must not replace it.
    if (m_stream) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    std::unique_ptr<ModelStream> stream;
    const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    HRESULT hr = m_model->OpenStream(m_id, loopback, *format, stream);
    if (FAILED(hr)) return hr;
    // Turned into shared ownership because GetService gives the same stream to each capture client
    // and session control.
    m_stream = std::shared_ptr<ModelStream>(std::move(stream));
    m_eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    // The stream keeps the handler, and a capture client can keep the stream after the audio
    // client and its controls are gone. With a weak reference the session still ends with them,
    // and a late disconnect finds nothing to lock and does nothing.
    std::weak_ptr<Session> session = m_session;
    m_stream->SetDisconnectHandler([session](AudioSessionDisconnectReason reason) {
      if (auto s = session.lock()) s->Disconnected(reason);
    });
    return S_OK;
  }
  HRESULT GetBufferSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    if (!m_stream) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = m_stream->BufferFrames();
    return S_OK;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = nullptr;
    WAVEFORMATEXTENSIBLE mix;
    HRESULT hr = m_model->GetMixFormat(m_id, mix);
    if (FAILED(hr)) return hr;
    // The whole extensible structure is allocated although the caller gets a pointer to its
    // leading WAVEFORMATEX. Format is the first member, so that pointer is also the start of the
    // block and CoTaskMemFree releases all of it.
    auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(mix)));
    if (!copy) return E_OUTOFMEMORY;
    *copy = mix;
    *format = &copy->Format;
    return S_OK;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    if (!defaultPeriod && !minimumPeriod) return E_POINTER;
    // Fixed values in 100 ns units, not asked of the model: 100000 is 10 ms and 30000 is 3 ms.
    // Either pointer may be null, but not both.
    if (defaultPeriod) *defaultPeriod = 100000;
    if (minimumPeriod) *minimumPeriod = 30000;
    return S_OK;
  }
  HRESULT Start() override {
    if (!m_stream) return AUDCLNT_E_NOT_INITIALIZED;
    // A reader of an event-driven stream waits for its event, so starting without one would leave
    // it waiting with nothing to wake it.
    if (m_eventDriven && !m_eventSet) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    return m_stream->Start();
  }
  HRESULT Stop() override { return m_stream ? m_stream->Stop() : AUDCLNT_E_NOT_INITIALIZED; }
  HRESULT SetEventHandle(HANDLE event) override {
    if (!m_stream) return AUDCLNT_E_NOT_INITIALIZED;
    // An event makes sense only for a stream opened with the event callback flag; for others, as
    // for a null handle, the call is refused.
    if (!m_eventDriven || !event) return E_INVALIDARG;
    m_stream->SetReadyEvent(event);
    m_eventSet = true;
    return S_OK;
  }
  // Each call makes a new object over the same stream. Session controls also share m_session, so
  // listeners registered through different controls stand in one list and hear the same
  // disconnect.
  HRESULT GetService(const GUID& iid, void** service) override {
    if (!service) return E_POINTER;
    *service = nullptr;
    if (!m_stream) return AUDCLNT_E_NOT_INITIALIZED;
    if (IsEqualGUID(iid, IID_IAudioCaptureClient)) {
      auto* client = new (std::nothrow) CaptureClient(m_stream);
      if (!client) return E_OUTOFMEMORY;
      *service = static_cast<IAudioCaptureClient*>(client);
      return S_OK;
    }
    if (IsEqualGUID(iid, IID_IAudioSessionControl)) {
      auto* control = new (std::nothrow) SessionControl(m_session, m_stream);
      if (!control) return E_OUTOFMEMORY;
      *service = static_cast<IAudioSessionControl*>(control);
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  const GUID& OwnIid() const override { return IID_IAudioClient; }
  std::shared_ptr<ModelStream> m_stream;
  // Made with the client, before any stream exists, so Initialize and GetService can rely on it
  // being there.
  std::shared_ptr<Session> m_session = std::make_shared<Session>();
  bool m_eventDriven = false;
  bool m_eventSet = false;
};

class EndpointVolume final : public EndpointObject<IAudioEndpointVolume> {
 public:
  EndpointVolume(std::shared_ptr<DeviceModel> model, std::u16string id)
      : EndpointObject(std::move(model), std::move(id)) {}
  HRESULT GetMasterVolumeLevel(float* levelDb) override {
    if (!levelDb) return E_POINTER;
    return ReadVolume([&](const EndpointVolumeInfo& info) { *levelDb = info.levelDb; });
  }
  HRESULT SetMasterVolumeLevel(float levelDb, const GUID*) override {
    return m_model->SetVolumeLevel(m_id, levelDb);
  }
  HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) override {
    if (!minDb || !maxDb || !incrementDb) return E_POINTER;
    return ReadVolume([&](const EndpointVolumeInfo& info) {
      *minDb = info.minDb, *maxDb = info.maxDb, *incrementDb = info.incrementDb;
    });
  }
  HRESULT GetVolumeStepInfo(UINT* step, UINT* stepCount) override {
    if (!step || !stepCount) return E_POINTER;
    return ReadVolume([&](const EndpointVolumeInfo& info) { *step = info.step, *stepCount = info.stepCount; });
  }
  HRESULT VolumeStepUp(const GUID*) override { return m_model->StepVolume(m_id, +1); }
  HRESULT VolumeStepDown(const GUID*) override { return m_model->StepVolume(m_id, -1); }

 private:
  const GUID& OwnIid() const override { return IID_IAudioEndpointVolume; }
  // Fills the caller's outputs from the model's answer, only when it succeeds.
  template <class Fill>
  HRESULT ReadVolume(Fill fill) {
    EndpointVolumeInfo info;
    HRESULT hr = m_model->GetVolume(m_id, info);
    if (SUCCEEDED(hr)) fill(info);
    return hr;
  }
};

class PropertyStore final : public ComObject<IPropertyStore> {
 public:
  // Holds the properties as they were when the store was opened; a later change in the model shows
  // only in a newly opened store.
  explicit PropertyStore(EndpointProperties properties) : m_properties(std::move(properties)) {}
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // Done before anything can fail, so the value is VT_EMPTY on each early return and for a key
    // not known here, which still gives S_OK.
    PropVariantInit(value);
    const std::u16string* text = nullptr;
    if (Same(key, PKEY_Device_FriendlyName)) text = &m_properties.friendlyName;
    if (Same(key, PKEY_Device_DeviceDesc)) text = &m_properties.description;
    if (Same(key, PKEY_DeviceInterface_FriendlyName)) text = &m_properties.interfaceName;
    if (text) {
      // An absent text is an empty property, as with endpoints that lack it.
      if (text->empty()) return S_OK;
      value->pwszVal = CopyToTaskMem(*text);
      if (!value->pwszVal) return E_OUTOFMEMORY;
      // The tag is set only once the copy exists. After a failed allocation the value stays
      // VT_EMPTY and PropVariantClear has nothing to free.
      value->vt = VT_LPWSTR;
      return S_OK;
    }
    if (Same(key, PKEY_AudioEndpoint_FormFactor)) {
      value->vt = VT_UI4;
      value->ulVal = m_properties.formFactor;
    }
    return S_OK;
  }

 private:
  const GUID& OwnIid() const override { return IID_IUnknown; }
  EndpointProperties m_properties;
};

class Device final : public EndpointObject<IMMDevice> {
 public:
  Device(std::shared_ptr<DeviceModel> model, std::u16string id)
      : EndpointObject(std::move(model), std::move(id)) {}
  HRESULT Activate(const GUID& iid, DWORD, void*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The model is asked first, so its refusal, such as an error for a device that has gone,
    // reaches the caller ahead of E_NOINTERFACE.
    HRESULT hr = m_model->CanActivate(m_id, iid);
    if (FAILED(hr)) return hr;
    if (IsEqualGUID(iid, IID_IAudioClient)) {
      auto* client = new (std::nothrow) AudioClient(m_model, m_id);
      *object = static_cast<IAudioClient*>(client);
    } else if (IsEqualGUID(iid, IID_IAudioEndpointVolume)) {
      auto* volume = new (std::nothrow) EndpointVolume(m_model, m_id);
      *object = static_cast<IAudioEndpointVolume*>(volume);
    } else {
      return E_NOINTERFACE;
    }
    // Covers both branches: a failed allocation gives null, and the cast keeps it null.
    return *object ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    EndpointProperties properties;
    HRESULT hr = m_model->GetProperties(m_id, properties);
    if (FAILED(hr)) return hr;
    auto* object = new (std::nothrow) PropertyStore(std::move(properties));
    if (!object) return E_OUTOFMEMORY;
    *store = object;
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = CopyToTaskMem(m_id);
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    EndpointInfo info;
    // Asked anew on each call, because this object holds an id and not a state. On failure the
    // caller's variable is left as it was.
    HRESULT hr = m_model->GetEndpoint(m_id, info);
    if (SUCCEEDED(hr)) *state = info.state;
    return hr;
  }

 private:
  const GUID& OwnIid() const override { return IID_IUnknown; }
};

class DeviceCollection final : public ComObject<IMMDeviceCollection> {
 public:
  // Keeps the list as it was when enumerated, so the count and the indexes stay stable while
  // devices come and go. A device taken from it may have vanished since; its own calls then report
  // what the model answers.
  DeviceCollection(std::shared_ptr<DeviceModel> model, std::vector<EndpointInfo> endpoints)
      : m_model(std::move(model)), m_endpoints(std::move(endpoints)) {}
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = UINT(m_endpoints.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    // The index is unsigned, so this one test is enough, and an empty collection refuses even
    // index 0.
    if (index >= m_endpoints.size()) return E_INVALIDARG;
    *device = new (std::nothrow) Device(m_model, m_endpoints[index].id);
    return *device ? S_OK : E_OUTOFMEMORY;
  }

 private:
  const GUID& OwnIid() const override { return IID_IUnknown; }
  std::shared_ptr<DeviceModel> m_model;
  std::vector<EndpointInfo> m_endpoints;
};

class Enumerator final : public ComObject<IMMDeviceEnumerator>, public ModelListener {
 public:
  explicit Enumerator(std::shared_ptr<DeviceModel> model) : m_model(std::move(model)) {}
  ~Enumerator() override {
    // The model lets go of this object before the clients are released. The mutex is not yet held,
    // so a notification already waiting for it can still finish. The call is made even if no
    // client was ever registered, so a model has to accept a listener it does not know.
    m_model->RemoveListener(this);
    std::lock_guard lock(m_mutex);
    for (IMMNotificationClient* client : m_clients) client->Release();
  }

  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    std::vector<EndpointInfo> endpoints;
    HRESULT hr = m_model->ListEndpoints(flow, stateMask, endpoints);
    if (FAILED(hr)) return hr;
    *devices = new (std::nothrow) DeviceCollection(m_model, std::move(endpoints));
    return *devices ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override {
    if (!endpoint) return E_POINTER;
    *endpoint = nullptr;
    std::u16string id;
    HRESULT hr = m_model->DefaultEndpoint(flow, role, id);
    if (FAILED(hr)) return hr;
    *endpoint = new (std::nothrow) Device(m_model, id);
    return *endpoint ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (!id || !device) return E_POINTER;
    *device = nullptr;
    EndpointInfo info;
    // Only checks that the model knows the id; the details it returns are not used.
    HRESULT hr = m_model->GetEndpoint(id, info);
    if (FAILED(hr)) return hr;
    *device = new (std::nothrow) Device(m_model, id);
    return *device ? S_OK : E_OUTOFMEMORY;
  }
  // The enumerator starts listening to the model at its first client and then stays a listener
  // until it is destroyed. Register A, unregister A, register B: at the last step the list is
  // empty again, but m_listening is true, so the model is not given the same listener twice.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    bool first;
    {
      std::lock_guard lock(m_mutex);
      first = m_clients.empty() && !m_listening;
      client->AddRef();
      m_clients.push_back(client);
      m_listening = true;
    }
    // Called after the mutex is released, so a model that notifies from within AddListener, or
    // that holds a lock of its own while notifying, does not deadlock with this thread.
    if (first) m_model->AddListener(this);
    return S_OK;
  }
  // Removes one registration. Notifications run under the same mutex, so once this returns, a
  // client with no registration left gets no further calls from this enumerator.
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_clients.begin(), m_clients.end(), client);
    if (it == m_clients.end()) return E_NOTFOUND;
    m_clients.erase(it);
    client->Release();
    return S_OK;
  }

  void OnDeviceStateChanged(const std::u16string& id, DWORD state) override {
    // In this and the three methods below, the lock keeps the list and the clients' references
    // unchanged until each client has been called.
    std::lock_guard lock(m_mutex);
    for (auto* c : m_clients) c->OnDeviceStateChanged(id.c_str(), state);
  }
  void OnDeviceAdded(const std::u16string& id) override {
    std::lock_guard lock(m_mutex);
    for (auto* c : m_clients) c->OnDeviceAdded(id.c_str());
  }
  void OnDeviceRemoved(const std::u16string& id) override {
    std::lock_guard lock(m_mutex);
    for (auto* c : m_clients) c->OnDeviceRemoved(id.c_str());
  }
  void OnDefaultDeviceChanged(EDataFlow flow, ERole role, const std::u16string& id) override {
    std::lock_guard lock(m_mutex);
    for (auto* c : m_clients) c->OnDefaultDeviceChanged(flow, role, id.c_str());
  }

 private:
  const GUID& OwnIid() const override { return IID_IMMDeviceEnumerator; }
  std::shared_ptr<DeviceModel> m_model;
  std::mutex m_mutex;
  std::vector<IMMNotificationClient*> m_clients;
  bool m_listening = false;
};

}  // namespace

void SetDeviceModel(std::shared_ptr<DeviceModel> model) {
  std::lock_guard lock(g_modelMutex);
  g_model = std::move(model);
}

std::shared_ptr<DeviceModel> CurrentDeviceModel() {
  std::lock_guard lock(g_modelMutex);
  // The choice is made with the mutex held, so threads that arrive together wait and get one and
  // the same model. ChooseDeviceModel must not call back into CurrentDeviceModel or
  // SetDeviceModel, as the mutex is not recursive.
  if (!g_model) g_model = ChooseDeviceModel();
  return g_model;
}

namespace {
// CLSID_MMDeviceEnumerator in the COM class registry; the device model may refuse it.
HRESULT CreateDeviceEnumerator(const GUID& iid, void** object) {
  // Tested before a model is chosen, so a request for an unsupported interface does not set off
  // that choice.
  if (!IsEqualGUID(iid, IID_IMMDeviceEnumerator) && !IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
  std::shared_ptr<DeviceModel> model = CurrentDeviceModel();
  HRESULT hr = model->Open();
  if (FAILED(hr)) return hr;
  auto* enumerator = new (std::nothrow) Enumerator(std::move(model));
  if (!enumerator) return E_OUTOFMEMORY;
  *object = static_cast<IMMDeviceEnumerator*>(enumerator);
  return S_OK;
}

// The value is not read; the initializer exists to register the factory during static
// initialization. Nothing but the function is stored then, and the model is chosen when the first
// enumerator is created.
const bool g_enumeratorRegistered = [] {
  com::CoRegisterClass(CLSID_MMDeviceEnumerator, CreateDeviceEnumerator);
  return true;
}();
}  // namespace

void PropVariantInit(PROPVARIANT* value) {
  if (!value) return;
  // All zero bits give VT_EMPTY, which is 0, and a null string pointer.
  std::memset(value, 0, sizeof(*value));
}

// Only a string owns memory. The value is reset afterwards, so clearing it a second time frees
// nothing, and null is accepted.
HRESULT PropVariantClear(PROPVARIANT* value) {
  if (!value) return S_OK;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  PropVariantInit(value);
  return S_OK;
}

namespace {
// Its address serves as the task handle and its value is not read. Each thread has its own copy,
// hence its own handle, and there is nothing to allocate or free.
thread_local int t_mmTask = 0;
}

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, DWORD* taskIndex) {
  if (!taskName) return nullptr;
  if (taskIndex) *taskIndex = 1;
  return &t_mmTask;
}

BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY) { return task == &t_mmTask; }

// Just checks that the handle is this thread's own, as no scheduling was changed that would have
// to be undone.
BOOL AvRevertMmThreadCharacteristics(HANDLE task) { return task == &t_mmTask; }

}  // namespace ca
