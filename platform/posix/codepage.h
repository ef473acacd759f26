// The stand-in's character sets: Windows-1252 (its ANSI code page), UTF-8 and UTF-16.
//
// UTF-8 is that of the host's file names and of the registry files, UTF-16
// that of the wide API.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace zen::posix {

// CP_ACP and 1252 both name the stand-in's ANSI code page.
bool isAnsiCodePage(UINT codePage);

// Windows-1252 <-> UTF-16, one code unit per byte.
char16_t cp1252ToUtf16(unsigned char c);
// 0 when the code unit has no Windows-1252 byte.
unsigned char utf16ToCp1252(char16_t u);

// Letter case of Windows-1252 (A..Z, the Latin-1 capitals but the
// multiplication sign, and S, OE, Z caron and Y diaeresis at 0x8A..0x9F).
// Names that Windows compares without case (DDE services, registry keys and
// values) are compared in their lower-case form.
unsigned char cp1252Lower(unsigned char c);
unsigned char cp1252Upper(unsigned char c);
std::string cp1252LowerCase(std::string_view text);
bool equalsIgnoringCp1252Case(std::string_view a, std::string_view b);

// UTF-8 and UTF-16 one code point at a time.
void appendUtf8(char32_t codePoint, std::string& out);
void appendUtf16(char32_t codePoint, std::u16string& out);
// The UTF-8 sequence at s[0..length): its code point and its length, or 0
// when it is malformed (cut short, overlong, a surrogate, beyond U+10FFFF).
size_t decodeUtf8Sequence(const unsigned char* s, size_t length, char32_t& codePoint);

// A Linux file name in UTF-16: UTF-8 where it decodes as such, else byte by
// byte as Windows-1252, so that every name has a faithful form. The wide
// environment reads the host's values the same way.
void appendFileNameUtf16(const char* name, size_t length, std::u16string& out);

// UTF-16 in UTF-8, as a wide file name becomes a host one; false (and `out`
// as it was) for a lone surrogate, which no UTF-8 name can hold.
bool utf16ToUtf8(std::u16string_view text, std::string& out);

}  // namespace zen::posix
