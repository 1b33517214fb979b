/*
 * Converts text between UTF-16 and narrow code pages. Both directions first turn code page 0 into
 * the current ANSI page, then branch: UTF-8, UTF-16LE and HZ have their own loops, and other pages
 * go through iconv under the name IconvName gives. Iconv objects borrow converters from a
 * per-thread cache, so they need no lock; the ANSI page is an atomic that threads share. Decoding
 * stops at the first bad sequence and can report how far it got, while encoding puts a substitute
 * character and carries on.
 */
#include "platform/os/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <utility>

namespace os {

namespace {

std::atomic<int> g_ansiCodePage{CP_UTF8};

// The public calls resolve once at the start, so a change of the ANSI page by another thread does
// not affect a conversion under way.
int Resolve(int codePage) { return codePage == CP_ACP ? g_ansiCodePage.load() : codePage; }

// iconv name of a Windows code page; empty when there is none.
std::string IconvName(int codePage) {
  switch (codePage) {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 936: return "CP936";
    case 950: return "CP950";
    case 54936: return "GB18030";
    case 932: return "CP932";
    case 949: return "CP949";
    case 51949: return "EUC-KR";
    case 20932: return "EUC-JP";
    case 50220: return "ISO-2022-JP";
    case 50227: return "ISO-2022-CN";
    case 10000: return "MACINTOSH";
    default:
      break;
  }
  if ((codePage >= 1250 && codePage <= 1258) || codePage == 437 || codePage == 850 ||
      codePage == 866 || codePage == 874) {
    char name[16];
    snprintf(name, sizeof name, "CP%d", codePage);
    return name;
  }
  // 28592 gives "ISO-8859-2" and 28606 gives "ISO-8859-16". A number iconv has no table for still
  // gets a name here and fails later, in iconv_open.
  if (codePage >= 28592 && codePage <= 28606) {
    char name[20];
    snprintf(name, sizeof name, "ISO-8859-%d", codePage - 28590);
    return name;
  }
  return {};
}

// Opening a converter loads glibc's conversion modules, milliseconds each: a
// thread keeps the converters it opened and resets one to its initial state
// for each use. A converter already in use on this thread (a nested
// conversion) is not shared: a fresh one is opened for the inner use.
class Iconv {
 public:
  Iconv(const char* to, const char* from) {
    std::list<Slot>& cache = Cache();
    for (Slot& slot : cache) {
      if (!slot.busy && slot.to == to && slot.from == from) {
        m_slot = &slot;
        break;
      }
    }
    if (m_slot) {
      m_cd = m_slot->cd;
      // With all arguments null iconv returns to its initial state. The previous use may have
      // stopped in the middle of a shifted sequence, which would otherwise leak into this text.
      iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      m_cd = iconv_open(to, from);
      // A failed open is not cached, nor is a converter opened when 32 are held; the latter
      // belongs to this object, and the destructor closes it.
      if (ok() && cache.size() < kMaxCached) m_slot = &cache.emplace_back(to, from, m_cd);
    }
    if (m_slot) m_slot->busy = true;
  }
  ~Iconv() {
    if (m_slot) {
      // A cached converter is only handed back; its Slot closes it when the thread's cache is
      // destroyed.
      m_slot->busy = false;
    } else if (ok()) {
      iconv_close(m_cd);
    }
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

 private:
  static constexpr size_t kMaxCached = 32;
  struct Slot {
    Slot(std::string toName, std::string fromName, iconv_t handle)
        : to(std::move(toName)), from(std::move(fromName)), cd(handle) {}
    ~Slot() { iconv_close(cd); }
    // Copying a slot would close the same handle twice.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::string to;
    std::string from;
    iconv_t cd;
    bool busy = false;
  };
  // A list: slots keep their addresses while others are added.
  static std::list<Slot>& Cache() {
    thread_local std::list<Slot> cache;
    return cache;
  }

  Slot* m_slot = nullptr;
  iconv_t m_cd;
};

// Strict UTF-8 decoding: overlong forms, surrogates and values above
// U+10FFFF are invalid.
size_t DecodeUtf8(const unsigned char* s, size_t n, std::u16string& out) {
  // Moves only past whole characters, so the value returned is the offset of the first byte that
  // could not be decoded, or n.
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    // The lead byte gives the number of continuation bytes, the first bits of the value and the
    // smallest value that length may encode. E2 82 AC starts with 2 and becomes 0x82, then 0x20AC.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      break;
    }
    // i + extra is the index of the character's last byte; a character cut off by the end is left
    // unconsumed.
    if (i + size_t(extra) >= n) break;
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned cc = s[i + k];
      if ((cc & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // C0 80 would decode to 0, which is below the minimum 0x80 for two bytes, and so is refused as
    // overlong.
    if (!valid || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += extra + 1;
  }
  return i;
}

void EncodeUtf8(const char16_t* t, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = t[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
      // The reverse of the split in DecodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (t[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // lone surrogate
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
}

// HZ (code page 52936, RFC 1843), which iconv lacks: 7-bit text in which
// "~{" switches to GB2312 characters written as byte pairs with the high bits
// cleared and "~}" switches back; "~~" is a tilde and "~" LF a line join.
constexpr int CP_HZ = 52936;

// Returns the bytes consumed, as DecodeUtf8 does; without a GB2312 converter it consumes nothing.
size_t DecodeHz(const unsigned char* s, size_t n, std::u16string& out) {
  Iconv cd("UTF-16LE", "GB2312");
  if (!cd.ok()) return 0;
  bool gb = false;
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c >= 0x80) break;
    if (c == '~') {
      if (i + 1 >= n) break;
      unsigned d = s[i + 1];
      if (!gb && d == '~') {
        out.push_back(u'~');
      } else if (!gb && d == '{') {
        // The escapes write no output; they only change how the following bytes are read.
        gb = true;
      } else if (d == '}') {
        // Accepted outside GB mode too, where it changes nothing. The other escapes end the
        // decoding when met inside GB mode.
        gb = false;
      } else if (!gb && d == '\n') {
        // line join
      } else {
        break;
      }
      i += 2;
      continue;
    }
    if (!gb) {
      out.push_back(char16_t(c));
      ++i;
      continue;
    }
    if (i + 1 >= n || c < 0x21 || c > 0x7E || s[i + 1] < 0x21 || s[i + 1] > 0x7E) break;
    // iconv's GB2312 expects the high bits set: the HZ bytes 56 50 become D6 D0, which is U+4E2D.
    char pair[2] = {char(c | 0x80), char(s[i + 1] | 0x80)};
    char* in = pair;
    size_t inLeft = 2;
    char le[2];
    char* outPtr = le;
    size_t outLeft = 2;
    // outLeft must reach 0, so that le holds one full UTF-16 unit before it is read.
    if (iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft) == size_t(-1) || outLeft != 0) break;
    out.push_back(char16_t(uint8_t(le[0]) | (uint8_t(le[1]) << 8)));
    i += 2;
  }
  return i;
}

// Switches mode only when the kind of character changes: "a", U+4E2D, "b" becomes "a~{VP~}b".
// Characters GB2312 lacks become '?', as does everything beyond ASCII when the converter cannot be
// opened.
void EncodeHz(const char16_t* t, size_t n, std::string& out) {
  Iconv cd("GB2312", "UTF-16LE");
  bool gb = false;
  for (size_t i = 0; i < n; ++i) {
    char16_t unit = t[i];
    char pair[2];
    bool twoBytes = false;
    if (unit >= 0x80 && cd.ok() && (unit < 0xD800 || unit > 0xDFFF)) {
      char le[2] = {char(unit & 0xFF), char(unit >> 8)};
      char* in = le;
      size_t inLeft = 2;
      char* outPtr = pair;
      size_t outLeft = 2;
      twoBytes = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft) != size_t(-1) && outLeft == 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && t[i + 1] >= 0xDC00 &&
               t[i + 1] <= 0xDFFF) {
      ++i;  // a surrogate pair becomes one '?'
    }
    if (twoBytes) {
      if (!gb) out += "~{";
      gb = true;
      out.push_back(char(pair[0] & 0x7F));
      out.push_back(char(pair[1] & 0x7F));
      continue;
    }
    // ASCII, the '?' substitute included, must stand outside GB mode, or it would be read as half
    // of a pair.
    if (gb) out += "~}";
    gb = false;
    if (unit == u'~') {
      out += "~~";
    } else {
      out.push_back(unit < 0x80 ? char(unit) : '?');
    }
  }
  // Ends the text in ASCII mode, so that whatever is appended after it is read correctly.
  if (gb) out += "~}";
}

}  // namespace

