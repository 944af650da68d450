/*
 * Registers and unregisters the library by running two parsed scripts and the type library step
 * against one registry root. Both directions parse both scripts before they touch the registry and
 * fill them from the same replacement list. Removal runs the steps in reverse order. InstallServer
 * picks the root and adds the undo after a failed registration.
 */
#include "component/vtimage/registration.h"

#include "component/com/oleaut.h"
#include "component/com/registrar.h"
#include "component/com/typelib.h"
#include "component/vtimage/members.h"
#include "component/vtimage/registry_scripts.h"
#include "component/vtimage/vt_image_iface.h"
#include "platform/text.h"

namespace vt4::component {
namespace {

bool Scripts(CRegScript* s101, CRegScript* s102) {
  return ParseRegScript(kRegistryScript101, s101, nullptr) &&
         ParseRegScript(kRegistryScript102, s102, nullptr);
}

CRegReplacements Replacements(const std::string& module_path) {
  return {{u"APPID", GuidText(APPID_vintorcom4)}, {u"MODULE", platform::FromUtf8(module_path)}};
}

}  // namespace

// "/opt/x/lib.so" gives "/opt/x/vintorcom4.tlb"; a bare file name gives "./vintorcom4.tlb".
std::string TypeLibraryPath(const std::string& module_path) {
  const size_t slash = module_path.find_last_of('/');
  return (slash == module_path.npos ? std::string(".") : module_path.substr(0, slash)) +
         "/vintorcom4.tlb";
}

HRESULT RegisterServer(const CRegistryRoot& root, const std::string& module_path) {
  if (module_path.empty()) return E_UNEXPECTED;
  // The path goes whole into InprocServer32 or not at all.
  if (platform::FromUtf8(module_path).size() >= kMaxModulePath) return kErrInsufficientBuffer;
  CRegScript s101, s102;
  if (!Scripts(&s101, &s102)) return E_UNEXPECTED;
  const CRegReplacements r = Replacements(module_path);
  HRESULT hr = RegisterScript(root, s101, r);
  if (Succeeded(hr)) hr = RegisterScript(root, s102, r);
  if (Succeeded(hr)) hr = RegisterTypeLibraryFile(root, TypeLibraryPath(module_path));
  return hr;
}

HRESULT UnregisterServer(const CRegistryRoot& root, const std::string& module_path) {
  CRegScript s101, s102;
  if (!Scripts(&s101, &s102)) return E_UNEXPECTED;
  const CRegReplacements r = Replacements(module_path);
  // From here on a failure does not stop the later steps; first takes a later result only while it
  // is itself still a success.
  HRESULT first = UnregisterTypeLibrary(root, TypeLibraryInfo(Vintorcom4TypeLibrary()));
  HRESULT hr = UnregisterScript(root, s102, r);
  if (Succeeded(first)) first = hr;
  hr = UnregisterScript(root, s101, r);
  if (Succeeded(first)) first = hr;
  return first;
}

HRESULT InstallServer(bool install, const OLECHAR* command_line, const CRegistryRoots& roots,
                      const std::string& module_path) {
  // A null command line selects the machine's root.
  const bool user = command_line && platform::EqualsNoCaseAscii(command_line, u"user");
  if (user && roots.user.empty()) return E_UNEXPECTED;  // no home folder to keep it in
  const CRegistryRoot root(user ? roots.user : roots.machine);
  if (!install) return UnregisterServer(root, module_path);
  HRESULT hr = RegisterServer(root, module_path);
  // The undo's own result is dropped, so the caller sees why the registration failed.
  if (Failed(hr)) UnregisterServer(root, module_path);
  return hr;
}

}  // namespace vt4::component
