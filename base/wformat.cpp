/*
 * Walks a UTF-16 format string once, left to right, copying plain runs and turning each %
 * specification into text from the variadic arguments. VFormatWide parses flags, width, precision
 * and length, then hands numbers to snprintf through a rebuilt narrow specification, while
 * characters and strings are padded here. Output goes through one Sink, which stops appending at
 * the limit but keeps counting, and that count is the return value. Arguments must be fetched in
 * the order and size the format names, or the later ones are misread.
 */
#include "base/wformat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/os/codepage.h"

namespace {

// Counts UTF-16 units up to the zero; wcslen would not do where wchar_t is 32 bits.
size_t Len16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

struct Sink {
  std::u16string& out;
  // A limit on the whole length of out, text already there included.
  size_t max;
  size_t total = 0;
  void Put(const char16_t* s, size_t n) {
    // Counted before the cut, so total goes on growing once out is full: with room for 3, putting
    // 5 characters appends 3 and adds 5.
    total += n;
    size_t room = out.size() < max ? max - out.size() : 0;
    out.append(s, n < room ? n : room);
  }
  void PutNarrow(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Through uint8_t first, so a byte from 0x80 up is not sign-extended.
      char16_t c = char16_t(uint8_t(s[i]));
      Put(&c, 1);
    }
  }
  void Pad(size_t n) {
    for (size_t i = 0; i < n; ++i) Put(u" ", 1);
  }
};

}  // namespace

