// The type library as a description file made from the member tables, and its registration
// under the TypeLib and Interface keys. One record per line, a kind word and name=value pairs
// (values in double quotes with \" and \\ escapes):
//
//   library name=vintorcom4Lib uuid={...} version=1.0 lcid=0x409 helpstring="..."
//   interface name=IVtImage uuid={...} flags=dual,oleautomation helpstring="..."
//   member id=1 kind=propget name=ServerName slot=7 params="out,retval BSTR pVal" helpstring="..."
//   coclass name=VtImage uuid={...} flags=creatable default=IVtImage helpstring="..."
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "component/com/com_types.h"
#include "component/com/dispatch.h"
#include "component/com/registry.h"

namespace vt4::component {

struct VtCoclassDesc {
  const CLSID* clsid;
  const OLECHAR* name;
  const OLECHAR* help;
  const VtInterfaceDesc* default_interface;
};

struct VtTypeLibDesc {
  const GUID* libid;
  const OLECHAR* name;
  uint16_t major, minor;
  LCID lcid;
  const OLECHAR* help;
  std::span<const VtInterfaceDesc* const> interfaces;
  std::span<const VtCoclassDesc* const> coclasses;
};

// The description file's text (UTF-8).
std::string TypeLibraryText(const VtTypeLibDesc& desc);

// What registration needs from a description file.
struct CTypeLibInfo {
  GUID libid{};
  std::u16string name, help;
  unsigned major = 0, minor = 0;
  LCID lcid = 0;
  std::vector<std::pair<std::u16string, GUID>> interfaces;
};
// False for text that is not a description of this form.
bool ParseTypeLibrary(std::string_view utf8, CTypeLibInfo* out);
// The same, straight from the tables (unregistration needs no file).
CTypeLibInfo TypeLibraryInfo(const VtTypeLibDesc& desc);

// Loads |path| (TYPE_E_CANTLOADLIBRARY when it is missing or not a description), then writes
// TypeLib\{libid}\<major.minor> with FLAGS, HELPDIR and <lcid>\linux64 = |path|, and
// Interface\{iid} with ProxyStubClsid32 and TypeLib for each interface.
HRESULT RegisterTypeLibraryFile(const CRegistryRoot& root, const std::string& path);
// Removes those keys again (the TypeLib and Interface keys themselves stay).
HRESULT UnregisterTypeLibrary(const CRegistryRoot& root, const CTypeLibInfo& info);

}  // namespace vt4::component
