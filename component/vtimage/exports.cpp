// The exports of libvintorcom4.so, as a registration tool and object creation call them.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "component/com/oleaut.h"
#include "component/vtimage/class_factory.h"
#include "component/vtimage/module_count.h"
#include "component/vtimage/registration.h"
#include "component/vtimage/vt_image_iface.h"

using namespace vt4::component;

extern "C" {
VT_EXPORT HRESULT DllRegisterServer();
VT_EXPORT HRESULT DllUnregisterServer();
VT_EXPORT HRESULT DllInstall(int32_t install, const OLECHAR* command_line);
VT_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out);
VT_EXPORT HRESULT DllCanUnloadNow();
}

namespace {

// The full path of this library as it was loaded, made absolute (links are kept: the path an
// installer chose is the one registered).
std::string ModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname)
    return std::string();
  std::string path = info.dli_fname;
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return std::string();
    path = std::string(cwd) + "/" + path;
  }
  return path;
}

}  // namespace

HRESULT DllRegisterServer() {
  return RegisterServer(CRegistryRoot(CRegistryRoots::FromEnvironment().machine), ModulePath());
}

HRESULT DllUnregisterServer() {
  return UnregisterServer(CRegistryRoot(CRegistryRoots::FromEnvironment().machine), ModulePath());
}

HRESULT DllInstall(int32_t install, const OLECHAR* command_line) {
  return InstallServer(install != 0, command_line, CRegistryRoots::FromEnvironment(), ModulePath());
}

HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_VtImage)) return CLASS_E_CLASSNOTAVAILABLE;
  return CVtImageFactory::Create(iid, out);
}

HRESULT DllCanUnloadNow() { return CModuleCount::Idle() ? S_OK : S_FALSE; }
