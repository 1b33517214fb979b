#include "platform/inifile/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ini {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

IniFile::IniFile(std::string path) { Load(path); }

bool IniFile::Load(const std::string& path) {
  m_path = path;
  m_lines.clear();
  std::ifstream in(path, std::ios::binary);
  m_exists = bool(in);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string all = buffer.str();
  if (all.compare(0, 3, "\xEF\xBB\xBF") == 0) all.erase(0, 3);
  std::string current;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string text = all.substr(pos, end - pos);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    pos = end + 1;
    Line line;
    line.text = text;
    std::string t = Trim(text);
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      current = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      line.header = true;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      size_t eq = t.find('=');
      if (eq != std::string::npos) line.key = Trim(t.substr(0, eq));
    }
    line.section = current;
    m_lines.push_back(std::move(line));
  }
  return true;
}

int IniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < m_lines.size(); ++i)
    if (m_lines[i].header && EqualsNoCase(m_lines[i].section, section)) return int(i);
  return -1;
}

int IniFile::FindKey(const std::string& section, const std::string& key) const {
  for (size_t i = 0; i < m_lines.size(); ++i) {
    const Line& l = m_lines[i];
    if (!l.header && !l.key.empty() && EqualsNoCase(l.section, section) && EqualsNoCase(l.key, key))
      return int(i);
  }
  return -1;
}

bool IniFile::HasSection(const std::string& section) const { return FindSection(section) >= 0; }
bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  return FindKey(section, key) >= 0;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
  int i = FindKey(section, key);
  if (i < 0) return defaultValue;
  const std::string& text = m_lines[size_t(i)].text;
  return Trim(text.substr(text.find('=') + 1));
}

int IniFile::ReadInteger(const std::string& section, const std::string& key, int defaultValue) const {
  std::string v = ReadString(section, key, "");
  if (v.empty()) return defaultValue;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (errno != 0 || end == v.c_str() || *end != 0 || n < INT32_MIN || n > INT32_MAX) return defaultValue;
  return int(n);
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const Line& l : m_lines)
    if (l.header) out.push_back(l.section);
  return out;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::vector<std::string> out;
  for (const Line& l : m_lines)
    if (!l.header && !l.key.empty() && EqualsNoCase(l.section, section)) out.push_back(l.key);
  return out;
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  // A value keeps to one line: a line break would start a new key on reading.
  std::string clean;
  for (char c : value) clean += (c == '\r' || c == '\n') ? ' ' : c;
  int i = FindKey(section, key);
  if (i >= 0) {
    m_lines[size_t(i)].text = m_lines[size_t(i)].key + "=" + clean;
    return;
  }
  Line line{key + "=" + clean, section, key, false};
  int s = FindSection(section);
  if (s < 0) {
    if (!m_lines.empty() && !Trim(m_lines.back().text).empty()) m_lines.push_back(Line{"", m_lines.back().section, "", false});
    m_lines.push_back(Line{"[" + section + "]", section, "", true});
    m_lines.push_back(line);
    return;
  }
  // After the last key of the section, before trailing blank lines.
  size_t at = size_t(s) + 1, last = size_t(s) + 1;
  for (; at < m_lines.size() && !m_lines[at].header; ++at)
    if (!Trim(m_lines[at].text).empty()) last = at + 1;
  line.section = m_lines[size_t(s)].section;
  m_lines.insert(m_lines.begin() + long(last), line);
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  int i;
  while ((i = FindKey(section, key)) >= 0) m_lines.erase(m_lines.begin() + i);
}

void IniFile::EraseSection(const std::string& section) {
  std::vector<Line> kept;
  for (Line& l : m_lines)
    if (!EqualsNoCase(l.section, section)) kept.push_back(std::move(l));
  m_lines = std::move(kept);
}

bool IniFile::Save() const { return SaveAs(m_path); }

bool IniFile::SaveAs(const std::string& path) const {
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string data;
  for (const Line& l : m_lines) data += l.text + "\n";
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
  else fchmod(fd, 0644);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return false;
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

std::string ReadIniString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& defaultValue) {
  return IniFile(path).ReadString(section, key, defaultValue);
}

bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
  IniFile f(path);
  f.WriteString(section, key, value);
  return f.Save();
}

}  // namespace ini
