// The DirectShow stand-in: the part of the device enumeration, the capture
// graph with the sample grabber and the stream configuration that the
// camera classes call, with the same call shapes and Windows records.
// Underneath sit camera models (camera_model.h): simulated cameras that
// tests define, and V4L2 capture nodes.
//
// A graph is capture filter -> decoder (when the camera's subtype is not the
// grabber's) -> sample grabber -> null renderer. Each running graph has one
// streaming thread; BufferCB runs on it.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/os/wintypes.h"

#define DS_API __attribute__((visibility("default")))

namespace ds {

using com::CLSCTX_ALL;
using com::CLSCTX_INPROC;
using com::CLSCTX_INPROC_SERVER;
using com::CoCreateInstance;
using com::CoInitialize;
using com::CoTaskMemAlloc;
using com::CoTaskMemFree;
using com::CoUninitialize;
using com::E_ABORT;
using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_NOTIMPL;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::E_UNEXPECTED;
using com::FAILED;
using com::HRESULT;
using com::IID_IUnknown;
using com::IUnknown;
using com::REGDB_E_CLASSNOTREG;
using com::S_FALSE;
using com::S_OK;
using com::SUCCEEDED;
using com::ULONG;

using REFERENCE_TIME = int64_t;  // 100 ns units
using LONGLONG = int64_t;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;
using OAFilterState = int32_t;

constexpr HRESULT VFW_E_NOT_CONNECTED = HRESULT(0x80040209u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = HRESULT(0x80040217u);
constexpr HRESULT VFW_E_NO_CAPTURE_HARDWARE = HRESULT(0x80040258u);
constexpr HRESULT VFW_E_WRONG_STATE = HRESULT(0x80040227u);
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = HRESULT(0x80040200u);
constexpr HRESULT VFW_E_NOT_FOUND = HRESULT(0x80040216u);
constexpr HRESULT HRESULT_DEVICE_NOT_CONNECTED = HRESULT(0x8007048Fu);

enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// Class, category, interface, media and pin ids of this stand-in. The media
// subtypes with a four-character code carry it in Data1.
extern DS_API const GUID CLSID_SystemDeviceEnum;
extern DS_API const GUID CLSID_VideoInputDeviceCategory;
extern DS_API const GUID CLSID_FilterGraph;
extern DS_API const GUID CLSID_CaptureGraphBuilder2;
extern DS_API const GUID CLSID_SampleGrabber;
extern DS_API const GUID CLSID_NullRenderer;

extern DS_API const GUID IID_ICreateDevEnum;
extern DS_API const GUID IID_IEnumMoniker;
extern DS_API const GUID IID_IMoniker;
extern DS_API const GUID IID_IPropertyBag;
extern DS_API const GUID IID_IBaseFilter;
extern DS_API const GUID IID_IGraphBuilder;
extern DS_API const GUID IID_IFilterGraph;
extern DS_API const GUID IID_ICaptureGraphBuilder2;
extern DS_API const GUID IID_IMediaControl;
extern DS_API const GUID IID_IMediaEvent;
extern DS_API const GUID IID_IMediaEventEx;
extern DS_API const GUID IID_ISampleGrabber;
extern DS_API const GUID IID_ISampleGrabberCB;
extern DS_API const GUID IID_IAMStreamConfig;
extern DS_API const GUID IID_ISpecifyPropertyPages;

extern DS_API const GUID MEDIATYPE_Video;
extern DS_API const GUID MEDIATYPE_Audio;
extern DS_API const GUID FORMAT_VideoInfo;
extern DS_API const GUID FORMAT_None;
extern DS_API const GUID GUID_NULL;
extern DS_API const GUID PIN_CATEGORY_CAPTURE;
extern DS_API const GUID PIN_CATEGORY_PREVIEW;

extern DS_API const GUID MEDIASUBTYPE_RGB1;
extern DS_API const GUID MEDIASUBTYPE_RGB4;
extern DS_API const GUID MEDIASUBTYPE_RGB8;
extern DS_API const GUID MEDIASUBTYPE_RGB565;
extern DS_API const GUID MEDIASUBTYPE_RGB555;
extern DS_API const GUID MEDIASUBTYPE_RGB24;
extern DS_API const GUID MEDIASUBTYPE_RGB32;
extern DS_API const GUID MEDIASUBTYPE_ARGB32;
extern DS_API const GUID MEDIASUBTYPE_ARGB1555;
extern DS_API const GUID MEDIASUBTYPE_ARGB4444;
extern DS_API const GUID MEDIASUBTYPE_A2R10G10B10;
extern DS_API const GUID MEDIASUBTYPE_A2B10G10R10;
extern DS_API const GUID MEDIASUBTYPE_MJPG;
extern DS_API const GUID MEDIASUBTYPE_YUY2;

// A media subtype from a four-character code (MJPG, YUY2, ...).
DS_API GUID SubtypeFromFourCC(DWORD fourCC);
// Name of a known subtype ("MEDIASUBTYPE_RGB32"), "MEDIASUBTYPE_Unknown" else.
DS_API const char* SubtypeName(const GUID& subtype);

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;  // CoTaskMemAlloc'd
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);

struct VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
};
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);

