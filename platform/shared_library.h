// Shared libraries opened when a feature first needs them, instead of by the loader at start-up:
// a linked library and everything it brings are mapped and relocated at every start of every
// process built on it, also of the many runs that never call it.
#pragma once
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

namespace vt4::platform {

// One entry point to look up: its name and the function pointer that receives its address.
class CEntryPoint {
 public:
  template <typename F>
  requires std::is_function_v<F> CEntryPoint(const char* name, F** slot)
      : name_(name), slot_(slot) {
    static_assert(sizeof(F*) == sizeof(void*), "entry points are stored as addresses");
  }
  const char* Name() const { return name_; }
  void Fill(void* address) const { std::memcpy(slot_, &address, sizeof address); }

 private:
  const char* name_;
  void* slot_;
};

// Opens |soname| (found as the loader finds it) with every reference resolved at once, so that
// an incomplete library fails here and not in the middle of a call, and fills every entry point
// from it. False when the file is missing or lacks one of them; |error|, when given, says why.
// A library once opened stays mapped for the life of the process, also when it is refused:
// its constructors may have registered state (GLib's types, handlers, keys) that unloading
// would strand.
bool OpenLibrary(const char* soname, std::span<const CEntryPoint> entries,
                 std::string* error = nullptr);

// The table |T| of a library's entry points that |Load| fills (with why not in its second
// argument), loaded on the first call of Get or Error, once per process and thread-safe.
template <typename T, bool (*Load)(T*, std::string*)>
class CLoadedOnce {
 public:
  // The table; null when it could not be loaded, now and on every later call.
  static const T* Get() {
    const State& s = Of();
    return s.loaded ? &s.table : nullptr;
  }
  // Why Get is null; empty when it is not.
  static const std::string& Error() { return Of().error; }

 private:
  struct State {
    T table{};
    std::string error;
    bool loaded = Load(&table, &error);
  };
  static const State& Of() {
    static const State state;
    return state;
  }
};

}  // namespace vt4::platform
