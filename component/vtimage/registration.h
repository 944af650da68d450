// What the registration exports do, over explicit roots and an explicit library path so that
// tests can drive them: the two scripts with their replacements, then the type library file
// that sits beside the library.
#pragma once
#include <string>

#include "component/com/com_types.h"
#include "component/com/registry.h"

namespace vt4::component {

// Library paths from this length on (UTF-16 units) cannot be registered.
constexpr size_t kMaxModulePath = 260;
constexpr HRESULT kErrInsufficientBuffer = HresultFromWin32(122);

// "vintorcom4.tlb" in the library's folder.
std::string TypeLibraryPath(const std::string& module_path);

// Script 101 (APPID), script 102 (MODULE = |module_path|), then the type library; the first
// failing HRESULT is returned and what was written stays.
HRESULT RegisterServer(const CRegistryRoot& root, const std::string& module_path);
// The type library, script 102, script 101, by their removal rules.
HRESULT UnregisterServer(const CRegistryRoot& root, const std::string& module_path);
// DllInstall: |command_line| "user" (any case) works on the user's root, anything else on the
// machine's. A failed install is undone so that nothing is left half-written.
HRESULT InstallServer(bool install, const OLECHAR* command_line, const CRegistryRoots& roots,
                      const std::string& module_path);

}  // namespace vt4::component
