// Registration scripts: the text a server library carries to describe its registry entries and
// how they are removed, in the registrar's usual syntax:
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {...} = s 'VtImage Class'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//       }
//     }
//   }
//
// NoRemove keys stay on unregistration; ForceRemove keys are deleted whole before they are
// written and removed whole; other keys are removed when nothing foreign is left under them.
// %NAME% markers are replaced in the parsed names and values, never in the script text, so a
// replacement (a library path with quotes or braces) cannot change what the script writes.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "component/com/com_types.h"
#include "component/com/registry.h"

namespace vt4::component {

struct CRegScriptKey {
  enum Removal { kRemove, kNoRemove, kForceRemove, kDelete };
  std::u16string name;
  Removal removal = kRemove;
  bool has_default = false;
  std::u16string default_value;
  std::vector<std::pair<std::u16string, std::u16string>> values;
  std::vector<CRegScriptKey> children;
};

struct CRegScript {
  std::vector<CRegScriptKey> keys;  // under HKCR
};

// False with a message in |error| for text that is not a script of this syntax.
bool ParseRegScript(std::string_view utf8, CRegScript* out, std::string* error);

using CRegReplacements = std::map<std::u16string, std::u16string>;

// Writes the script's entries into |root|; the first failure ends it and is returned.
HRESULT RegisterScript(const CRegistryRoot& root, const CRegScript& script,
                       const CRegReplacements& replacements);
// Removes them by their removal rules; goes on past failures and returns the first.
HRESULT UnregisterScript(const CRegistryRoot& root, const CRegScript& script,
                         const CRegReplacements& replacements);

}  // namespace vt4::component
