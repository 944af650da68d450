/*
 * Walks a text the caller keeps alive and hands out one delimited token per Next call, taking a
 * double-quoted token whole in quote mode.
 */
#include "commands/tokenizer.h"

namespace Vt4Command {

CTokenizer::CTokenizer(const char16_t* text, size_t length, std::u16string_view delimiters)
    : pos_(text), end_(text ? text + length : nullptr), delimiters_(delimiters) {}

bool CTokenizer::Next(std::u16string* out, size_t capacity, bool quote_mode) {
  out->clear();
  if (!pos_) return false;
  auto is_delim = [this](char16_t c) { return delimiters_.find(c) != std::u16string_view::npos; };
  while (pos_ < end_ && is_delim(*pos_)) ++pos_;
  if (pos_ >= end_) return false;
  const char16_t* start = pos_;
  const char16_t* stop;
  if (quote_mode && *pos_ == u'"') {
    start = ++pos_;
    stop = start;
    while (stop < end_ && *stop != u'"') ++stop;
  } else {
    stop = start;
    while (stop < end_ && !is_delim(*stop)) ++stop;
  }
  size_t len = static_cast<size_t>(stop - start);
  size_t room = capacity ? capacity - 1 : 0;
  // One unit of capacity is held back: with 4, abcdef puts abc in out, returns false and leaves
  // the position at d, so false does not prove the text has ended.
  if (len > room) {
    out->assign(start, room);
    pos_ = start + room;
    return false;
  }
  out->assign(start, len);
  pos_ = stop;
  if (pos_ < end_ && *pos_ == u'"') ++pos_;
  return true;
}

}  // namespace Vt4Command
