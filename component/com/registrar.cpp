/*
 * Turns a registration script into a tree of keys, then writes that tree under a registry root or
 * takes it out again. CTokens cuts the text into tokens, and CParser holds one current token and
 * builds the tree by recursion, one call of Entries for each brace block. RegisterKeys and
 * UnregisterKeys walk the finished tree, carrying the path so far, and expand the markers as they
 * go, so one parsed script can serve several sets of replacements. Registering stops at the first
 * failure and leaves what it already wrote; unregistering carries on and reports the first
 * failure.
 */
#include "component/com/registrar.h"

#include <cctype>

#include "platform/text.h"

namespace vt4::component {
namespace {

// Tokens: "{", "}", "=", quoted strings ('' stands for a quote) and bare words. Names with
// braces or blanks (GUIDs) are quoted.
class CTokens {
 public:
  explicit CTokens(std::string_view text) : t_(text) {}

  // Empty token at the end of the text.
  bool Next(std::string* tok, bool* quoted, std::string* error) {
    *quoted = false;
    tok->clear();
    while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    if (pos_ >= t_.size()) return true;
    const char c = t_[pos_];
    if (c == '{' || c == '}' || c == '=') {
      tok->push_back(c);
      ++pos_;
      return true;
    }
    if (c == '\'') {
      *quoted = true;
      for (++pos_;; ++pos_) {
        if (pos_ >= t_.size()) {
          *error = "unterminated string";
          return false;
        }
        // A quote followed by another is one literal quote: 'it''s' gives it's. Any other quote
        // ends the string and is stepped over.
        if (t_[pos_] == '\'') {
          if (pos_ + 1 < t_.size() && t_[pos_ + 1] == '\'') {
            tok->push_back('\'');
            ++pos_;
            continue;
          }
          ++pos_;
          return true;
        }
        tok->push_back(t_[pos_]);
      }
    }
    // A bare word stops before a quote or punctuation, which stays unread for the next call:
    // CLSID{ gives CLSID, then {.
    while (pos_ < t_.size()) {
      const char d = t_[pos_];
      if (std::isspace(static_cast<unsigned char>(d)) || d == '{' || d == '}' || d == '=' ||
          d == '\'')
        break;
      tok->push_back(d);
      ++pos_;
    }
    return true;
  }

 private:
  // A view into the caller's text, which must outlive the parse.
  std::string_view t_;
  size_t pos_ = 0;
};

// Recursive descent with one token of lookahead. Each step expects its first token to be current
// already and leaves the token after its construct current; Entries alone stops on its closing
// brace.
class CParser {
 public:
  explicit CParser(std::string_view text) : tokens_(text) {}

  bool Parse(CRegScript* out) {
    if (!Advance()) return false;
    if (!Word("HKCR") && !Word("HKEY_CLASSES_ROOT")) return Fail("a script begins with HKCR");
    if (!Advance()) return false;
    if (!At("{")) return Fail("expected {");
    // The first Advance steps over the opening brace, the last over the closing one that Entries
    // left as current.
    if (!Advance() || !Entries(nullptr, &out->keys) || !Advance()) return false;
    if (!AtEnd()) return Fail("text after the end of the script");
    return true;
  }
  const std::string& Error() const { return error_; }

 private:
  bool Advance() { return tokens_.Next(&tok_, &quoted_, &error_); }
  bool Fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }
  // Punctuation and keywords count only when unquoted, so '{' or 'val' in quotes can serve as a
  // name.
  bool At(const char* punct) const { return !quoted_ && tok_ == punct; }
  bool AtEnd() const { return !quoted_ && tok_.empty(); }
  bool AtName() const { return quoted_ || !(AtEnd() || At("{") || At("}") || At("=")); }
  bool Word(const char* w) const {
    return !quoted_ && platform::EqualsNoCaseAscii(platform::FromUtf8(tok_), platform::FromUtf8(w));
  }

  // At "=": reads "= s 'text'" and moves past it.
  bool StringValue(std::u16string* out) {
    if (!Advance()) return false;
    if (!Word("s")) return Fail("only string values (s) are written");
    if (!Advance()) return false;
    if (!quoted_) return Fail("expected a quoted value");
    *out = platform::FromUtf8(tok_);
    // Reads on to the token after the value, so the caller can test for a block or the next entry
    // at once.
    return Advance();
  }

  // Entries up to the "}" that ends the block (left as the current token). |owner| is the key
  // whose block this is (values belong to it); null at the top.
  bool Entries(CRegScriptKey* owner, std::vector<CRegScriptKey>* keys) {
    for (;;) {
      if (At("}")) return true;
      if (AtEnd()) return Fail("missing }");
      if (owner && Word("val")) {
        if (!Advance()) return false;
        if (!AtName()) return Fail("expected a value name");
        std::u16string name = platform::FromUtf8(tok_);
        if (!Advance()) return false;
        if (!At("=")) return Fail("expected =");
        std::u16string data;
        if (!StringValue(&data)) return false;
        owner->values.emplace_back(std::move(name), std::move(data));
        continue;
      }
      if (!owner && Word("val")) return Fail("values belong to a key");
      CRegScriptKey key;
      // All three tests look at the same token, so at most one matches. The word is then skipped
      // and the key name must follow; a key really named Delete has to be quoted.
      if (Word("NoRemove")) key.removal = CRegScriptKey::kNoRemove;
      if (Word("ForceRemove")) key.removal = CRegScriptKey::kForceRemove;
      if (Word("Delete")) key.removal = CRegScriptKey::kDelete;
      if (key.removal != CRegScriptKey::kRemove && !Advance()) return false;
      if (!AtName()) return Fail("expected a key name");
      key.name = platform::FromUtf8(tok_);
      if (!Advance()) return false;
      if (At("=")) {
        key.has_default = true;
        if (!StringValue(&key.default_value)) return false;
      }
      if (At("{")) {
        // Steps into the block, reads the children with this key as owner of their values, then
        // steps over the closing brace.
        if (!Advance() || !Entries(&key, &key.children) || !Advance()) return false;
      }
      keys->push_back(std::move(key));
    }
  }

