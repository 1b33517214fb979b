// Each library of the suite exports its own names and nothing else: no
// linker symbols (__bss_start, _edata, _end), no library internals, no C++
// runtime pieces that came along with a template.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Defined dynamic symbols that other modules can bind to, demangled.
std::vector<std::string> Exports(const std::string& library) {
  std::vector<std::string> names;
  FILE* nm = popen(("nm -DC --defined-only '" + library + "' 2>/dev/null").c_str(), "r");
  if (!nm) return names;
  char line[4096];
  while (fgets(line, sizeof line, nm)) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "<address> <type> <name>"; names may hold blanks. A lower-case type
    // is a local symbol that only sits in the dynamic table (the sanitizer
    // builds keep some there); 'u' is a unique global one.
    const size_t type = text.find(' ');
    const size_t name = type == std::string::npos ? type : text.find(' ', type + 1);
    if (name == std::string::npos || name != type + 2) continue;
    const char kind = text[type + 1];
    if (kind != 'u' && !(kind >= 'A' && kind <= 'Z')) continue;
    names.push_back(text.substr(name + 1));
  }
  pclose(nm);
  return names;
}

bool Matches(const std::string& name, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return name == pattern;
}

TEST(Exports, EachLibraryShowsOnlyItsOwnNames) {
  struct Case {
    const char* library;
    std::vector<std::string> patterns;  // a trailing '*' matches a prefix
  } cases[] = {
      {"libOndral.so", {"Ondral_*", "RecLive_*", "RLGrap_*", "RLCam_*", "ShKey_*", "VidParam_*", "AudParam_*"}},
      {"libFerrox.so", {"CreateFerrox", "DestroyFerrox"}},
      {"libVarnel.so", {"VarnelInstance", "CVarnel::*", "CAudioResample::*"}},
      {"libQuarro.so", {"VarnelInstance"}},
      {"libCobrel.so", {"VarnelInstance"}},
      {"libPellam.so", {"Pellam_*"}},
      {"libBrimlite.so", {"REC_*", "GA_*", "RA_*", "RV_*", "SK_*"}},
      {"libBrimcast.so", {"REC_*", "GA_*", "RA_*", "RV_*", "SK_*", "CA_*"}},
      {"libSorvane.so", {"apiRecordAudio*"}},
      {"libTessaro.so", {"TessaroOrdinals"}},
  };
  const std::string bin = getenv("CASTDESK_BIN_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const std::vector<std::string> names = Exports(bin + "/" + c.library);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
      bool listed = false;
      for (const std::string& pattern : c.patterns) listed = listed || Matches(name, pattern);
      EXPECT_TRUE(listed) << name;
    }
    for (const std::string& pattern : c.patterns) {
      bool found = false;
      for (const std::string& name : names) found = found || Matches(name, pattern);
      EXPECT_TRUE(found) << pattern;
    }
  }
}

}  // namespace
