// What the gateway answers for a regular file it sends itself: the status, the part of the
// file, and the validators and type headers. Kept apart from the HTTP library so that the
// rules (304, one byte range, 416) can be tested on their own.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt4::tools::vt4http {

struct RequestConditions {
  std::string if_none_match, if_modified_since, range, if_range;  // empty when absent
};

struct FileAnswer {
  unsigned status = 200;            // 200, 206, 304 or 416
  uint64_t offset = 0, length = 0;  // the bytes of the file sent (200 and 206)
  std::vector<std::pair<std::string, std::string>> headers;
};

// |name| gives the Content-Type by its extension; |cache_control| is sent when not empty.
FileAnswer AnswerFile(const struct stat& st, std::string_view name,
                      const RequestConditions& conditions, const std::string& cache_control);

// "image/jpeg" for "x.JPG"; application/octet-stream for what we do not know.
const char* ContentTypeFor(std::string_view name);
// A strong tag from the file's inode, size and modification time.
std::string EntityTag(const struct stat& st);
// RFC 7231 IMF-fixdate; ParseHttpDate reads it back (-1 when it is not one).
std::string HttpDate(time_t t);
time_t ParseHttpDate(std::string_view text);

}  // namespace vt4::tools::vt4http
