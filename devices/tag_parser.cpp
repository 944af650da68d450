/*
 * Turns tag text into a tree below a root supplied by the caller. Next cuts one token at a time,
 * leaving its name or text and its attributes in members that the following call overwrites; Parse
 * turns tokens into nodes and keeps the open elements on a stack whose top receives new children.
 * Unclosed elements at the end of the text are accepted, and on an error the nodes attached so far
 * remain in the tree.
 */
#include "devices/tag_parser.h"

namespace vt4::devices {

namespace {

inline bool IsLineSpace(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\t'; }
inline bool IsSpace(char16_t c) { return c == u' ' || IsLineSpace(c); }
inline bool IsTagNameEnd(char16_t c) { return IsSpace(c) || c == u'/' || c == u'>'; }
inline bool IsAttrNameEnd(char16_t c) { return IsSpace(c) || c == u'=' || c == u'"'; }
// A '<' followed by anything else, such as the '!' of a comment, is read as text. The range from
// 'A' to 'z' also takes in '_'.
inline bool IsTagOpener(char16_t c) {
  return (c >= u'A' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'/' || c == u'?';
}

}  // namespace

CTagParser::CTagParser(std::u16string_view text, CTagElement* root)
    : pos_(text.data()), end_(text.data() + text.size()) {
  // The text ends at its first NUL, as a C string would.
  size_t nul = text.find(char16_t(0));
  if (nul != std::u16string_view::npos) end_ = text.data() + nul;
  if (root) stack_.push_back(root);
}

CTagParser::~CTagParser() = default;

void CTagParser::ReadAttributes(bool instruction) {
  while (!AtEnd() && *pos_ != u'>') {
    // Left unread so that Next can still see the "/>" and report an empty element.
    if (*pos_ == u'/' && Peek(1) == u'>') return;
    const char16_t* name = pos_;
    while (!AtEnd() && !IsAttrNameEnd(*pos_)) ++pos_;
    std::u16string_view name_text(name, static_cast<size_t>(pos_ - name));
    while (!AtEnd() && (*pos_ == u' ' || *pos_ == u'\t' || *pos_ == u'\n' || *pos_ == u'=')) ++pos_;
    const char16_t* value;
    if (!AtEnd() && *pos_ == u'"') {
      value = ++pos_;
      while (!AtEnd() && *pos_ != u'"') ++pos_;
    } else {
      // An unquoted value also stops at '>', so res_width=240> gives 240 and leaves the '>' to end
      // the tag.
      value = pos_;
      while (!AtEnd() && !IsAttrNameEnd(*pos_) && *pos_ != u'>') ++pos_;
    }
    tag_attributes_.emplace(name_text,
                            std::u16string_view(value, static_cast<size_t>(pos_ - value)));
    while (!AtEnd() && (IsAttrNameEnd(*pos_))) ++pos_;
    // Steps over the '?' of a closing "?>", which would otherwise start another attribute name.
    if (instruction && !AtEnd() && *pos_ == u'?') ++pos_;
  }
}

CTagParser::Token CTagParser::Next() {
  while (!AtEnd() && IsLineSpace(*pos_)) ++pos_;
  if (AtEnd()) return Token::kEnd;
  if (*pos_ == u'<' && IsTagOpener(Peek(1))) {
    tag_attributes_.clear();
    ++pos_;
    Token kind = Token::kStart;
    if (*pos_ == u'/') {
      kind = Token::kEndTag;
      ++pos_;
    } else if (*pos_ == u'?') {
      kind = Token::kInstruction;
      ++pos_;
    }
    const char16_t* name = pos_;
    while (!AtEnd() && static_cast<size_t>(pos_ - name) < kMaxTagName && !IsTagNameEnd(*pos_))
      ++pos_;
    token_text_ = std::u16string_view(name, static_cast<size_t>(pos_ - name));
    // A cut name ends the token; the rest of the tag follows as text.
    if (token_text_.size() == kMaxTagName) return kind;
    while (!AtEnd() && IsSpace(*pos_)) ++pos_;
    if (AtEnd()) return Token::kUnterminated;
    if (*pos_ == u'>') {
      ++pos_;
      return kind;
    }
    ReadAttributes(kind == Token::kInstruction);
    if (AtEnd()) return Token::kUnterminated;
    // Must be tested before the skip to '>' below passes the slash; <br/> arrives here with the
    // position on '/'.
    if (*pos_ == u'/' && Peek(1) == u'>') kind = Token::kEmpty;
    while (!AtEnd() && *pos_ != u'>') ++pos_;
    if (AtEnd()) return Token::kUnterminated;
    ++pos_;
    return kind;
  }
  // The first character is taken unchecked, so a '<' that opens no tag still moves the position
  // on: "a < b" gives the texts "a " and "< b".
  const char16_t* start = pos_++;
  while (!AtEnd() && *pos_ != u'<') ++pos_;
  token_text_ = std::u16string_view(start, static_cast<size_t>(pos_ - start));
  return Token::kText;
}

void CTagParser::AddTagAttributes(CTagElement* element) const {
  for (const auto& [name, value] : tag_attributes_) element->AddAttribute(name, value);
}

int32_t CTagParser::Parse() {
  for (;;) {
    Token t = Next();
    switch (t) {
      case Token::kEnd:
        return kParseOk;
      case Token::kUnterminated:
        return kParseError;
      case Token::kInstruction:
        // An instruction makes no node; its attributes go to the innermost open element, so a
        // leading <?xml ...?> does not shift the root's child positions.
        if (!stack_.empty()) AddTagAttributes(stack_.back());
        break;
      case Token::kStart:
      case Token::kEmpty: {
        if (stack_.empty()) return kParseError;
        auto* e = new CTagElement(token_text_, CTagElement::kElement, true);
        AddTagAttributes(e);
        // Attached before anything else can fail, so the parent owns the element even if a later
        // token ends the parse.
        stack_.back()->AddChild(e);
        if (t == Token::kStart) stack_.push_back(e);
        break;
      }
      case Token::kEndTag: {
        std::u16string name = DecodeTagEntities(token_text_);
        bool matched = false;
        // Closes unclosed inner elements on the way: with root, a and b open, </a> pops b and a.
        // The comparison respects case, and a name that is not open empties the stack and fails.
        while (!stack_.empty() && !matched) {
          matched = stack_.back()->Name() == name;
          stack_.pop_back();
        }
        if (!matched) return kParseError;
        break;
      }
      case Token::kText:
        if (!stack_.empty())
          stack_.back()->AddChild(new CTagElement(token_text_, CTagElement::kText, true));
        break;
    }
  }
}

}  // namespace vt4::devices
