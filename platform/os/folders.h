// Where things are on this machine: the executable and module paths, the
// XDG base and user folders, and the per-user temporary folder. Paths are
// UTF-8 with '/' separators.
#pragma once

#include <string>

namespace os {

// Full path of the running program (/proc/self/exe); empty on failure.
std::string ExecutablePath();
// Full path of the shared object (or program) that holds the given address.
std::string ModulePath(const void* addressInModule);
// Folder part of a path, without the trailing '/'; empty when there is none.
std::string FolderOf(const std::string& path);

std::string HomeFolder();

enum class XdgFolder {
  ConfigHome,  // $XDG_CONFIG_HOME or ~/.config
  DataHome,    // $XDG_DATA_HOME or ~/.local/share
  CacheHome,   // $XDG_CACHE_HOME or ~/.cache
  StateHome,   // $XDG_STATE_HOME or ~/.local/state
  Desktop,     // the user folders of user-dirs.dirs, with their usual defaults
  Documents,
  Download,
  Music,
  Pictures,
  Videos,
  Templates,
  PublicShare,
};
// The folder as configured; not created. Empty when HOME is unknown.
std::string GetXdgFolder(XdgFolder which);

// The user's own temporary folder: $XDG_RUNTIME_DIR when it is a private
// folder of this user, else /tmp/castdesk-<uid> created with mode 0700.
// Empty when no such folder can be had (for example when another user owns
// the /tmp one).
std::string UserTempFolder();

// Creates every missing level of a folder path (mode 0777 less the umask,
// or the given mode). True when the folder exists afterwards.
bool CreateFolders(const std::string& path, unsigned mode = 0777);

}  // namespace os
