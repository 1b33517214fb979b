// The host's side of libTessaro.so: loaded by absolute path, its eight
// functions bound by ordinal through the exported table.
#pragma once

#include <string>

#include "dubbing/tessaro_host.h"

namespace tessaro_host {

class TessaroPlugin {
 public:
  TessaroPlugin() = default;
  TessaroPlugin(const TessaroPlugin&) = delete;
  TessaroPlugin& operator=(const TessaroPlugin&) = delete;

  // path must be absolute (never searched on the library path). False with
  // a reason in *error when the library or its table cannot be bound.
  bool Load(const std::string& path, std::string* error);
  bool Loaded() const { return m_library != nullptr; }

  PluginIsAvailableFn IsAvailable = nullptr;
  PluginSetNotifyFn SetNotify = nullptr;
  PluginCreateFn Create = nullptr;
  PluginResizeFn Resize = nullptr;
  PluginQueryCloseFn QueryClose = nullptr;
  PluginSetAppHandleFn SetAppHandle = nullptr;
  PluginReservedFn Reserved = nullptr;
  PluginDestroyFn Destroy = nullptr;

 private:
  // Never closed: the plug-in's objects live in Qt's tables until the
  // application ends.
  void* m_library = nullptr;
};

// libTessaro.so beside the running program.
std::string PluginBesideProgram();

}  // namespace tessaro_host
