// UTF-16 text inside the modules, UTF-8 or a Windows code page at the edges.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vt4::platform {

// Well-formed UTF-8 from UTF-16; unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view s);
// UTF-16 from UTF-8; invalid sequences become U+FFFD, so any byte string converts.
std::u16string FromUtf8(std::string_view s);

// Windows code page numbers (65001, 1252, 949, 932 ...) through iconv; 0 and 3 (the system's
// and the thread's ANSI page) mean AnsiCodePage(). False for an unknown page or text the page
// cannot represent; |out| is then left empty.
bool CodePageKnown(uint32_t code_page);
bool ToCodePage(std::u16string_view s, uint32_t code_page, std::string* out);
bool FromCodePage(std::string_view s, uint32_t code_page, std::u16string* out);

// The process's "ANSI code page". By default the charset of the LC_CTYPE locale (the service
// takes it from its environment at start, setlocale(LC_CTYPE, "")): 65001 for UTF-8 and for
// the C/POSIX locale, 949 for EUC-KR, 1252 for CP1252 ... SetAnsiCodePage names a page
// instead (a setting, for services whose unit runs under the C locale), 0 goes back to the
// locale's; false, and nothing changed, for an unknown page.
uint32_t AnsiCodePage();
bool SetAnsiCodePage(uint32_t code_page);
// The code page of a locale charset name as nl_langinfo(CODESET) spells it; 65001 when unknown.
uint32_t CodePageOfCharset(std::string_view charset);
void SetAnsiCodePageForTesting(uint32_t code_page);
// Lossy conversions through the ANSI code page; bytes that do not convert become '?' / U+FFFD.
std::string ToAnsi(std::u16string_view s);
std::u16string FromAnsi(std::string_view s);

// A..Z only, as the system compares names.
char16_t LowerAscii(char16_t c);
std::u16string LowerAscii(std::u16string_view s);
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b);

// Small literal helper for tests and messages: ASCII/UTF-8 literal to UTF-16.
inline std::u16string U16(std::string_view utf8) { return FromUtf8(utf8); }

}  // namespace vt4::platform
