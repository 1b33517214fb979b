#include <algorithm>
#include <cwctype>

#include "studio/console/camera/camera.h"

using namespace ds;

namespace console {
namespace {

template <typename T>
void ReleaseOf(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

bool SameIdentity(const std::u16string& a, const char16_t* b) {
  if (!b) return false;
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::towlower(wint_t(a[i])) != std::towlower(wint_t(b[i]))) return false;
  }
  return i == a.size() && !b[i];
}

std::function<void(const std::string&)>& DebugSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

CCameraList g_cameraList;

}  // namespace

void SetCameraDebugOutput(std::function<void(const std::string&)> sink) { DebugSink() = std::move(sink); }
void CameraDebugOutput(const std::string& text) {
  if (DebugSink()) DebugSink()(text);
}

CCameraList* getCameraList() { return &g_cameraList; }

void FreeCameraEntry(CameraListEntry* entry) {
  if (!entry) return;
  if (entry->camera) {
    entry->camera->Unsubscribe(nullptr);
    delete entry->camera;
  }
  for (AM_MEDIA_TYPE& t : entry->formats) FreeMediaType(t);
  delete entry;
}

CCameraList::~CCameraList() {
  for (CameraListEntry* e : m_entries) FreeCameraEntry(e);
  m_entries.clear();
}

bool EnumerateCameras(std::vector<CameraListEntry*>& list) {
  for (CameraListEntry* e : list) FreeCameraEntry(e);
  list.clear();
  ICreateDevEnum* devices = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(&devices))))
    return false;
  IEnumMoniker* monikers = nullptr;
  const HRESULT hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
  devices->Release();
  if (hr != S_OK || !monikers) return false;
  IMoniker* moniker = nullptr;
  while (monikers->Next(1, &moniker, nullptr) == S_OK) {
    LPWSTR display = nullptr;
    IPropertyBag* bag = nullptr;
    if (SUCCEEDED(moniker->GetDisplayName(nullptr, nullptr, &display)) && display &&
        SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
      auto* entry = new CameraListEntry;
      entry->identity = display;
      VARIANT name;
      VariantInit(&name);
      name.vt = VT_BSTR;
      if (SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR && name.bstrVal) {
        entry->name = name.bstrVal;
        entry->hasName = true;
      }
      VariantClear(&name);
      list.push_back(entry);
    }
    ReleaseOf(bag);
    if (display) CoTaskMemFree(display);
    ReleaseOf(moniker);
  }
  monikers->Release();
  return true;
}

int CCameraList::CameraCount() {
  if (!m_enumerated) {
    m_enumerated = EnumerateCameras(m_entries) && !m_entries.empty();
    return int(m_entries.size());
  }
  std::vector<CameraListEntry*> fresh;
  EnumerateCameras(fresh);
  std::vector<CameraListEntry*> merged, gone;
  for (CameraListEntry* old : m_entries) {
    const bool present =
        std::any_of(fresh.begin(), fresh.end(), [&](CameraListEntry* f) { return SameIdentity(old->identity, f->identity.c_str()); });
    (present ? merged : gone).push_back(old);
  }
  for (CameraListEntry* f : fresh) {
    const bool known = std::any_of(merged.begin(), merged.end(),
                                   [&](CameraListEntry* m) { return SameIdentity(m->identity, f->identity.c_str()); });
    if (known) {
      FreeCameraEntry(f);
    } else {
      merged.push_back(f);
    }
  }
  m_entries = std::move(merged);
  // Their subscribers hear a null frame; the list is already consistent.
  for (CameraListEntry* e : gone) FreeCameraEntry(e);
  return int(m_entries.size());
}

int CCameraList::IndexOfIdentity(const char16_t* identity) {
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (SameIdentity(m_entries[i]->identity, identity)) return int(i);
  }
  return -1;
}

const char16_t* CCameraList::FriendlyNameOfIdentity(const char16_t* identity) {
  const int index = IndexOfIdentity(identity);
  return index < 0 ? nullptr : GetFriendlyName(index);
}

const char16_t* CCameraList::GetFriendlyName(int index) {
  if (index < 0 || size_t(index) >= m_entries.size() || !m_entries[size_t(index)]->hasName) return nullptr;
  return m_entries[size_t(index)]->name.c_str();
}

const char16_t* CCameraList::GetIdentity(int index) {
  if (index < 0 || size_t(index) >= m_entries.size()) return nullptr;
  return m_entries[size_t(index)]->identity.c_str();
}

IMoniker* FindCameraMoniker(const char16_t* identity) {
  if (!identity) return nullptr;
  ICreateDevEnum* devices = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(&devices))))
    return nullptr;
  IEnumMoniker* monikers = nullptr;
  const HRESULT hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
  devices->Release();
  if (hr != S_OK || !monikers) return nullptr;
  IMoniker* found = nullptr;
  IMoniker* moniker = nullptr;
  while (!found && monikers->Next(1, &moniker, nullptr) == S_OK) {
    LPWSTR display = nullptr;
    if (SUCCEEDED(moniker->GetDisplayName(nullptr, nullptr, &display)) && display &&
        SameIdentity(std::u16string(display), identity)) {
      found = moniker;
      moniker = nullptr;
    }
    if (display) CoTaskMemFree(display);
    ReleaseOf(moniker);
  }
  monikers->Release();
  return found;
}

