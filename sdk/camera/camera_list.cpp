/*
 * Keeps a list of video capture devices whose entries hold the identity, the name and, filled in
 * on demand, the camera object and the capture formats. CameraCount reads the devices from the
 * system, and the lookups by index or identity work on the entries its last call left, so it has
 * to come first. An entry owns its camera and media types. ChooseMediaType picks a capture format
 * for the graph builder, while FindVideoDevice and PopupProperty go straight to the system. m_lock
 * guards the entries.
 */
#include <cstdio>
#include <cstring>

#include "base/glogger.h"
#include "sdk/camera/camera.h"
#include "sdk/camera/sample_callback.h"

using namespace ds;

namespace {

bool SameIdentity(const GString& a, const char16_t* b) { return b && a.Compare(b, 0) == 0; }

}  // namespace

CCameraList& CameraListInstance() {
  static CCameraList list;
  return list;
}

CCameraList::CCameraList() = default;
// With allSubtypes set, EnumerateCaps keeps video formats of every subtype instead of MJPG and
// YUY2 alone.
CCameraList::CCameraList(bool allSubtypes) : m_allSubtypes(allSubtypes) {}

CCameraList::~CCameraList() {
  GAutoLock lock(m_lock);
  for (int32_t i = 0; i < m_entries.Count(); ++i) FreeEntry(m_entries[i]);
  m_entries.Clear();
}

void CCameraList::FreeEntry(CameraListEntry* entry) {
  if (!entry) return;
  if (entry->camera) {
    entry->camera->Unsubscribe(nullptr);
    delete entry->camera;
  }
  for (int32_t i = 0; i < entry->mediaTypes.Count(); ++i) FreeMediaType(entry->mediaTypes[i]);
  delete entry;
}

// Replaces the contents of into and frees the entries it held. A device without a display name or
// property bag is left out; one without a friendly name stays, with hasName unset.
int CCameraList::Enumerate(GRingArray<CameraListEntry*>& into) {
  for (int32_t i = 0; i < into.Count(); ++i) FreeEntry(into[i]);
  into.Clear();
  ICreateDevEnum* devices = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(&devices))))
    return 0;
  IEnumMoniker* monikers = nullptr;
  const HRESULT hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
  devices->Release();
  // With no device in the category the call returns S_FALSE and a null enumerator, which a test
  // with FAILED would let through.
  if (hr != S_OK || !monikers) return 0;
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
      if (into.PushBack(entry) < 0) delete entry;
    }
    ReleaseOf(bag);
    if (display) CoTaskMemFree(display);
    ReleaseOf(moniker);
  }
  monikers->Release();
  return 1;
}

// The first call fills m_entries directly; later ones merge, so that cameras in use and formats
// already read survive. Indices may shift with each call.
int CCameraList::CameraCount() {
  GRingArray<CameraListEntry*> gone;
  int count;
  {
    GAutoLock lock(m_lock);
    if (!m_enumerated) {
      Enumerate(m_entries);
      m_enumerated = 1;
      return m_entries.Count();
    }
    count = Merge(gone);
  }
  // Outside the list's lock: their cameras tell their subscribers with a
  // null frame, and a subscriber may call the list.
  for (int32_t i = 0; i < gone.Count(); ++i) FreeEntry(gone[i]);
  return count;
}

// Old entries whose device is still there keep their object and order, new ones are appended, and
// the rest go to gone for the caller to free. Old A, B, C with fresh C, D, A becomes A, C, D, with
// B in gone. m_lock must be held.
int CCameraList::Merge(GRingArray<CameraListEntry*>& gone) {
  GRingArray<CameraListEntry*> fresh;
  Enumerate(fresh);
  GRingArray<CameraListEntry*> merged;
  for (int32_t i = 0; i < m_entries.Count(); ++i) {
    CameraListEntry* old = m_entries[i];
    bool present = false;
    for (int32_t j = 0; j < fresh.Count() && !present; ++j) present = SameIdentity(old->identity, fresh[j]->identity.Text());
    if (present) {
      merged.PushBack(old);
    } else {
      gone.PushBack(old);
    }
  }
  for (int32_t j = 0; j < fresh.Count(); ++j) {
    bool known = false;
    for (int32_t i = 0; i < merged.Count() && !known; ++i) known = SameIdentity(merged[i]->identity, fresh[j]->identity.Text());
    if (known) {
      // This also drops a second fresh entry with the same identity, as merged holds the first by
      // then. Fresh entries have no camera, so freeing one under the lock calls no subscriber.
      FreeEntry(fresh[j]);
    } else {
      merged.PushBack(fresh[j]);
    }
  }
  m_entries = merged;
  return m_entries.Count();
}

