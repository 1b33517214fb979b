#include "platform/sopra/sopra_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/inifile/inifile.h"

namespace sopra {

namespace {

// A file that opens but cannot be read (a folder, an I/O error) is not
// taken for a missing or empty one.
bool Readable(const std::string& path, bool& exists) {
  exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  exists = true;
  char byte;
  ssize_t n;
  do n = ::read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n >= 0;
}

}  // namespace

bool ReadSopraSettings(const std::string& path, SopraSettings& out) {
  out = SopraSettings();
  bool exists = false;
  if (!Readable(path, exists)) return false;
  if (!exists) return true;
  ini::IniFile file;
  if (!file.Load(path)) return errno == ENOENT;  // gone in between
  const std::string value = file.ReadString("Sopra", "Option", "");
  int32_t option = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), option);
  out.option = (!value.empty() && ec == std::errc() && end == value.data() + value.size()) ? option : -1;
  return true;
}

bool WriteSopraSettings(const std::string& path, const SopraSettings& settings) {
  bool exists = false;
  if (path.empty() || !Readable(path, exists)) return false;
  ini::IniFile file;
  if (exists && !file.Load(path)) return false;
  if (!exists) file = ini::IniFile(path);
  file.WriteString("Sopra", "Option", std::to_string(settings.option));
  return file.SaveAs(path);
}

}  // namespace sopra
