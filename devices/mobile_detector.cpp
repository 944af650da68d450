/*
 * Loads the device table into families and models and answers user agents from it. LoadDevices
 * reads, decodes and parses the file, flattens the tag tree into lower-cased search texts, then
 * swaps tree and table in under the lock. Detect lower-cases the agent, tries the cache, then
 * walks the families in file order by substring search and caches a match. The constructor loads
 * once; if that read fails, Detect answers 0 until a later load succeeds.
 */
#include "devices/mobile_detector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "language/tokenizer.h"
#include "devices/tag_parser.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "config/config.h"

namespace vt4::devices {

using config::CServiceConfig;

namespace {

constexpr size_t kMaxPiece = 128;  // a longer piece ends its model's list

// Leading decimal integer, 0 when there is none (as the classic atoi reads).
int32_t ReadInt(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t' || s[i] == u'\n' || s[i] == u'\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + (s[i] - u'0');
    // Stops before v can overflow and pins the result to the int32 range: 2147483648 gives
    // 2147483647, and -2147483648 keeps its exact value because the bound is one larger for
    // negatives.
    if (v > INT32_MAX) {
      v = INT32_MAX + int64_t{negative};
      break;
    }
  }
  return static_cast<int32_t>(negative ? -v : v);
}

DeviceInfo Resolution(const CTagElement& e) {
  DeviceInfo info;
  info.res_width = ReadInt(e.GetAttribute(u"res_width"));
  info.res_height = ReadInt(e.GetAttribute(u"res_height"));
  return info;
}

// The positional structure: first node under the root is the document element, its second
// child the device list, whose children are families and their children models.
std::vector<CDeviceTableDetector::Family> BuildTable(const CTagElement& root) {
  std::vector<CDeviceTableDetector::Family> table;
  if (root.Children().empty()) return table;
  const CTagElement* document = root.Children()[0];
  if (document->Children().size() < 2) return table;
  // The index counts every child node, text nodes included, so exactly one node must precede the
  // device list.
  const CTagElement* list = document->Children()[1];
  table.reserve(list->Children().size());
  for (const CTagElement* f : list->Children()) {
    CDeviceTableDetector::Family family;
    family.agent = platform::LowerAscii(f->GetAttribute(u"user_agent"));
    family.info = Resolution(*f);
    // Taken from the child count, not from the pieces: a family whose models hold no pieces still
    // counts as having models, so Detect does not treat its answer as precise.
    family.has_models = !f->Children().empty();
    for (const CTagElement* m : f->Children()) {
      CDeviceTableDetector::Model model;
      model.info = Resolution(*m);
      std::u16string agents = platform::LowerAscii(m->GetAttribute(u"user_agent"));
      language::CTokenizer split(agents, u",");
      std::u16string piece;
      while (split.Next(&piece, kMaxPiece)) model.pieces.push_back(piece);
      family.models.push_back(std::move(model));
    }
    table.push_back(std::move(family));
  }
  return table;
}

// The lower-cased agent with a bit per character pair it holds: most table texts are ruled out
// by one or two bit tests before any substring search.
class CAgentText {
 public:
  // Keeps a view, not a copy, so the text must stay alive and unchanged as long as this object is
  // used.
  explicit CAgentText(std::u16string_view text) : text_(text) {
    for (size_t i = 1; i < text.size(); ++i) pairs_.set(Pair(text[i - 1], text[i]));
  }
  bool Contains(std::u16string_view needle) const {
    if (needle.empty()) return true;
    if (needle.size() > text_.size()) return false;
    if (needle.size() >= 2) {
      if (!pairs_.test(Pair(needle[0], needle[1]))) return false;
      size_t k = needle.size() - 2;
      if (!pairs_.test(Pair(needle[k], needle[k + 1]))) return false;
      // The third probe is the middle pair: a needle of 6 units tests positions 2 and 3 after the
      // first and last pairs. A needle of 2 tests the same pair each time.
      size_t m = needle.size() / 2 - 1;
      if (!pairs_.test(Pair(needle[m], needle[m + 1]))) return false;
    }
    return text_.find(needle) != std::u16string_view::npos;
  }