size_t VFormatWide(std::u16string& out, size_t maxChars, const char16_t* format, va_list args) {
  Sink sink{out, out.size() + maxChars};
  if (!format) return 0;
  const char16_t* p = format;
  while (*p) {
    if (*p != u'%') {
      const char16_t* run = p;
      while (*p && *p != u'%') ++p;
      sink.Put(run, size_t(p - run));
      continue;
    }
    const char16_t* specStart = p++;
    if (*p == u'%') {
      sink.Put(u"%", 1);
      ++p;
      continue;
    }
    // flags
    std::string flags;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') flags.push_back(char(*p++));
    bool leftAlign = flags.find('-') != std::string::npos;
    int width = -1;
    if (*p == u'*') {
      width = va_arg(args, int);
      // A negative * width means left alignment, as in C: -8 becomes width 8 plus a '-' flag,
      // which numbers need in their rebuilt specification.
      if (width < 0) leftAlign = true, flags.push_back('-'), width = -width;
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      width = 0;
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        // A negative value counts as no precision, since the later tests ask for precision >= 0.
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    // length
    enum { kNone, kH, kHH, kL, kLL, kZ, kJ, kT, kBigL, kI64, kI32 } len = kNone;
    // Longer prefixes are tried first, or hh would be read as h with a second h as its conversion,
    // and I64 as a bare I.
    if (p[0] == u'h' && p[1] == u'h') len = kHH, p += 2;
    else if (*p == u'h') len = kH, ++p;
    else if (p[0] == u'l' && p[1] == u'l') len = kLL, p += 2;
    else if (*p == u'l' || *p == u'w') len = kL, ++p;
    else if (*p == u'z') len = kZ, ++p;
    else if (*p == u'j') len = kJ, ++p;
    else if (*p == u't') len = kT, ++p;
    else if (*p == u'L') len = kBigL, ++p;
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') len = kI64, p += 3;
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') len = kI32, p += 3;
    else if (*p == u'I') len = kZ, ++p;

    char16_t conv = *p;
    // The format ended inside a specification: what there is of it is printed, so "50%" gives
    // "50%", and the loop ends.
    if (!conv) {
      sink.Put(specStart, size_t(p - specStart));
      break;
    }
    ++p;

    char spec[48];
    // Puts the length snprintf needs in place of the one parsed: %08I64X becomes %08llX.
    auto numberSpec = [&](const char* lengthMod, char c) {
      std::string s = "%" + flags;
      if (width >= 0) s += std::to_string(width);
      if (precision >= 0) s += "." + std::to_string(precision);
      s += lengthMod;
      s.push_back(c);
      snprintf(spec, sizeof spec, "%s", s.c_str());
    };
    char number[512];
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        bool isSigned = conv == u'd' || conv == u'i';
        numberSpec("ll", char(conv));
        long long value;
        if (len == kLL || len == kI64 || len == kJ) {
          value = va_arg(args, long long);
        } else if (len == kZ || len == kT) {
          long v = va_arg(args, long);
          value = isSigned ? (long long)v : (long long)(unsigned long)v;
        } else {
          // The remaining lengths, l included, are fetched as an int; h and hh then narrow it, so
          // %hu of 65537 prints 1.
          int v = va_arg(args, int);
          if (len == kH) v = isSigned ? (int)(short)v : (int)(unsigned short)v;
          if (len == kHH) v = isSigned ? (int)(signed char)v : (int)(unsigned char)v;
          // Going through unsigned keeps the upper half zero: %x of -1 prints ffffffff, not
          // sixteen f's.
          value = isSigned ? (long long)v : (long long)(unsigned)v;
        }
        int n = snprintf(number, sizeof number, spec, value);
        // snprintf returns the length it wanted, which a large width can push past the buffer; the
        // clamp keeps the read inside it.
        if (n > 0) sink.PutNarrow(number, size_t(n) < sizeof number ? size_t(n) : sizeof number - 1);
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A': {
        if (len == kBigL) {
          numberSpec("L", char(conv));
          long double v = va_arg(args, long double);
          int n = snprintf(number, sizeof number, spec, v);
          if (n > 0) sink.PutNarrow(number, size_t(n) < sizeof number ? size_t(n) : sizeof number - 1);
        } else {
          numberSpec("", char(conv));
          double v = va_arg(args, double);
          int n = snprintf(number, sizeof number, spec, v);
          if (n > 0) sink.PutNarrow(number, size_t(n) < sizeof number ? size_t(n) : sizeof number - 1);
        }
        break;
      }
      case u'p': {
        void* v = va_arg(args, void*);
        int n = snprintf(number, sizeof number, "%p", v);
        if (n > 0) sink.PutNarrow(number, size_t(n));
        break;
      }
      case u'c':
      case u'C': {
        // %c is wide, %C narrow; h and l force either.
        bool narrow = (conv == u'C' && len != kL) || len == kH;
        int v = va_arg(args, int);
        char16_t c = narrow ? char16_t(uint8_t(v)) : char16_t(v);
        size_t pad = width > 1 ? size_t(width - 1) : 0;
        if (!leftAlign) sink.Pad(pad);
        sink.Put(&c, 1);
        if (leftAlign) sink.Pad(pad);
        break;
      }
      case u's':
      case u'S': {
        bool narrow = (conv == u'S' && len != kL) || len == kH;
        // Declared outside the branch because text may point into it until the Put below.
        std::u16string converted;
        const char16_t* text;
        size_t n;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          if (!s) s = "(null)";
          // With a precision, at most that many bytes are looked at, so the narrow text needs no
          // terminator within them.
          size_t bytes = precision >= 0 ? strnlen(s, size_t(precision)) : strlen(s);
          os::MultiByteToWide(os::CP_ACP, s, bytes, converted);
          text = converted.data();
          n = converted.size();
        } else {
          text = va_arg(args, const char16_t*);
          if (!text) text = u"(null)";
          n = Len16(text);
        }
        if (precision >= 0 && n > size_t(precision)) n = size_t(precision);
        // Worked out after the precision cut: %6.2s of "abc" gives four spaces and "ab".
        size_t pad = width > 0 && size_t(width) > n ? size_t(width) - n : 0;
        if (!leftAlign) sink.Pad(pad);
        sink.Put(text, n);
        if (leftAlign) sink.Pad(pad);
        break;
      }
      // The pointer is still taken off the list, so the conversions after it get their own
      // arguments.
      case u'n':
        (void)va_arg(args, void*);  // never written
        break;
      default:
        // Unknown conversion: printed as it stands.
        sink.Put(specStart, size_t(p - specStart));
        break;
    }
  }
  return sink.total;
}

std::u16string FormatWide(const char16_t* format, ...) {
  std::u16string out;
  va_list args;
  va_start(args, format);
  VFormatWide(out, size_t(-1) / 4, format, args);
  va_end(args);
  return out;
}