// Media-type helpers (the base classes' names): the format block and pUnk
// are owned by the type.
DS_API void FreeMediaType(AM_MEDIA_TYPE& type);
DS_API void DeleteMediaType(AM_MEDIA_TYPE* type);  // FreeMediaType, then CoTaskMemFree
DS_API HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

// Variant of the property bag: only strings are used.
constexpr WORD VT_EMPTY = 0;
constexpr WORD VT_BSTR = 8;
struct VARIANT {
  WORD vt;
  char16_t* bstrVal;  // SysAllocString'd
};
DS_API void VariantInit(VARIANT* value);
DS_API HRESULT VariantClear(VARIANT* value);
DS_API char16_t* SysAllocString(const char16_t* text);
DS_API void SysFreeString(char16_t* text);

struct CAUUID {
  ULONG cElems;
  GUID* pElems;  // CoTaskMemAlloc'd
};

class IPropertyBag : public IUnknown {
 public:
  // name: L"FriendlyName" or L"DevicePath"; value->vt says the wanted type.
  virtual HRESULT Read(LPCWSTR name, VARIANT* value, void* errorLog) = 0;

 protected:
  ~IPropertyBag() = default;
};

class IMoniker : public IUnknown {
 public:
  // iid IID_IBaseFilter: the device's capture filter.
  virtual HRESULT BindToObject(void* bindContext, IMoniker* left, const GUID& iid, void** object) = 0;
  // iid IID_IPropertyBag: the device's properties.
  virtual HRESULT BindToStorage(void* bindContext, IMoniker* left, const GUID& iid, void** object) = 0;
  virtual HRESULT GetDisplayName(void* bindContext, IMoniker* left, LPWSTR* name) = 0;  // CoTaskMemFree it

 protected:
  ~IMoniker() = default;
};

class IEnumMoniker : public IUnknown {
 public:
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** copy) = 0;

 protected:
  ~IEnumMoniker() = default;
};

class ICreateDevEnum : public IUnknown {
 public:
  // S_FALSE with a null enumerator when the category is empty.
  virtual HRESULT CreateClassEnumerator(const GUID& category, IEnumMoniker** enumerator, DWORD flags) = 0;

 protected:
  ~ICreateDevEnum() = default;
};

class IBaseFilter : public IUnknown {
 public:
  virtual HRESULT GetState(DWORD timeoutMs, FILTER_STATE* state) = 0;

 protected:
  ~IBaseFilter() = default;
};

class IFilterGraph : public IUnknown {
 public:
  virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;

 protected:
  ~IFilterGraph() = default;
};

