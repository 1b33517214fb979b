/*
 * Splits a URL text into its parts and joins them again into the percent-encoded target of a
 * request. Parse cleans the text, cuts off scheme, user and port, gives the host to SplitHost and
 * the remainder to ParsePath. ParsePath passes file name, parameters and query pieces through
 * Decoded, which records in m_codePage when their escapes needed a code page other than UTF-8.
 * GetRequestTarget encodes in that recorded page, so the parts and m_codePage belong together and
 * are reset together by Clear.
 */
#include "base/net/gurl.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/codepage.h"

namespace {

using U16 = std::u16string;
constexpr size_t npos = U16::npos;

GString FromU16(const U16& text) { return GString(text.data(), int32_t(text.size())); }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool IsAlnum(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Returns -1 for a character that is no hex digit, so callers test for >= 0 before they use the
// value.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Known second-level suffixes under .cn that are not com./net./gov./org.
constexpr const char* kChineseSuffixes[] = {
    "ac.cn", "bj.cn", "sh.cn", "tj.cn", "cq.cn", "he.cn", "sx.cn", "nm.cn", "ln.cn",
    "jl.cn", "hl.cn", "js.cn", "zj.cn", "ah.cn", "fj.cn", "jx.cn", "sd.cn", "ha.cn",
    "hb.cn", "hn.cn", "gd.cn", "gx.cn", "hi.cn", "sc.cn", "gz.cn", "yn.cn", "xz.cn",
    "sn.cn", "gs.cn", "qh.cn", "nx.cn", "xj.cn", "tw.cn", "hk.cn", "mo.cn"};

// Only the text is lowered, so the prefix must be given in lower case ASCII.
bool StartsWithNoCase(std::u16string_view text, const char* prefix) {
  size_t n = strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(text[i]) != char16_t(prefix[i])) return false;
  return true;
}

bool EqualsNoCase(std::u16string_view text, const char* ascii) {
  return text.size() == strlen(ascii) && StartsWithNoCase(text, ascii);
}

// Takes the last two labels of a host. The first loop looks only at the first label, so "com.cn"
// and "com.hk" both count; the table needs a match of the whole text.
bool IsSecondLevelSuffix(std::u16string_view lastTwo) {
  for (const char* p : {"com.", "net.", "gov.", "org."})
    if (StartsWithNoCase(lastTwo, p)) return true;
  for (const char* s : kChineseSuffixes)
    if (EqualsNoCase(lastTwo, s)) return true;
  return false;
}

// True for exactly four dotted decimal labels of one to three digits, each at most 255. The length
// limit also keeps value below 1000, so it can't overflow.
bool IsIpv4(const U16& host) {
  int labels = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find(u'.', start);
    size_t end = dot == npos ? host.size() : dot;
    if (end == start || end - start > 3) return false;
    int value = 0;
    for (size_t i = start; i < end; ++i) {
      if (host[i] < u'0' || host[i] > u'9') return false;
      value = value * 10 + (host[i] - u'0');
    }
    if (value > 255) return false;
    ++labels;
    if (dot == npos) break;
    start = dot + 1;
  }
  return labels == 4;
}

std::string ToCodePage(const GString& text, int32_t codePage) {
  std::string bytes;
  os::WideToMultiByte(codePage, text.Text(), size_t(text.Length()), bytes);
  return bytes;
}

// Percent-encodes, leaving escapes that are already in the text as they are.
void EncodeKeepingEscapes(GBuffer& out, const std::string& bytes, const char* safe) {
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && HexValue(char16_t(uint8_t(bytes[i + 1]))) >= 0 &&
        HexValue(char16_t(uint8_t(bytes[i + 2]))) >= 0) {
      GUrl::PercentEncode(out, bytes.data() + run, int32_t(i - run), safe);
      out.Append(bytes.data() + i, 3);
      i += 2;
      run = i + 1;
    }
  }
  GUrl::PercentEncode(out, bytes.data() + run, int32_t(bytes.size() - run), safe);
}

}  // namespace

