#include "platform/shared_library.h"

#include <dlfcn.h>

namespace vt4::platform {

bool OpenLibrary(const char* soname, std::span<const CEntryPoint> entries, std::string* error) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    if (error) {
      const char* why = dlerror();
      *error = why ? why : std::string(soname) + ": cannot be opened";
    }
    return false;
  }
  for (const CEntryPoint& entry : entries) {
    void* address = dlsym(handle, entry.Name());
    if (!address) {
      if (error) *error = std::string(soname) + ": no entry point " + entry.Name();
      return false;
    }
    entry.Fill(address);
  }
  return true;
}

}  // namespace vt4::platform
