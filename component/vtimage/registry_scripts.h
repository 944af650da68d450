// The two registration scripts, carried inside the library as data (made at build time from
// vintorcom4_101.rgs and vintorcom4_102.rgs).
#pragma once

namespace vt4::component {
extern const char kRegistryScript101[];  // the application: %APPID%
extern const char kRegistryScript102[];  // the class and its ProgIDs: %MODULE%
}  // namespace vt4::component
