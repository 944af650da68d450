// The class factory of VtImage, the library's only class.
#pragma once
#include <atomic>

#include "component/com/com_types.h"

namespace vt4::component {

class CVtImageFactory final : public IClassFactory {
 public:
  // A new factory (reference count 1).
  static HRESULT Create(const IID& iid, void** out);

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Aggregation only when IUnknown is asked for (CLASS_E_NOAGGREGATION otherwise).
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
  HRESULT LockServer(int32_t lock) override;

 private:
  CVtImageFactory();
  ~CVtImageFactory();
  std::atomic<ULONG> refs_{1};
};

}  // namespace vt4::component