  CTokens tokens_;
  std::string tok_;
  bool quoted_ = false;
  std::string error_;
};

// %NAME% markers replaced; "%%" is a lone "%". False for a marker without a replacement.
bool Replace(std::u16string_view text, const CRegReplacements& r, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      out->push_back(text[i]);
      continue;
    }
    // For "%%" the search finds the very next unit, so the name is empty and one percent sign is
    // written. "50%%" becomes "50%", while "50%" has no closing mark and fails.
    size_t end = text.find(u'%', i + 1);
    if (end == text.npos) return false;
    std::u16string name(text.substr(i + 1, end - i - 1));
    if (name.empty()) {
      out->push_back(u'%');
    } else {
      auto it = r.find(name);
      if (it == r.end()) return false;
      *out += it->second;
    }
    // Resumes after the closing mark. Inserted text is not scanned again, so a percent sign inside
    // a replacement stays as it is.
    i = end;
  }
  return true;
}

std::u16string Join(std::u16string_view parent, std::u16string_view name) {
  if (parent.empty()) return std::u16string(name);
  std::u16string s(parent);
  s += u'\\';
  s += name;
  return s;
}

HRESULT RegisterKeys(const CRegistryRoot& root, std::u16string_view parent,
                     const std::vector<CRegScriptKey>& keys, const CRegReplacements& r) {
  for (const auto& k : keys) {
    std::u16string name, text;
    // Checked after expansion: a backslash brought in by a replacement would otherwise address a
    // key further down, and an empty name would make a malformed path.
    if (!Replace(k.name, r, &name) || name.empty() || name.find(u'\\') != name.npos)
      return E_INVALIDARG;
    const std::u16string path = Join(parent, name);
    HRESULT hr = S_OK;
    // The old tree goes before anything is written, so no stale values or sub keys survive.
    // DeleteTree succeeds for a missing key, which lets a first registration pass.
    if (k.removal == CRegScriptKey::kForceRemove || k.removal == CRegScriptKey::kDelete)
      hr = root.DeleteTree(path);
    if (Failed(hr)) return hr;
    if (k.removal == CRegScriptKey::kDelete) continue;
    hr = root.CreateKey(path);
    if (Failed(hr)) return hr;
    if (k.has_default) {
      if (!Replace(k.default_value, r, &text)) return E_INVALIDARG;
      // The empty value name stands for the key's default value.
      hr = root.SetValue(path, u"", text);
      if (Failed(hr)) return hr;
    }
    for (const auto& [vname, vdata] : k.values) {
      std::u16string n;
      if (!Replace(vname, r, &n) || !Replace(vdata, r, &text)) return E_INVALIDARG;
      hr = root.SetValue(path, n, text);
      if (Failed(hr)) return hr;
    }
    hr = RegisterKeys(root, path, k.children, r);
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT UnregisterKeys(const CRegistryRoot& root, std::u16string_view parent,
                       const std::vector<CRegScriptKey>& keys, const CRegReplacements& r) {
  HRESULT first = S_OK;
  // Remembers the first failure only. S_FALSE counts as success, so a key kept because of its
  // remaining sub keys is not reported.
  auto keep = [&first](HRESULT hr) {
    if (Failed(hr) && Succeeded(first)) first = hr;
  };
  for (const auto& k : keys) {
    std::u16string name;
    if (!Replace(k.name, r, &name) || name.empty() || name.find(u'\\') != name.npos) {
      keep(E_INVALIDARG);
      continue;
    }
    const std::u16string path = Join(parent, name);
    switch (k.removal) {
      // Registration has already removed these keys and wrote nothing in their place.
      case CRegScriptKey::kDelete:
        break;
      case CRegScriptKey::kForceRemove:
        keep(root.DeleteTree(path));
        break;
      case CRegScriptKey::kNoRemove:
        keep(UnregisterKeys(root, path, k.children, r));
        for (const auto& v : k.values) {
          std::u16string n;
          if (Replace(v.first, r, &n)) keep(root.DeleteValue(path, n));
        }
        break;
      case CRegScriptKey::kRemove:
        // Children go first, since the key can be removed only once no sub key is left. Its values
        // need no step of their own: DeleteKeyIfLeaf removes them with the key.
        keep(UnregisterKeys(root, path, k.children, r));
        keep(root.DeleteKeyIfLeaf(path));
        break;
    }
  }
  return first;
}

}  // namespace

// A failed parse leaves |out| empty, not half filled. |error| may be null.
bool ParseRegScript(std::string_view utf8, CRegScript* out, std::string* error) {
  *out = CRegScript{};
  CParser p(utf8);
  if (p.Parse(out)) return true;
  if (error) *error = p.Error();
  *out = CRegScript{};
  return false;
}

HRESULT RegisterScript(const CRegistryRoot& root, const CRegScript& script,
                       const CRegReplacements& replacements) {
  return RegisterKeys(root, u"", script.keys, replacements);
}

HRESULT UnregisterScript(const CRegistryRoot& root, const CRegScript& script,
                         const CRegReplacements& replacements) {
  return UnregisterKeys(root, u"", script.keys, replacements);
}

}  // namespace vt4::component
