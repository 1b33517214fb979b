/*
 * Locates the program and the user's standard folders, and tidies and creates folder paths.
 * GetSpecialFolder takes a key through Lookup to an XDG folder, the home folder or a fixed path,
 * creates it and returns it as a GString. The company and product names are shared state read
 * during that call, so they must be set beforehand to appear in the result. CreateDirectoryTree
 * runs its input through NormalizePath first, so the folder made can be spelled differently from
 * the text given.
 */
#include "base/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/os/folders.h"

GString GetExePath() { return GString::FromUtf8(os::ExecutablePath()); }

// An empty result is not kept: when the path has no '/', the next call asks the system again.
// "/opt/app/rec" gives "/opt/app".
const GString& GetExeFolder() {
  static GString folder;
  if (folder.IsEmpty()) {
    std::string path = os::ExecutablePath();
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) folder = GString::FromUtf8(path.substr(0, slash));
  }
  return folder;
}

GString& CompanyFolderName() {
  static GString name;
  return name;
}

GString& ProductFolderName() {
  static GString name;
  return name;
}

namespace {

enum class Base { None, Xdg, Home, Fixed };
// xdg is read only for Base::Xdg and suffix only for Xdg and Fixed; elsewhere they are fillers.
struct FolderEntry {
  Base base;
  os::XdgFolder xdg;
  const char* suffix;  // under the XDG folder, or the fixed path
};

// Each Windows special folder and its counterpart here; None where this
// system has no such folder.
FolderEntry Lookup(int32_t key) {
  using X = os::XdgFolder;
  switch (key) {
    case 0: return {Base::Xdg, X::Desktop, ""};
    case 2: return {Base::Xdg, X::Documents, ""};
    case 3: return {Base::Xdg, X::PublicShare, ""};
    case 4: return {Base::Xdg, X::DataHome, "/fonts"};
    case 5: return {Base::Xdg, X::DataHome, "/applications"};
    case 6: return {Base::Fixed, X::Desktop, "/usr/share/applications"};
    case 14: return {Base::Xdg, X::Music, ""};
    case 15: return {Base::Xdg, X::PublicShare, ""};
    case 16: return {Base::Xdg, X::Videos, ""};
    case 17: return {Base::Xdg, X::PublicShare, ""};
    case 18: return {Base::Xdg, X::Pictures, ""};
    case 19: return {Base::Xdg, X::PublicShare, ""};
    case 24: return {Base::Home, X::Desktop, ""};
    case 25: return {Base::Xdg, X::ConfigHome, ""};
    case 26: return {Base::Xdg, X::DataHome, ""};
    case 27: return {Base::Fixed, X::Desktop, "/var/lib"};
    case 30: return {Base::Xdg, X::DataHome, "/applications"};
    case 31: return {Base::Fixed, X::Desktop, "/usr/share/applications"};
    case 32: return {Base::Xdg, X::ConfigHome, "/autostart"};
    case 33: return {Base::Fixed, X::Desktop, "/etc/xdg/autostart"};
    case 41: return {Base::Xdg, X::StateHome, ""};
    case 42: return {Base::Xdg, X::CacheHome, ""};
    case 43: return {Base::Xdg, X::Templates, ""};
    case 45: return {Base::Xdg, X::Desktop, ""};
    default: return {Base::None, X::Desktop, ""};
  }
}

}  // namespace

GString GetSpecialFolder(int32_t key) {
  if (key < 0 || key >= kSpecialFolderCount) return GString();
  FolderEntry entry = Lookup(key);
  std::string folder;
  switch (entry.base) {
    case Base::None: return GString();
    case Base::Xdg: folder = os::GetXdgFolder(entry.xdg) + entry.suffix; break;
    case Base::Home: folder = os::HomeFolder(); break;
    case Base::Fixed: folder = entry.suffix; break;
  }
  // Refuses an empty or relative path before the creation step, so no folder appears under the
  // current directory.
  if (folder.empty() || folder[0] != '/') return GString();
  // The folder is made when it does not exist yet, as the shell does.
  if (!os::CreateFolders(folder, 0700)) return GString();

  GString result = GString::FromUtf8(folder);
  // The names are added after the creation step, which therefore covers only the base folder.
  if (key == kFolderLocalAppData) {
    if (!CompanyFolderName().IsEmpty()) result = result + u"/" + CompanyFolderName();
    if (!ProductFolderName().IsEmpty()) result = result + u"/" + ProductFolderName();
  }
  // The length test keeps the root "/" from being trimmed to nothing.
  while (result.Length() > 1 && result.CharAt(result.Length() - 1) == u'/')
    result = result.Left(result.Length() - 1);
  return result;
}

// Works on the text alone, without touching the disk; "." and ".." pass through unchanged.
// "C:\rec\\a?b\" becomes "C-/rec/a-b": the drive colon is replaced like any other.
GString NormalizePath(const GString& path) {
  if (path.IsEmpty()) return GString();
  const char16_t* p = path.Text();
  const int32_t n = path.Length();
  std::u16string out;
  auto isSeparator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  int32_t i = 0;
  if (isSeparator(p[0])) {
    out.push_back(u'/');
    while (i < n && isSeparator(p[i])) ++i;
  }
  // A separator is only noted here and written before the next ordinary character, so a run
  // shrinks to one and a trailing run is never written.
  bool pendingSeparator = false;
  for (; i < n; ++i) {
    char16_t c = p[i];
    if (isSeparator(c)) {
      pendingSeparator = true;
      continue;
    }
    if (pendingSeparator) {
      out.push_back(u'/');
      pendingSeparator = false;
    }
    switch (c) {
      case u'"':
      case u'*':
      case u':':
      case u'<':
      case u'>':
      case u'?':
      case u'|': out.push_back(u'-'); break;
      default: out.push_back(c); break;
    }
  }
  return GString(out);
}

bool CreateDirectoryTree(const GString& path) {
  if (path.IsEmpty()) return false;
  std::string normalized = NormalizePath(path).Utf8();
  if (normalized.empty()) return false;
  struct stat st {};
  // Each level from the first below the root; anything already there counts.
  for (size_t pos = normalized.find('/', 1); pos != std::string::npos;
       pos = normalized.find('/', pos + 1)) {
    std::string level = normalized.substr(0, pos);
    // EEXIST counts as success because another process may create the level between stat and
    // mkdir. Levels already made stay in place when a later one fails.
    if (stat(level.c_str(), &st) != 0 && mkdir(level.c_str(), 0777) != 0 && errno != EEXIST)
      return false;
  }
  // The last level has no '/' after it, so the loop above never reaches it.
  if (stat(normalized.c_str(), &st) == 0) return true;
  return mkdir(normalized.c_str(), 0777) == 0 || errno == EEXIST;
}
