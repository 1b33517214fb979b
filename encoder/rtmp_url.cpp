/*
 * Splits a UTF-16 URL into scheme, host and application, then answers whether it can be published
 * to, or builds its short form for the log. Both public functions go through Split, so user info,
 * port and anything past the application are dropped in one place.
 */
#include "encoder/rtmp_url.h"

#include <string>

namespace {

struct UrlParts {
  std::u16string scheme;
  std::u16string host;
  std::u16string application;
};

bool Split(const char16_t* url, UrlParts* out) {
  if (!url) return false;
  std::u16string text(url);
  size_t sep = text.find(u"://");
  if (sep == std::u16string::npos || sep == 0) return false;
  out->scheme = text.substr(0, sep);
  size_t authorityStart = sep + 3;
  size_t pathStart = text.find_first_of(u"/?#", authorityStart);
  std::u16string authority = text.substr(authorityStart, pathStart == std::u16string::npos
                                                             ? std::u16string::npos
                                                             : pathStart - authorityStart);
  // The last '@' counts, so a password that holds one is dropped whole.
  size_t at = authority.rfind(u'@');
  if (at != std::u16string::npos) authority.erase(0, at + 1);
  // A bracketed IPv6 host has colons of its own and ends at ']'. Unclosed, it leaves the host
  // empty, which IsValidRtmpUrl refuses.
  if (!authority.empty() && authority[0] == u'[') {
    size_t close = authority.find(u']');
    out->host = close == std::u16string::npos ? u"" : authority.substr(0, close + 1);
  } else {
    out->host = authority.substr(0, authority.find(u':'));
  }
  out->application.clear();
  // With '?' or '#' first, the application stays empty.
  if (pathStart != std::u16string::npos && text[pathStart] == u'/') {
    size_t appEnd = text.find_first_of(u"/?#", pathStart + 1);
    out->application = text.substr(pathStart + 1, appEnd == std::u16string::npos
                                                      ? std::u16string::npos
                                                      : appEnd - pathStart - 1);
  }
  return true;
}

bool IsRtmpScheme(const std::u16string& scheme) {
  if (scheme.size() != 4) return false;
  const char16_t* want = u"rtmp";
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = scheme[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

bool IsValidRtmpUrl(const char16_t* url) {
  UrlParts parts;
  return Split(url, &parts) && IsRtmpScheme(parts.scheme) && !parts.host.empty() &&
         !parts.application.empty();
}

GString LoggableRtmpUrl(const char16_t* url) {
  UrlParts parts;
  if (!Split(url, &parts)) return GString(u"");
  std::u16string shown = parts.scheme + u"://" + parts.host;
  if (!parts.application.empty()) shown += u"/" + parts.application;
  return GString(shown);
}