// Takes m_lock although several callers hold it already, so the lock must let the same thread in
// twice. The index holds only until the next CameraCount.
int CCameraList::IndexOfIdentity(const char16_t* identity) {
  GAutoLock lock(m_lock);
  for (int32_t i = 0; i < m_entries.Count(); ++i) {
    if (SameIdentity(m_entries[i]->identity, identity)) return i;
  }
  return -1;
}

// Null means an unknown device or one without a name. The text belongs to the entry and goes with
// it when CameraCount finds the device gone.
const char16_t* CCameraList::FriendlyNameOfIdentity(const char16_t* identity) {
  GAutoLock lock(m_lock);
  const int index = IndexOfIdentity(identity);
  if (index < 0 || !m_entries[index]->hasName) return nullptr;
  return m_entries[index]->name.Text();
}

const char16_t* CCameraList::GetFriendlyName(int index) {
  GAutoLock lock(m_lock);
  if (index < 0 || index >= m_entries.Count() || !m_entries[index]->hasName) return nullptr;
  return m_entries[index]->name.Text();
}

const char16_t* CCameraList::GetIdentity(int index) {
  GAutoLock lock(m_lock);
  if (index < 0 || index >= m_entries.Count()) return nullptr;
  return m_entries[index]->identity.Text();
}

// Reads the system's devices afresh and uses no entry, hence no lock. The caller must release the
// moniker.
IMoniker* CCameraList::FindVideoDevice(const char16_t* identity) {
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
        GString(display).Compare(identity, 0) == 0) {
      found = moniker;
      // Keeps the reference for the caller, which ReleaseOf below would otherwise drop.
      moniker = nullptr;
    }
    if (display) CoTaskMemFree(display);
    ReleaseOf(moniker);
  }
  monikers->Release();
  return found;
}

