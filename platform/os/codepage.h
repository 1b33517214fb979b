// Conversions between UTF-16 and narrow code pages (iconv underneath).
// Code page 0 is the process's "ANSI" code page, UTF-8 unless changed.
#pragma once

#include <cstddef>
#include <string>

namespace os {

constexpr int CP_ACP = 0;
constexpr int CP_UTF16LE = 1200;
constexpr int CP_UTF8 = 65001;

int AnsiCodePage();
void SetAnsiCodePage(int codePage);
// True when conversions in this code page are available.
bool CodePageSupported(int codePage);

// Converts narrow bytes to UTF-16. Stops at the first byte sequence that is
// not valid in the code page (an incomplete character at the end included);
// *consumed, when given, receives the number of bytes converted.
// Returns false when the code page is unknown.
bool MultiByteToWide(int codePage, const char* bytes, size_t length, std::u16string& out,
                     size_t* consumed = nullptr);

// Converts UTF-16 to narrow bytes; characters the code page cannot hold
// become '?'. Returns false when the code page is unknown.
bool WideToMultiByte(int codePage, const char16_t* text, size_t length, std::string& out);

// Convenience for UTF-8 <-> UTF-16.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace os
