#include "platform/paths.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vt4::platform {
namespace {
std::string Parent(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}
std::string HomeOverride() {
  const char* h = getenv("VINTOR4_HOME");
  if (!h || !*h) return std::string();
  std::string s(h);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
  std::string home = HomeOverride();
  if (!home.empty()) return home;
  return Parent(ProgramPath());
}

std::string ModuleFolder(const void* address) {
  std::string home = HomeOverride();
  if (!home.empty()) return home;
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return ProgramFolder();
  char real[PATH_MAX + 1];
  if (!realpath(info.dli_fname, real)) return Parent(info.dli_fname);
  return Parent(real);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool MakeFolder(const std::string& path, int* error) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  int e = errno;
  struct stat st {};
  if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (error) *error = e;
  return false;
}

}  // namespace vt4::platform
