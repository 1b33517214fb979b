// Ids, media-type and variant helpers, and the property-frame presenter.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dshow/device.h"

namespace ds {

// Supplies the ids that capture code compares, plus small COM-style helpers: subtype lookup,
// media-type ownership, string and variant release, and a replaceable presenter for property
// pages. The three subtype queries share one table scan, so name, depth and RGB flag come from a
// single row. Media types pair CoTaskMemAlloc with CoTaskMemFree, strings pair malloc with free,
// and the two must not be mixed. OleCreatePropertyFrame shows nothing itself; it forwards to the
// presenter stored last.
#define DS_GUID(name, n) \
  const GUID name = {0xd5a0c000u + (n), 0xd500, 0x4c11, {0x9e, 0x1a, 0x0d, 0x5e, 0xc0, 0x00, 0x00, (n)}}
// The number goes into both Data1 and the last byte, so 1 gives 0xd5a0c001 and 0x01. The last byte
// limits numbers to 255, and two ids with the same number would compare equal.
DS_GUID(CLSID_SystemDeviceEnum, 1);
DS_GUID(CLSID_VideoInputDeviceCategory, 2);
DS_GUID(CLSID_FilterGraph, 3);
DS_GUID(CLSID_CaptureGraphBuilder2, 4);
DS_GUID(CLSID_SampleGrabber, 5);
DS_GUID(CLSID_NullRenderer, 6);
DS_GUID(IID_ICreateDevEnum, 10);
DS_GUID(IID_IEnumMoniker, 11);
DS_GUID(IID_IMoniker, 12);
DS_GUID(IID_IPropertyBag, 13);
DS_GUID(IID_IBaseFilter, 14);
DS_GUID(IID_IGraphBuilder, 15);
DS_GUID(IID_IFilterGraph, 16);
DS_GUID(IID_ICaptureGraphBuilder2, 17);
DS_GUID(IID_IMediaControl, 18);
DS_GUID(IID_IMediaEvent, 19);
DS_GUID(IID_IMediaEventEx, 20);
DS_GUID(IID_ISampleGrabber, 21);
DS_GUID(IID_ISampleGrabberCB, 22);
DS_GUID(IID_IAMStreamConfig, 23);
DS_GUID(IID_ISpecifyPropertyPages, 24);
DS_GUID(MEDIATYPE_Video, 30);
DS_GUID(MEDIATYPE_Audio, 31);
DS_GUID(FORMAT_VideoInfo, 32);
DS_GUID(FORMAT_None, 33);
DS_GUID(PIN_CATEGORY_CAPTURE, 34);
DS_GUID(PIN_CATEGORY_PREVIEW, 35);
DS_GUID(MEDIASUBTYPE_RGB1, 40);
DS_GUID(MEDIASUBTYPE_RGB4, 41);
DS_GUID(MEDIASUBTYPE_RGB8, 42);
DS_GUID(MEDIASUBTYPE_RGB565, 43);
DS_GUID(MEDIASUBTYPE_RGB555, 44);
DS_GUID(MEDIASUBTYPE_RGB24, 45);
DS_GUID(MEDIASUBTYPE_RGB32, 46);
DS_GUID(MEDIASUBTYPE_ARGB32, 47);
DS_GUID(MEDIASUBTYPE_ARGB1555, 48);
DS_GUID(MEDIASUBTYPE_ARGB4444, 49);
DS_GUID(MEDIASUBTYPE_A2R10G10B10, 50);
DS_GUID(MEDIASUBTYPE_A2B10G10R10, 51);
#undef DS_GUID
const GUID GUID_NULL = {};
// Four-character-code subtypes: the code in Data1 of the common base id.
GUID SubtypeFromFourCC(DWORD fourCC) {
  // Only Data1 varies, so two such subtypes are equal exactly when their codes are, letter case
  // included.
  return GUID{fourCC, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
const GUID MEDIASUBTYPE_MJPG = SubtypeFromFourCC(MakeFourCC('M', 'J', 'P', 'G'));
const GUID MEDIASUBTYPE_YUY2 = SubtypeFromFourCC(MakeFourCC('Y', 'U', 'Y', '2'));

namespace {
struct SubtypeInfo {
  const GUID* id;
  const char* name;
  // Storage bits per pixel, padding included: RGB555 has 15 colour bits but counts 16. For
  // compressed MJPG the 16 is nominal.
  int32_t bits;
  bool rgb;
};
const SubtypeInfo kSubtypes[] = {
    {&MEDIASUBTYPE_RGB1, "MEDIASUBTYPE_RGB1", 1, true},
    {&MEDIASUBTYPE_RGB4, "MEDIASUBTYPE_RGB4", 4, true},
    {&MEDIASUBTYPE_RGB8, "MEDIASUBTYPE_RGB8", 8, true},
    {&MEDIASUBTYPE_RGB565, "MEDIASUBTYPE_RGB565", 16, true},
    {&MEDIASUBTYPE_RGB555, "MEDIASUBTYPE_RGB555", 16, true},
    {&MEDIASUBTYPE_RGB24, "MEDIASUBTYPE_RGB24", 24, true},
    {&MEDIASUBTYPE_RGB32, "MEDIASUBTYPE_RGB32", 32, true},
    {&MEDIASUBTYPE_ARGB32, "MEDIASUBTYPE_ARGB32", 32, true},
    {&MEDIASUBTYPE_ARGB1555, "MEDIASUBTYPE_ARGB1555", 16, true},
    {&MEDIASUBTYPE_ARGB4444, "MEDIASUBTYPE_ARGB4444", 16, true},
    {&MEDIASUBTYPE_A2R10G10B10, "MEDIASUBTYPE_A2R10G10B10", 32, true},
    {&MEDIASUBTYPE_A2B10G10R10, "MEDIASUBTYPE_A2B10G10R10", 32, true},
    {&MEDIASUBTYPE_MJPG, "MEDIASUBTYPE_MJPG", 16, false},
    {&MEDIASUBTYPE_YUY2, "MEDIASUBTYPE_YUY2", 16, false},
};
const SubtypeInfo* FindSubtype(const GUID& subtype) {
  for (const SubtypeInfo& s : kSubtypes) {
    if (IsEqualGUID(*s.id, subtype)) return &s;
  }
  return nullptr;
}
}  // namespace

const char* SubtypeName(const GUID& subtype) {
  const SubtypeInfo* s = FindSubtype(subtype);
  return s ? s->name : "MEDIASUBTYPE_Unknown";
}

int32_t SubtypeBits(const GUID& subtype) {
  const SubtypeInfo* s = FindSubtype(subtype);
  return s ? s->bits : 0;
}

bool IsRgbSubtype(const GUID& subtype) {
  const SubtypeInfo* s = FindSubtype(subtype);
  return s && s->rgb;
}

// Frees what the struct owns but not the struct, so it also suits one on the stack. The fields are
// reset, which makes a second call do nothing.
void FreeMediaType(AM_MEDIA_TYPE& type) {
  if (type.pbFormat) CoTaskMemFree(type.pbFormat);
  type.pbFormat = nullptr;
  type.cbFormat = 0;
  if (type.pUnk) type.pUnk->Release();
  type.pUnk = nullptr;
}

void DeleteMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return;
  FreeMediaType(*type);
  CoTaskMemFree(type);
}

// After S_OK each struct can be freed on its own, since the format block is duplicated and pUnk
// gains a reference. The target's old contents are overwritten without being freed, and the two
// must be different structs, or clearing the target would drop the source's block.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (!target || !source) return E_POINTER;
  *target = *source;
  target->pbFormat = nullptr;
  target->cbFormat = 0;
  if (source->cbFormat && source->pbFormat) {
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (!target->pbFormat) return E_OUTOFMEMORY;
    std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    target->cbFormat = source->cbFormat;
  }
  if (target->pUnk) target->pUnk->AddRef();
  return S_OK;
}

// The length comes from the terminator, with no stored prefix; three characters take four units, 8
// bytes. Returns null for null text or a failed allocation.
char16_t* SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
  return copy;
}

