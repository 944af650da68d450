/*
 * Keeps a registry in the file system: a key is a folder, and a value is a file in it whose name
 * begins with "@" and whose content is the data as UTF-8. Each operation on a root first resolves
 * its key with KeyFolder, which walks the path one folder at a time and can create what is
 * missing; FindEntry then picks the file for a value name. Names match without regard to ASCII
 * case although the file system may tell them apart. Nothing is cached between calls, so each one
 * sees the current state of the disk. ReadClassesValue puts a user root in front of the machine
 * root.
 */
#include "component/com/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/regular_file.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace vt4::component {
namespace {

// The largest value GetValue reads, 1 MiB. It is checked before the buffer is allocated, so a huge
// file cannot claim that much memory.
constexpr size_t kMaxValueBytes = 1u << 20;

HRESULT FromErrno(int e) { return HresultFromWin32(platform::WinErrorFromErrno(e)); }

// The bytes a file name carries unchanged. Braces and blanks are among them so that GUID keys and
// class names stay readable on disk.
bool SafeByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '{' || c == '}' || c == ' ';
}

// Percent-encoded UTF-8: '/', '%', '@', '#' and control characters never reach a file name
// unescaped, and "." or ".." never name a folder.
std::string EncodeName(std::u16string_view name) {
  std::string utf8 = platform::ToUtf8(name);
  // True for a name made of dots alone, whose dots are then escaped: ".." becomes "%2E%2E", while
  // "a.b" stays as it is. It is also true for an empty name, which simply encodes to nothing.
  const bool dots = utf8.find_first_not_of('.') == std::string::npos;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if (SafeByte(c) && !(dots && c == '.')) {
      out.push_back(char(c));
    } else {
      // One escape for each UTF-8 byte, high half first: '/' is 0x2F and becomes "%2F".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reverses EncodeName and also accepts lower-case hex digits. False for a cut-off or non-hex
// escape, in which case |out| is untouched.
bool DecodeName(std::string_view file, std::u16string* out) {
  std::string utf8;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      utf8.push_back(file[i]);
      continue;
    }
    if (i + 2 >= file.size()) return false;
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = hex(file[i + 1]), lo = hex(file[i + 2]);
    if (hi < 0 || lo < 0) return false;
    utf8.push_back(char(hi * 16 + lo));
    i += 2;
  }
  *out = platform::FromUtf8(utf8);
  return true;
}

// An empty key is valid and gives no parts: it names the root itself. Empty parts are refused, so
// "A\B" gives two parts while "\A", "A\" and "A\\B" fail. The parts are views into |key| and must
// not outlive it.
bool SplitKey(std::u16string_view key, std::vector<std::u16string_view>* parts) {
  parts->clear();
  if (key.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = key.find(u'\\', start);
    std::u16string_view part = key.substr(start, end == key.npos ? key.npos : end - start);
    if (part.empty()) return false;
    parts->push_back(part);
    if (end == key.npos) return true;
    start = end + 1;
  }
}

// Names in |dir| that begin with |prefix| ("" for keys, "@" for values), decoded.
struct Entry {
  // The name as it stands on disk, without the folder. It may differ from EncodeName(name) in case
  // or escapes, so paths are built from this.
  std::string file;
  std::u16string name;
  bool is_dir;
};
HRESULT ListEntries(const std::string& dir, bool values, std::vector<Entry>* out) {
  out->clear();
  DIR* d = opendir(dir.c_str());
  if (!d) return FromErrno(errno);
  while (dirent* e = readdir(d)) {
    std::string_view f(e->d_name);
    if (f == "." || f == "..") continue;
    const bool is_value = !f.empty() && f[0] == '@';
    // The first character sorts the entries: "@" marks a value and "#" a temporary file of
    // SetValue, which is never listed. Encoded key names cannot begin with either, because
    // EncodeName escapes both.
    if (is_value != values || (!f.empty() && f[0] == '#')) continue;
    Entry entry;
    entry.file = std::string(f);
    // Foreign files whose names do not decode, and entries that vanish before lstat, are passed
    // over instead of failing the whole listing.
    if (!DecodeName(values ? f.substr(1) : f, &entry.name)) continue;
    struct stat st {};
    if (lstat((dir + "/" + entry.file).c_str(), &st) != 0) continue;
    entry.is_dir = S_ISDIR(st.st_mode);
    out->push_back(std::move(entry));
  }
  closedir(d);
  return S_OK;
}

