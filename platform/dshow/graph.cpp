// The COM objects of the stand-in: device enumeration, monikers and their
// property bags, the capture filter with its stream configuration, the
// filter graph with its streaming thread, the capture graph builder, the
// sample grabber and the null renderer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/dshow/device.h"

namespace ds {
namespace {

// Reference counting shared by the objects; QueryInterface is each one's.
class RefCounted {
 protected:
  virtual ~RefCounted() = default;
  ULONG DoAddRef() { return ++m_refs; }
  ULONG DoRelease() {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

#define DS_REFCOUNT                                \
  ULONG AddRef() override { return DoAddRef(); }   \
  ULONG Release() override { return DoRelease(); }

template <typename I>
HRESULT Answer(I* self, void** object) {
  self->AddRef();
  *object = self;
  return S_OK;
}

LPWSTR TaskCopy(const std::u16string& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return copy;
}

bool Same(LPCWSTR a, const char16_t* b) { return a && std::u16string(a) == b; }

// A media type of a capture type (or of a connection) with its own
// VIDEOINFOHEADER and, for indexed subtypes, the palette after it.
void FillMediaType(AM_MEDIA_TYPE& t, const GUID& subtype, int32_t width, int32_t height, int32_t bits,
                   REFERENCE_TIME interval) {
  std::memset(&t, 0, sizeof(t));
  t.majortype = MEDIATYPE_Video;
  t.subtype = subtype;
  t.formattype = FORMAT_VideoInfo;
  const bool rgb = IsRgbSubtype(subtype);
  t.bFixedSizeSamples = rgb;
  t.bTemporalCompression = IsEqualGUID(subtype, MEDIASUBTYPE_MJPG);
  const std::vector<uint32_t> palette = rgb && bits <= 8 ? FixedPalette(bits) : std::vector<uint32_t>();
  t.cbFormat = ULONG(sizeof(VIDEOINFOHEADER) + palette.size() * 4);
  t.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(t.cbFormat));
  if (!t.pbFormat) {
    t.cbFormat = 0;
    return;
  }
  std::memset(t.pbFormat, 0, t.cbFormat);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(t.pbFormat);
  vih->AvgTimePerFrame = interval;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = WORD(bits);
  vih->bmiHeader.biCompression = rgb ? BI_RGB : subtype.Data1;
  const int32_t sizeImage = rgb ? DibStride(width, bits) * height : width * height * 2;
  vih->bmiHeader.biSizeImage = DWORD(sizeImage);
  vih->bmiHeader.biClrUsed = DWORD(palette.size());
  t.lSampleSize = rgb ? ULONG(sizeImage) : 0;
  if (!palette.empty()) std::memcpy(t.pbFormat + sizeof(VIDEOINFOHEADER), palette.data(), palette.size() * 4);
}

// The capture filters made here answer this private id, so that the graph
// builder recognises them without a cast on faith.
const GUID IID_ProbeCapture = {0xd5a0c0feu, 0xd500, 0x4c11, {0x9e, 0x1a, 0x0d, 0x5e, 0xc0, 0, 0, 0xfe}};

// ---------------------------------------------------------------------------
class PropertyBag final : public IPropertyBag, RefCounted {
 public:
  explicit PropertyBag(std::shared_ptr<CameraDevice> device) : m_device(std::move(device)) {}
  DS_REFCOUNT
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPropertyBag)) return Answer(this, object);
    return E_NOINTERFACE;
  }
  HRESULT Read(LPCWSTR name, VARIANT* value, void*) override {
    if (!name || !value) return E_POINTER;
    const char16_t* text = nullptr;
    if (Same(name, u"FriendlyName") && m_device->hasName) text = m_device->name.c_str();
    if (Same(name, u"DevicePath") && !m_device->devicePath.empty()) text = m_device->devicePath.c_str();
    if (!text) return E_FAIL;
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(text);
    return value->bstrVal ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::shared_ptr<CameraDevice> m_device;
};

// ---------------------------------------------------------------------------
class CaptureFilter final : public IBaseFilter, public IAMStreamConfig, public ISpecifyPropertyPages, RefCounted {
 public:
  explicit CaptureFilter(std::shared_ptr<CameraDevice> device)
      : m_device(std::move(device)), m_types(m_device->Types()) {
    if (!m_types.empty()) m_interval = m_types[0].interval;
  }
  DS_REFCOUNT
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBaseFilter) || IsEqualGUID(iid, IID_ProbeCapture))
      return Answer(static_cast<IBaseFilter*>(this), object);
    if (IsEqualGUID(iid, IID_IAMStreamConfig) && m_device->streamConfig)
      return Answer(static_cast<IAMStreamConfig*>(this), object);
    if (IsEqualGUID(iid, IID_ISpecifyPropertyPages) && m_device->propertyPages)
      return Answer(static_cast<ISpecifyPropertyPages*>(this), object);
    return E_NOINTERFACE;
  }
  HRESULT GetState(DWORD, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    *state = State_Stopped;
    return S_OK;
  }

  HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    if (!IsEqualGUID(type->majortype, MEDIATYPE_Video) || !IsEqualGUID(type->formattype, FORMAT_VideoInfo) ||
        !type->pbFormat || type->cbFormat < sizeof(VIDEOINFOHEADER))
      return VFW_E_INVALIDMEDIATYPE;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
    const int32_t h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < m_types.size(); ++i) {
      const CaptureType& t = m_types[i];
      if (IsEqualGUID(t.subtype, type->subtype) && t.width == vih->bmiHeader.biWidth && t.height == h) {
        m_current = i;
        m_interval = NearestInterval(t, vih->AvgTimePerFrame);
        return S_OK;
      }
    }
    return VFW_E_INVALIDMEDIATYPE;
  }
  HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
    if (!type) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_types.empty()) return VFW_E_NOT_CONNECTED;
    *type = NewType(m_types[m_current], m_interval);
    return *type ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = int(m_types.size());
    *size = m_device->capsSize;
    return S_OK;
  }
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override {
    if (!type || !caps) return E_POINTER;
    if (index < 0 || size_t(index) >= m_types.size()) return S_FALSE;
    const CaptureType& t = m_types[size_t(index)];
    VIDEO_STREAM_CONFIG_CAPS c{};
    c.guid = FORMAT_VideoInfo;
    c.InputSize = c.MinOutputSize = c.MaxOutputSize = c.MinCroppingSize = c.MaxCroppingSize =
        SIZE{t.width, t.height};
    c.MinFrameInterval = t.interval;
    c.MaxFrameInterval = t.maxInterval;
    const int32_t bits = t.bits ? t.bits : SubtypeBits(t.subtype);
    c.MinBitsPerSecond = LONG(int64_t(t.width) * t.height * bits * 10000000 / std::max<int64_t>(t.maxInterval, 1) / 8);
    c.MaxBitsPerSecond = LONG(int64_t(t.width) * t.height * bits * 10000000 / std::max<int64_t>(t.interval, 1) / 8);
    std::memcpy(caps, &c, size_t(std::min<int>(m_device->capsSize, int(sizeof(c)))));
    *type = NewType(t, t.interval);
    return *type ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    static const GUID kCameraPage = {0xd5a0c0ffu, 0xd500, 0x4c11, {0x9e, 0x1a, 0x0d, 0x5e, 0xc0, 0, 0, 0xff}};
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->pElems[0] = kCameraPage;
    pages->cElems = 1;
    return S_OK;
  }

  std::shared_ptr<CameraDevice> Device() const { return m_device; }
  bool Current(CaptureType& type, REFERENCE_TIME& interval) {
    std::lock_guard lock(m_mutex);
    if (m_types.empty()) return false;
    type = m_types[m_current];
    interval = m_interval;
    return true;
  }

 private:
  static REFERENCE_TIME NearestInterval(const CaptureType& t, REFERENCE_TIME wanted) {
    if (wanted <= 0) return t.interval;
    if (t.intervals.empty()) return std::clamp(wanted, std::min(t.interval, t.maxInterval), std::max(t.interval, t.maxInterval));
    REFERENCE_TIME best = t.intervals[0];
    for (REFERENCE_TIME i : t.intervals) {
      if (std::llabs(i - wanted) < std::llabs(best - wanted)) best = i;
    }
    return best;
  }
  static AM_MEDIA_TYPE* NewType(const CaptureType& t, REFERENCE_TIME interval) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type) return nullptr;
    FillMediaType(*type, t.subtype, t.width, t.height, t.bits ? t.bits : SubtypeBits(t.subtype), interval);
    return type;
  }

  std::shared_ptr<CameraDevice> m_device;
  std::vector<CaptureType> m_types;
  std::mutex m_mutex;
  size_t m_current = 0;
  REFERENCE_TIME m_interval = 0;
};

