/*
 * Implements GString, a UTF-16 string, and GBuffer, a byte buffer; both either own a malloc'ed
 * block or borrow outside memory, told apart by m_borrowed. Changes to a string's text go mostly
 * through Assign and InsertUnits, which allocate, keep the terminator and then call Changed.
 * Changed discards the narrow copy that ToMultiByte caches. Bytes enter through FromBytes, which
 * converts them by code page. Substrings, searches and number conversions are built on these parts
 * and return new objects or plain values.
 */
#include "base/gstring.h"

#include <cstdlib>
#include <cstring>

#include "platform/os/codepage.h"

namespace {

int32_t Length16(const char16_t* text) {
  if (!text) return 0;
  int32_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Folds A to Z only; other letters, accented ones included, must match exactly even when case is
// ignored.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// Callers may rely on the sign only. Ignoring case, the result is a difference of units, and a
// missing unit counts as 0: "abc" against "ABCD" gives -100, the value of 'd'. With case it is -1,
// 0 or 1.
int32_t CompareUnits(const char16_t* a, int32_t na, const char16_t* b, int32_t nb, bool ignoreCase) {
  if (na == 0 || nb == 0) return na == nb ? 0 : (na == 0 ? -1 : 1);
  int32_t n = na < nb ? na : nb;
  for (int32_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (ignoreCase) {
      x = FoldAscii(x);
      y = FoldAscii(y);
      if (x != y) return int32_t(x) - int32_t(y);
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (na == nb) return 0;
  if (ignoreCase) return na < nb ? -int32_t(FoldAscii(b[n])) : int32_t(FoldAscii(a[n]));
  return na < nb ? -1 : 1;
}

const char16_t kDigits[] = u"0123456789abcdefghijklmnopqrstuvwxyz";

// Writes digits from the end of the buffer backwards: 255 in radix 16 puts 'f' at 70 and at 69,
// and the text starts at 69. The radix must be 2 to 36, which the callers ensure.
GString UnsignedText(uint64_t value, int32_t radix, bool negative) {
  char16_t buffer[72];  // 64 binary digits, a sign and the terminator
  int32_t pos = 71;
  buffer[pos] = 0;
  // Runs at least once, so that 0 gives "0" and not an empty text.
  do {
    buffer[--pos] = kDigits[value % uint64_t(radix)];
    value /= uint64_t(radix);
  } while (value != 0);
  if (negative) buffer[--pos] = u'-';
  return GString(buffer + pos, 71 - pos);
}

}  // namespace

// ---- construction -------------------------------------------------------

GString::GString(const char16_t* text, int32_t length) {
  if (!text) return;
  if (length < 0) length = Length16(text);
  Assign(text, length);
}

// For code page 1200 `length` counts 16-bit units, for others bytes; a negative length means up to
// the terminator. Counted 1200 input keeps zero units, while the other pages are cut at the first
// zero.
std::u16string GString::FromBytes(const char* bytes, int32_t length, int32_t codePage) {
  std::u16string out;
  if (codePage == 1200) {
    if (!bytes) return out;
    if (length < 0) {
      // Up to a zero unit; the bytes need not be aligned.
      for (int32_t i = 0;; ++i) {
        char16_t u = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
        if (!u) break;
        out.push_back(u);
      }
    } else {
      for (int32_t i = 0; i < length; ++i)
        out.push_back(char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8)));
    }
    return out;
  }
  if (length == 0 || !bytes || bytes[0] == 0) return out;
  if (length < 0) length = int32_t(strlen(bytes));
  size_t consumed = 0;
  os::MultiByteToWide(codePage, bytes, size_t(length), out, &consumed);
  size_t zero = out.find(char16_t(0));
  if (zero != std::u16string::npos) out.resize(zero);
  return out;
}

GString::GString(const char* bytes, int32_t length, int32_t codePage) : m_codePage(codePage) {
  std::u16string text = FromBytes(bytes, length, codePage);
  if (!text.empty()) Assign(text.data(), int32_t(text.size()));
}

GString::GString(const GString& other) { *this = other; }

GString::GString(GString&& other) noexcept { *this = std::move(other); }

GString::~GString() {
  // Borrowed text belongs to whoever passed it to Wrap.
  if (!m_borrowed) free(m_text);
  FreeNarrow();
}

// Points at the caller's text without copying it, so that text must outlive this string or its
// next change. The const_cast is for storage only: the functions that change text switch to a
// buffer of their own while m_borrowed is set.
void GString::Wrap(const char16_t* text) {
  if (!m_borrowed) free(m_text);
  FreeNarrow();
  m_text = const_cast<char16_t*>(text);
  m_borrowed = text != nullptr;
  m_capacity = 0;
  m_codePage = 0;
  m_length = Length16(text);
  m_stale = true;
}

// Returns how many bytes the converter reports as consumed, or 0 when the conversion fails.
int32_t GString::ValidMultiByteLength(int32_t byteCount, const char* bytes, int32_t codePage) {
  if (byteCount <= 0 || !bytes) return 0;
  std::u16string out;
  size_t consumed = 0;
  if (!os::MultiByteToWide(codePage, bytes, size_t(byteCount), out, &consumed)) return 0;
  return int32_t(consumed);
}

// ---- allocation ---------------------------------------------------------

void GString::FreeNarrow() {
  free(m_narrow);
  m_narrow = nullptr;
  m_narrowLength = 0;
}

// Must follow a change of text or code page, or ToMultiByte would hand out the old bytes. It also
// ends the life of pointers that ToMultiByte returned earlier.
void GString::Changed() {
  m_stale = true;
  FreeNarrow();
}

// Makes an owned buffer with room for newLength units and the terminator, carrying over the first
// `keep` units. It does not set the length or the terminator. On failure the old text is
// untouched.
bool GString::Prepare(int32_t newLength, int32_t keep) {
  if (m_step <= 0) m_step = kStep;
  // A buffer is reused only if it is large enough and not more than about one step too large, so a
  // much shorter text also moves to a smaller one.
  if (!m_borrowed && m_text && newLength + 1 < m_capacity && newLength + 1 >= m_capacity - m_step)
    return true;
  // Rounds up to a multiple of the step that is above newLength + 1. With a step of 16, a length
  // of 20 gives 16 * (37 / 16) = 32 units. It is 64-bit so that the limit below sees the true
  // size.
  int64_t capacity = int64_t(m_step) * ((int64_t(newLength) + 1 + m_step) / m_step);
  if (capacity > INT32_MAX / 2) return false;
  auto* fresh = static_cast<char16_t*>(malloc(size_t(capacity) * sizeof(char16_t)));
  if (!fresh) return false;
  if (keep > 0 && m_text) memcpy(fresh, m_text, size_t(keep) * sizeof(char16_t));
  if (!m_borrowed) free(m_text);
  m_text = fresh;
  m_borrowed = false;
  m_capacity = int32_t(capacity);
  return true;
}

GString& GString::Assign(const char16_t* text, int32_t length) {
  if (length <= 0 || !text) {
    // A terminator must not be written into borrowed text, so the pointer is dropped; an owned
    // buffer is kept for later use.
    if (m_borrowed) {
      m_text = nullptr;
      m_borrowed = false;
      m_capacity = 0;
    } else if (m_text) {
      m_text[0] = 0;
    }
    m_length = 0;
    Changed();
    return *this;
  }
  // The source may lie inside our own buffer.
  std::u16string copy;
  // Prepare may free the buffer the source points into, so such a source is copied first.
  if (m_text && text >= m_text && text < m_text + m_length + 1) {
    copy.assign(text, size_t(length));
    text = copy.data();
  }
  if (!Prepare(length, 0)) return *this;
  memcpy(m_text, text, size_t(length) * sizeof(char16_t));
  m_text[length] = 0;
  m_length = length;
  Changed();
  return *this;
}

// Opens a gap of `count` units at `position` and fills it. The position must lie in 0 to m_length;
// the public callers clamp it. Inserting "cd" at 2 into "abef" moves "ef" to 4 and writes "cd" at
// 2.
void GString::InsertUnits(int32_t position, const char16_t* text, int32_t count) {
  if (count <= 0 || !text) return;
  std::u16string copy;
  if (m_text && text >= m_text && text < m_text + m_length + 1) {
    copy.assign(text, size_t(count));
    text = copy.data();
  }
  int32_t newLength = m_length + count;
  char16_t* old = m_text;
  bool wasBorrowed = m_borrowed;
  if (!m_borrowed && m_text && newLength + 1 < m_capacity && newLength + 1 >= m_capacity - m_step) {
    memmove(m_text + position + count, m_text + position,
            size_t(m_length - position) * sizeof(char16_t));
  } else {
    // New buffer: copy the head, leave a gap, copy the tail from the old text.
    std::u16string tail(old ? old + position : u"", size_t(m_length - position));
    m_borrowed = false;
    // Borrowed text must not be freed; free ignores the null that stands in for it.
    char16_t* keepOld = wasBorrowed ? nullptr : old;
    m_text = nullptr;
    int64_t capacity = int64_t(m_step) * ((int64_t(newLength) + 1 + m_step) / m_step);
    auto* fresh = static_cast<char16_t*>(malloc(size_t(capacity) * sizeof(char16_t)));
    if (!fresh) {
      // Puts the old text back, so that a failed insert leaves the string as it was.
      m_text = old;
      m_borrowed = wasBorrowed;
      return;
    }
    if (position > 0) memcpy(fresh, old, size_t(position) * sizeof(char16_t));
    memcpy(fresh + position + count, tail.data(), tail.size() * sizeof(char16_t));
    free(keepOld);
    m_text = fresh;
    m_capacity = int32_t(capacity);
  }
  memcpy(m_text + position, text, size_t(count) * sizeof(char16_t));
  m_length = newLength;
  m_text[m_length] = 0;
  Changed();
}

// ---- assignment ---------------------------------------------------------

GString& GString::operator=(const char16_t* text) {
  if (text && text == m_text) return *this;
  return Assign(text, Length16(text));
}

GString& GString::operator=(const char* text) {
  // Reading its own narrow copy back could lose characters that the code page cannot hold.
  if (text && text == m_narrow) return *this;
  std::u16string converted = FromBytes(text, -1, m_codePage);
  return Assign(converted.data(), int32_t(converted.size()));
}

GString& GString::operator=(const GString& other) {
  if (this == &other) return *this;
  m_codePage = other.m_codePage;
  m_caseSensitive = other.m_caseSensitive;
  // Settings are taken over along with the text, even when the other string is empty.
  m_step = other.m_step > 0 ? other.m_step : kStep;
  // A copy always owns its text, even of a wrapped string.
  return Assign(other.m_text, other.m_length);
}

GString& GString::operator=(GString&& other) noexcept {
  if (this == &other) return *this;
  if (!m_borrowed) free(m_text);
  FreeNarrow();
  m_text = other.m_text;
  m_length = other.m_length;
  m_step = other.m_step;
  // A moved wrapper still borrows, so the outside text must now outlive this string. The narrow
  // copy is not taken along but made again when asked for.
  m_borrowed = other.m_borrowed;
  m_stale = true;
  m_codePage = other.m_codePage;
  m_caseSensitive = other.m_caseSensitive;
  m_capacity = other.m_capacity;
  // Leaves the source as an empty string that owns nothing, so its destructor cannot free the text
  // a second time.
  other.m_text = nullptr;
  other.m_length = 0;
  other.m_capacity = 0;
  other.m_borrowed = false;
  other.FreeNarrow();
  other.m_stale = true;
  return *this;
}

// Affects later conversions only; the wide text is not converted.
void GString::SetCodePage(int32_t codePage) {
  if (codePage != m_codePage) {
    m_codePage = codePage;
    Changed();
  }
}

// ---- comparison ---------------------------------------------------------

int32_t GString::Compare(const GString& other, int32_t mode) const {
  // Mode 0 ignores ASCII case, -1 follows the string's own setting and other values compare
  // exactly.
  bool ignoreCase = mode == 0 || (mode == -1 && m_caseSensitive == 0);
  return CompareUnits(Text(), m_length, other.Text(), other.m_length, ignoreCase);
}

int32_t GString::Compare(const char16_t* other, int32_t mode) const {
  bool ignoreCase = mode == 0 || (mode == -1 && m_caseSensitive == 0);
  return CompareUnits(Text(), m_length, other ? other : u"", Length16(other), ignoreCase);
}

int32_t GString::CompareNoCase(const char* other) const {
  std::u16string converted = FromBytes(other, -1, m_codePage);
  return CompareUnits(Text(), m_length, converted.data(), int32_t(converted.size()), true);
}

// ---- changing -----------------------------------------------------------

void GString::Append(const char16_t* text) {
  if (!text) return;
  InsertUnits(m_length, text, Length16(text));
}

void GString::Append(const char* bytes, int32_t length) {
  std::u16string converted = FromBytes(bytes, length, m_codePage);
  InsertUnits(m_length, converted.data(), int32_t(converted.size()));
}

void GString::InsertChar(int32_t position, char16_t ch) {
  // A zero unit would end the text early for readers that go by the terminator.
  if (ch == 0) return;
  // Negative positions count from the end: -1 in a text of five units becomes 4, in front of the
  // last unit. What still lies outside is clamped.
  if (position < 0) position += m_length;
  if (position < 0) position = 0;
  if (position > m_length) position = m_length;
  InsertUnits(position, &ch, 1);
}

void GString::Insert(int32_t position, const GString& text) {
  if (text.IsEmpty()) return;
  if (position < 0) position += m_length;
  if (position < 0) position = 0;
  if (position > m_length) position = m_length;
  InsertUnits(position, text.Text(), text.m_length);
}

GString operator+(const GString& left, const char16_t* right) {
  GString result(left);
  result.Append(right);
  return result;
}

GString operator+(const GString& left, const GString& right) {
  GString result(left);
  result.Append(right);
  return result;
}

// The bytes are converted with the code page that the result has copied from `left`.
GString operator+(const GString& left, const char* right) {
  GString result(left);
  result.Append(right);
  return result;
}

// ---- substrings ---------------------------------------------------------

namespace {
// Copies the settings as well, so that a piece compares and converts like its source. The caller
// must pass a range inside the text.
GString Piece(const GString& source, int32_t start, int32_t count) {
  GString piece(source.Text() + start, count);
  piece.SetCodePage(source.CodePage());
  piece.SetCaseSensitive(source.CaseSensitive());
  return piece;
}
}  // namespace

GString GString::Left(int32_t count) const {
  // A negative count means the whole text, unlike GBuffer::Left, which returns nothing for it.
  if (count < 0 || count > m_length) count = m_length;
  return Piece(*this, 0, count);
}

GString GString::Mid(int32_t position) const {
  // Mid(-2) of "hello" starts at 3 and gives "lo"; a start outside the text gives an empty piece.
  if (position < 0) position += m_length;
  if (position < 0 || position >= m_length) return Piece(*this, 0, 0);
  return Piece(*this, position, m_length - position);
}

GString GString::Mid(int32_t start, int32_t count) const {
  if (start < 0) start += m_length;
  if (count == 0 || start < 0 || start >= m_length) return Piece(*this, 0, 0);
  // Compared with the units that are left, because start + count could overflow.
  if (count < 0 || count > m_length - start) count = m_length - start;
  return Piece(*this, start, count);
}

int32_t GString::Find(int32_t start, int32_t mode, const GString& needle) const {
  const int32_t n = needle.m_length;
  if (n == 0) return -1;
  // The number of places where the needle can start: 4 for "abc" in "abcabc".
  const int32_t last = m_length - n + 1;
  if (last <= 0) return -1;
  // A negative start counts back from the places where a match can begin, not from the text's end.
  // In that example -1 becomes 3, the last possible match.
  if (start < 0) start += last;
  if (start < 0) start = 0;
  bool ignoreCase = mode == 0 || (mode == -1 && m_caseSensitive == 0);
  const char16_t* hay = Text();
  const char16_t* pin = needle.Text();
  for (int32_t p = start; p < last; ++p) {
    int32_t k = 0;
    for (; k < n; ++k) {
      char16_t a = hay[p + k], b = pin[k];
      if (ignoreCase ? FoldAscii(a) != FoldAscii(b) : a != b) break;
    }
    if (k == n) return p;
  }
  return -1;
}

GRingArray<GString> GString::Split(const GString& separator) const {
  GRingArray<GString> pieces;
  if (IsEmpty() || separator.IsEmpty()) return pieces;
  int32_t p = 0;
  for (;;) {
    // The separator is matched with case, whatever the string's setting. Neighbouring separators
    // give an empty piece: "a,,b" splits into "a", "" and "b".
    int32_t q = Find(p, 1, separator);
    if (q < 0) {
      pieces.PushBack(Mid(p, m_length - p));  // empty when the text ends with the separator
      break;
    }
    pieces.PushBack(Mid(p, q - p));
    p = q + separator.m_length;
  }
  return pieces;
}

GRingArray<GString> GString::Split() const { return Split(GString(u"->")); }

// ---- narrow copies ------------------------------------------------------

const char* GString::ToMultiByte(int32_t codePage, int32_t* byteCount) {
  if (m_length == 0) return "";
  if (codePage == -1) codePage = m_codePage;
  if (codePage == 1200) {
    if (byteCount) *byteCount = m_length * 2;
    // The stored text is handed out directly, without a copy.
    return reinterpret_cast<const char*>(m_text);
  }
  if (m_stale || !m_narrow || m_narrowCodePage != codePage) {
    FreeNarrow();
    std::string narrow;
    os::WideToMultiByte(codePage, m_text, size_t(m_length), narrow);
    m_narrow = static_cast<char*>(malloc(narrow.size() + 1));
    if (!m_narrow) return "";
    memcpy(m_narrow, narrow.data(), narrow.size());
    m_narrow[narrow.size()] = 0;
    m_narrowLength = int32_t(narrow.size());
    m_narrowCodePage = codePage;
    m_stale = false;
  }
  if (byteCount) *byteCount = m_narrowLength;
  return m_narrow;
}

// Converts afresh and leaves the cached copy alone, which lets it be const.
std::string GString::Utf8() const {
  std::string out;
  os::WideToMultiByte(65001, Text(), size_t(m_length), out);
  return out;
}

// ---- numbers ------------------------------------------------------------

int64_t GString::ToInt64() const {
  if (m_length == 0) return 0;
  const char16_t* t = m_text;
  // Stays -1 for decimal; otherwise it is the index of the first hexadecimal digit. "0x1F" gives
  // 31, and "#ff" and "&HFF" both give 255.
  int32_t i = -1;
  if (m_length >= 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
    i = 2;
  } else if (t[0] == u'#' || t[0] == u'&') {
    i = (m_length >= 2 && (t[1] == u'h' || t[1] == u'H')) ? 2 : 1;
  }
  // Unsigned, so that too many digits wrap modulo 2^64 instead of overflowing a signed value.
  uint64_t value = 0;
  if (i >= 0) {
    for (; i < m_length; ++i) {
      char16_t c = t[i];
      int digit;
      if (c >= u'0' && c <= u'9')
        digit = c - u'0';
      else if (c >= u'a' && c <= u'f')
        digit = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F')
        digit = c - u'A' + 10;
      else
        break;
      value = value * 16 + uint64_t(digit);
    }
    return int64_t(value);
  }
  i = 0;
  bool negative = false;
  if (t[0] == u'-') negative = true, i = 1;
  // Stops at the first other character: "12ab" gives 12, and a leading space or '+' gives 0.
  for (; i < m_length && t[i] >= u'0' && t[i] <= u'9'; ++i) value = value * 10 + uint64_t(t[i] - u'0');
  return int64_t(negative ? uint64_t(0) - value : value);
}

GString GString::FromUInt(uint32_t value) { return UnsignedText(value, 10, false); }

GString GString::FromUInt(uint32_t value, int32_t radix) {
  if (radix < 2 || radix > 36) radix = 10;
  return UnsignedText(value, radix, false);
}

GString GString::FromInt(int32_t value, int32_t radix) {
  if (radix < 2 || radix > 36) radix = 10;
  // Widened to 64 bits before the negation, so that INT32_MIN has a magnitude too: -5 becomes 5
  // with a sign. In radix 16, -1 is written as "ffffffff".
  if (radix == 10 && value < 0) return UnsignedText(uint64_t(0) - uint64_t(int64_t(value)), 10, true);
  // Other radixes write the two's-complement bits, as the C run time does.
  return UnsignedText(uint32_t(value), radix, false);
}

GString GString::FromInt64(int64_t value, int32_t radix) {
  if (radix < 2 || radix > 36) radix = 10;
  // The magnitude of INT64_MIN only fits unsigned.
  if (radix == 10 && value < 0) return UnsignedText(uint64_t(0) - uint64_t(value), 10, true);
  return UnsignedText(uint64_t(value), radix, false);
}

// ---- GBuffer ------------------------------------------------------------

bool GBuffer::Allocate(int32_t newLength, int32_t keep) {
  if (m_step <= 0) m_step = kStep;
  // The capacity comes out at newLength + 2 or more, which leaves room for two zero bytes after
  // the data. The bytes can then be read as a terminated narrow or wide text.
  int64_t capacity = int64_t(m_step) * ((int64_t(newLength) + 1 + m_step) / m_step);
  if (capacity > INT32_MAX) return false;
  auto* fresh = static_cast<uint8_t*>(calloc(size_t(capacity), 1));
  if (!fresh) return false;
  if (keep > 0 && m_data) memcpy(fresh, m_data, size_t(keep));
  if (!m_borrowed) free(m_data);
  m_data = fresh;
  m_capacity = int32_t(capacity);
  m_borrowed = false;
  return true;
}

GBuffer::GBuffer(const void* bytes, int32_t length) {
  if (!bytes) return;
  // A negative length means a zero-terminated string.
  if (length < 0) length = int32_t(strlen(static_cast<const char*>(bytes)));
  if (length == 0 || !Allocate(length, 0)) return;
  memcpy(m_data, bytes, size_t(length));
  m_length = length;
}

GBuffer::GBuffer(int32_t size) {
  // Allocate returns zeroed memory, so the new bytes are 0.
  if (size <= 0 || !Allocate(size, 0)) return;
  m_length = size;
}

GBuffer::GBuffer(const GBuffer& other) { *this = other; }

GBuffer::GBuffer(GBuffer&& other) noexcept { *this = std::move(other); }

GBuffer& GBuffer::operator=(const GBuffer& other) {
  if (this == &other) return *this;
  Clear();
  // Set after Clear, which resets the step.
  m_step = other.m_step > 0 ? other.m_step : kStep;
  if (other.m_length > 0 && Allocate(other.m_length, 0)) {
    memcpy(m_data, other.m_data, size_t(other.m_length));
    m_length = other.m_length;
  }
  return *this;
}

GBuffer& GBuffer::operator=(GBuffer&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  m_data = other.m_data;
  m_length = other.m_length;
  m_capacity = other.m_capacity;
  m_step = other.m_step;
  m_borrowed = other.m_borrowed;
  other.m_data = nullptr;
  other.m_length = other.m_capacity = 0;
  other.m_borrowed = false;
  return *this;
}

GBuffer::~GBuffer() { Clear(); }

void GBuffer::Clear() {
  if (!m_borrowed) free(m_data);
  m_data = nullptr;
  m_length = m_capacity = 0;
  m_borrowed = false;
  m_step = kStep;
}

void GBuffer::Insert(int32_t position, const void* bytes, int32_t length) {
  if (!bytes || length <= 0) return;
  if (position < 0) position += m_length;
  if (position < 0) position = 0;
  if (position > m_length) position = m_length;
  std::string copy;
  const auto* src = static_cast<const uint8_t*>(bytes);
  // The source may lie in this buffer, which is about to be moved or freed.
  if (m_data && src >= m_data && src < m_data + m_capacity) {
    copy.assign(reinterpret_cast<const char*>(src), size_t(length));
    src = reinterpret_cast<const uint8_t*>(copy.data());
  }
  int32_t newLength = m_length + length;
  if (newLength < m_length) return;  // overflow
  // Keeps the two spare bytes: the buffer is used as it is only if newLength + 2 fits.
  if (!m_data || m_borrowed || newLength + 1 >= m_capacity) {
    if (!Allocate(newLength, m_length)) return;
  }
  memmove(m_data + position + length, m_data + position, size_t(m_length - position));
  memcpy(m_data + position, src, size_t(length));
  m_length = newLength;
  m_data[m_length] = 0;
  m_data[m_length + 1] = 0;
}

void GBuffer::InsertFill(int32_t position, uint8_t byte, int32_t count) {
  if (count <= 0) return;
  std::string fill(static_cast<size_t>(count), static_cast<char>(byte));
  Insert(position, fill.data(), count);
}

GBuffer GBuffer::Left(int32_t count) const {
  if (count > m_length) count = m_length;
  if (count <= 0) return GBuffer();
  return GBuffer(m_data, count);
}

GBuffer GBuffer::ToHex(bool upperCase) const {
  static const char lower[] = "0123456789abcdef";
  static const char upper[] = "0123456789ABCDEF";
  const char* digits = upperCase ? upper : lower;
  std::string hex;
  hex.reserve(size_t(m_length) * 2);
  for (int32_t i = 0; i < m_length; ++i) {
    // High half first: 0xAF gives "af".
    hex.push_back(digits[m_data[i] >> 4]);
    hex.push_back(digits[m_data[i] & 15]);
  }
  return GBuffer(hex.data(), int32_t(hex.size()));
}

bool GBuffer::Resize(int32_t length) {
  if (length < 0) return false;
  if (length == m_length) return true;
  if (length < m_length) {
    m_length = length;
    if (m_data) {
      m_data[m_length] = 0;
      m_data[m_length + 1] = 0;
    }
    return true;
  }
  if (!m_data || m_borrowed || length + 1 >= m_capacity) {
    if (!Allocate(length, m_length)) return false;
  }
  // The added bytes are cleared here because a buffer that was shrunk before may still hold old
  // data there. The extra 2 are the zeros after the end.
  memset(m_data + m_length, 0, size_t(length - m_length) + 2);
  m_length = length;
  return true;
}

GBuffer MultipartContentType(const GBuffer& boundary) {
  GBuffer type("multipart/form-data; boundary=");
  // The boundary is added as it stands, without quotes or a line end.
  type.Append(boundary);
  return type;
}
