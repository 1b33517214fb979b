// The INI layer on any bytes: every section and key is read back, then keys
// are written, deleted and a section erased, as the dubbing tool's settings
// and catalogue readers do. Nothing may throw or read out of bounds, and a
// written key reads back as written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/inifile/inifile.h"
#include "tests/fixtures/fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static castdesk::test::RegularInputFile file("fuzz.ini");
  const std::string path = file.Fill(data, size);
  if (path.empty()) return 0;
  ini::IniFile f(path);
  if (!f.Exists()) {
    if (size <= ini::IniFile::kMaxFileBytes) abort();
    return 0;
  }
  for (const std::string& section : f.Sections()) {
    for (const std::string& key : f.Keys(section)) {
      f.ReadString(section, key, "");
      f.ReadInteger(section, key, 0);
    }
  }
  const std::string sections[] = {"Main", "", "[x]", "Recent"};
  for (const std::string& section : sections) {
    f.WriteString(section, "Item0", "a\nb=c");
    if (f.ReadString(section, "ITEM0", "") != "a b=c") abort();
  }
  if (!f.Sections().empty()) f.EraseSection(f.Sections().front());
  f.DeleteKey("Main", "Item0");
  if (f.HasKey("main", "item0")) abort();
  return 0;
}
