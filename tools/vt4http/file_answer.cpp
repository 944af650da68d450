/*
 * Turns a file's stat data and the request's conditional headers into a status, a byte span and
 * response headers, without reading the file itself. AnswerFile builds the validators first, lets
 * a match end in 304, and only then looks at the range, which gives 206, 416 or, when it is not
 * usable, the whole file with 200. The tag and date sent are what a later request is compared
 * with, so their format must stay the same for an unchanged file.
 */
#include "tools/vt4http/file_answer.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vt4::tools::vt4http {
namespace {

struct TypeEntry {
  const char* extension;
  const char* type;
};
constexpr TypeEntry kTypes[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "text/javascript"},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// If-None-Match: "*" or a list of tags, compared weakly (a "W/" prefix is ignored).
bool TagMatches(std::string_view list, const std::string& tag) {
  size_t start = 0;
  // With start equal to the size, one last empty piece is read, which matches nothing because the
  // tag always has its quotes; end + 1 then ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view one = Trim(list.substr(start, end - start));
    if (one == "*") return true;
    if (one.substr(0, 2) == "W/") one.remove_prefix(2);
    if (one == tag) return true;
    start = end + 1;
  }
  return false;
}

bool ParseNumber(std::string_view s, uint64_t* out) {
  // Nineteen digits stay below 2^64, so v cannot wrap; a longer number is refused even if it only
  // has leading zeros.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

enum class RangeResult { kNone, kOne, kUnsatisfiable };

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n"; a list of ranges or anything we do not
// read is answered with the whole file, as the protocol allows.
RangeResult ParseRange(std::string_view text, uint64_t size, uint64_t* first, uint64_t* last) {
  text = Trim(text);
  if (text.substr(0, 6) != "bytes=") return RangeResult::kNone;
  text.remove_prefix(6);
  if (text.find(',') != std::string_view::npos) return RangeResult::kNone;
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string_view a = Trim(text.substr(0, dash)), b = Trim(text.substr(dash + 1));
  uint64_t x = 0, y = 0;
  // The last n bytes: "bytes=-500" of a 2000-byte file gives 1500 to 1999, and an n beyond the
  // size starts at 0.
  if (a.empty()) {
    if (!ParseNumber(b, &y)) return RangeResult::kNone;
    if (y == 0 || size == 0) return RangeResult::kUnsatisfiable;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return RangeResult::kOne;
  }
  if (!ParseNumber(a, &x)) return RangeResult::kNone;
  if (b.empty()) {
    y = UINT64_MAX;
  } else if (!ParseNumber(b, &y) || y < x) {
    return RangeResult::kNone;
  }
  // Also catches an empty file, so size - 1 below cannot wrap. An end past the file is cut:
  // "bytes=900-5000" of 1000 bytes gives 900 to 999.
  if (x >= size) return RangeResult::kUnsatisfiable;
  *first = x;
  *last = y >= size ? size - 1 : y;
  return RangeResult::kOne;
}

}  // namespace

const char* ContentTypeFor(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot + 1);
    // The lengths must agree first, or "jp" would pass as a prefix of "jpg".
    for (const auto& t : kTypes)
      if (ext.size() == strlen(t.extension) &&
          strncasecmp(ext.data(), t.extension, ext.size()) == 0)
        return t.type;
  }
  return "application/octet-stream";
}

std::string EntityTag(const struct stat& st) {
  char text[96];
  // The quotes are part of the tag, since clients send them back and the comparisons include them.
  // Nanoseconds tell apart two writes within one second that leave the size unchanged.
  snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", uint64_t(st.st_ino),
           uint64_t(st.st_size),
           uint64_t(st.st_mtim.tv_sec) * uint64_t{1000000000} + uint64_t(st.st_mtim.tv_nsec));
  return text;
}

std::string HttpDate(time_t t) {
  struct tm g {};
  gmtime_r(&t, &g);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return text;
}

time_t ParseHttpDate(std::string_view text) {
  std::string s(Trim(text));
  struct tm g {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g);
  // Text left over after "GMT" makes the date invalid too.
  if (!end || *end) return -1;
  return timegm(&g);
}

FileAnswer AnswerFile(const struct stat& st, std::string_view name, const RequestConditions& c,
                      const std::string& cache_control) {
  FileAnswer a;
  const std::string tag = EntityTag(st);
  a.headers = {{"ETag", tag}, {"Last-Modified", HttpDate(st.st_mtim.tv_sec)}};
  if (!cache_control.empty()) a.headers.emplace_back("Cache-Control", cache_control);
  // If-None-Match wins over If-Modified-Since.
  bool not_modified = false;
  if (!c.if_none_match.empty()) {
    not_modified = TagMatches(c.if_none_match, tag);
  } else if (!c.if_modified_since.empty()) {
    const time_t since = ParseHttpDate(c.if_modified_since);
    // The header carries whole seconds, so the nanoseconds are left out. An unreadable date is -1
    // and never gives 304.
    not_modified = since >= 0 && st.st_mtim.tv_sec <= since;
  }
  if (not_modified) {
    a.status = 304;
    return a;
  }
  a.headers.emplace_back("Content-Type", ContentTypeFor(name));
  a.headers.emplace_back("Accept-Ranges", "bytes");
  const uint64_t size = uint64_t(st.st_size);
  // If-Range must equal the tag exactly: a date or a "W/" tag there gets the whole file.
  a.length = size;
  // A range counts only while If-Range (when sent) still names this file.
  if (c.range.empty() || (!c.if_range.empty() && Trim(c.if_range) != tag)) return a;
  uint64_t first = 0, last = 0;
  switch (ParseRange(c.range, size, &first, &last)) {
    case RangeResult::kNone:
      return a;
    case RangeResult::kUnsatisfiable:
      a.status = 416;
      a.length = 0;
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return a;
    case RangeResult::kOne:
      a.status = 206;
      a.offset = first;
      // Both ends are inclusive: 900 to 999 is 100 bytes.
      a.length = last - first + 1;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(size));
      return a;
  }
  return a;
}

}  // namespace vt4::tools::vt4http