GUrl::GUrl() = default;

// The result of Parse is not reported here; after a failed parse the object is empty.
GUrl::GUrl(const GString& text) { Parse(text, true); }

GUrl::~GUrl() = default;

void GUrl::Clear() {
  m_scheme = u"";
  m_subDomain = u"";
  m_domain = u"";
  m_host = u"";
  m_user = u"";
  m_password = u"";
  m_port = 0;
  m_codePage = 65001;
  m_path = u"";
  m_fileName = u"";
  m_params = u"";
  m_fragment = u"";
  m_query.Clear();
}

// Fails only for a malformed bracketed address or port, and then leaves the object empty. A text
// without a host still succeeds: an empty one gives an empty host and the path "/".
bool GUrl::Parse(GString text, bool decode) {
  Clear();
  U16 t;
  t.reserve(size_t(text.Length()));
  for (int32_t i = 0; i < text.Length(); ++i) {
    char16_t c = text.CharAt(i);
    // Blanks, tabs and line ends are dropped wherever they stand, and every backslash becomes '/',
    // so the searches below need to look for one kind of slash only.
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') continue;
    t.push_back(c == u'\\' ? u'/' : c);
  }

  size_t pos = 0;
  size_t schemeEnd = t.find(u":/");
  if (schemeEnd != npos) {
    m_scheme = FromU16(t.substr(0, schemeEnd));
    pos = schemeEnd + 1;
    while (pos < t.size() && t[pos] == u'/') ++pos;
  }
  U16 rest = t.substr(pos);

  size_t end = rest.find(u'/');
  if (end == npos) end = rest.find(u'?');
  if (end == npos) end = rest.find(u'#');
  if (end == npos) end = rest.find(u';');

  U16 pathPart;
  // The text starts with a delimiter, so there is no host and the host fields stay empty. Repeated
  // leading slashes shrink to one.
  if (end == 0) {
    size_t p = 0;
    if (rest[0] == u'/')
      while (p + 1 < rest.size() && rest[p + 1] == u'/') ++p;
    pathPart = rest.substr(p);
  } else {
    U16 host = rest.substr(0, end);
    if (end != npos) {
      size_t p = end;
      if (rest[p] == u'/')
        while (p + 1 < rest.size() && rest[p + 1] == u'/') ++p;
      pathPart = rest.substr(p);
    }

    // The last '@' ends the user part and the first ':' in it ends the name, so "ann:p@ss@host"
    // gives user "ann", password "p@ss" and host "host". Neither is percent-decoded.
    size_t at = host.rfind(u'@');
    if (at != npos) {
      U16 userInfo = host.substr(0, at);
      size_t colon = userInfo.find(u':');
      if (colon != npos) {
        m_user = FromU16(userInfo.substr(0, colon));
        m_password = FromU16(userInfo.substr(colon + 1));
      } else {
        m_user = FromU16(userInfo);
      }
      host = host.substr(at + 1);
    }

    U16 portText;
    bool hasPort = false;
    // A bracketed IPv6 address holds colons itself, so the port is looked for only after ']'. In
    // "[::1]:8080" close is 4, the port text starts at 6 and the host is stored as "::1", without
    // brackets.
    if (!host.empty() && host[0] == u'[') {
      size_t close = host.find(u']');
      if (close == npos || (close + 1 < host.size() && host[close + 1] != u':')) {
        Clear();
        return false;
      }
      if (close + 1 < host.size()) {
        hasPort = true;
        portText = host.substr(close + 2);
      }
      host = host.substr(1, close - 1);
    } else {
      size_t colon = host.find(u':');
      if (colon != npos) {
        hasPort = true;
        portText = host.substr(colon + 1);
        host.resize(colon);
      }
    }
    if (hasPort) {
      uint32_t port = 0;
      for (char16_t c : portText) {
        port = port * 10 + uint32_t(c - u'0');
        // Checking at every digit keeps port small enough for the next multiplication and for the
        // cast below. A character below '0' wraps the sum, but is refused in this same step. An
        // empty port text passes and leaves 0.
        if (c < u'0' || c > u'9' || port > 65535) {
          Clear();
          return false;
        }
      }
      m_port = uint16_t(port);
    }

    // Leading dots go and runs of dots become one.
    U16 cleaned;
    for (char16_t c : host) {
      if (c == u'.' && (cleaned.empty() || cleaned.back() == u'.')) continue;
      cleaned.push_back(c);
    }
    m_host = FromU16(cleaned);
    SplitHost();
  }

  if (!pathPart.empty()) {
    ParsePath(pathPart, decode);
  } else {
    m_path = u"/";
  }
  return true;
}

