/*
 * Turns the member tables into a line-based text description, reads such text back, and writes or
 * removes the registry keys that announce it. TypeLibraryText and ParseTypeLibrary are two halves
 * of one format, so a change to record words, quoting or number bases in one must be matched in
 * the other. Registration goes from a file through the parser to a CTypeLibInfo and on to a list
 * of registry values. Unregistration takes the same structure, which TypeLibraryInfo can fill from
 * the tables. Both build key names with the same helpers, which is how removal finds what
 * registration wrote.
 */
#include "component/com/typelib.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "component/com/oleaut.h"
#include "platform/text.h"

namespace vt4::component {
namespace {

constexpr size_t kMaxFileBytes = 1u << 20;

// Escapes quotes and backslashes, and turns a line feed into a backslash and an n, because the
// parser splits records at line feeds before it looks at quotes.
std::string Quote(std::u16string_view s) {
  std::string out = "\"";
  for (char c : platform::ToUtf8(s)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The hyphen keeps each type a single word, so a parameter splits at blanks into direction, type
// and name, as in "in unsigned-short newVal".
const char* TypeName(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return "BSTR";
    case VT_I4:
      return "long";
    case VT_UI2:
      return "unsigned-short";
    case VT_BOOL:
      return "VARIANT_BOOL";
    case VT_VARIANT:
      return "VARIANT";
    default:
      return "unknown";
  }
}

const char* KindName(uint16_t invkind) {
  switch (invkind) {
    case INVOKE_PROPERTYGET:
      return "propget";
    case INVOKE_PROPERTYPUT:
      return "propput";
    default:
      return "method";
  }
}

// The retval word brings its own comma and so relies on in or out being set as well. cParams alone
// bounds the loop, so params may be null when it is 0.
std::string Params(const VtMemberDesc& m) {
  std::string s;
  for (uint16_t i = 0; i < m.cParams; ++i) {
    const VtParamDesc& p = m.params[i];
    if (i) s += "; ";
    std::string dir;
    if (p.flags & PARAMFLAG_FIN) dir += "in";
    if (p.flags & PARAMFLAG_FOUT) dir += dir.empty() ? "out" : ",out";
    if (p.flags & PARAMFLAG_FRETVAL) dir += ",retval";
    s += dir + " " + TypeName(p.vt) + " " + platform::ToUtf8(p.name);
  }
  return s;
}

// One line: the kind word, then name=value pairs.
bool ParseLine(std::string_view line, std::string* kind, std::map<std::string, std::string>* kv) {
  kv->clear();
  size_t i = 0;
  // Carriage return counts as blank, so a file with CR LF line ends parses the same.
  auto blank = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  };
  blank();
  size_t b = i;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
  *kind = std::string(line.substr(b, i - b));
  // Each turn reads one pair, and a repeated name keeps its last value. The line is accepted only
  // when it runs out here, between pairs.
  for (;;) {
    blank();
    if (i >= line.size()) return true;
    size_t eq = line.find('=', i);
    if (eq == line.npos) return false;
    std::string key(line.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return false;
        if (line[i] == '"') {
          ++i;
          break;
        }
        // Undoes Quote: an escaped n is a line feed, any other escaped character stands for
        // itself. A backslash at the very end of the line is kept as text, and the next turn then
        // fails for want of a closing quote.
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value.push_back(line[i] == 'n' ? '\n' : line[i]);
          continue;
        }
        value.push_back(line[i]);
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        value.push_back(line[i++]);
    }
    (*kv)[key] = value;
  }
}

// Hexadecimal, while the description file holds the version in decimal: 1.10 in the file becomes
// the key name 1.a.
std::u16string VersionText(unsigned major, unsigned minor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
  return platform::FromUtf8(buf);
}

// No 0x prefix and no leading zeros: 0x409 becomes the key name 409.
std::u16string LcidText(LCID lcid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", lcid);
  return platform::FromUtf8(buf);
}

}  // namespace

// The library record goes first because the parser refuses the other kinds before it. Names are
// written without quotes, so they must not contain blanks.
std::string TypeLibraryText(const VtTypeLibDesc& d) {
  std::ostringstream o;
  char version[32], lcid[16];
  std::snprintf(version, sizeof version, "%u.%u", d.major, d.minor);
  std::snprintf(lcid, sizeof lcid, "0x%x", d.lcid);
  o << "# Type library description, made from the member tables at build time.\n";
  o << "library name=" << platform::ToUtf8(d.name)
    << " uuid=" << platform::ToUtf8(GuidText(*d.libid)) << " version=" << version
    << " lcid=" << lcid << " helpstring=" << Quote(d.help) << "\n";
  // Members follow their interface directly; that order is their only link, as a member record
  // does not name its interface.
  for (const VtInterfaceDesc* i : d.interfaces) {
    o << "interface name=" << platform::ToUtf8(i->name)
      << " uuid=" << platform::ToUtf8(GuidText(*i->iid))
      << " flags=dual,oleautomation helpstring=" << Quote(i->help) << "\n";
    for (const VtMemberDesc& m : i->members)
      o << "member id=" << m.memid << " kind=" << KindName(m.invkind)
        << " name=" << platform::ToUtf8(m.name) << " slot=" << m.vtableSlot << " params=\""
        << Params(m) << "\" helpstring=" << Quote(m.help) << "\n";
  }
  for (const VtCoclassDesc* c : d.coclasses)
    o << "coclass name=" << platform::ToUtf8(c->name)
      << " uuid=" << platform::ToUtf8(GuidText(*c->clsid))
      << " flags=creatable default=" << platform::ToUtf8(c->default_interface->name)
      << " helpstring=" << Quote(c->help) << "\n";
  return o.str();
}

