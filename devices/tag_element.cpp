/*
 * Implements the tree node that the tag parser fills and the device table reads. Names and values
 * are entity-decoded and copied on entry, so a node does not depend on the parsed text. Attributes
 * are hashed to a bucket and then looked up in that bucket's ordered map.
 */
#include "devices/tag_element.h"

#include <algorithm>

namespace vt4::devices {

namespace {

// Folds ASCII letters only. NameHash and NoCaseLess must fold alike, or names equal without case
// could land in different buckets and be stored twice.
inline char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

const std::u16string& EmptyText() {
  // Static, so GetAttribute can return a reference that stays valid after the call.
  static const std::u16string empty;
  return empty;
}

}  // namespace

std::u16string DecodeTagEntities(std::u16string_view text) {
  if (text.find(u'&') == std::u16string_view::npos) return std::u16string(text);
  static constexpr std::pair<std::u16string_view, char16_t> kEntities[] = {
      {u"amp;", u'&'}, {u"lt;", u'<'}, {u"gt;", u'>'}, {u"dq;", u'"'}};
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'&') {
      std::u16string_view rest = text.substr(i + 1);
      for (const auto& [entity, decoded] : kEntities) {
        if (rest.starts_with(entity)) {
          c = decoded;
          // Skips the entity's text; the loop's own step passes the '&'. Decoded output is not
          // scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
          i += entity.size();
          break;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

CTagElement::CTagElement(std::u16string_view name, int32_t kind, bool owns_children)
    : name_(DecodeTagEntities(name)), kind_(kind), owns_children_(owns_children) {}

CTagElement::~CTagElement() {
  if (!owns_children_) return;
  // Depth-first with an explicit list: a tree of any depth goes without recursion.
  std::vector<CTagElement*> pending = std::move(children_);
  while (!pending.empty()) {
    CTagElement* e = pending.back();
    pending.pop_back();
    if (e->owns_children_) {
      pending.insert(pending.end(), e->children_.begin(), e->children_.end());
      // Emptied so that the child's destructor, run by the delete below, does not delete the same
      // nodes again.
      e->children_.clear();
    }
    delete e;
  }
}

void CTagElement::AddChild(CTagElement* child) { children_.push_back(child); }

int32_t CTagElement::NameHash(std::u16string_view name) {
  uint32_t h = 0;  // unsigned arithmetic wraps exactly as the 32-bit signed form is meant to
  for (char16_t c : name) h = static_cast<uint32_t>(Upper(c)) + h * 37u;
  return static_cast<int32_t>(h);
}

int CTagElement::Bucket(int32_t hash) {
  // The remainder takes the sign of the hash: -5 % 7 is -5, which becomes bucket 2.
  int r = hash % kBuckets;
  return r < 0 ? r + kBuckets : r;
}

bool CTagElement::NoCaseLess::operator()(std::u16string_view a, std::u16string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool CTagElement::AddAttribute(std::u16string_view name, std::u16string_view value) {
  if (!buckets_) buckets_ = std::make_unique<Chain[]>(kBuckets);
  Chain& chain = buckets_[Bucket(NameHash(name))];
  if (chain.find(name) != chain.end()) return false;
  chain.emplace(std::u16string(name), DecodeTagEntities(value));
  return true;
}

const std::u16string& CTagElement::GetAttribute(std::u16string_view name) const {
  if (!buckets_) return EmptyText();
  const Chain& chain = buckets_[Bucket(NameHash(name))];
  auto it = chain.find(name);
  return it == chain.end() ? EmptyText() : it->second;
}

}  // namespace vt4::devices