void EnumerateCameraFormats(CameraListEntry& entry) {
  IMoniker* moniker = FindCameraMoniker(entry.identity.c_str());
  if (!moniker) return;
  IBaseFilter* filter = nullptr;
  ICaptureGraphBuilder2* builder = nullptr;
  IAMStreamConfig* config = nullptr;
  if (SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter))) &&
      SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                 reinterpret_cast<void**>(&builder))) &&
      SUCCEEDED(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, IID_IAMStreamConfig,
                                       reinterpret_cast<void**>(&config)))) {
    entry.enumerated = 1;
    int count = 0, size = 0;
    if (SUCCEEDED(config->GetNumberOfCapabilities(&count, &size)) && size == int(sizeof(VIDEO_STREAM_CONFIG_CAPS))) {
      for (int i = 0; i < count; ++i) {
        VIDEO_STREAM_CONFIG_CAPS caps{};
        AM_MEDIA_TYPE* type = nullptr;
        if (FAILED(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps))) || !type) continue;
        if (IsEqualGUID(type->majortype, MEDIATYPE_Video) && IsEqualGUID(type->formattype, FORMAT_VideoInfo) &&
            type->pbFormat && type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
          AM_MEDIA_TYPE copy;
          if (SUCCEEDED(CopyMediaType(&copy, type))) entry.formats.push_back(copy);
          const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
          const int w = vih->bmiHeader.biWidth;
          const int h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
          if (std::find(entry.sizes.begin(), entry.sizes.end(), std::make_pair(w, h)) == entry.sizes.end())
            entry.sizes.emplace_back(w, h);
        }
        DeleteMediaType(type);
      }
      std::stable_sort(entry.sizes.begin(), entry.sizes.end());
    }
  }
  ReleaseOf(config);
  ReleaseOf(builder);
  ReleaseOf(filter);
  moniker->Release();
}

int CCameraList::CameraFormatCount(CameraListEntry& entry) {
  if (!entry.enumerated) EnumerateCameraFormats(entry);
  return int(entry.formats.size());
}

int CCameraList::GetResolutionCount(int index) {
  if (index < 0 || size_t(index) >= m_entries.size()) return 0;
  CameraListEntry& entry = *m_entries[size_t(index)];
  if (!entry.enumerated) EnumerateCameraFormats(entry);
  return int(entry.sizes.size());
}

std::pair<int, int> CCameraList::GetResolution(int index, int n) {
  if (index < 0 || size_t(index) >= m_entries.size()) return {0, 0};
  const CameraListEntry& entry = *m_entries[size_t(index)];
  if (n < 0 || size_t(n) >= entry.sizes.size()) return {0, 0};
  return entry.sizes[size_t(n)];
}

ICamera* CCameraList::GetCamera(const char16_t* identity) {
  const int index = IndexOfIdentity(identity);
  if (index < 0) return nullptr;
  CameraListEntry& entry = *m_entries[size_t(index)];
  if (!entry.camera) entry.camera = new CCameraData(this);
  return entry.camera;
}

CameraListEntry* CCameraList::EntryOf(const CCameraData* camera) {
  for (CameraListEntry* e : m_entries) {
    if (e->camera == camera) return e;
  }
  return nullptr;
}

AM_MEDIA_TYPE CCameraList::ChooseCaptureFormat(const char16_t* identity, int width, int height, const GUID& subtype,
                                               int bits) {
  AM_MEDIA_TYPE result{};
  const int index = IndexOfIdentity(identity);
  if (index < 0) return result;
  CameraListEntry& entry = *m_entries[size_t(index)];
  if (CameraFormatCount(entry) == 0) return result;
  if (width == 0 && height == 0) {
    width = 640;
    height = 480;
  }
  auto distance = [&](const AM_MEDIA_TYPE& t) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(t.pbFormat);
    const int64_t dw = int64_t(vih->bmiHeader.biWidth) - width;
    const int64_t dh = int64_t(vih->bmiHeader.biHeight) - height;
    return dw * dw + dh * dh;
  };
  int chosen = -1;
  int64_t best = 0;
  for (size_t i = 0; i < entry.formats.size(); ++i) {
    if (!IsEqualGUID(entry.formats[i].subtype, subtype)) continue;
    const int64_t d = distance(entry.formats[i]);
    if (chosen < 0 || d < best) {
      chosen = int(i);
      best = d;
    }
  }
  if (chosen < 0) {
    if (bits == 0) bits = 24;
    int bestExcess = 64;  // not reset when the distance improves
    for (size_t i = 0; i < entry.formats.size(); ++i) {
      const AM_MEDIA_TYPE& t = entry.formats[i];
      const int64_t d = distance(t);
      const int count = reinterpret_cast<const VIDEOINFOHEADER*>(t.pbFormat)->bmiHeader.biBitCount;
      if (chosen < 0 || d < best) {
        chosen = int(i);
        best = d;
      } else if (d == best && bits > 0 && t.pbFormat && count >= bits && count - bits < bestExcess) {
        chosen = int(i);
        bestExcess = count - bits;
      }
    }
  }
  if (chosen >= 0) CopyMediaType(&result, &entry.formats[size_t(chosen)]);
  return result;
}

}  // namespace console