// Besides returning the text, this may change m_codePage. When several parts need another code
// page, the last one decoded decides.
GString GUrl::Decoded(const U16& text, bool decode) {
  GString value = FromU16(text);
  if (!decode) return value;
  int32_t codePage = 65001;
  GString result = PercentDecode(value, &codePage);
  // Escapes in ASCII fit every code page: only a decoding that needed
  // another code page says how the URL was encoded.
  if (codePage != 65001) m_codePage = codePage;
  return result;
}

// Splits at the first '?', the last '#' and the last ';' before them. "/a/b.zip;v=1?x=1&y#top"
// gives path "/a/b.zip", file name "b.zip", parameters "v=1", query pairs x=1 and y, and fragment
// "top". Path and fragment are stored undecoded even when decode is set.
void GUrl::ParsePath(const U16& part, bool decode) {
  size_t pathEnd;
  size_t paramsStart = npos;
  size_t paramsEnd = npos;
  size_t fragmentStart = npos;
  U16 query;
  bool hasQuery = false;

  // The path and its parameters end at the query, else at the fragment.
  size_t limit = part.size();
  size_t question = part.find(u'?');
  size_t hash = part.rfind(u'#');
  if (question != npos) {
    hasQuery = true;
    limit = question;
    if (hash != npos && hash > question) {
      fragmentStart = hash + 1;
      query = part.substr(question + 1, hash - question - 1);
    } else {
      query = part.substr(question + 1);
    }
  } else if (hash != npos) {
    limit = hash;
    fragmentStart = hash + 1;
  }
  // With limit 0, limit - 1 would wrap to npos and the search would find a ';' inside the query or
  // fragment.
  size_t semi = limit == 0 ? npos : part.rfind(u';', limit - 1);
  if (semi != npos) {
    paramsStart = semi + 1;
    paramsEnd = limit;
    pathEnd = semi;
  } else {
    pathEnd = limit;
  }

  U16 path = part.substr(0, pathEnd);
  m_path = FromU16(path);
  size_t slash = path.rfind(u'/');
  m_fileName = Decoded(slash == npos ? U16() : path.substr(slash + 1), decode);
  if (paramsStart != npos) m_params = Decoded(part.substr(paramsStart, paramsEnd - paramsStart), decode);
  if (fragmentStart != npos) m_fragment = FromU16(part.substr(fragmentStart));

  m_query.Clear();
  if (!hasQuery) return;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find(u'&', start);
    size_t stop = amp == npos ? query.size() : amp;
    // Empty pieces, as in "a=1&&b=2" or after a trailing '&', add no pair.
    if (stop > start) {
      U16 piece = query.substr(start, stop - start);
      // Pieces are cut before they are decoded, so an escaped "%26" or "%3D" can't split a pair.
      // Only the first '=' separates: "a=b=c" has the value "b=c".
      size_t eq = piece.find(u'=');
      GNameValue pair;
      if (eq != npos) {
        pair.name = Decoded(piece.substr(0, eq), decode);
        pair.value = Decoded(piece.substr(eq + 1), decode);
      } else {
        pair.name = Decoded(piece, decode);
      }
      m_query.PushBack(pair);
    }
    if (amp == npos) break;
    start = amp + 1;
  }
}

