// GString: UTF-16 text with a growth step, a code page for narrow
// conversions, a case flag for comparisons and a cached narrow copy.
// GBuffer: a narrow byte string that always keeps two zero bytes after its
// data, so its bytes read as narrow or wide zero-terminated text.
// Neither is synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/gringarray.h"

class GString {
 public:
  static constexpr int32_t kStep = 16;

  GString() = default;
  GString(const char16_t* text, int32_t length = -1);  // NOLINT: implicit on purpose
  GString(const char* bytes, int32_t length, int32_t codePage);
  GString(const std::u16string& text) : GString(text.data(), int32_t(text.size())) {}  // NOLINT
  GString(const GString& other);
  GString(GString&& other) noexcept;
  ~GString();

  static GString FromUtf8(std::string_view text) {
    return GString(text.data(), int32_t(text.size()), 65001);
  }
  // Refers to the caller's text without copying; the first change copies it.
  void Wrap(const char16_t* text);

  GString& operator=(const char16_t* text);
  GString& operator=(const char* text);  // converted in the string's code page
  GString& operator=(const GString& other);
  GString& operator=(GString&& other) noexcept;
  GString& operator=(const std::u16string& text) { return Assign(text.data(), int32_t(text.size())); }

  // Largest n <= byteCount whose bytes convert without an invalid sequence.
  static int32_t ValidMultiByteLength(int32_t byteCount, const char* bytes, int32_t codePage);

  // Comparison: mode -1 uses the left string's case flag, 0 ignores case,
  // anything else is case-sensitive. An empty string sorts first.
  int32_t Compare(const GString& other, int32_t mode = -1) const;
  int32_t Compare(const char16_t* other, int32_t mode = -1) const;
  int32_t CompareNoCase(const char* other) const;
  bool Equals(const char16_t* other) const { return Compare(other, -1) == 0; }
  bool Equals(const GString& other) const { return Compare(other, -1) == 0; }
  bool EndsWithBackslash() const { return m_length > 0 && m_text[m_length - 1] == u'\\'; }

  void Append(const char16_t* text);
  void Append(const char* bytes, int32_t length = -1);
  void Append(const GString& text) { Insert(m_length, text); }
  void InsertChar(int32_t position, char16_t ch);
  void Insert(int32_t position, const GString& text);

  GString Left(int32_t count) const;
  GString Mid(int32_t position) const;
  GString Mid(int32_t start, int32_t count) const;
  int32_t Find(int32_t start, int32_t mode, const GString& needle) const;
  GRingArray<GString> Split(const GString& separator) const;
  GRingArray<GString> Split() const;  // on "->"

  // Zero-terminated narrow text owned by the string, valid until its next
  // change. -1 = the string's own code page; 1200 = the UTF-16 bytes.
  const char* ToMultiByte(int32_t codePage = -1, int32_t* byteCount = nullptr);
  const char* ToUtf8() { return ToMultiByte(65001); }
  // A UTF-8 copy that leaves the cache alone (usable on const strings).
  std::string Utf8() const;
  std::u16string ToU16() const { return std::u16string(Text(), size_t(m_length)); }

  int64_t ToInt64() const;
  static GString FromUInt(uint32_t value);
  static GString FromUInt(uint32_t value, int32_t radix);
  static GString FromInt(int32_t value, int32_t radix = 10);
  static GString FromInt64(int64_t value, int32_t radix = 10);

  const char16_t* Text() const { return m_text ? m_text : u""; }
  int32_t Length() const { return m_length; }
  bool IsEmpty() const { return m_length == 0; }
  int32_t Capacity() const { return m_capacity; }
  bool IsBorrowed() const { return m_borrowed; }
  int32_t CodePage() const { return m_codePage; }
  void SetCodePage(int32_t codePage);
  int32_t CaseSensitive() const { return m_caseSensitive; }
  void SetCaseSensitive(int32_t on) { m_caseSensitive = on; }
  char16_t CharAt(int32_t index) const {
    return index >= 0 && index < m_length ? m_text[index] : u'\0';
  }

  bool operator==(const GString& other) const { return Compare(other, 1) == 0; }

 private:
  GString& Assign(const char16_t* text, int32_t length);
  void InsertUnits(int32_t position, const char16_t* text, int32_t count);
  // Makes room for a text of newLength characters by the allocation rule,
  // keeping the first keep characters. False when memory runs out.
  bool Prepare(int32_t newLength, int32_t keep);
  void Changed();
  void FreeNarrow();
  static std::u16string FromBytes(const char* bytes, int32_t length, int32_t codePage);

  char16_t* m_text = nullptr;
  int32_t m_length = 0;
  int32_t m_step = kStep;
  bool m_borrowed = false;
  bool m_stale = true;
  int32_t m_codePage = 0;
  int32_t m_caseSensitive = 1;
  int32_t m_capacity = 0;
  char* m_narrow = nullptr;
  int32_t m_narrowLength = 0;
  int32_t m_narrowCodePage = 0;  // code page the narrow copy was made in
};

GString operator+(const GString& left, const char16_t* right);
GString operator+(const GString& left, const GString& right);
GString operator+(const GString& left, const char* right);

class GBuffer {
 public:
  static constexpr int32_t kStep = 32;

  GBuffer() = default;
  GBuffer(const void* bytes, int32_t length = -1);  // -1: up to the zero byte
  explicit GBuffer(int32_t size);                    // size zero bytes
  GBuffer(const GBuffer& other);
  GBuffer(GBuffer&& other) noexcept;
  GBuffer& operator=(const GBuffer& other);
  GBuffer& operator=(GBuffer&& other) noexcept;
  ~GBuffer();

  static GBuffer FromString(std::string_view text) {
    return GBuffer(text.data(), int32_t(text.size()));
  }

  void Insert(int32_t position, const void* bytes, int32_t length);
  void InsertFill(int32_t position, uint8_t byte, int32_t count);
  void InsertChar(int32_t position, uint8_t byte) { InsertFill(position, byte, 1); }
  void Append(const GBuffer& other) { Insert(m_length, other.m_data, other.m_length); }
  void Append(const void* bytes, int32_t length) { Insert(m_length, bytes, length); }
  void Append(std::string_view text) { Insert(m_length, text.data(), int32_t(text.size())); }
  void PrependDashes() { Insert(0, "--", 2); }
  GBuffer Left(int32_t count) const;
  GBuffer ToHex(bool upperCase = false) const;
  // Sets the length (new bytes are zero); false when memory runs out.
  bool Resize(int32_t length);
  void Clear();

  const uint8_t* Data() const { return m_data; }
  uint8_t* Data() { return m_data; }
  const char* CStr() const { return m_data ? reinterpret_cast<const char*>(m_data) : ""; }
  std::string_view View() const { return {CStr(), size_t(m_length)}; }
  int32_t Length() const { return m_length; }
  int32_t Capacity() const { return m_capacity; }
  bool IsEmpty() const { return m_length == 0; }
  bool operator==(const GBuffer& other) const { return View() == other.View(); }

 private:
  bool Allocate(int32_t newLength, int32_t keep);

  uint8_t* m_data = nullptr;
  int32_t m_length = 0;
  int32_t m_capacity = 0;
  int32_t m_step = kStep;
  bool m_borrowed = false;
};

GBuffer MultipartContentType(const GBuffer& boundary);
