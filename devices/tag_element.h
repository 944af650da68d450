// One node of a parsed tag tree: an element (tag name, attributes, children) or a text node.
// Attributes live in a fixed 7-bucket hash whose names compare without regard to letter case.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt4::devices {

// "&amp;" "&lt;" "&gt;" and the service's own "&dq;" for the double quote; any other '&' stays.
std::u16string DecodeTagEntities(std::u16string_view text);

class CTagElement {
 public:
  enum Kind : int32_t { kElement = 0, kText = 1 };
  static constexpr int kBuckets = 7;

  // |name| is entity-decoded on the way in. With |owns_children| the element deletes its
  // children (and their subtrees) with itself.
  CTagElement(std::u16string_view name, int32_t kind, bool owns_children);
  virtual ~CTagElement();
  CTagElement(const CTagElement&) = delete;
  CTagElement& operator=(const CTagElement&) = delete;

  void AddChild(CTagElement* child);
  // |value| is entity-decoded; |name| is kept as given. False (nothing changed) when a name equal
  // without regard to case is present already.
  bool AddAttribute(std::u16string_view name, std::u16string_view value);
  // The stored value, or an empty string.
  const std::u16string& GetAttribute(std::u16string_view name) const;

  const std::u16string& Name() const { return name_; }
  int32_t Kind() const { return kind_; }
  const std::vector<CTagElement*>& Children() const { return children_; }
  bool OwnsChildren() const { return owns_children_; }

  // h = upper(c) + h * 37 over the name (32-bit wrap-around), bucket = h mod 7 made non-negative.
  static int32_t NameHash(std::u16string_view name);
  static int Bucket(int32_t hash);

 private:
  // Names within a bucket are kept ordered without regard to case, so a tag with very many
  // attributes still loads in n log n; no two names of a chain are equal without case.
  struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const;
  };
  using Chain = std::map<std::u16string, std::u16string, NoCaseLess>;
  std::unique_ptr<Chain[]> buckets_;  // made with the first attribute
  std::u16string name_;
  std::vector<CTagElement*> children_;
  int32_t kind_;
  bool owns_children_;
};

}  // namespace vt4::devices
