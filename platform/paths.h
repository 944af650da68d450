// Where the program lives. VINTOR4_HOME, when set, names the folder to use instead of the
// folder of the running program (tests and packaged installs use it).
#pragma once
#include <string>

namespace vt4::platform {

// Folder of /proc/self/exe, or VINTOR4_HOME; no trailing slash. Empty when neither is known.
std::string ProgramFolder();
// Full path of the running program file.
std::string ProgramPath();
// Folder of the shared object that holds |address| (dladdr), or VINTOR4_HOME when set.
std::string ModuleFolder(const void* address);
// a + "/" + b without doubling the separator.
std::string JoinPath(const std::string& a, const std::string& b);
// Creates one folder; true when it exists afterwards. errno-style code in |*error| otherwise.
bool MakeFolder(const std::string& path, int* error = nullptr);

}  // namespace vt4::platform