void CCameraList::EnumerateCaps(CameraListEntry& entry) {
  // Set before anything can fail, so a device that cannot be opened is not tried again at each
  // query; it simply has no resolutions.
  entry.capsEnumerated = 1;
  IMoniker* moniker = FindVideoDevice(entry.identity.Text());
  if (!moniker) return;
  IBaseFilter* filter = nullptr;
  ICaptureGraphBuilder2* builder = nullptr;
  IAMStreamConfig* config = nullptr;
  if (SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter))) &&
      SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                 reinterpret_cast<void**>(&builder))) &&
      SUCCEEDED(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, IID_IAMStreamConfig,
                                       reinterpret_cast<void**>(&config)))) {
    int count = 0, size = 0;
    // GetStreamCaps fills caps with a structure of this size, so a device that reports another
    // size is not queried.
    if (SUCCEEDED(config->GetNumberOfCapabilities(&count, &size)) && size == int(sizeof(VIDEO_STREAM_CONFIG_CAPS))) {
      GLogger* logger = m_logger.load();
      for (int i = 0; i < count; ++i) {
        VIDEO_STREAM_CONFIG_CAPS caps{};
        AM_MEDIA_TYPE* type = nullptr;
        if (FAILED(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps))) || !type) continue;
        // ChooseMediaType reads a VIDEOINFOHEADER from the kept types without a check of its own
        // and relies on this test.
        const bool keep = IsEqualGUID(type->majortype, MEDIATYPE_Video) &&
                          (m_allSubtypes || IsEqualGUID(type->subtype, MEDIASUBTYPE_MJPG) ||
                           IsEqualGUID(type->subtype, MEDIASUBTYPE_YUY2)) &&
                          IsEqualGUID(type->formattype, FORMAT_VideoInfo) && type->pbFormat &&
                          type->cbFormat >= sizeof(VIDEOINFOHEADER);
        if (keep) {
          AM_MEDIA_TYPE copy;
          if (SUCCEEDED(CopyMediaType(&copy, type)) && entry.mediaTypes.PushBack(copy) < 0) FreeMediaType(copy);
          const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
          const int32_t w = vih->bmiHeader.biWidth;
          const int32_t h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
          if (logger && logger->m_debugger) {
            std::fprintf(stderr, "Camera capability %d: %s\n  Width=%d, Height=%d, BitCount=%d\n  AvgTimePerFrame=%lld\n", i,
                         SubtypeName(type->subtype), w, h, int(vih->bmiHeader.biBitCount),
                         (long long)vih->AvgTimePerFrame);
          }
          // A size is listed once, while mediaTypes keeps the formats apart: MJPG and YUY2 at 1280
          // x 720 are two media types but one size.
          bool seen = false;
          for (int32_t k = 0; k < entry.sizes.Count() && !seen; ++k)
            seen = entry.sizes[k].width == w && entry.sizes[k].height == h;
          if (!seen) entry.sizes.PushBack(WidthHeight{w, h});
        }
        DeleteMediaType(type);
      }
      // Ascending by width, then by height.
      for (int32_t a = 1; a < entry.sizes.Count(); ++a) {
        for (int32_t b = a; b > 0; --b) {
          WidthHeight& x = entry.sizes[b - 1];
          WidthHeight& y = entry.sizes[b];
          if (x.width > y.width || (x.width == y.width && x.height > y.height)) std::swap(x, y);
        }
      }
    }
  }
  ReleaseOf(config);
  ReleaseOf(builder);
  ReleaseOf(filter);
  moniker->Release();
}

int CCameraList::GetResolutionCount(int index) {
  GAutoLock lock(m_lock);
  if (index < 0 || index >= m_entries.Count()) return 0;
  CameraListEntry& entry = *m_entries[index];
  if (!entry.capsEnumerated) EnumerateCaps(entry);
  return entry.sizes.Count();
}

// Does not read the formats itself: until GetResolutionCount or ChooseMediaType has done so for
// this entry, the answer is 0 x 0.
WidthHeight CCameraList::GetResolution(int index, int n) {
  GAutoLock lock(m_lock);
  if (index < 0 || index >= m_entries.Count()) return {0, 0};
  const CameraListEntry& entry = *m_entries[index];
  if (n < 0 || n >= entry.sizes.Count()) return {0, 0};
  return entry.sizes[n];
}

ICamera* CCameraList::FindCameraBySubscriber(CameraSubscriber* subscriber) {
  if (!subscriber) return nullptr;
  GAutoLock lock(m_lock);
  for (int32_t i = 0; i < m_entries.Count(); ++i) {
    CCameraData* camera = m_entries[i]->camera;
    if (camera && camera->HasSubscriber(subscriber)) return camera;
  }
  return nullptr;
}

// Makes the camera on the first request and returns the same one afterwards. The entry owns it, so
// the pointer ends when CameraCount drops the device.
ICamera* CCameraList::GetCamera(const char16_t* identity) {
  GAutoLock lock(m_lock);
  const int index = IndexOfIdentity(identity);
  if (index < 0) return nullptr;
  CameraListEntry& entry = *m_entries[index];
  if (!entry.camera) entry.camera = new CCameraData(this);
  return entry.camera;
}

// Fails for a camera whose entry has left m_entries, which makes its Subscribe fail too. The
// camera must not be null, as that would match an entry that has none yet.
bool CCameraList::IdentityOfCamera(CCameraData* camera, GString& identity) {
  GAutoLock lock(m_lock);
  for (int32_t i = 0; i < m_entries.Count(); ++i) {
    if (m_entries[i]->camera == camera) {
      identity = m_entries[i]->identity;
      return true;
    }
  }
  return false;
}

