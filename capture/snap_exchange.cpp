/*
 * Builds and reads the XML request file, names the files and folders shared with pagesnap, and
 * clears away what a pagesnap process left behind. A request is written by BuildRequestFile, which
 * escapes the URL, and read back by ParseRequestFile, which undoes that with the same entity
 * table. KillProcessesUsing and RemoveTree can both be given the path from ProfileFolder; the kill
 * belongs first, since a live browser could add files to a folder that is being emptied. No state
 * is kept between calls.
 */
#include "capture/snap_exchange.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vt4::capture {

namespace {

struct Entity {
  char c;
  std::string_view text;
};
// The order of the escaping; "&" comes first so that no entity is escaped twice.
constexpr Entity kEntities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\\', "&dq;"}, {'"', "&quot;"}};

// The whole text must be one number: "12x" stops from_chars before the end and is refused, as are
// an empty text, a leading "+" and a value beyond 32 bits.
bool ReadNumber(std::string_view text, int32_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string EscapeUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 16);
  for (char c : url) {
    std::string_view replacement;
    for (const Entity& e : kEntities)
      if (e.c == c) replacement = e.text;
    if (replacement.empty())
      out += c;
    else
      out += replacement;
  }
  return out;
}

std::string UnescapeUrl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const Entity& e : kEntities) {
        if (text.substr(i, e.text.size()) == e.text) {
          out += e.c;
          // Steps over the whole entity, so its result is not read again: "&amp;lt;" ends as
          // "&lt;", not as "<".
          i += e.text.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

std::string BuildRequestFile(const CaptureRequest& r) {
  std::string out = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  // Only the URL is escaped; uid and path go in as they are, so neither may hold a double quote,
  // which ParseRequestFile takes as the end of the value.
  out += "<request uid=\"" + r.uid + "\" url=\"" + EscapeUrl(r.url) + "\" path=\"" + r.path +
         "\" rwait=\"" + std::to_string(r.rwait) + "\" minw=\"" + std::to_string(r.minw) +
         "\" minh=\"" + std::to_string(r.minh) + "\" />";
  return out;
}

std::optional<CaptureRequest> ParseRequestFile(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  size_t at = bytes.find("<request");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = bytes.substr(at + 8);
  CaptureRequest r;
  bool uid = false, url = false, path = false;
  for (;;) {
    while (!rest.empty() &&
           (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n'))
      rest.remove_prefix(1);
    if (rest.substr(0, 2) == "/>") break;
    size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = rest.substr(0, eq);
    rest.remove_prefix(eq + 2);
    size_t close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = rest.substr(0, close);
    rest.remove_prefix(close + 1);
    if (name == "uid") {
      r.uid = value, uid = true;
    } else if (name == "url") {
      r.url = UnescapeUrl(value), url = true;
    } else if (name == "path") {
      r.path = value, path = true;
    } else if (name == "rwait" || name == "minw" || name == "minh") {
      int32_t* field = name == "rwait" ? &r.rwait : name == "minw" ? &r.minw : &r.minh;
      // A number that is absent keeps its default from CaptureRequest; one that is present but
      // unreadable refuses the whole file.
      if (!ReadNumber(value, field)) return std::nullopt;
    }
  }
  // The uid names files: it must stay inside the folder.
  if (!uid || !url || !path || r.uid.empty() || r.uid.find('/') != std::string::npos ||
      r.uid.find("..") != std::string::npos)
    return std::nullopt;
  return r;
}

std::string RequestFilePath(const std::string& folder, uint32_t thread_id) {
  return folder + "/" + std::to_string(thread_id) + ".xml";
}

std::string BitmapPath(const std::string& folder, std::string_view uid) {
  return folder + "/" + std::string(uid) + ".bmp";
}

std::string LogPath(const std::string& folder, std::string_view uid) {
  return folder + "/" + std::string(uid) + ".log";
}

std::string ProfileFolder(pid_t pid) {
  const char* tmp = getenv("TMPDIR");
  // A relative TMPDIR is ignored. "/var/tmp/" and process 42 give "/var/tmp/vintor4-pagesnap-42";
  // both sides must see the same TMPDIR to arrive at the same folder.
  std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/vintor4-pagesnap-" + std::to_string(pid);
}

namespace {

// Empties the folder open at |dir| (closed here). Every step goes through descriptors and never
// follows a link: the tree belongs to the browser's account, which must not be able to turn a
// folder into a link under our feet and have us delete elsewhere.
void EmptyFolder(int dir, int depth) {
  DIR* d = fdopendir(dir);
  if (!d) {
    // fdopendir takes over the descriptor only when it succeeds, so a failure has to close it
    // here.
    close(dir);
    return;
  }
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The limit bounds the recursion and the descriptors held open, one per level. A folder below
    // it falls to the plain unlinkat, which cannot remove a folder, so the tree stays and
    // RemoveTree returns false.
    if (S_ISDIR(st.st_mode) && depth < 64) {
      // If the folder was swapped for a link after fstatat, O_NOFOLLOW makes this fail, and
      // AT_REMOVEDIR below does not remove a link either.
      int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) EmptyFolder(sub, depth + 1);
      unlinkat(dirfd(d), name, AT_REMOVEDIR);
    } else {
      unlinkat(dirfd(d), name, 0);
    }
  }
  closedir(d);
}

}  // namespace

bool RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) EmptyFolder(dir, 0);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
  return lstat(path.c_str(), &st) != 0;
}

void KillProcessesUsing(const std::string& folder) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == self) continue;
    std::string path = std::string("/proc/") + e->d_name + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string args(8192, '\0');
    ssize_t n = read(fd, args.data(), args.size());
    close(fd);
    if (n <= 0) continue;
    args.resize(size_t(n));
    // The arguments are separated by zero bytes; as spaces they let the search below recognise the
    // end of an argument.
    for (char& c : args)
      if (c == 0) c = ' ';
    // The "/" or space after the name keeps the folder of process 12 from matching that of process
    // 123. A folder given as an argument of its own, without "=" before it or "/" after it, is not
    // found.
    if (args.find(folder + "/") != std::string::npos ||
        args.find("=" + folder + " ") != std::string::npos)
      kill(pid_t(pid), SIGKILL);
  }
  closedir(proc);
}

bool IsCapturableUrl(std::string_view url) {
  auto starts = [url](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace vt4::capture
