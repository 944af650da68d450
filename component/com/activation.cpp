/*
 * Turns a ProgID into a CLSID, the CLSID into a library path, and the library into a class object.
 * The two registry look-ups take their roots as a parameter, and the exported functions wrap them
 * with the environment's roots. CoCreateInstance goes through CoGetClassObject, uses the factory
 * for one object and gives it back. Failures of a step are returned to the caller without trying
 * the next.
 */
#include "component/com/activation.h"

#include <dlfcn.h>

#include "platform/text.h"

namespace vt4::component {
namespace {

// A CurVer chain longer than this is a loop.
constexpr int kMaxCurVerHops = 8;

}  // namespace

HRESULT ClsidFromProgId(const CRegistryRoots& roots, std::u16string_view progid, CLSID* out) {
  *out = IID_NULL;
  // A backslash would make the name a path to a deeper key, so it is refused here, and a CurVer
  // value holding one ends the walk below.
  if (progid.empty() || progid.find(u'\\') != progid.npos) return CO_E_CLASSSTRING;
  std::u16string current(progid);
  for (int hop = 0; hop < kMaxCurVerHops; ++hop) {
    std::u16string next;
    if (Failed(ReadClassesValue(roots, current + u"\\CurVer", u"", &next)) || next.empty() ||
        next.find(u'\\') != next.npos || platform::EqualsNoCaseAscii(next, current))
      break;
    // A current version that names no class falls back to the name's own CLSID.
    std::u16string text;
    // current moves only to a name whose CLSID value could be read.
    if (Failed(ReadClassesValue(roots, next + u"\\CLSID", u"", &text))) break;
    current = std::move(next);
  }
  std::u16string text;
  if (Failed(ReadClassesValue(roots, current + u"\\CLSID", u"", &text)) || !ParseGuid(text, out)) {
    // If the walk ended at another name whose CLSID text does not parse, the name first asked for
    // is tried itself.
    if (current != progid &&
        Succeeded(ReadClassesValue(roots, std::u16string(progid) + u"\\CLSID", u"", &text)) &&
        ParseGuid(text, out))
      return S_OK;
    *out = IID_NULL;
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

HRESULT InprocServerPath(const CRegistryRoots& roots, const CLSID& clsid, std::string* path) {
  std::u16string text;
  if (Failed(ReadClassesValue(roots, u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32", u"",
                              &text)) ||
      text.empty())
    return REGDB_E_CLASSNOTREG;
  *path = platform::ToUtf8(text);
  return S_OK;
}

extern "C" {

HRESULT CLSIDFromProgID(const OLECHAR* progid, CLSID* out) {
  if (!out) return E_INVALIDARG;
  if (!progid) {
    *out = IID_NULL;
    return CO_E_CLASSSTRING;
  }
  return ClsidFromProgId(CRegistryRoots::FromEnvironment(), progid, out);
}

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void* reserved, const IID& iid,
                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  HRESULT hr = InprocServerPath(CRegistryRoots::FromEnvironment(), clsid, &path);
  if (Failed(hr)) return hr;
  // The library stays loaded for the life of the process, as in-process servers do.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return CO_E_DLLNOTFOUND;
  auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(lib, "DllGetClassObject"));
  if (!get) {
    // Only this path closes the library; after success the class object's code must stay mapped.
    dlclose(lib);
    return CO_E_ERRORINDLL;
  }
  return get(clsid, iid, out);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (Failed(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory reference is dropped whether or not creation worked; a created object has its own
  // count.
  factory->Release();
  return hr;
}

}  // extern "C"

}  // namespace vt4::component