// ---------------------------------------------------------------------------
class Moniker final : public IMoniker, RefCounted {
 public:
  explicit Moniker(std::shared_ptr<CameraDevice> device) : m_device(std::move(device)) {}
  DS_REFCOUNT
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMoniker)) return Answer(this, object);
    return E_NOINTERFACE;
  }
  HRESULT BindToObject(void*, IMoniker*, const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!m_device->Present()) return HRESULT_DEVICE_NOT_CONNECTED;
    auto* filter = new (std::nothrow) CaptureFilter(m_device);
    if (!filter) return E_OUTOFMEMORY;
    HRESULT hr = filter->QueryInterface(iid, object);
    filter->Release();
    return hr;
  }
  HRESULT BindToStorage(void*, IMoniker*, const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!m_device->propertyBag || !m_device->Present()) return E_FAIL;
    auto* bag = new (std::nothrow) PropertyBag(m_device);
    if (!bag) return E_OUTOFMEMORY;
    HRESULT hr = bag->QueryInterface(iid, object);
    bag->Release();
    return hr;
  }
  HRESULT GetDisplayName(void*, IMoniker*, LPWSTR* name) override {
    if (!name) return E_POINTER;
    *name = TaskCopy(m_device->identity);
    return *name ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::shared_ptr<CameraDevice> m_device;
};

