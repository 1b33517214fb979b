// The COM basics that the Core Audio and DirectShow stand-ins share: result
// codes, IUnknown, per-thread initialisation, task memory and one class
// registry behind CoCreateInstance. One shared library, so every stand-in
// and every host in the process sees the same registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/wintypes.h"

#define COM_API __attribute__((visibility("default")))

namespace com {

using HRESULT = int32_t;
using ULONG = uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_ABORT = HRESULT(0x80004004u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT E_NOTFOUND = HRESULT(0x80070490u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC = 0x3;
constexpr DWORD CLSCTX_ALL = 0x17;

extern COM_API const GUID IID_IUnknown;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// COM of one thread: S_OK the first time, S_FALSE when already initialised.
COM_API HRESULT CoInitialize(void* reserved);
COM_API void CoUninitialize();

// Makes an object of a registered class. REGDB_E_CLASSNOTREG for a class no
// stand-in registered; aggregation is not supported.
COM_API HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD clsContext,
                                 const GUID& iid, void** object);
COM_API void* CoTaskMemAlloc(size_t bytes);
COM_API void CoTaskMemFree(void* memory);

// A stand-in's constructor of one class: fills *object with the interface
// iid of a new object (one reference) or returns the failure.
using ClassFactory = HRESULT (*)(const GUID& iid, void** object);
// Registers (or, with null, removes) the constructor of a class.
COM_API void CoRegisterClass(const GUID& clsid, ClassFactory factory);

}  // namespace com
