/*
 * Opens the plug-in library and fills the function pointers from its exported table, indexed by
 * ordinal. They are assigned only after each checked entry proved non-null, so callers test
 * Loaded() once and not every pointer.
 */
#include "dubbing/host/tessaro_plugin.h"

#include <dlfcn.h>

#include "platform/os/folders.h"

namespace tessaro_host {

bool TessaroPlugin::Load(const std::string& path, std::string* error) {
  if (m_library) return true;
  if (path.empty() || path[0] != '/') {
    if (error) *error = "not an absolute path: " + path;
    return false;
  }
  // RTLD_NOW makes unresolved functions fail here with a reason rather than at a later call;
  // RTLD_LOCAL keeps the plug-in's symbols out of later symbol lookups.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    if (error) *error = why ? why : path;
    return false;
  }
  auto table = static_cast<void* const*>(dlsym(library, TESSARO_ORDINALS_SYMBOL));
  bool complete = table != nullptr;
  // The check starts at the first real ordinal, because entry 0 of the table is null.
  for (int ordinal = kPluginIsAvailable; complete && ordinal < kTessaroOrdinalCount; ++ordinal)
    complete = table[ordinal] != nullptr;
  if (!complete) {
    if (error) *error = path + ": no complete " TESSARO_ORDINALS_SYMBOL " table";
    dlclose(library);
    return false;
  }
  IsAvailable = reinterpret_cast<PluginIsAvailableFn>(table[kPluginIsAvailable]);
  SetNotify = reinterpret_cast<PluginSetNotifyFn>(table[kPluginSetNotify]);
  Create = reinterpret_cast<PluginCreateFn>(table[kPluginCreate]);
  Resize = reinterpret_cast<PluginResizeFn>(table[kPluginResize]);
  QueryClose = reinterpret_cast<PluginQueryCloseFn>(table[kPluginQueryClose]);
  SetAppHandle = reinterpret_cast<PluginSetAppHandleFn>(table[kPluginSetAppHandle]);
  Reserved = reinterpret_cast<PluginReservedFn>(table[kPluginReserved]);
  Destroy = reinterpret_cast<PluginDestroyFn>(table[kPluginDestroy]);
  // Set last, so a failed Load leaves Loaded() false and can be tried again.
  m_library = library;
  return true;
}

std::string PluginBesideProgram() { return os::FolderOf(os::ExecutablePath()) + "/libTessaro.so"; }

}  // namespace tessaro_host
