/*
 * Counts refused connections per address in one-second windows and turns them into a bounded
 * number of log lines. Refused and Flush both let Roll close a window that has passed, collect the
 * lines under the lock and write them after releasing it, so slow logging does not hold up other
 * threads at the lock.
 */
#include "server/refusal_log.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstdio>

#include "config/daily_log.h"

namespace vt4::server {

using config::CDailyLog;

namespace {

std::string Dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{address};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string MoreLine(uint64_t count, const std::string& who) {
  char line[128];
  snprintf(line, sizeof line, "# %llu more connections from %s were rejected.\r\n",
           static_cast<unsigned long long>(count), who.c_str());
  return line;
}

}  // namespace

CRefusalLog::CRefusalLog(CDailyLog& log, Clock clock) : log_(log), clock_(std::move(clock)) {}

int64_t CRefusalLog::Now() const {
  if (clock_) return clock_();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CRefusalLog::Roll(int64_t window, bool all, std::vector<std::string>* out) {
  // |window_| starts at -1, so the first call passes here with nothing to report.
  if (window == window_ && !all) return;
  for (const Entry& e : entries_)
    if (e.more) out->push_back(MoreLine(e.more, Dotted(e.address)));
  if (others_) out->push_back(MoreLine(others_, "other addresses"));
  entries_.clear();
  others_ = 0;
  pending_ = false;
  logged_ = 0;
  window_ = window;
}

void CRefusalLog::Refused(uint32_t address) {
  std::vector<std::string> lines;
  {
    platform::MutexLock g(lock_);
    // Rolling comes first, so that the old window's counts are reported and its limits reset
    // before this refusal is counted.
    Roll(Now() / 1000, false, &lines);
    Entry* entry = nullptr;
    for (Entry& e : entries_)
      if (e.address == address) entry = &e;
    if (!entry && entries_.size() < kAddressesPerWindow) {
      entries_.push_back(Entry{address, 0, 0});
      entry = &entries_.back();
    }
    // Five refusals from one address within a window, with room left in the shared limit, give
    // three lines and a |more| of 2.
    if (!entry) {
      ++others_;
    } else if (entry->logged < kLinesPerAddress && logged_ < kLinesPerWindow) {
      ++entry->logged;
      ++logged_;
      lines.push_back("# The connection from " + Dotted(address) + " was rejected.\r\n");
    } else {
      ++entry->more;
    }
    // Only unreported counts set the flag; a refusal that got its own line leaves nothing to
    // flush.
    if (!entry || entry->more) pending_ = true;
  }
  Write(lines);
}

void CRefusalLog::Flush(bool all) {
  std::vector<std::string> lines;
  {
    platform::MutexLock g(lock_);
    Roll(Now() / 1000, all, &lines);
  }
  Write(lines);
}

void CRefusalLog::Write(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) log_.WriteMessage("%s", l.c_str());
}

}  // namespace vt4::server
