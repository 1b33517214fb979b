// printf-style formatting of UTF-16 text with the Windows wide conventions:
// %s takes a UTF-16 string (char16_t*), %S a narrow UTF-8 one; %ls and %hs
// force wide and narrow; %c/%C likewise for characters; %I64d and %lld take
// 64-bit values, %ld is 32 bits as on Windows (LONG, DWORD); numbers and floating point as in C. %n is not supported.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Appends at most maxChars characters to out; returns the characters the
// whole text would have had (so a caller can tell that it was cut).
size_t VFormatWide(std::u16string& out, size_t maxChars, const char16_t* format, va_list args);
std::u16string FormatWide(const char16_t* format, ...);
