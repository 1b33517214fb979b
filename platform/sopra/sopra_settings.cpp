#include "platform/sopra/sopra_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>

namespace sopra {

namespace {

std::string Trim(const std::string& s) {
  const size_t from = s.find_first_not_of(" \t\r");
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool ReadSopraSettings(const std::string& path, SopraSettings& out) {
  out = SopraSettings();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder, an I/O error
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(fd);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t end = line.find(']');
      section = Lower(Trim(line.substr(1, end == std::string::npos ? std::string::npos : end - 1)));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || section != "sopra") continue;
    if (Lower(Trim(line.substr(0, eq))) != "option") continue;
    const std::string value = Trim(line.substr(eq + 1));
    int32_t option = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), option);
    out.option = (ec == std::errc() && end == value.data() + value.size()) ? option : -1;
  }
  return true;
}

}  // namespace sopra
