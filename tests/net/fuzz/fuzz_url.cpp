// GUrl::Parse, the request target and percent-decoding on any text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/net/gurl.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void Exercise(const GString& text) {
  for (bool decode : {true, false}) {
    GUrl url;
    if (!url.Parse(text, decode)) {
      Check(url.m_host.IsEmpty() && url.m_path.IsEmpty() && url.m_port == 0);
      continue;
    }
    url.GetPort();
    url.GetQueryText();
    // The target is always plain ASCII a request line can carry.
    GBuffer target = url.GetRequestTarget();
    for (int32_t i = 0; i < target.Length(); ++i) {
      unsigned c = target.Data()[i];
      Check(c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
            c != '`' && c != '{' && c != '|' && c != '}');
    }
  }
  int32_t codePage = 0;
  GUrl::PercentDecode(text, &codePage);
  Check(codePage == 65001 || codePage == 54936 || codePage == 950 || codePage == 52936);

  // A form value comes back as it was.
  bool hasZero = false;
  for (int32_t i = 0; i < text.Length(); ++i) hasZero = hasZero || text.CharAt(i) == 0;
  if (!hasZero) {
    GBuffer encoded = GUrl::EncodeFormValue(text);
    GString decoded = GUrl::PercentDecode(GString(encoded.CStr(), encoded.Length(), 65001), &codePage);
    Check(decoded.Utf8() == text.Utf8());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // As UTF-8 text, and as raw UTF-16 units (any character, lone surrogates too).
  Exercise(GString(reinterpret_cast<const char*>(data), int32_t(size), 65001));
  Exercise(GString(reinterpret_cast<const char16_t*>(data), int32_t(size / 2)));
  return 0;
}