class EnumMoniker final : public IEnumMoniker, RefCounted {
 public:
  explicit EnumMoniker(std::vector<std::shared_ptr<CameraDevice>> devices) : m_devices(std::move(devices)) {}
  DS_REFCOUNT
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IEnumMoniker)) return Answer(this, object);
    return E_NOINTERFACE;
  }
  HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
    if (!monikers) return E_POINTER;
    ULONG n = 0;
    while (n < count && m_next < m_devices.size()) {
      monikers[n] = new (std::nothrow) Moniker(m_devices[m_next]);
      if (!monikers[n]) break;
      ++n;
      ++m_next;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    m_next = std::min(m_devices.size(), m_next + count);
    return m_next < m_devices.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_next = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumMoniker** copy) override {
    if (!copy) return E_POINTER;
    auto* e = new (std::nothrow) EnumMoniker(m_devices);
    if (!e) return E_OUTOFMEMORY;
    e->m_next = m_next;
    *copy = e;
    return S_OK;
  }

 private:
  std::vector<std::shared_ptr<CameraDevice>> m_devices;
  size_t m_next = 0;
};

class DevEnum final : public ICreateDevEnum, RefCounted {
 public:
  DS_REFCOUNT
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ICreateDevEnum)) return Answer(this, object);
    return E_NOINTERFACE;
  }
  HRESULT CreateClassEnumerator(const GUID& category, IEnumMoniker** enumerator, DWORD) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (!IsEqualGUID(category, CLSID_VideoInputDeviceCategory)) return S_FALSE;
    auto devices = EnumerateDevices();
    if (devices.empty()) return S_FALSE;
    *enumerator = new (std::nothrow) EnumMoniker(std::move(devices));
    return *enumerator ? S_OK : E_OUTOFMEMORY;
  }
};

