#include "tools/vt4http/doc_path.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace vt4::tools::vt4http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when the path must be refused (400).
bool DecodePath(std::string_view raw, std::string* out) {
  out->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      // An encoded separator or NUL would name another file than the one the target shows.
      if (c == '/' || c == '\0') return false;
      i += 2;
    }
    if (c < 0x20 || c == 0x7F) return false;
    // Repeated separators fold into one, as the web servers do.
    if (c == '/' && !out->empty() && out->back() == '/') continue;
    out->push_back(static_cast<char>(c));
  }
  return true;
}

bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

bool Below(const std::string& real, const std::string& folder) {
  if (folder == "/") return real.size() > 1;
  return real.size() > folder.size() + 1 && real.compare(0, folder.size(), folder) == 0 &&
         real[folder.size()] == '/';
}

enum class Beneath { kFile, kMissing, kUnsure };

// One lookup that the kernel keeps beneath the root (no "..", no symbolic link out of it), in
// place of a walk that reads every component's link. A symbolic link to an absolute path, even
// one inside the root, or a kernel without openat2 leaves it to the walk.
Beneath LookUpBeneath(int root_fd, const std::string& relative) {
  if (root_fd < 0 || relative.empty()) return Beneath::kUnsure;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = int(syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Beneath::kMissing : Beneath::kUnsure;
  struct stat st {};
  const bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return file ? Beneath::kFile : Beneath::kMissing;
}

}  // namespace

CDocRoot::~CDocRoot() {
  if (fd >= 0) close(fd);
}

bool CDocRoot::Set(const std::string& folder) {
  if (fd >= 0) close(fd);
  fd = -1;
  text = folder;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  char resolved[PATH_MAX + 1];
  struct stat st {};
  if (text.empty() || text[0] != '/' || !realpath(text.c_str(), resolved) ||
      stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  real = resolved;
  fd = open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return true;
}

DocFile MapDocPath(const CDocRoot& root, std::string_view raw_path) {
  DocFile f;
  std::string path;
  if (raw_path.empty() || raw_path[0] != '/' || !DecodePath(raw_path, &path) ||
      HasDotSegment(path)) {
    f.status = 400;
    return f;
  }
  f.relative = path.substr(1);
  f.physical = root.text == "/" ? path : root.text + path;
  if (f.physical.size() >= PATH_MAX) {
    f.status = 404;
    return f;
  }
  if (const Beneath b = LookUpBeneath(root.fd, f.relative); b != Beneath::kUnsure) {
    f.status = b == Beneath::kFile ? 200 : 404;
    return f;
  }
  char resolved[PATH_MAX + 1];
  struct stat st {};
  if (!realpath(f.physical.c_str(), resolved) || !Below(resolved, root.real) ||
      stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    f.status = 404;
    return f;
  }
  f.status = 200;
  return f;
}

std::string EncodeUriPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vt4::tools::vt4http
