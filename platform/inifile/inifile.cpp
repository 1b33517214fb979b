/*
 * Parses INI text into a flat list of lines, answers lookups by scanning that list, and edits
 * single lines before the whole is written out again. Load splits the text and tags each line with
 * an index into m_sections. FindSection and FindKey turn names into line positions, and the
 * reading and changing methods work on those lines by name. Changes stay in memory until Save or
 * SaveAs joins the lines.
 */
#include "platform/inifile/inifile.h"

#include <cerrno>
#include <cstdlib>

#include "platform/os/files.h"

namespace ini {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// Folds only A to Z, so the bytes of multi-byte UTF-8 characters pass unchanged and the locale
// plays no part.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

IniFile::IniFile(std::string path) { Load(path); }

// Appends without looking for the name, so two headers [A] get two indexes. Lookups therefore
// compare section names, not indexes.
uint32_t IniFile::SectionIndex(const std::string& name) {
  m_sections.push_back(name);
  return uint32_t(m_sections.size() - 1);
}

bool IniFile::Load(const std::string& path) {
  m_path = path;
  // Cleared before the read, so a failed load leaves an empty file object that still knows its
  // path for Save.
  m_lines.clear();
  m_sections.assign(1, std::string());
  std::string all;
  m_exists = os::ReadFileBounded(path, kMaxFileBytes, &all, os::Links::kRefuse);
  if (!m_exists) return false;
  // The lines start after the BOM, so a later save writes the file without it.
  size_t start = all.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  size_t count = 0;
  for (size_t i = start; i < all.size(); ++i) count += all[i] == '\n';
  m_lines.reserve(count + 1);
  uint32_t current = 0;
  size_t pos = start;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    // A last line without a line break ends at the end of the text; pos then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = all.size();
    Line line;
    line.text.assign(all, pos, end - pos);
    // The carriage return is dropped here and SaveAs ends lines with "\n" alone, so CRLF text is
    // saved as LF.
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    pos = end + 1;
    std::string t = Trim(line.text);
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      // "[ Main ] x" gives the name "Main"; without a closing bracket the rest of the line is the
      // name.
      current = SectionIndex(Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      line.header = true;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      // Searched in the untrimmed text because the key is stored as offsets into it: "  a = 1"
      // gives keyBegin 2 and keyLength 1. A line such as "=x" keeps length 0, which lookups pass
      // over.
      size_t eq = line.text.find('=');
      if (eq != std::string::npos) {
        size_t b = 0, e = eq;
        while (b < e && IsBlank(line.text[b])) ++b;
        while (e > b && IsBlank(line.text[e - 1])) --e;
        line.keyBegin = uint32_t(b);
        line.keyLength = uint32_t(e - b);
      }
    }
    // Comments and blank lines carry the section too, so EraseSection removes them with it.
    line.section = current;
    m_lines.push_back(std::move(line));
  }
  return true;
}

int IniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < m_lines.size(); ++i)
    if (m_lines[i].header && EqualsNoCase(m_sections[m_lines[i].section], section)) return int(i);
  return -1;
}

// The first match wins, across all sections of the same name.
int IniFile::FindKey(const std::string& section, const std::string& key) const {
  for (size_t i = 0; i < m_lines.size(); ++i) {
    const Line& l = m_lines[i];
    if (!l.header && l.keyLength != 0 && EqualsNoCase(m_sections[l.section], section) &&
        EqualsNoCase(l.Key(), key))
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
  // FindKey returns only lines with a '=', and the first one separates: "a=b=c" gives "b=c".
  return Trim(text.substr(text.find('=') + 1));
}

int IniFile::ReadInteger(const std::string& section, const std::string& key, int defaultValue) const {
  std::string v = ReadString(section, key, "");
  if (v.empty()) return defaultValue;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads the base from the prefix, so "0x1F" gives 31.
  long long n = std::strtoll(v.c_str(), &end, 0);
  // Rejects overflow of long long, text without digits, trailing text as in "12px", and numbers
  // that do not fit an int.
  if (errno != 0 || end == v.c_str() || *end != 0 || n < INT32_MIN || n > INT32_MAX) return defaultValue;
  return int(n);
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const Line& l : m_lines)
    if (l.header) out.push_back(m_sections[l.section]);
  return out;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::vector<std::string> out;
  for (const Line& l : m_lines)
    if (!l.header && l.keyLength != 0 && EqualsNoCase(m_sections[l.section], section))
      out.emplace_back(l.Key());
  return out;
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  // A value keeps to one line: a line break would start a new key on reading.
  std::string clean;
  for (char c : value) clean += (c == '\r' || c == '\n') ? ' ' : c;
  // The name stands at the front of the new text, so keyBegin can stay 0.
  auto keyLine = [&](const std::string& name, uint32_t sectionIndex) {
    Line line;
    line.text = name + "=" + clean;
    line.section = sectionIndex;
    line.keyLength = uint32_t(name.size());
    return line;
  };
  int i = FindKey(section, key);
  if (i >= 0) {
    Line& l = m_lines[size_t(i)];
    // Key() is a view into the text being replaced, so it is copied first. The key keeps the
    // file's spelling, not the caller's.
    l = keyLine(std::string(l.Key()), l.section);
    return;
  }
  int s = FindSection(section);
  if (s < 0) {
    if (!m_lines.empty() && !Trim(m_lines.back().text).empty()) {
      Line blank;
      blank.section = m_lines.back().section;
      m_lines.push_back(blank);
    }
    Line header;
    header.text = "[" + section + "]";
    header.section = SectionIndex(section);
    header.header = true;
    m_lines.push_back(header);
    m_lines.push_back(keyLine(key, header.section));
    return;
  }
  // After the last key of the section, before trailing blank lines.
  size_t at = size_t(s) + 1, last = size_t(s) + 1;
  // With the header at 3, keys at 4 and 5, a blank at 6 and the next header at 7, last ends as 6
  // and the new key goes before the blank.
  for (; at < m_lines.size() && !m_lines[at].header; ++at)
    if (!Trim(m_lines[at].text).empty()) last = at + 1;
  m_lines.insert(m_lines.begin() + long(last), keyLine(key, m_lines[size_t(s)].section));
}

// Repeats until no match is left; otherwise removing the first of two duplicates would bring the
// second one's value to light.
void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  int i;
  while ((i = FindKey(section, key)) >= 0) m_lines.erase(m_lines.begin() + i);
}

void IniFile::EraseSection(const std::string& section) {
  std::vector<Line> kept;
  for (Line& l : m_lines)
    if (!EqualsNoCase(m_sections[l.section], section)) kept.push_back(std::move(l));
  m_lines = std::move(kept);
}

bool IniFile::Save() const { return SaveAs(m_path); }

bool IniFile::SaveAs(const std::string& path) const {
  std::string data;
  for (const Line& l : m_lines) data += l.text + "\n";
  // A link at the path is replaced, not followed; a file of another owner
  // (or a link's target) lends no mode.
  return os::ReplaceFileContents(path, data, os::ModeForReplacing(path, m_private));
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
