// Running the real vtimg program from a test: its exit status, standard output and error.
#pragma once
#include <string>
#include <vector>

namespace vt4::test {

struct VtimgRun {
  int exit = -1;  // -1: did not start or did not exit normally
  std::string out, err;
};

// vtimg |args|, its standard output and error through files in |folder|. |wrapper| runs first,
// with vtimg and its arguments after it (a program that prepares the run and execs the rest);
// |environment| entries ("NAME=value") are added to this process's own.
VtimgRun RunVtimg(const std::vector<std::string>& args, const std::string& folder,
                  const std::vector<std::string>& wrapper = {},
                  const std::vector<std::string>& environment = {});

// The code in "vtimg: line N failed with code C", or -1.
int FailureCode(const std::string& err);

}  // namespace vt4::test