int AnsiCodePage() { return g_ansiCodePage.load(); }

// An unsupported page is ignored and the old one stays. CP_ACP is refused because Resolve would
// then return 0 instead of a real page.
void SetAnsiCodePage(int codePage) {
  if (codePage != CP_ACP && CodePageSupported(codePage)) g_ansiCodePage.store(codePage);
}

bool CodePageSupported(int codePage) {
  codePage = Resolve(codePage);
  if (codePage == CP_UTF8 || codePage == CP_UTF16LE) return true;
  if (codePage == CP_HZ) {
    Iconv cd("UTF-16LE", "GB2312");
    return cd.ok();
  }
  std::string name = IconvName(codePage);
  if (name.empty()) return false;
  // Support is found by opening the converter, which normally stays in this thread's cache for the
  // decoding that follows.
  Iconv cd("UTF-16LE", name.c_str());
  return cd.ok();
}

// True means that the page is known, not that all input was converted: a caller that cares must
// compare *consumed with length. On false, out is empty and *consumed is 0.
bool MultiByteToWide(int codePage, const char* bytes, size_t length, std::u16string& out,
                     size_t* consumed) {
  out.clear();
  if (consumed) *consumed = 0;
  codePage = Resolve(codePage);
  if (codePage == CP_UTF8) {
    size_t used = DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes), length, out);
    if (consumed) *consumed = used;
    return true;
  }
  if (codePage == CP_UTF16LE) {
    // An odd last byte is left over: 5 bytes give 2 units and *consumed 4. Surrogates are not
    // checked for pairing.
    size_t units = length / 2;
    out.resize(units);
    for (size_t i = 0; i < units; ++i)
      out[i] = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
    if (consumed) *consumed = units * 2;
    return true;
  }
  if (codePage == CP_HZ) {
    size_t used = DecodeHz(reinterpret_cast<const unsigned char*>(bytes), length, out);
    if (consumed) *consumed = used;
    return true;
  }
  std::string name = IconvName(codePage);
  if (name.empty()) return false;
  Iconv cd("UTF-16LE", name.c_str());
  if (!cd.ok()) return false;

  char* in = const_cast<char*>(bytes);
  size_t inLeft = length;
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t r = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    size_t produced = sizeof buffer - outLeft;
    for (size_t i = 0; i + 1 < produced; i += 2)
      out.push_back(char16_t(uint8_t(buffer[i]) | (uint8_t(buffer[i + 1]) << 8)));
    // E2BIG only means that the buffer is full: iconv has advanced in and inLeft, so the next
    // round continues there with an empty buffer.
    if (r == size_t(-1) && errno != E2BIG) break;  // invalid or incomplete sequence
  }
  if (consumed) *consumed = length - inLeft;
  return true;
}