// On false, *out may already hold what was read before the bad line, so look at the result first.
// Empty text fails too, since a library record is required.
bool ParseTypeLibrary(std::string_view text, CTypeLibInfo* out) {
  *out = CTypeLibInfo{};
  bool have_library = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == text.npos ? text.npos : end - pos);
    pos = end == text.npos ? text.size() : end + 1;
    std::string kind;
    std::map<std::string, std::string> kv;
    // Only a # in the first column starts a comment. A line of blanks parses with an empty kind
    // and is dropped below.
    if (line.empty() || line[0] == '#') continue;
    if (!ParseLine(line, &kind, &kv)) return false;
    if (kind.empty()) continue;
    if (kind == "library") {
      if (have_library) return false;
      unsigned major = 0, minor = 0, lcid = 0;
      // A missing pair reads as an empty string here, so a record without version or lcid fails in
      // sscanf, while a missing helpstring merely leaves the help empty.
      if (!ParseGuid(platform::FromUtf8(kv["uuid"]), &out->libid) ||
          std::sscanf(kv["version"].c_str(), "%u.%u", &major, &minor) != 2 ||
          std::sscanf(kv["lcid"].c_str(), "%x", &lcid) != 1 || kv["name"].empty())
        return false;
      out->major = major;
      out->minor = minor;
      out->lcid = lcid;
      out->name = platform::FromUtf8(kv["name"]);
      out->help = platform::FromUtf8(kv["helpstring"]);
      have_library = true;
    } else if (kind == "interface") {
      GUID iid;
      if (!have_library || kv["name"].empty() || !ParseGuid(platform::FromUtf8(kv["uuid"]), &iid))
        return false;
      out->interfaces.emplace_back(platform::FromUtf8(kv["name"]), iid);
    } else if (kind == "member" || kind == "coclass") {
      // Checked for a name and then dropped, as registration needs nothing from these records.
      if (!have_library || kv["name"].empty()) return false;
    } else {
      return false;
    }
  }
  return have_library;
}

// Fills the same fields as ParseTypeLibrary, so a new field has to be set in both places.
CTypeLibInfo TypeLibraryInfo(const VtTypeLibDesc& d) {
  CTypeLibInfo info;
  info.libid = *d.libid;
  info.name = d.name;
  info.help = d.help;
  info.major = d.major;
  info.minor = d.minor;
  info.lcid = d.lcid;
  for (const VtInterfaceDesc* i : d.interfaces) info.interfaces.emplace_back(i->name, *i->iid);
  return info;
}

HRESULT RegisterTypeLibraryFile(const CRegistryRoot& root, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return TYPE_E_CANTLOADLIBRARY;
  // One byte more than the limit, so a file that is too large shows by filling the buffer. gcount
  // then gives the real length, since a shorter file ends the read early.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  CTypeLibInfo info;
  // Everything is checked before the first registry write, so a bad file changes nothing.
  if (text.size() > kMaxFileBytes || !ParseTypeLibrary(text, &info)) return TYPE_E_CANTLOADLIBRARY;

  const std::u16string lib = u"TypeLib\\" + GuidText(info.libid);
  const std::u16string ver = lib + u"\\" + VersionText(info.major, info.minor);
  const std::u16string file = platform::FromUtf8(path);
  const size_t slash = path.find_last_of('/');
  const std::u16string folder =
      platform::FromUtf8(slash == path.npos ? "." : path.substr(0, slash));
  struct Entry {
    std::u16string key, name, data;
  };
  // With version 1.0 and locale 0x409 the file's path lands under TypeLib\{libid}\1.0\409\linux64.
  std::vector<Entry> entries = {
      {ver, u"", info.help},
      {ver + u"\\FLAGS", u"", u"0"},
      {ver + u"\\HELPDIR", u"", folder},
      {ver + u"\\" + LcidText(info.lcid) + u"\\linux64", u"", file},
  };
  for (const auto& [name, iid] : info.interfaces) {
    const std::u16string key = u"Interface\\" + GuidText(iid);
    entries.push_back({key, u"", name});
    // The stock Automation marshaller works from a type library, which the TypeLib key written
    // next identifies by its id and version.
    entries.push_back({key + u"\\ProxyStubClsid32", u"", GuidText(CLSID_PSOAInterface)});
    entries.push_back({key + u"\\TypeLib", u"", GuidText(info.libid)});
    entries.push_back({key + u"\\TypeLib", u"Version", VersionText(info.major, info.minor)});
  }
  // Stops at the first failure and leaves the earlier values in place; InstallServer does the
  // undoing.
  for (const auto& e : entries) {
    HRESULT hr = root.SetValue(e.key, e.name, e.data);
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT UnregisterTypeLibrary(const CRegistryRoot& root, const CTypeLibInfo& info) {
  HRESULT first = S_OK;
  // Keeps the first failure while the later removals still run. S_FALSE does not count as one.
  auto keep = [&first](HRESULT hr) {
    if (Failed(hr) && Succeeded(first)) first = hr;
  };
  for (const auto& iface : info.interfaces)
    keep(root.DeleteTree(u"Interface\\" + GuidText(iface.second)));
  const std::u16string lib = u"TypeLib\\" + GuidText(info.libid);
  keep(root.DeleteTree(lib + u"\\" + VersionText(info.major, info.minor)));
  // Another version may be registered under the same libid, so this key goes only once no version
  // is left below it.
  keep(root.DeleteKeyIfLeaf(lib));
  return first;
}

}  // namespace vt4::component