// The existing entry for |name| in |dir|: the encoded name first, then any spelling.
HRESULT FindEntry(const std::string& dir, bool value, std::u16string_view name, std::string* file) {
  // The default value has an empty name, so its file is just "@".
  const std::string encoded = (value ? "@" : "") + EncodeName(name);
  struct stat st {};
  if (lstat((dir + "/" + encoded).c_str(), &st) == 0) {
    *file = encoded;
    return S_OK;
  }
  // Only a missing file leads to the slower scan of the folder; other errors are returned.
  if (errno != ENOENT) return FromErrno(errno);
  std::vector<Entry> entries;
  HRESULT hr = ListEntries(dir, value, &entries);
  if (Failed(hr)) return hr;
  // Finds a key stored as "Clsid" when "CLSID" is asked for. If several spellings exist and none
  // is exact, the first one listed wins.
  for (const auto& e : entries)
    if (platform::EqualsNoCaseAscii(e.name, name)) {
      *file = e.file;
      return S_OK;
    }
  *file = encoded;
  return kRegNotFound;
}

// With |follow| false a symbolic link is judged as itself, so a link to a folder gives kRegBadKey.
HRESULT CheckFolder(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return FromErrno(errno);
  return S_ISDIR(st.st_mode) ? S_OK : kRegBadKey;
}

HRESULT MakeRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return FromErrno(ec.value());
  return CheckFolder(root, true);
}

}  // namespace

// Resolves |key| to its folder. With |create| it makes the root and any missing levels; without it
// a missing level gives kRegNotFound. |folder| is set only on success.
HRESULT CRegistryRoot::KeyFolder(std::u16string_view key, bool create, std::string* folder) const {
  std::vector<std::u16string_view> parts;
  if (folder_.empty() || !SplitKey(key, &parts)) return E_INVALIDARG;
  // The root itself may be a link an administrator set up; everything inside must be ours.
  HRESULT hr = CheckFolder(folder_, true);
  if (hr == kRegNotFound || hr == HresultFromWin32(platform::kErrorPathNotFound)) {
    if (!create) return kRegNotFound;
    hr = MakeRoot(folder_);
  }
  if (Failed(hr)) return hr;
  std::string cur = folder_;
  for (auto part : parts) {
    std::string file;
    hr = FindEntry(cur, false, part, &file);
    std::string next = cur + "/" + file;
    if (hr == kRegNotFound) {
      if (!create) return kRegNotFound;
      // EEXIST is accepted because another process may have made the same folder since the lookup.
      // The check below then decides whether it really is a folder.
      if (mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return FromErrno(errno);
    } else if (Failed(hr)) {
      return hr;
    }
    hr = CheckFolder(next, false);
    // The entry was found or made a moment ago, so not finding it now is reported as a bad key;
    // callers that take kRegNotFound for "nothing to do" must not be misled.
    if (Failed(hr)) return hr == kRegNotFound ? kRegBadKey : hr;
    cur = std::move(next);
  }
  *folder = std::move(cur);
  return S_OK;
}

HRESULT CRegistryRoot::CreateKey(std::u16string_view key) const {
  std::string folder;
  return KeyFolder(key, true, &folder);
}

HRESULT CRegistryRoot::SetValue(std::u16string_view key, std::u16string_view name,
                                std::u16string_view data) const {
  std::string folder;
  HRESULT hr = KeyFolder(key, true, &folder);
  if (Failed(hr)) return hr;
  std::string file;
  // An existing value keeps its file name, so writing "threadingmodel" replaces "ThreadingModel"
  // instead of adding a second value.
  hr = FindEntry(folder, true, name, &file);
  if (Failed(hr) && hr != kRegNotFound) return hr;
  const std::string bytes = platform::ToUtf8(data);
  std::random_device rd;
  // The data goes to a temporary file in the same folder and is renamed over the value at the end,
  // so a reader finds the old data or the new, never a part. Rename needs both on one file system.
  // The process id and a random number keep writers apart, and O_EXCL refuses a name already in
  // use.
  const std::string tmp = folder + "/#" + std::to_string(getpid()) + "." + std::to_string(rd());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return FromErrno(errno);
  size_t done = 0;
  int err = 0;
  // write may take fewer bytes than asked or be interrupted, so the loop goes on from |done|. A
  // result of zero is treated as an I/O error, which keeps the loop from spinning.
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += size_t(w);
  }
  // A write error can surface only at close, so close is checked before the rename; an earlier
  // error takes precedence.
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), (folder + "/" + file).c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return FromErrno(err);
  }
  return S_OK;
}

