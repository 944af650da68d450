/*
 * Splits text in one forward pass over memory the caller owns. The constructor turns the
 * delimiters into a bit mask, NextView moves pos_ through the text and hands out views, and Next
 * copies such a view into a string. Non-ASCII delimiters are looked up through a view, so their
 * characters must outlive the tokenizer.
 */
#include "language/tokenizer.h"

namespace vt4::language {

CTokenizer::CTokenizer(const char16_t* text, size_t length, std::u16string_view delimiters)
    : pos_(text), end_(text ? text + length : nullptr), delimiters_(delimiters) {
  // Word c >> 6, bit c & 63: ',' (44) sets bit 44 of word 0, '|' (124) bit 60 of word 1.
  for (char16_t c : delimiters) {
    if (c < 128)
      ascii_[c >> 6] |= uint64_t{1} << (c & 63);
    else
      wide_ = true;
  }
}

bool CTokenizer::NextView(std::u16string_view* out, size_t capacity, bool quote_mode) {
  *out = std::u16string_view();
  if (!pos_) return false;
  while (pos_ < end_ && IsDelimiter(*pos_)) ++pos_;
  if (pos_ >= end_) return false;
  const char16_t* start = pos_;
  const char16_t* stop = start;
  // Delimiters inside quotes belong to the token, which may be empty; without a closing quote it
  // runs to the end of the text.
  if (quote_mode && *pos_ == u'"') {
    start = ++pos_;
    stop = start;
    while (stop < end_ && *stop != u'"') ++stop;
  } else {
    while (stop < end_ && !IsDelimiter(*stop)) ++stop;
  }
  const size_t len = static_cast<size_t>(stop - start);
  // Capacity 4 leaves room for 3 units: "abcd" gives "abc" and false, with pos_ left on 'd'.
  const size_t room = capacity ? capacity - 1 : 0;
  if (len > room) {
    // The rest of the text is left unread: the caller stops here.
    *out = std::u16string_view(start, room);
    pos_ = start + room;
    return false;
  }
  *out = std::u16string_view(start, len);
  pos_ = stop;
  if (pos_ < end_ && *pos_ == u'"') ++pos_;  // the closing quote
  return true;
}

bool CTokenizer::Next(std::u16string* out, size_t capacity, bool quote_mode) {
  std::u16string_view token;
  const bool ok = NextView(&token, capacity, quote_mode);
  out->assign(token.data(), token.size());
  return ok;
}

}  // namespace vt4::language