// The subtype outranks the size: asked for MJPG at 640 x 480, a device with MJPG only at 1920 x
// 1080 and YUY2 at 640 x 480 yields the MJPG format. With no formats known the result is empty and
// its pbFormat null; otherwise it is a copy for the caller to free.
AM_MEDIA_TYPE CCameraList::ChooseMediaType(const GUID& wanted, const char16_t* identity, int width, int height,
                                           int bits) {
  AM_MEDIA_TYPE result{};
  GAutoLock lock(m_lock);
  const int index = IndexOfIdentity(identity);
  if (index < 0) return result;
  CameraListEntry& entry = *m_entries[index];
  if (!entry.capsEnumerated) EnumerateCaps(entry);
  if (entry.mediaTypes.IsEmpty()) return result;
  if (width == 0 && height == 0) {
    width = 640;
    height = 480;
  }
  // The squared distance is kept in 64 bits because squares of large sizes overflow 32. Against
  // 640 x 480, 640 x 360 scores 14400 and 800 x 600 scores 40000, so the former is nearer.
  auto distance = [&](const AM_MEDIA_TYPE& t) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(t.pbFormat);
    const int64_t h = vih->bmiHeader.biHeight < 0 ? -int64_t(vih->bmiHeader.biHeight) : vih->bmiHeader.biHeight;
    const int64_t dh = h - height, dw = int64_t(vih->bmiHeader.biWidth) - width;
    return dh * dh + dw * dw;
  };
  int chosen = -1;
  int64_t best = 0;
  for (int32_t i = 0; i < entry.mediaTypes.Count(); ++i) {
    const AM_MEDIA_TYPE& t = entry.mediaTypes[i];
    if (!IsEqualGUID(t.subtype, wanted)) continue;
    const int64_t d = distance(t);
    if (chosen < 0 || d < best) {
      chosen = i;
      best = d;
    }
  }
  // No format has the wanted subtype. chosen is still below zero, so the first type here sets best
  // anew, whatever its subtype.
  if (chosen < 0) {
    if (bits == 0) bits = 24;
    int32_t smallestExcess = 64;
    for (int32_t i = 0; i < entry.mediaTypes.Count(); ++i) {
      const AM_MEDIA_TYPE& t = entry.mediaTypes[i];
      const int64_t d = distance(t);
      const int32_t count = reinterpret_cast<const VIDEOINFOHEADER*>(t.pbFormat)->bmiHeader.biBitCount;
      if (chosen < 0 || d < best) {
        chosen = i;
        best = d;
      } else if (d == best && count >= bits && count - bits < smallestExcess) {
        chosen = i;
        smallestExcess = count - bits;
      }
    }
  }
  if (chosen >= 0) CopyMediaType(&result, &entry.mediaTypes[chosen]);
  return result;
}

// Shows the device's own property pages and returns once the dialog is closed: 1 if it was shown,
// 0 if the device is missing or offers no pages. It binds a filter for itself, so no capture graph
// has to be up.
int CCameraList::PopupProperty(HWND parent, const char16_t* identity) {
  IMoniker* moniker = FindVideoDevice(identity);
  if (!moniker) return 0;
  int shown = 0;
  IBaseFilter* filter = nullptr;
  ISpecifyPropertyPages* pages = nullptr;
  if (SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter))) &&
      SUCCEEDED(filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)))) {
    CAUUID list{};
    if (SUCCEEDED(pages->GetPages(&list))) {
      IUnknown* object = filter;
      shown = SUCCEEDED(OleCreatePropertyFrame(parent, 30, 30, nullptr, 1, &object, list.cElems, list.pElems, 0, 0,
                                               nullptr))
                  ? 1
                  : 0;
      CoTaskMemFree(list.pElems);
    }
  }
  ReleaseOf(pages);
  ReleaseOf(filter);
  moniker->Release();
  return shown;
}
