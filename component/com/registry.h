// The file-based registry that registration writes and class look-up reads. A root is a
// folder; every key below it is a folder and every value a small UTF-8 file inside its key's
// folder ("@" holds the default value, "@Name" the value Name). Names are compared without
// regard to ASCII case and stored percent-encoded, so any key text maps to one safe file name.
// Values are written to a temporary file and renamed into place: a value is never half-written.
// Symbolic links and files where a key folder belongs are refused as a damaged registry.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "component/com/com_types.h"

namespace vt4::component {

// Results besides the errno-mapped ones.
constexpr HRESULT kRegNotFound = HresultFromWin32(2);   // ERROR_FILE_NOT_FOUND
constexpr HRESULT kRegBadKey = HresultFromWin32(1010);  // ERROR_BADKEY: not a key folder
constexpr HRESULT kRegBadDb = HresultFromWin32(1009);   // ERROR_BADDB: unreadable value

class CRegistryRoot {
 public:
  explicit CRegistryRoot(std::string folder) : folder_(std::move(folder)) {}
  const std::string& Folder() const { return folder_; }

  // Keys are written with '\' between names: "CLSID\{...}\InprocServer32". Creating a key
  // creates the root and every missing key above it.
  HRESULT CreateKey(std::u16string_view key) const;
  // |name| empty: the default value. Creates the key.
  HRESULT SetValue(std::u16string_view key, std::u16string_view name,
                   std::u16string_view data) const;
  // kRegNotFound when the key or the value does not exist.
  HRESULT GetValue(std::u16string_view key, std::u16string_view name, std::u16string* data) const;
  bool KeyExists(std::u16string_view key) const;
  // The key with everything below it. S_OK also when it does not exist.
  HRESULT DeleteTree(std::u16string_view key) const;
  // The key and its values, but only while no sub-key is left under it (S_FALSE then).
  HRESULT DeleteKeyIfLeaf(std::u16string_view key) const;
  HRESULT DeleteValue(std::u16string_view key, std::u16string_view name) const;
  // Names of sub-keys and of values (the default value as the empty name).
  HRESULT SubKeys(std::u16string_view key, std::vector<std::u16string>* out) const;
  HRESULT ValueNames(std::u16string_view key, std::vector<std::u16string>* out) const;

 private:
  // The folder of |key|: found without regard to case, created when |create|.
  HRESULT KeyFolder(std::u16string_view key, bool create, std::string* folder) const;
  std::string folder_;
};

// The two roots a process sees: the machine's (HKEY_CLASSES_ROOT) and the user's
// (HKEY_CURRENT_USER\Software\Classes).
struct CRegistryRoots {
  std::string machine;
  std::string user;
  // VINTOR4_REGISTRY or /etc/vintor4/registry; VINTOR4_USER_REGISTRY or
  // $XDG_DATA_HOME/vintor4/registry (~/.local/share/vintor4/registry).
  static CRegistryRoots FromEnvironment();
};

// The merged class view: a value in the user's root wins over the machine's.
HRESULT ReadClassesValue(const CRegistryRoots& roots, std::u16string_view key,
                         std::u16string_view name, std::u16string* data);

}  // namespace vt4::component