// ---------------------------------------------------------------------------
class SampleGrabber final : public ISampleGrabber, public IBaseFilter, RefCounted {
 public:
  DS_REFCOUNT
  ~SampleGrabber() override {
    if (m_callback) m_callback->Release();
    FreeMediaType(m_wanted);
    FreeMediaType(m_connected);
  }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISampleGrabber))
      return Answer(static_cast<ISampleGrabber*>(this), object);
    if (IsEqualGUID(iid, IID_IBaseFilter)) return Answer(static_cast<IBaseFilter*>(this), object);
    return E_NOINTERFACE;
  }
  HRESULT GetState(DWORD, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    *state = State_Stopped;
    return S_OK;
  }
  HRESULT SetOneShot(BOOL oneShot) override { return oneShot ? E_NOTIMPL : S_OK; }
  HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    std::lock_guard lock(m_mutex);
    FreeMediaType(m_wanted);
    return CopyMediaType(&m_wanted, type);
  }
  HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (!m_isConnected) return VFW_E_NOT_CONNECTED;
    return CopyMediaType(type, &m_connected);
  }
  HRESULT SetBufferSamples(BOOL buffer) override { return buffer ? E_NOTIMPL : S_OK; }
  HRESULT GetCurrentBuffer(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetCurrentSample(void**) override { return E_NOTIMPL; }
  HRESULT SetCallback(ISampleGrabberCB* callback, LONG method) override {
    if (callback && method != 1) return E_NOTIMPL;
    std::lock_guard lock(m_callbackMutex);
    if (callback) callback->AddRef();
    if (m_callback) m_callback->Release();
    m_callback = callback;
    return S_OK;
  }

  GUID WantedSubtype() {
    std::lock_guard lock(m_mutex);
    return m_wanted.subtype;
  }
  void Connect(const AM_MEDIA_TYPE& type) {
    std::lock_guard lock(m_mutex);
    FreeMediaType(m_connected);
    CopyMediaType(&m_connected, &type);
    m_isConnected = true;
  }
  // The callback runs outside the lock: it may change the callback itself.
  void Deliver(double time, BYTE* buffer, LONG length) {
    ISampleGrabberCB* callback;
    {
      std::lock_guard lock(m_callbackMutex);
      callback = m_callback;
      if (callback) callback->AddRef();
    }
    if (!callback) return;
    callback->BufferCB(time, buffer, length);
    callback->Release();
  }

 private:
  std::mutex m_mutex;
  AM_MEDIA_TYPE m_wanted{};
  AM_MEDIA_TYPE m_connected{};
  bool m_isConnected = false;
  std::mutex m_callbackMutex;
  ISampleGrabberCB* m_callback = nullptr;
};

