// index.dat: the UTF-8 mark, then one "key,path,size" line per entry (CR LF on disk). The writer
// replaces the file atomically; the reader never trusts the file's content.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vt4::cache {

constexpr const char* kIndexFileName = "index.dat";
constexpr const char* kIndexTempName = "index.dat.tmp";
// Longer lines cannot come from the writer; they are skipped whole.
constexpr size_t kMaxIndexLine = 8192;

struct IndexRecord {
  std::string key;
  std::u16string path;
  uint32_t size = 0;
};

// Calls |sink| for each well-formed line, in file order. False when the file cannot be opened.
bool ReadIndexFile(const std::string& file, const std::function<void(IndexRecord&&)>& sink);

// Parses one line (without its line end). False when a field is missing.
bool ParseIndexLine(std::string_view line, IndexRecord* out);

// Writes index.dat under a temporary name in the same folder, syncs it and renames it into
// place, so a crash or a full disk leaves either the old file or the complete new one.
class CIndexWriter {
 public:
  explicit CIndexWriter(std::string folder);
  ~CIndexWriter();  // abandons an uncommitted file
  CIndexWriter(const CIndexWriter&) = delete;
  CIndexWriter& operator=(const CIndexWriter&) = delete;

  bool Open();
  void Add(std::string_view key, std::u16string_view path, uint32_t size);
  // Flush, fsync, rename, fsync the folder. False (old index.dat untouched) on any failure.
  bool Commit();
  // errno of the first failure, 0 when none.
  int Error() const { return error_; }

 private:
  bool Flush();
  void Abandon();

  std::string folder_;
  std::string temp_path_;
  std::string buffer_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace vt4::cache
