/*
 * Resolves paths from /proc, the dynamic loader, the environment and the password database, and
 * creates folders. Each configured folder comes from its XDG setting or, failing that, from a
 * fixed name under the home folder, so most lookups end at the home folder. Nothing is cached: a
 * changed environment shows in the next call. A path that cannot be found comes back as an empty
 * string, which callers must test before appending to it.
 */
#include "platform/os/folders.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace os {

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long target without an error and adds no terminator, so a result that fills
    // the buffer may be incomplete: 4096 bytes in a 4096-byte buffer lead to another try with
    // 8192.
    if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ModulePath(const void* addressInModule) {
  Dl_info info{};
  if (dladdr(addressInModule, &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  if (path.empty() || path[0] != '/') {
    // The main program is reported by the name it was started with.
    char* real = realpath(path.c_str(), nullptr);
    // realpath works from the current folder, so a bare program name that was found through PATH
    // may not resolve here.
    if (!real) return ExecutablePath();
    path = real;
    free(real);
  }
  return path;
}

std::string FolderOf(const std::string& path) {
  // "/usr/bin/app" gives "/usr/bin", "/app" gives "/" and "app" gives an empty string.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string HomeFolder() {
  if (const char* home = getenv("HOME"); home && *home) return home;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

namespace {

std::string EnvFolder(const char* variable, const char* fallbackUnderHome) {
  // The XDG rules ignore relative paths in these variables.
  if (const char* value = getenv(variable); value && value[0] == '/') return value;
  std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/" + fallbackUnderHome;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/Videos" or an absolute path).
std::string UserDir(const char* name, const char* fallback) {
  std::string home = HomeFolder();
  if (home.empty()) return {};
  std::ifstream in(EnvFolder("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
  std::string key = std::string("XDG_") + name + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    // The key ends in "=" and must start the line, so comments and indented entries do not match.
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Only the five characters of $HOME are replaced: with home /home/u, "$HOME/Videos" becomes
    // /home/u/Videos.
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    // A relative value is passed over and the search goes on; the first absolute one wins.
    if (!value.empty() && value[0] == '/') return value;
  }
  return home + "/" + fallback;
}

bool IsPrivateFolderOfUser(const std::string& path) {
  struct stat st {};
  // lstat judges a link itself, so a link fails the folder test even when its target would pass.
  if (lstat(path.c_str(), &st) != 0) return false;
  // No bit may be set for group or others: 0700 passes, 0750 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string GetXdgFolder(XdgFolder which) {
  switch (which) {
    case XdgFolder::ConfigHome: return EnvFolder("XDG_CONFIG_HOME", ".config");
    case XdgFolder::DataHome: return EnvFolder("XDG_DATA_HOME", ".local/share");
    case XdgFolder::CacheHome: return EnvFolder("XDG_CACHE_HOME", ".cache");
    case XdgFolder::StateHome: return EnvFolder("XDG_STATE_HOME", ".local/state");
    case XdgFolder::Desktop: return UserDir("DESKTOP", "Desktop");
    case XdgFolder::Documents: return UserDir("DOCUMENTS", "Documents");
    case XdgFolder::Download: return UserDir("DOWNLOAD", "Downloads");
    case XdgFolder::Music: return UserDir("MUSIC", "Music");
    case XdgFolder::Pictures: return UserDir("PICTURES", "Pictures");
    case XdgFolder::Videos: return UserDir("VIDEOS", "Videos");
    case XdgFolder::Templates: return UserDir("TEMPLATES", "Templates");
    case XdgFolder::PublicShare: return UserDir("PUBLICSHARE", "Public");
  }
  return {};
}

std::string UserTempFolder() {
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (IsPrivateFolderOfUser(runtime)) return runtime;
  }
  const char* tmp = getenv("TMPDIR");
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string folder = base + "/castdesk-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else may have made it first: only a private folder of ours will do.
  if (!IsPrivateFolderOfUser(folder)) return {};
  return folder;
}

bool CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  // Starting at 1 skips the root slash: "/a/b" is handled as "/a", then "/a/b".
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string level = pos == std::string::npos ? path : path.substr(0, pos);
    if (!level.empty() && stat(level.c_str(), &st) != 0) {
      // EEXIST is accepted because another process may make the level between the stat and the
      // mkdir.
      if (mkdir(level.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    if (pos == std::string::npos) break;
  }
  // The loop also accepts a plain file at the path, so only this check decides the result.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace os
