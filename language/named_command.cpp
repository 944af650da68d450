/*
 * Loads command files on demand and keeps each parsed version. Every lookup stats the file and
 * builds a key from name and write time, so an edit leads to a new entry beside the old one. Only
 * a miss opens and parses the file, and it is stored after the read has ended without error.
 */
#include "language/named_command.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_time.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vt4::language {

namespace {

constexpr size_t kLineBytes = 2048;  // 2047 bytes of text per read

// Keeps a name from leaving the command folder; a NUL would cut the path short at c_str().
bool IsPathCharacter(char16_t c) { return c == u'\\' || c == u'/' || c == u':' || c == u'\0'; }

// Closes the file on every way out of the load.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

CNamedCommandStore::CNamedCommandStore(std::string command_folder, std::u16string built_in_commands)
    : folder_(std::move(command_folder)), built_in_(std::move(built_in_commands)) {}

const CNamedCommand* CNamedCommandStore::LoadNamedCommand(std::u16string_view name) {
  std::lock_guard<std::mutex> hold(lock_);
  for (char16_t c : name) {
    if (IsPathCharacter(c)) return nullptr;
  }
  const std::string path = platform::JoinPath(folder_, platform::ToUtf8(name) + ".vtcmd");
  const platform::FileInfo info = platform::StatFile(path);
  if (!info.exists || info.is_dir) return nullptr;

  const std::u16string time_text = platform::FromUtf8(std::to_string(info.last_write));
  std::u16string key(name);
  key += u':';
  key += time_text;
  // The pointer outlives the lock: map nodes do not move on insertion, and no entry is erased.
  if (auto it = entries_.find(key); it != entries_.end()) return &it->second;

  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return nullptr;
  CNamedCommand command;
  command.tag = u"&" + time_text;

  char line[kLineBytes];
  const size_t marked = std::fread(line, 1, 3, file.get());
  const bool utf8 = marked == 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0;
  // Without a byte order mark the three bytes belong to the first command, so reading starts over.
  if (!utf8 && std::fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;

  // A line longer than the buffer arrives in pieces, each handled as a line of its own.
  while (command.count < kMaxNamedCommandLines && std::fgets(line, sizeof line, file.get())) {
    std::string_view bytes(line, std::strlen(line));
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (bytes.empty() || bytes[0] == ';') continue;
    const std::u16string text = utf8 ? platform::FromUtf8(bytes) : platform::FromAnsi(bytes);
    // The count rises only here, so blank lines and ';' comments use up none of the 16 places.
    command.lines[command.count++] = ParseCommandText(text);
  }
  if (std::ferror(file.get())) return nullptr;  // a half-read file is not stored

  auto placed = entries_.emplace(std::move(key), std::move(command));
  return &placed.first->second;
}

}  // namespace vt4::language