class IGraphBuilder : public IFilterGraph {
 protected:
  ~IGraphBuilder() = default;
};

class ICaptureGraphBuilder2 : public IUnknown {
 public:
  virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
  virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
  // Finds iid (IID_IAMStreamConfig) on the filter's pin of that category.
  virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter,
                                const GUID& iid, void** object) = 0;
  // Connects the source's pin of that category through intermediate (the
  // grabber; a decoder goes in front of it when needed) to sink.
  virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                               IBaseFilter* intermediate, IBaseFilter* sink) = 0;

 protected:
  ~ICaptureGraphBuilder2() = default;
};

class IMediaControl : public IUnknown {
 public:
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;  // returns after the last BufferCB returned
  virtual HRESULT GetState(int32_t timeoutMs, OAFilterState* state) = 0;

 protected:
  ~IMediaControl() = default;
};

constexpr int32_t EC_COMPLETE = 0x01;
constexpr int32_t EC_ERRORABORT = 0x03;
constexpr int32_t EC_DEVICE_LOST = 0x1F;

class IMediaEvent : public IUnknown {
 public:
  // E_ABORT when no event came within timeoutMs.
  virtual HRESULT GetEvent(int32_t* code, intptr_t* param1, intptr_t* param2, int32_t timeoutMs) = 0;
  virtual HRESULT FreeEventParams(int32_t code, intptr_t param1, intptr_t param2) = 0;

 protected:
  ~IMediaEvent() = default;
};

class IMediaEventEx : public IMediaEvent {
 protected:
  ~IMediaEventEx() = default;
};

class ISampleGrabberCB : public IUnknown {
 public:
  virtual HRESULT SampleCB(double sampleTime, void* sample) = 0;
  virtual HRESULT BufferCB(double sampleTime, BYTE* buffer, LONG length) = 0;

 protected:
  ~ISampleGrabberCB() = default;
};

class ISampleGrabber : public IUnknown {
 public:
  virtual HRESULT SetOneShot(BOOL oneShot) = 0;
  // Major type, subtype and format type the grabber accepts; GUID_NULL in
  // the subtype accepts any subtype the camera gives.
  virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
  // The connected type; free it with FreeMediaType. VFW_E_NOT_CONNECTED before.
  virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
  virtual HRESULT SetBufferSamples(BOOL buffer) = 0;
  virtual HRESULT GetCurrentBuffer(LONG* size, LONG* buffer) = 0;
  virtual HRESULT GetCurrentSample(void** sample) = 0;
  // method 0 = SampleCB (not supported here), 1 = BufferCB.
  virtual HRESULT SetCallback(ISampleGrabberCB* callback, LONG method) = 0;

 protected:
  ~ISampleGrabber() = default;
};

class IAMStreamConfig : public IUnknown {
 public:
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** type) = 0;  // DeleteMediaType it
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
  // caps must hold the size that GetNumberOfCapabilities gave.
  virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) = 0;

 protected:
  ~IAMStreamConfig() = default;
};

class ISpecifyPropertyPages : public IUnknown {
 public:
  virtual HRESULT GetPages(CAUUID* pages) = 0;

 protected:
  ~ISpecifyPropertyPages() = default;
};

// Property pages: Linux has none. OleCreatePropertyFrame shows them through
// an installed presenter and fails (E_NOTIMPL) without one.
using PropertyFramePresenter = HRESULT (*)(HWND parent, LPCWSTR caption, ULONG objectCount,
                                           IUnknown** objects, ULONG pageCount, const GUID* pages,
                                           void* user);
DS_API void SetPropertyFramePresenter(PropertyFramePresenter presenter, void* user);
DS_API HRESULT OleCreatePropertyFrame(HWND parent, UINT x, UINT y, LPCWSTR caption, ULONG objectCount,
                                      IUnknown** objects, ULONG pageCount, const GUID* pages,
                                      DWORD locale, DWORD reserved, void* reserved2);

}  // namespace ds
