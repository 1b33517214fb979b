/*
 * Keeps one table from class id to factory, guarded by a mutex, and makes objects by calling the
 * factory found there. Initialisation is only a count for each thread, which CoCreateInstance does
 * not check.
 */
#include "platform/com/com.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace com {

const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {
thread_local int t_comInits = 0;

struct Registration {
  GUID clsid;
  ClassFactory factory;
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
// Created on first use, so a class can be registered from another library's static initialiser.
std::vector<Registration>& Registry() {
  static std::vector<Registration> registry;
  return registry;
}
}  // namespace

HRESULT CoInitialize(void*) { return t_comInits++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_comInits > 0) --t_comInits;
}

void CoRegisterClass(const GUID& clsid, ClassFactory factory) {
  std::lock_guard lock(RegistryMutex());
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (IsEqualGUID(it->clsid, clsid)) {
      // A known class has its factory replaced, so an id appears at most once.
      if (factory) {
        it->factory = factory;
      } else {
        registry.erase(it);
      }
      return;
    }
  }
  if (factory) registry.push_back({clsid, factory});
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD, const GUID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  ClassFactory factory = nullptr;
  {
    std::lock_guard lock(RegistryMutex());
    for (const Registration& r : Registry()) {
      if (IsEqualGUID(r.clsid, clsid)) factory = r.factory;
    }
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  // Called after the lock is released, so a factory may itself create or register classes without
  // deadlock.
  return factory(iid, object);
}

// Zero bytes becomes one, so null always means failure.
void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(void* memory) { std::free(memory); }

}  // namespace com
