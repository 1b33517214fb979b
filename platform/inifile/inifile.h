// An INI file held in memory line by line, so that a save keeps comments,
// blank lines and every key it did not touch. Sections and keys are compared
// without regard to ASCII case; text is UTF-8 (a leading BOM is skipped).
// Save writes a temporary file beside the target and renames it over the
// target, so a reader never sees half a file. A link at the path is never
// followed: it reads as no file (defaults), and a save replaces it. A file
// beyond kMaxFileBytes, or one that is not a regular file, is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ini {

class IniFile {
 public:
  // Far beyond any real settings, language or format file (a few KiB).
  static constexpr size_t kMaxFileBytes = 1 << 20;

  IniFile() = default;
  // Loads the file when it exists; a missing file gives an empty one.
  explicit IniFile(std::string path);

  bool Load(const std::string& path);
  const std::string& Path() const { return m_path; }
  // True when the last Load found the file (and it was not too large).
  bool Exists() const { return m_exists; }
  // A file holding anything private is saved with mode 0600 unless the file
  // it replaces was this user's own (whose mode it keeps).
  void SetPrivate(bool on) { m_private = on; }

  bool HasSection(const std::string& section) const;
  bool HasKey(const std::string& section, const std::string& key) const;
  // The value with surrounding blanks removed, or the default.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  // Decimal (or "0x" hexadecimal) integer; the default when missing or not a number.
  int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& section) const;

  // Changes in memory; Save writes them.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void DeleteKey(const std::string& section, const std::string& key);
  void EraseSection(const std::string& section);

  // Writes the whole file through a temporary file and a rename. False (and
  // the old file untouched) on any failure; errno tells why.
  bool Save() const;
  bool SaveAs(const std::string& path) const;

 private:
  // Small, since a file may hold many short lines: the section is an index
  // into m_sections and the key a range of the text.
  struct Line {
    std::string text;         // the line as read or written
    uint32_t section = 0;     // section it belongs to (for a header: its own)
    uint32_t keyBegin = 0;    // the key within text; empty unless a key line
    uint32_t keyLength = 0;
    bool header = false;
    std::string_view Key() const { return std::string_view(text).substr(keyBegin, keyLength); }
  };
  int FindSection(const std::string& section) const;
  int FindKey(const std::string& section, const std::string& key) const;
  uint32_t SectionIndex(const std::string& name);

  std::string m_path;
  bool m_exists = false;
  bool m_private = false;
  std::vector<Line> m_lines;
  std::vector<std::string> m_sections{std::string()};  // 0: before the first header
};

// Case-blind ASCII comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);

// One-call helpers in the manner of the profile routines.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue);
// Loads, changes one key and saves atomically; false when the save failed.
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

}  // namespace ini
