// ParseHttpDate on any text: no overflow, and only dates in range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/net/ghttprequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SYSTEMTIME date{};
  if (ParseHttpDate(text.c_str(), &date)) {
    if (date.wMonth < 1 || date.wMonth > 12 || date.wDayOfWeek > 7 || date.wDay < 1 || date.wDay > 31 ||
        date.wHour > 23 || date.wMinute > 59 || date.wSecond > 60 || date.wYear < 1601)
      abort();
  }
  return 0;
}
