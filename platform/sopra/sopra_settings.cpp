#include "platform/sopra/sopra_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "platform/inifile/inifile.h"

namespace sopra {

namespace {

enum class Found { kAbsent, kFile, kUnreadable };

// A folder, or a file that cannot be read, is not taken for a missing one.
// Anything else that is not a regular file (a link, a FIFO, a device) is
// no settings file: defaults, and a save replaces it. Never waits.
Found Look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Found::kAbsent : Found::kUnreadable;
  if (S_ISDIR(st.st_mode)) return Found::kUnreadable;
  return S_ISREG(st.st_mode) ? Found::kFile : Found::kAbsent;
}

// Gone, or made something else, between the look and the read.
bool Vanished() { return errno == ENOENT || errno == ELOOP || errno == EINVAL; }

}  // namespace

bool ReadSopraSettings(const std::string& path, SopraSettings& out) {
  out = SopraSettings();
  const Found found = Look(path);
  if (found == Found::kUnreadable) return false;
  if (found == Found::kAbsent) return true;
  ini::IniFile file;
  if (!file.Load(path)) return Vanished();
  const std::string value = file.ReadString("Sopra", "Option", "");
  int32_t option = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), option);
  out.option = (!value.empty() && ec == std::errc() && end == value.data() + value.size()) ? option : -1;
  return true;
}

bool WriteSopraSettings(const std::string& path, const SopraSettings& settings) {
  if (path.empty()) return false;
  const Found found = Look(path);
  if (found == Found::kUnreadable) return false;
  ini::IniFile file;
  if (!file.Load(path) && !(found == Found::kAbsent || Vanished())) return false;
  file.WriteString("Sopra", "Option", std::to_string(settings.option));
  return file.SaveAs(path);
}

}  // namespace sopra