void GUrl::SplitHost() {
  m_subDomain = u"";
  m_domain = u"";
  U16 host = m_host.ToU16();
  if (host.empty()) return;
  // Parse has already removed the port, so a colon here means an IPv6 address. Addresses, like
  // names without a dot, go whole into m_subDomain and leave m_domain empty.
  if (host.find(u':') != npos || IsIpv4(host)) {  // an address
    m_subDomain = m_host;
    return;
  }
  size_t lastDot = host.rfind(u'.');
  if (lastDot == npos) {
    m_subDomain = m_host;
    return;
  }
  size_t secondDot = lastDot == 0 ? npos : host.rfind(u'.', lastDot - 1);
  if (secondDot == npos) {
    m_domain = m_host;
    return;
  }
  std::u16string_view lastTwo(host.data() + secondDot + 1, host.size() - secondDot - 1);
  size_t domainStart = secondDot + 1;
  if (IsSecondLevelSuffix(lastTwo)) {
    // The test for 0 keeps secondDot - 1 from wrapping to npos, which would search the whole host
    // again.
    size_t thirdDot = secondDot == 0 ? npos : host.rfind(u'.', secondDot - 1);
    if (thirdDot == npos) {
      m_domain = m_host;
      return;
    }
    domainStart = thirdDot + 1;
  }
  m_domain = FromU16(host.substr(domainStart));
  // The - 1 leaves out the dot between subdomain and domain.
  m_subDomain = FromU16(host.substr(0, domainStart - 1));
}

// A stored port of 0 means none was given, and the scheme decides; an unknown or empty scheme gets
// 80.
uint16_t GUrl::GetPort() const {
  if (m_port != 0) return m_port;
  if (m_scheme.Compare(u"https", 0) == 0) return 443;
  if (m_scheme.Compare(u"ftp", 0) == 0) return 21;
  if (m_scheme.Compare(u"rtmp", 0) == 0) return 1935;
  return 80;
}

// Changes or removes the first match only; later pairs of the same name stay. A new name is added
// even when its value is empty.
void GUrl::SetQueryParam(const GString& name, const GString& value) {
  if (name.IsEmpty()) {
    m_query.Clear();
    return;
  }
  for (int32_t i = 0; i < m_query.Count(); ++i) {
    if (m_query[i].name.Compare(name, 0) != 0) continue;
    if (value.IsEmpty()) {
      // The indexes shift after this, which is harmless only because the loop is left at once.
      m_query.RemoveAt(i);
    } else {
      m_query[i].value = value;
    }
    return;
  }
  m_query.PushBack(GNameValue{name, value});
}

// Joins the pairs without encoding them. A name that came without '=' is written with one, so
// "flag" becomes "flag=".
GString GUrl::GetQueryText() const {
  GString text;
  for (int32_t i = 0; i < m_query.Count(); ++i) {
    if (i > 0) text.Append(u"&");
    text.Append(m_query[i].name);
    text.Append(u"=");
    text.Append(m_query[i].value);
  }
  return text;
}

// Texts are first turned into bytes of m_codePage, so parts decoded from another code page are not
// sent as UTF-8. Escapes still present, as in the undecoded path, are not encoded a second time.
GBuffer GUrl::GetRequestTarget() const {
  GBuffer target;
  if (!m_path.IsEmpty()) EncodeKeepingEscapes(target, ToCodePage(m_path, m_codePage), kPathSafe);
  if (!m_params.IsEmpty()) {
    target.Append(";", 1);
    EncodeKeepingEscapes(target, ToCodePage(m_params, m_codePage), kPathSafe);
  }
  if (!m_query.IsEmpty()) {
    target.Append("?", 1);
    EncodeKeepingEscapes(target, ToCodePage(GetQueryText(), m_codePage), kQuerySafe);
  }
  if (!m_fragment.IsEmpty()) {
    target.Append("#", 1);
    EncodeKeepingEscapes(target, ToCodePage(m_fragment, m_codePage), kQuerySafe);
  }
  return target;
}

