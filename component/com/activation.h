// Object creation by name, the way a script reaches a class: the ProgID (following CurVer to
// the current version) gives the CLSID, CLSID\{...}\InprocServer32 names the library, the
// library is loaded and its class factory asked. Reads the merged registry view (the user's
// root first, then the machine's) from CRegistryRoots::FromEnvironment at every call.
#pragma once
#include "component/com/com_types.h"
#include "component/com/oleaut.h"
#include "component/com/registry.h"

namespace vt4::component {

extern "C" {
// CO_E_CLASSSTRING when the ProgID is not registered or names no CLSID.
VT_EXPORT HRESULT CLSIDFromProgID(const OLECHAR* progid, CLSID* out);
// Only in-process servers. REGDB_E_CLASSNOTREG without InprocServer32, CO_E_DLLNOTFOUND when
// the library does not load, CO_E_ERRORINDLL when it has no DllGetClassObject.
VT_EXPORT HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void* reserved,
                                   const IID& iid, void** out);
VT_EXPORT HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context,
                                   const IID& iid, void** out);
}

// The same look-ups over explicit roots (tests, the registration tool).
HRESULT ClsidFromProgId(const CRegistryRoots& roots, std::u16string_view progid, CLSID* out);
HRESULT InprocServerPath(const CRegistryRoots& roots, const CLSID& clsid, std::string* path);

}  // namespace vt4::component