class NullRenderer final : public IBaseFilter, RefCounted {
 public:
  DS_REFCOUNT
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBaseFilter)) return Answer(this, object);
    return E_NOINTERFACE;
  }
  HRESULT GetState(DWORD, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    *state = State_Stopped;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// What one streaming thread works on; shared with the graph, so that a graph
// released on its own streaming thread leaves the thread something valid.
struct Streaming {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<int> state{State_Stopped};
  std::chrono::steady_clock::time_point runStart;
  std::thread thread;
  std::thread::id threadId;
};

class FilterGraph final : public IGraphBuilder, public IMediaControl, public IMediaEventEx, RefCounted {
 public:
  DS_REFCOUNT
  ~FilterGraph() override {
    StopThread();
    for (IBaseFilter* f : m_filters) f->Release();
    if (m_capture) static_cast<IBaseFilter*>(m_capture)->Release();
    if (m_grabber) static_cast<ISampleGrabber*>(m_grabber)->Release();
  }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IGraphBuilder) || IsEqualGUID(iid, IID_IFilterGraph))
      return Answer(static_cast<IGraphBuilder*>(this), object);
    if (IsEqualGUID(iid, IID_IMediaControl)) return Answer(static_cast<IMediaControl*>(this), object);
    if (IsEqualGUID(iid, IID_IMediaEvent) || IsEqualGUID(iid, IID_IMediaEventEx))
      return Answer(static_cast<IMediaEventEx*>(this), object);
    return E_NOINTERFACE;
  }
  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR) override {
    if (!filter) return E_POINTER;
    std::lock_guard lock(m_mutex);
    filter->AddRef();
    m_filters.push_back(filter);
    return S_OK;
  }
  HRESULT RemoveFilter(IBaseFilter* filter) override {
    std::lock_guard lock(m_mutex);
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
      if (*it == filter) {
        (*it)->Release();
        m_filters.erase(it);
        return S_OK;
      }
    }
    return VFW_E_NOT_FOUND;
  }

  HRESULT Run() override { return ChangeState(State_Running); }
  HRESULT Pause() override { return ChangeState(State_Paused); }
  HRESULT Stop() override {
    StopThread();
    m_streaming->state = State_Stopped;
    return S_OK;
  }
  HRESULT GetState(int32_t, OAFilterState* state) override {
    if (!state) return E_POINTER;
    *state = m_streaming->state.load();
    return S_OK;
  }

  HRESULT GetEvent(int32_t* code, intptr_t* param1, intptr_t* param2, int32_t timeoutMs) override {
    if (!code || !param1 || !param2) return E_POINTER;
    std::unique_lock lock(m_eventMutex);
    if (!m_eventWake.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                              [&] { return !m_events.empty(); }))
      return E_ABORT;
    *code = m_events.front();
    *param1 = *param2 = 0;
    m_events.pop_front();
    return S_OK;
  }
  HRESULT FreeEventParams(int32_t, intptr_t, intptr_t) override { return S_OK; }

  // Set by the capture graph builder's RenderStream.
  void Connect(CaptureFilter* capture, SampleGrabber* grabber, const CaptureType& type, REFERENCE_TIME interval,
               const GUID& outSubtype) {
    std::lock_guard lock(m_mutex);
    static_cast<IBaseFilter*>(capture)->AddRef();
    static_cast<ISampleGrabber*>(grabber)->AddRef();
    if (m_capture) static_cast<IBaseFilter*>(m_capture)->Release();
    if (m_grabber) static_cast<ISampleGrabber*>(m_grabber)->Release();
    m_capture = capture;
    m_grabber = grabber;
    m_type = type;
    m_interval = interval;
    m_outSubtype = outSubtype;
  }

 private:
  void PostEvent(int32_t code) {
    std::lock_guard lock(m_eventMutex);
    m_events.push_back(code);
    m_eventWake.notify_all();
  }

  HRESULT ChangeState(int state) {
    std::lock_guard lock(m_mutex);
    if (!m_capture || !m_grabber) {
      m_streaming->state = state;
      return S_OK;
    }
    if (!m_streaming->thread.joinable()) {
      std::unique_ptr<CameraStream> stream = m_capture->Device()->Open(m_type, m_interval);
      if (!stream) return HRESULT_DEVICE_NOT_CONNECTED;
      m_streaming->stop = false;
      m_streaming->runStart = std::chrono::steady_clock::now();
      m_streaming->state = state;
      static_cast<ISampleGrabber*>(m_grabber)->AddRef();
      m_streaming->thread = std::thread(StreamLoop, m_streaming, std::move(stream), m_grabber, m_type, m_outSubtype,
                                        this);
      m_streaming->threadId = m_streaming->thread.get_id();
    } else {
      if (state == State_Running && m_streaming->state != State_Running)
        m_streaming->runStart = std::chrono::steady_clock::now();
      m_streaming->state = state;
    }
    return S_OK;
  }

  void StopThread() {
    std::shared_ptr<Streaming> s = m_streaming;
    s->state = State_Stopped;
    {
      std::lock_guard lock(s->mutex);
      s->stop = true;
      s->wake.notify_all();
    }
    if (!s->thread.joinable()) return;
    if (std::this_thread::get_id() == s->threadId) {
      // Called from a BufferCB: the thread ends once that callback returns.
      s->thread.detach();
      m_detached = true;
    } else {
      s->thread.join();
    }
    m_streaming = std::make_shared<Streaming>();
  }

  static void StreamLoop(std::shared_ptr<Streaming> s, std::unique_ptr<CameraStream> stream, SampleGrabber* grabber,
                         CaptureType type, GUID outSubtype, FilterGraph* graph) {
    const bool passThrough = IsEqualGUID(type.subtype, outSubtype);
    std::vector<uint8_t> frame, decoded;
    bool lost = false;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->stop) break;
      }
      const ReadResult r = stream->Read(frame, 100);
      if (r == ReadResult::Unplugged) {
        lost = true;
        break;
      }
      if (r != ReadResult::Frame || s->state.load() != State_Running) continue;
      std::vector<uint8_t>* out = &frame;
      if (!passThrough) {
        if (!DecodeFrame(type, frame, outSubtype, decoded)) continue;
        out = &decoded;
      }
      const double time = std::chrono::duration<double>(std::chrono::steady_clock::now() - s->runStart).count();
      {
        std::lock_guard lock(s->mutex);
        if (s->stop) break;
      }
      grabber->Deliver(time, out->data(), LONG(out->size()));
    }
    stream.reset();
    {
      std::lock_guard lock(s->mutex);
      if (lost && !s->stop) graph->PostEvent(EC_DEVICE_LOST);
    }
    static_cast<ISampleGrabber*>(grabber)->Release();
  }

  std::mutex m_mutex;
  std::vector<IBaseFilter*> m_filters;
  CaptureFilter* m_capture = nullptr;
  SampleGrabber* m_grabber = nullptr;
  CaptureType m_type;
  REFERENCE_TIME m_interval = 0;
  GUID m_outSubtype{};
  std::shared_ptr<Streaming> m_streaming = std::make_shared<Streaming>();
  bool m_detached = false;
  std::mutex m_eventMutex;
  std::condition_variable m_eventWake;
  std::deque<int32_t> m_events;
};