 private:
  // Hashes a pair to 0..4095, for example "ab" to (97 * 131 + 98) & 4095 = 517. Different pairs
  // may share a bit, so a set bit proves nothing and the search must follow; a clear bit proves
  // the pair is absent.
  static size_t Pair(char16_t a, char16_t b) { return (a * 131u + b) & 4095u; }
  std::u16string_view text_;
  std::bitset<4096> pairs_;
};

bool ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checked on the open descriptor, so type and size belong to the very file that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > CDeviceTableDetector::kMaxDeviceFileBytes) {
    ::close(fd);
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > CDeviceTableDetector::kMaxDeviceFileBytes) {
      ::close(fd);  // grew while being read
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

CDeviceTableDetector::CDeviceTableDetector(const CServiceConfig& config) : config_(config) {
  LoadDevices();
}

CDeviceTableDetector::~CDeviceTableDetector() = default;

bool CDeviceTableDetector::LoadDevices() {
  std::string bytes;
  if (!ReadWholeFile(config_.DeviceFilePath(), &bytes)) {
    std::lock_guard<std::mutex> hold(lock_);
    cache_.clear();
    cached_units_ = 0;
    return false;
  }
  std::u16string text;
  // The BOM alone selects UTF-8; a file without it goes through FromAnsi, whatever its bytes look
  // like.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text = platform::FromUtf8(std::string_view(bytes).substr(3));
  else
    text = platform::FromAnsi(bytes);

  // Parsed outside the lock; a parse error leaves the part read so far, which is used.
  auto root = std::make_unique<CTagElement>(u"root", CTagElement::kElement, true);
  // The parser works on views into text, which must outlive it; the elements store their own
  // strings, so the tree can be kept after text is gone.
  CTagParser(text, root.get()).Parse();
  std::vector<Family> table = BuildTable(*root);
  {
    // Tree, table and cache change under one lock, so no answer computed from the old table can be
    // served beside the new one.
    std::lock_guard<std::mutex> hold(lock_);
    root_.swap(root);
    families_.swap(table);
    cache_.clear();
    cached_units_ = 0;
  }
  return true;  // the previous tree is deleted here, outside the lock
}

size_t CDeviceTableDetector::CachedAgentCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return cache_.size();
}

int32_t CDeviceTableDetector::Detect(std::u16string_view user_agent, DeviceInfo* info) {
  *info = DeviceInfo{};
  // Lower-cased outside the lock, into a buffer each thread keeps, so a hit allocates nothing.
  thread_local std::u16string lower;
  lower.assign(user_agent);
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  std::lock_guard<std::mutex> hold(lock_);
  if (!root_ || root_->Children().empty()) return 0;
  if (auto it = cache_.find(lower); it != cache_.end()) {
    *info = it->second;
    return 1;
  }

  CAgentText agent(lower);
  bool precise = false;
  // The first family whose text occurs in the agent decides, so file order matters: a family with
  // an empty agent text hides those after it.
  for (const Family& family : families_) {
    if (!agent.Contains(family.agent)) continue;
    *info = family.info;
    // The family's size is the fallback until a model piece hits. With a family of 240 x 320 and a
    // model of 320 x 480, a hit answers 320 x 480; no hit answers 240 x 320 and leaves precise
    // false.
    precise = !family.has_models;
    for (const Model& model : family.models) {
      for (const std::u16string& piece : model.pieces) {
        if (agent.Contains(piece)) {
          *info = model.info;
          precise = true;
          break;
        }
      }
      if (precise) break;
    }
    // Set after the copies above, because table entries carry detected = 0 and each copy
    // overwrites the whole struct.
    info->detected = 1;
    break;
  }

  if (info->detected) {
    if (cache_.size() >= kMaxCachedAgents || cached_units_ + lower.size() > kMaxCachedUnits) {
      cache_.clear();  // bounded memory whatever agents clients send
      cached_units_ = 0;
    }
    // The lookup above missed under this same lock, so the key is new and the count stays equal to
    // the summed key lengths.
    cached_units_ += lower.size();
    cache_.emplace(lower, *info);
  }
  // Cache hits return earlier, so an agent matched by family alone is logged once per cache
  // lifetime, while an unmatched one is not cached and is logged at each call. The lock is still
  // held here, which keeps this detector's log lines from interleaving.
  if (!precise && !user_agent.empty() && config_.AgentLogging()) LogAgent(user_agent);
  return info->detected;
}

void CDeviceTableDetector::LogAgent(std::u16string_view user_agent) {
  // Control characters would let an agent text forge lines of the log.
  std::u16string shown(user_agent);
  for (char16_t& c : shown)
    if (c < 0x20 || c == 0x7f) c = u'?';
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%4d-%02d-%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  line += platform::ToAnsi(shown);
  line += "\r\n";
  std::string path = platform::JoinPath(config_.LogFolder(), "notdetected.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the line is dropped
  size_t done = 0;
  // A short write continues at the first unwritten byte; an error other than EINTR ends the loop
  // and can leave the line cut.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace vt4::devices
