// Maps the path of a request target onto a file below the document root. The path is
// percent-decoded here, once, and refused when decoding could change what it names: an encoded
// "/" or NUL, a control byte, a "." or ".." segment, a bad escape. A file whose real path (all
// symbolic links followed) leaves the root is answered as missing.
#pragma once
#include <string>
#include <string_view>

namespace vt4::tools::vt4http {

struct CDocRoot {
  CDocRoot() = default;
  ~CDocRoot();
  CDocRoot(const CDocRoot&) = delete;
  CDocRoot& operator=(const CDocRoot&) = delete;

  std::string text;  // as configured, without a trailing "/": the front end's physical paths
  std::string real;  // the same folder through its symbolic links
  int fd = -1;       // |real|, opened once: files are looked up beneath it
  // False when |folder| does not name a folder.
  bool Set(const std::string& folder);
};

struct DocFile {
  int status = 0;        // 200: found; 400: refused target; 404: missing or outside the root
  std::string physical;  // root text + decoded path: what the front end hands the service
  std::string relative;  // decoded path below the root, without the leading "/"
};

// |raw_path| is the request target up to (not including) the first "?".
DocFile MapDocPath(const CDocRoot& root, std::string_view raw_path);

// Percent-encodes |path| for a URI (unreserved characters and "/" stay as they are).
std::string EncodeUriPath(std::string_view path);

}  // namespace vt4::tools::vt4http
