// Registers or unregisters an in-process server library, as the system's registration tool
// does: loads it and calls its exports.
//   vt4regsvr [/s] LIBRARY            DllRegisterServer
//   vt4regsvr [/s] /u LIBRARY         DllUnregisterServer
//   vt4regsvr [/s] [/u] /i[:TEXT] LIBRARY
//                                     DllInstall(install, TEXT) only: /i:user registers for
//                                     the current user without touching the machine's root
// Options begin with '/' or '-'; an argument with a further '/' is the library's path.
// Exit status: 0 done, 1 bad arguments, 3 library does not load, 4 export missing, 5 the
// export failed (its HRESULT is printed).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text.h"

namespace {

using HRESULT = int32_t;
using PlainFn = HRESULT (*)();
using InstallFn = HRESULT (*)(int32_t, const char16_t*);

int Usage() {
  std::fprintf(stderr, "usage: vt4regsvr [/s] [/u] [/i[:TEXT]] LIBRARY\n");
  return 1;
}

bool Option(const char* arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && strcasecmp(arg + 1, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = false, unregister = false, install = false;
  std::string text, library;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (Option(a, "s")) {
      silent = true;
    } else if (Option(a, "u")) {
      unregister = true;
    } else if (Option(a, "n")) {
      // DllRegisterServer is never called together with /i here: accepted for habit's sake.
    } else if ((a[0] == '/' || a[0] == '-') && (a[1] == 'i' || a[1] == 'I') &&
               (a[2] == 0 || a[2] == ':')) {
      install = true;
      text = a[2] == ':' ? a + 3 : "";
    } else if (a[0] == '-' && a[1] != 0) {
      return Usage();
    } else if (a[0] == '/' && std::strchr(a + 1, '/') == nullptr && std::strlen(a) <= 3) {
      return Usage();  // an unknown option; absolute paths have more than one '/' or length
    } else if (library.empty()) {
      library = a;
    } else {
      return Usage();
    }
  }
  if (library.empty()) return Usage();
  // A bare name would be looked for on the loader's path, not in the current folder.
  if (library.find('/') == std::string::npos) library = "./" + library;

  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "vt4regsvr: cannot load %s: %s\n", library.c_str(), dlerror());
    return 3;
  }
  const char* entry = install      ? "DllInstall"
                      : unregister ? "DllUnregisterServer"
                                   : "DllRegisterServer";
  void* sym = dlsym(lib, entry);
  if (!sym) {
    std::fprintf(stderr, "vt4regsvr: %s has no %s\n", library.c_str(), entry);
    dlclose(lib);
    return 4;
  }
  HRESULT hr;
  if (install) {
    std::u16string wide = vt4::platform::FromUtf8(text);
    hr = reinterpret_cast<InstallFn>(sym)(unregister ? 0 : 1, wide.c_str());
  } else {
    hr = reinterpret_cast<PlainFn>(sym)();
  }
  dlclose(lib);
  if (hr < 0) {
    std::fprintf(stderr, "vt4regsvr: %s in %s failed: 0x%08X\n", entry, library.c_str(),
                 static_cast<unsigned>(hr));
    return 5;
  }
  if (!silent) std::printf("%s in %s succeeded.\n", entry, library.c_str());
  return 0;
}