void SysFreeString(char16_t* text) { std::free(text); }

void VariantInit(VARIANT* value) {
  if (value) std::memset(value, 0, sizeof(*value));
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_POINTER;
  // A string is the one kind of value released here. The zeroing that follows resets vt too, so
  // clearing twice does not free twice.
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  VariantInit(value);
  return S_OK;
}

namespace {
std::mutex g_presenterMutex;
PropertyFramePresenter g_presenter = nullptr;
void* g_presenterUser = nullptr;
}  // namespace

// A null presenter uninstalls the current one. A call that has already copied the old pair may
// still be running after this returns, so the old user data must outlive it.
void SetPropertyFramePresenter(PropertyFramePresenter presenter, void* user) {
  std::lock_guard lock(g_presenterMutex);
  g_presenter = presenter;
  g_presenterUser = user;
}

HRESULT OleCreatePropertyFrame(HWND parent, UINT, UINT, LPCWSTR caption, ULONG objectCount,
                               IUnknown** objects, ULONG pageCount, const GUID* pages, DWORD, DWORD,
                               void*) {
  PropertyFramePresenter presenter;
  void* user;
  {
    // The pair is copied together, so a presenter never gets another's user pointer, and it is
    // called after the lock is dropped, so it may block or install a successor without deadlock.
    std::lock_guard lock(g_presenterMutex);
    presenter = g_presenter;
    user = g_presenterUser;
  }
  if (!presenter) return E_NOTIMPL;
  return presenter(parent, caption, objectCount, objects, pageCount, pages, user);
}

}  // namespace ds