bool WideToMultiByte(int codePage, const char16_t* text, size_t length, std::string& out) {
  out.clear();
  codePage = Resolve(codePage);
  if (codePage == CP_UTF8) {
    EncodeUtf8(text, length, out);
    return true;
  }
  if (codePage == CP_UTF16LE) {
    out.resize(length * 2);
    for (size_t i = 0; i < length; ++i) {
      out[2 * i] = char(text[i] & 0xFF);
      out[2 * i + 1] = char(text[i] >> 8);
    }
    return true;
  }
  if (codePage == CP_HZ) {
    EncodeHz(text, length, out);
    return true;
  }
  std::string name = IconvName(codePage);
  if (name.empty()) return false;
  Iconv cd(name.c_str(), "UTF-16LE");
  if (!cd.ok()) return false;

  // The units are written out low byte first, so the input matches "UTF-16LE" whatever the
  // machine's byte order.
  std::string in16;
  in16.resize(length * 2);
  for (size_t i = 0; i < length; ++i) {
    in16[2 * i] = char(text[i] & 0xFF);
    in16[2 * i + 1] = char(text[i] >> 8);
  }
  char* in = in16.data();
  size_t inLeft = in16.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t r = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    // Done before the error is examined, so characters converted ahead of a bad one keep their
    // place before the '?'.
    out.append(buffer, sizeof buffer - outLeft);
    if (r == size_t(-1) && errno != E2BIG) {
      if (inLeft < 2) break;
      // Not representable: a '?' in place of the character (a pair for
      // surrogates), as the platform's default character does.
      char16_t unit = char16_t(uint8_t(in[0]) | (uint8_t(in[1]) << 8));
      size_t skip = 2;
      // U+1F600 takes four bytes here; skipping only two would leave its low surrogate to produce
      // a second '?'.
      if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) skip = 4;
      out.push_back('?');
      in += skip;
      inLeft -= skip;
    }
  }
  // Flush shift states (ISO-2022 and the like).
  char* outPtr = buffer;
  size_t outLeft = sizeof buffer;
  // Text that ends in ISO-2022-JP kanji gets its escape back to ASCII here.
  iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
  out.append(buffer, sizeof buffer - outLeft);
  return true;
}

// Malformed input is cut without notice: "ab", a byte FF and "cd" give "ab".
std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  MultiByteToWide(CP_UTF8, text.data(), text.size(), out);
  return out;
}

// Lone surrogates come out as U+FFFD, so the result is valid UTF-8.
std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  WideToMultiByte(CP_UTF8, text.data(), text.size(), out);
  return out;
}

}  // namespace os
