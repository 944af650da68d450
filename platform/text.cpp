#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace vt4::platform {

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint32_t c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    int len = (c >= 0xC2 && c <= 0xDF)   ? 2
              : (c >= 0xE0 && c <= 0xEF) ? 3
              : (c >= 0xF0 && c <= 0xF4) ? 4
                                         : 0;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

namespace {

const char* IconvName(uint32_t cp) {
  switch (cp) {
    case 65001:
      return "UTF-8";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 20127:
      return "ASCII";
    case 437:
      return "CP437";
    case 850:
      return "CP850";
    case 866:
      return "CP866";
    case 874:
      return "CP874";
    case 932:
      return "CP932";
    case 936:
      return "GBK";
    case 949:
      return "CP949";
    case 950:
      return "BIG5";
    case 1250:
      return "CP1250";
    case 1251:
      return "CP1251";
    case 1252:
      return "CP1252";
    case 1253:
      return "CP1253";
    case 1254:
      return "CP1254";
    case 1255:
      return "CP1255";
    case 1256:
      return "CP1256";
    case 1257:
      return "CP1257";
    case 1258:
      return "CP1258";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
      return "EUC-JP";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 28591:
      return "ISO-8859-1";
    case 28592:
      return "ISO-8859-2";
    case 28593:
      return "ISO-8859-3";
    case 28594:
      return "ISO-8859-4";
    case 28595:
      return "ISO-8859-5";
    case 28596:
      return "ISO-8859-6";
    case 28597:
      return "ISO-8859-7";
    case 28598:
      return "ISO-8859-8";
    case 28599:
      return "ISO-8859-9";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    default:
      return nullptr;
  }
}

// One conversion through iconv; false when the text does not convert.
bool Convert(const char* to, const char* from, const char* in, size_t in_len, std::string* out) {
  out->clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->resize(in_len * 4 + 16);
  char* src = const_cast<char*>(in);
  size_t src_left = in_len;
  char* dst = out->data();
  size_t dst_left = out->size();
  bool ok = true;
  while (src_left > 0) {
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        size_t used = out->size() - dst_left;
        out->resize(out->size() * 2);
        dst = out->data() + used;
        dst_left = out->size() - used;
        continue;
      }
      ok = false;
      break;
    }
  }
  if (ok && iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) ok = false;
  if (ok)
    out->resize(out->size() - dst_left);
  else
    out->clear();
  iconv_close(cd);
  return ok;
}

std::atomic<uint32_t> g_ansi{0};  // 0: not chosen yet

// The system's (CP_ACP) and the thread's (CP_THREAD_ACP) ANSI page, as requests may name them.
uint32_t Resolve(uint32_t cp) { return cp == 0 || cp == 3 ? AnsiCodePage() : cp; }

uint32_t LocaleCodePage() {
  const uint32_t cp = CodePageOfCharset(nl_langinfo(CODESET));
  return CodePageKnown(cp) ? cp : 65001;
}

}  // namespace

uint32_t CodePageOfCharset(std::string_view charset) {
  std::string s;
  for (char c : charset)
    if (c != '-' && c != '_')
      s.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  // The C/POSIX locale's ASCII stays UTF-8: bytes above 127 are read as they always were.
  if (s == "UTF8" || s == "ANSIX3.41968" || s == "ASCII" || s.empty()) return 65001;
  // Windows' page for Korean is 949 (a superset of EUC-KR with the same bytes for all of
  // EUC-KR's characters).
  if (s == "EUCKR" || s == "CP949" || s == "UHC") return 949;
  if (s == "EUCJP") return 20932;
  if (s == "SHIFTJIS" || s == "SJIS") return 932;
  if (s == "GB2312" || s == "GBK") return 936;
  if (s == "GB18030") return 54936;
  if (s == "BIG5" || s == "BIG5HKSCS") return 950;
  if (s == "KOI8R") return 20866;
  if (s == "KOI8U") return 21866;
  if (s == "TIS620") return 874;
  if (s.rfind("ISO8859", 0) == 0) {
    const int part = atoi(s.c_str() + 7);
    if ((part >= 1 && part <= 9) || part == 13 || part == 15) return 28590 + part;
  }
  if (s.rfind("CP", 0) == 0) return static_cast<uint32_t>(atoi(s.c_str() + 2));
  return 65001;
}

bool CodePageKnown(uint32_t cp) { return cp == 0 || cp == 3 || IconvName(cp) != nullptr; }

bool ToCodePage(std::u16string_view s, uint32_t cp, std::string* out) {
  out->clear();
  cp = Resolve(cp);
  if (cp == 65001) {
    *out = ToUtf8(s);
    return true;
  }
  const char* name = IconvName(cp);
  if (!name) return false;
  return Convert(name, "UTF-16LE", reinterpret_cast<const char*>(s.data()), s.size() * 2, out);
}

bool FromCodePage(std::string_view s, uint32_t cp, std::u16string* out) {
  out->clear();
  cp = Resolve(cp);
  if (cp == 65001) {
    *out = FromUtf8(s);
    return true;
  }
  const char* name = IconvName(cp);
  if (!name) return false;
  std::string bytes;
  if (!Convert("UTF-16LE", name, s.data(), s.size(), &bytes)) return false;
  out->resize(bytes.size() / 2);
  memcpy(out->data(), bytes.data(), out->size() * 2);
  return true;
}

uint32_t AnsiCodePage() {
  uint32_t cp = g_ansi.load(std::memory_order_relaxed);
  if (cp == 0) {
    uint32_t expected = 0;
    g_ansi.compare_exchange_strong(expected, LocaleCodePage());
    cp = g_ansi.load();
  }
  return cp;
}

bool SetAnsiCodePage(uint32_t cp) {
  if (cp == 0) {
    g_ansi.store(LocaleCodePage());
    return true;
  }
  if (cp == 3 || !CodePageKnown(cp)) return false;
  g_ansi.store(cp);
  return true;
}

void SetAnsiCodePageForTesting(uint32_t cp) { g_ansi.store(cp); }

std::string ToAnsi(std::u16string_view s) {
  uint32_t cp = AnsiCodePage();
  std::string out;
  if (ToCodePage(s, cp, &out)) return out;
  // Convert piece by piece so that one unmappable character does not lose the rest.
  out.clear();
  for (char16_t c : s) {
    std::string one;
    out += ToCodePage(std::u16string_view(&c, 1), cp, &one) ? one : std::string("?");
  }
  return out;
}

std::u16string FromAnsi(std::string_view s) {
  std::u16string out;
  if (FromCodePage(s, AnsiCodePage(), &out)) return out;
  return FromUtf8(s);
}

char16_t LowerAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

std::u16string LowerAscii(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace vt4::platform
