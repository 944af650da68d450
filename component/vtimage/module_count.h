// What DllCanUnloadNow looks at: the objects of this library that are alive (images, class
// factories, type information through the image it holds) and LockServer's locks.
#pragma once
#include <atomic>

namespace vt4::component {

class CModuleCount {
 public:
  static void Lock() { count_.fetch_add(1); }
  static void Unlock() { count_.fetch_sub(1); }
  static bool Idle() { return count_.load() == 0; }

 private:
  static inline std::atomic<long> count_{0};
};

}  // namespace vt4::component