HRESULT CRegistryRoot::GetValue(std::u16string_view key, std::u16string_view name,
                                std::u16string* data) const {
  std::string folder;
  HRESULT hr = KeyFolder(key, false, &folder);
  if (Failed(hr)) return hr;
  std::string file;
  hr = FindEntry(folder, true, name, &file);
  if (Failed(hr)) return hr;
  const std::string path = folder + "/" + file;
  // Failures come back as a negative errno. O_NOFOLLOW makes a link in place of the value fail
  // with ELOOP, which is reported as kRegBadDb.
  const int fd = platform::OpenRegularFile(path, O_NOFOLLOW);
  if (fd == -ENOENT) {
    // Gone, or not a regular file: only the first is a missing value.
    struct stat any {};
    return lstat(path.c_str(), &any) == 0 ? kRegBadDb : FromErrno(ENOENT);
  }
  if (fd < 0) return -fd == ELOOP ? kRegBadDb : FromErrno(-fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || size_t(st.st_size) > kMaxValueBytes) {
    close(fd);
    return kRegBadDb;
  }
  std::string bytes(size_t(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += size_t(r);
  }
  close(fd);
  // Drops the unfilled tail when the file turned out shorter than fstat said.
  bytes.resize(done);
  *data = platform::FromUtf8(bytes);
  return S_OK;
}

bool CRegistryRoot::KeyExists(std::u16string_view key) const {
  std::string folder;
  return Succeeded(KeyFolder(key, false, &folder));
}

HRESULT CRegistryRoot::DeleteTree(std::u16string_view key) const {
  // An empty key would resolve to the root and delete the whole registry.
  if (key.empty()) return E_INVALIDARG;
  std::string folder;
  HRESULT hr = KeyFolder(key, false, &folder);
  // A key that is already gone counts as deleted, so removal can be repeated.
  if (hr == kRegNotFound) return S_OK;
  if (Failed(hr)) return hr;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return ec ? FromErrno(ec.value()) : S_OK;
}

// Removes a key together with its values, but only if it has no sub keys; otherwise it changes
// nothing and returns S_FALSE, which is still a success code.
HRESULT CRegistryRoot::DeleteKeyIfLeaf(std::u16string_view key) const {
  if (key.empty()) return E_INVALIDARG;
  std::string folder;
  HRESULT hr = KeyFolder(key, false, &folder);
  if (hr == kRegNotFound) return S_OK;
  if (Failed(hr)) return hr;
  DIR* d = opendir(folder.c_str());
  if (!d) return FromErrno(errno);
  // Names are gathered first and unlinked after the scan: the folder is not changed while it is
  // being read, and no value is lost when a sub key turns up late. Leftover temporary files are
  // included, since rmdir needs an empty folder.
  std::vector<std::string> files;
  bool has_sub_key = false;
  while (dirent* e = readdir(d)) {
    std::string f(e->d_name);
    if (f == "." || f == "..") continue;
    struct stat st {};
    if (lstat((folder + "/" + f).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      has_sub_key = true;
    else
      files.push_back(f);
  }
  closedir(d);
  if (has_sub_key) return S_FALSE;
  for (const auto& f : files)
    if (unlink((folder + "/" + f).c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  if (rmdir(folder.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  return S_OK;
}

// Succeeds when the key or the value is already missing, as DeleteTree does for keys.
HRESULT CRegistryRoot::DeleteValue(std::u16string_view key, std::u16string_view name) const {
  std::string folder;
  HRESULT hr = KeyFolder(key, false, &folder);
  if (hr == kRegNotFound) return S_OK;
  if (Failed(hr)) return hr;
  std::string file;
  hr = FindEntry(folder, true, name, &file);
  if (hr == kRegNotFound) return S_OK;
  if (Failed(hr)) return hr;
  if (unlink((folder + "/" + file).c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  return S_OK;
}

HRESULT CRegistryRoot::SubKeys(std::u16string_view key, std::vector<std::u16string>* out) const {
  out->clear();
  std::string folder;
  HRESULT hr = KeyFolder(key, false, &folder);
  if (Failed(hr)) return hr;
  std::vector<Entry> entries;
  hr = ListEntries(folder, false, &entries);
  // Keys must be folders; a stray plain file without the "@" mark is left out.
  for (auto& e : entries)
    if (e.is_dir) out->push_back(std::move(e.name));
  return hr;
}

HRESULT CRegistryRoot::ValueNames(std::u16string_view key, std::vector<std::u16string>* out) const {
  out->clear();
  std::string folder;
  HRESULT hr = KeyFolder(key, false, &folder);
  if (Failed(hr)) return hr;
  std::vector<Entry> entries;
  hr = ListEntries(folder, true, &entries);
  for (auto& e : entries)
    if (!e.is_dir) out->push_back(std::move(e.name));
  return hr;
}

// A non-empty variable of its own decides each root. Otherwise the user root comes from
// XDG_DATA_HOME, if that is an absolute path, and then from HOME. With none of these it stays
// empty, which ReadClassesValue takes as no user root.
CRegistryRoots CRegistryRoots::FromEnvironment() {
  CRegistryRoots r;
  const char* machine = getenv("VINTOR4_REGISTRY");
  r.machine = machine && *machine ? machine : "/etc/vintor4/registry";
  const char* user = getenv("VINTOR4_USER_REGISTRY");
  if (user && *user) {
    r.user = user;
  } else {
    const char* data = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    if (data && *data == '/')
      r.user = std::string(data) + "/vintor4/registry";
    else if (home && *home)
      r.user = std::string(home) + "/.local/share/vintor4/registry";
  }
  return r;
}

// The user's value wins; the machine root is read when the user root is absent or its read fails
// for whatever reason. If both fail, the user's error is returned unless it was only "not found":
// a damaged user value and a missing machine value report the damage.
HRESULT ReadClassesValue(const CRegistryRoots& roots, std::u16string_view key,
                         std::u16string_view name, std::u16string* data) {
  HRESULT hr = kRegNotFound;
  if (!roots.user.empty()) {
    hr = CRegistryRoot(roots.user).GetValue(key, name, data);
    if (Succeeded(hr)) return hr;
  }
  HRESULT machine = CRegistryRoot(roots.machine).GetValue(key, name, data);
  // A damaged user root must not hide a sound machine registration, nor the reverse.
  return Succeeded(machine) || hr == kRegNotFound ? machine : hr;
}

}  // namespace vt4::component