// Appends to out. ASCII letters, digits and the characters in safe stay as they are; a null safe
// leaves only letters and digits. Any other byte becomes three characters, for example 0xE4
// becomes "%E4".
void GUrl::PercentEncode(GBuffer& out, const char* bytes, int32_t length, const char* safe) {
  static const char kHex[] = "0123456789ABCDEF";
  if (!bytes || length <= 0) return;
  std::string encoded;
  encoded.reserve(size_t(length) * 3);
  for (int32_t i = 0; i < length; ++i) {
    unsigned c = uint8_t(bytes[i]);
    // strchr also finds the terminating zero of safe, so without the test for 0 a zero byte would
    // go out unescaped.
    if (IsAlnum(c) || (c != 0 && safe && strchr(safe, int(c)))) {
      encoded.push_back(char(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  out.Append(encoded);
}

// Form values are encoded from UTF-8, independent of the code page of any URL.
GBuffer GUrl::EncodeFormValue(const GString& text) {
  GBuffer out;
  std::string utf8 = text.Utf8();
  PercentEncode(out, utf8.data(), int32_t(utf8.size()), kFormSafe);
  return out;
}

// Collects the escaped bytes first and then looks for a code page in which all of them make sense.
// A '+' stays a '+'. The page used is stored in codePage unless that is null.
GString GUrl::PercentDecode(const GString& text, int32_t* codePage) {
  // Runs of bytes (escapes and ASCII) between characters outside ASCII,
  // which are kept as they stand.
  struct Run {
    std::string bytes;
    U16 literal;
  };
  std::vector<Run> runs;
  bool escaped = false;
  const int32_t n = text.Length();
  for (int32_t i = 0; i < n; ++i) {
    char16_t c = text.CharAt(i);
    if (c >= 0x80) {
      if (runs.empty() || runs.back().bytes.size() > 0) runs.push_back(Run{});
      runs.back().literal.push_back(c);
      continue;
    }
    if (runs.empty() || !runs.back().literal.empty()) runs.push_back(Run{});
    if (c == u'%' && i + 2 < n && HexValue(text.CharAt(i + 1)) >= 0 &&
        HexValue(text.CharAt(i + 2)) >= 0) {
      runs.back().bytes.push_back(char(HexValue(text.CharAt(i + 1)) * 16 + HexValue(text.CharAt(i + 2))));
      i += 2;
      escaped = true;
      continue;
    }
    runs.back().bytes.push_back(char(c));
  }
  if (codePage) *codePage = 65001;
  // Without an escape there is nothing to convert, and the reported page stays UTF-8.
  if (!escaped) return text;

  // The first page that converts every run to its last byte wins, so the order matters: UTF-8
  // comes first, and the others are tried only when it does not fit.
  for (int32_t page : {65001, 54936, 950, 52936}) {
    U16 result;
    bool fits = true;
    for (const Run& run : runs) {
      if (run.bytes.empty()) {
        result += run.literal;
        continue;
      }
      U16 wide;
      size_t consumed = 0;
      if (!os::MultiByteToWide(page, run.bytes.data(), run.bytes.size(), wide, &consumed) ||
          consumed != run.bytes.size()) {
        fits = false;
        break;
      }
      result += wide;
    }
    if (!fits) continue;
    if (codePage) *codePage = page;
    // A decoded zero character ends the text: "a%00b" gives "a".
    size_t zero = result.find(char16_t(0));
    if (zero != npos) result.resize(zero);
    return FromU16(result);
  }
  // No page fits: the text comes back with its escapes, and codePage keeps the 65001 set above.
  return text;
}
