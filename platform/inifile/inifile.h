// An INI file held in memory line by line, so that a save keeps comments,
// blank lines and every key it did not touch. Sections and keys are compared
// without regard to ASCII case; text is UTF-8 (a leading BOM is skipped).
// Save writes a temporary file beside the target and renames it over the
// target, so a reader never sees half a file.
#pragma once

#include <string>
#include <vector>

namespace ini {

class IniFile {
 public:
  IniFile() = default;
  // Loads the file when it exists; a missing file gives an empty one.
  explicit IniFile(std::string path);

  bool Load(const std::string& path);
  const std::string& Path() const { return m_path; }
  // True when the last Load found the file.
  bool Exists() const { return m_exists; }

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
  struct Line {
    std::string text;     // the line as read or written
    std::string section;  // section it belongs to (for a header: its own name)
    std::string key;      // empty unless a key line
    bool header = false;
  };
  int FindSection(const std::string& section) const;
  int FindKey(const std::string& section, const std::string& key) const;

  std::string m_path;
  bool m_exists = false;
  std::vector<Line> m_lines;
};

// Case-blind ASCII comparison.
bool EqualsNoCase(const std::string& a, const std::string& b);

// One-call helpers in the manner of the profile routines.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue);
// Loads, changes one key and saves atomically; false when the save failed.
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

}  // namespace ini