class CaptureGraphBuilder final : public ICaptureGraphBuilder2, RefCounted {
 public:
  DS_REFCOUNT
  ~CaptureGraphBuilder() override {
    if (m_graph) m_graph->Release();
  }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ICaptureGraphBuilder2)) return Answer(this, object);
    return E_NOINTERFACE;
  }
  HRESULT SetFiltergraph(IGraphBuilder* graph) override {
    if (!graph) return E_POINTER;
    if (m_graph) return E_UNEXPECTED;
    graph->AddRef();
    m_graph = graph;
    return S_OK;
  }
  HRESULT GetFiltergraph(IGraphBuilder** graph) override {
    if (!graph) return E_POINTER;
    *graph = m_graph;
    if (m_graph) m_graph->AddRef();
    return m_graph ? S_OK : E_UNEXPECTED;
  }
  HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, const GUID& iid,
                        void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    CaptureFilter* capture = AsCapture(filter);
    if (!capture) return filter ? filter->QueryInterface(iid, object) : E_POINTER;
    if (type && !IsEqualGUID(*type, MEDIATYPE_Video)) return E_NOINTERFACE;
    if (category && IsEqualGUID(*category, PIN_CATEGORY_CAPTURE) && capture->Device()->previewPinOnly)
      return E_NOINTERFACE;
    return static_cast<IBaseFilter*>(capture)->QueryInterface(iid, object);
  }
  HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                       IBaseFilter* sink) override {
    if (!m_graph) return E_UNEXPECTED;
    if (!source || !intermediate || !sink) return E_POINTER;
    if (type && !IsEqualGUID(*type, MEDIATYPE_Video)) return VFW_E_CANNOT_CONNECT;
    IBaseFilter* sourceFilter = nullptr;
    if (FAILED(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sourceFilter))))
      return E_INVALIDARG;
    CaptureFilter* capture = AsCapture(sourceFilter);
    sourceFilter->Release();
    if (!capture) return E_INVALIDARG;
    const bool previewOnly = capture->Device()->previewPinOnly;
    const bool capturePin = !category || IsEqualGUID(*category, PIN_CATEGORY_CAPTURE);
    if (capturePin && previewOnly) return VFW_E_NOT_FOUND;
    if (!capturePin && !IsEqualGUID(*category, PIN_CATEGORY_PREVIEW)) return VFW_E_NOT_FOUND;
    ISampleGrabber* grabberInterface = nullptr;
    if (FAILED(intermediate->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabberInterface))))
      return VFW_E_CANNOT_CONNECT;
    auto* grabber = static_cast<SampleGrabber*>(grabberInterface);
    CaptureType current;
    REFERENCE_TIME interval = 0;
    HRESULT hr = S_OK;
    if (!capture->Current(current, interval)) {
      hr = VFW_E_CANNOT_CONNECT;
    } else {
      GUID out = grabber->WantedSubtype();
      if (IsEqualGUID(out, GUID_NULL)) out = current.subtype;
      const bool passThrough = IsEqualGUID(out, current.subtype);
      if (!passThrough && !CanDecode(current, out)) {
        hr = VFW_E_CANNOT_CONNECT;
      } else {
        const int32_t bits = passThrough && current.bits ? current.bits : SubtypeBits(out);
        AM_MEDIA_TYPE connected;
        FillMediaType(connected, out, current.width, current.height, bits, interval);
        grabber->Connect(connected);
        FreeMediaType(connected);
        IMediaControl* control = nullptr;
        if (SUCCEEDED(m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)))) {
          static_cast<FilterGraph*>(control)->Connect(capture, grabber, current, interval, out);
          control->Release();
        } else {
          hr = E_UNEXPECTED;
        }
      }
    }
    grabberInterface->Release();
    return hr;
  }

 private:
  static CaptureFilter* AsCapture(IBaseFilter* filter) {
    if (!filter) return nullptr;
    void* probe = nullptr;
    if (FAILED(filter->QueryInterface(IID_ProbeCapture, &probe))) return nullptr;
    auto* capture = static_cast<CaptureFilter*>(static_cast<IBaseFilter*>(probe));
    static_cast<IBaseFilter*>(capture)->Release();
    return capture;
  }
  static bool CanDecode(const CaptureType& from, const GUID& out) {
    if (!IsRgbSubtype(out)) return false;
    std::vector<uint8_t> tiny(4 * 4 * 4, 0x80), encoded, decoded;
    CaptureType small = from;
    small.width = small.height = 4;
    return EncodeFrame(small, tiny.data(), 4, 4, encoded) && DecodeFrame(small, encoded, out, decoded);
  }

  IGraphBuilder* m_graph = nullptr;
};

template <typename T>
HRESULT Make(const GUID& iid, void** object) {
  auto* made = new (std::nothrow) T();
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

const bool g_registered = [] {
  com::CoRegisterClass(CLSID_SystemDeviceEnum, Make<DevEnum>);
  com::CoRegisterClass(CLSID_FilterGraph, Make<FilterGraph>);
  com::CoRegisterClass(CLSID_CaptureGraphBuilder2, Make<CaptureGraphBuilder>);
  com::CoRegisterClass(CLSID_SampleGrabber, Make<SampleGrabber>);
  com::CoRegisterClass(CLSID_NullRenderer, Make<NullRenderer>);
  return true;
}();

}  // namespace
}  // namespace ds
