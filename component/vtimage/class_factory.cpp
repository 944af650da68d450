/*
 * Hands out VtImage objects through IClassFactory. Each factory holds one CModuleCount lock from
 * constructor to destructor, the same count that LockServer moves and DllCanUnloadNow reads, so
 * the library reports itself busy while a factory lives.
 */
#include "component/vtimage/class_factory.h"

#include <new>

#include "component/vtimage/module_count.h"
#include "component/vtimage/vt_image.h"

namespace vt4::component {

CVtImageFactory::CVtImageFactory() { CModuleCount::Lock(); }
CVtImageFactory::~CVtImageFactory() { CModuleCount::Unlock(); }

HRESULT CVtImageFactory::Create(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* f = new (std::nothrow) CVtImageFactory();
  if (!f) return E_OUTOFMEMORY;
  // A successful query adds the caller's reference, so the Release below drops only the first one;
  // after a refused interface it destroys the factory.
  HRESULT hr = f->QueryInterface(iid, out);
  f->Release();
  return hr;
}

HRESULT CVtImageFactory::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CVtImageFactory::AddRef() { return ++refs_; }

ULONG CVtImageFactory::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT CVtImageFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  return CVtImage::Create(outer, iid, out);
}

HRESULT CVtImageFactory::LockServer(int32_t lock) {
  if (lock)
    CModuleCount::Lock();
  else
    CModuleCount::Unlock();
  return S_OK;
}

}  // namespace vt4::component
