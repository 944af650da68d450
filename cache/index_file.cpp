/*
 * Reads and writes the cache index as text lines. ReadIndexFile cuts the file into lines across
 * read boundaries, and ParseIndexLine splits each into a record for the sink; a malformed or
 * overlong line is dropped and reading goes on. CIndexWriter is used as Open, then Add for each
 * entry, then Commit. Its first error sticks in error_, turns later Adds into no-ops and makes
 * Commit fail, so callers need not check after each Add.
 */
#include "cache/index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "platform/text.h"

namespace vt4::cache {
namespace {

// Reads leading digits after blanks and stops at the first other character: " 12x" gives 12, "x"
// gives 0. Too large a number becomes UINT32_MAX; the test after each digit also keeps v far from
// 64-bit overflow.
uint32_t ParseSize(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

std::string_view TrimCommas(std::string_view s) {
  while (!s.empty() && s.front() == ',') s.remove_prefix(1);
  while (!s.empty() && s.back() == ',') s.remove_suffix(1);
  return s;
}

}  // namespace

// "K,/a,b/c.png,120" gives key "K", path "/a,b/c.png" and size 120. "K,120" has no second comma
// and fails. |out| is touched only once the three fields are known to be present.
bool ParseIndexLine(std::string_view line, IndexRecord* out) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  line = TrimCommas(line);
  // The key holds no comma and the size is the last field; whatever lies between is the path,
  // so a comma in a cache folder's name does not move the fields.
  size_t first = line.find(',');
  if (first == std::string_view::npos) return false;
  std::string_view key = line.substr(0, first);
  std::string_view rest = TrimCommas(line.substr(first));
  size_t last = rest.rfind(',');
  if (last == std::string_view::npos) return false;
  std::string_view path = TrimCommas(rest.substr(0, last));
  std::string_view size = rest.substr(last + 1);
  if (key.empty() || path.empty() || size.empty()) return false;
  out->key = platform::ToAnsi(platform::FromUtf8(key));
  out->path = platform::FromUtf8(path);
  out->size = ParseSize(size);
  return true;
}

bool ReadIndexFile(const std::string& file, const std::function<void(IndexRecord&&)>& sink) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line;
  bool overlong = false;
  size_t skip = 3;  // the UTF-8 mark, whatever the bytes are
  char buf[65536];
  auto end_line = [&] {
    IndexRecord rec;
    if (!overlong && ParseIndexLine(line, &rec)) sink(std::move(rec));
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (skip > 0) {
      // A read may return fewer than three bytes; the rest of the mark is then taken from the next
      // chunk.
      size_t k = std::min(skip, chunk.size());
      chunk.remove_prefix(k);
      skip -= k;
    }
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a newline nl is npos and the part is all that remains of the chunk; it waits in
      // |line| for the next read.
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        // Checked before appending, so |line| never outgrows the limit even if the file has no
        // newline. The flag makes the rest of the line be passed over until end_line clears it.
        if (line.size() + part.size() > kMaxIndexLine) {
          overlong = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      end_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line counts even when no newline ends it.
  if (!line.empty() || overlong) end_line();
  ::close(fd);
  return true;
}

CIndexWriter::CIndexWriter(std::string folder)
    : folder_(std::move(folder)), temp_path_(platform::JoinPath(folder_, kIndexTempName)) {}

CIndexWriter::~CIndexWriter() { Abandon(); }

void CIndexWriter::Abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_path_.c_str());
  }
}

bool CIndexWriter::Open() {
  // A leftover from a crashed save is ours to replace; O_EXCL then makes sure we write a file
  // we created, not one someone put (or linked) there.
  ::unlink(temp_path_.c_str());
  fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  buffer_.assign("\xEF\xBB\xBF");
  return true;
}

void CIndexWriter::Add(std::string_view key, std::u16string_view path, uint32_t size) {
  if (fd_ < 0 || error_ != 0) return;
  buffer_.append(key);
  buffer_.push_back(',');
  buffer_.append(platform::ToUtf8(path));
  // A comma, at most 10 digits, CR LF and the NUL make 14 bytes, so the tail always fits.
  char tail[16];
  int n = std::snprintf(tail, sizeof tail, ",%u\r\n", size);
  buffer_.append(tail, static_cast<size_t>(n));
  if (buffer_.size() >= 1 << 16) Flush();
}

bool CIndexWriter::Flush() {
  size_t done = 0;
  // write may take only part of the buffer, so the loop goes on from where it stopped.
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so ENOSPC stands in and error_ does not stay 0 after a
      // failure.
      error_ = n < 0 ? errno : ENOSPC;
      buffer_.clear();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool CIndexWriter::Commit() {
  if (fd_ < 0) return false;
  if (error_ == 0) Flush();
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
  int fd = fd_;
  // Cleared before the close, so the destructor's Abandon neither closes the descriptor again nor
  // unlinks anything.
  fd_ = -1;
  if (::close(fd) != 0 && error_ == 0) error_ = errno;
  if (error_ != 0) {
    ::unlink(temp_path_.c_str());
    return false;
  }
  std::string final_path = platform::JoinPath(folder_, kIndexFileName);
  if (::rename(temp_path_.c_str(), final_path.c_str()) != 0) {
    error_ = errno;
    ::unlink(temp_path_.c_str());
    return false;
  }
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename is done; a failed folder sync only weakens durability
    ::close(dir);
  }
  return true;
}

}  // namespace vt4::cache
