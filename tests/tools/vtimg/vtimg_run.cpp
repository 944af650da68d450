/*
 * Runs the built vtimg as a child process and collects its exit code and output. Both streams go
 * to files in the caller's folder, so no pipe can fill up and block the child, and each run there
 * overwrites the last one's. FailureCode then picks the number out of the collected error text.
 */
#include "tests/tools/vtimg/vtimg_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/common/test_home.h"

extern char** environ;

namespace vt4::test {

VtimgRun RunVtimg(const std::vector<std::string>& args, const std::string& folder,
                  const std::vector<std::string>& wrapper,
                  const std::vector<std::string>& environment) {
  const std::string out_path = folder + "/vtimg.out", err_path = folder + "/vtimg.err";
  std::vector<std::string> all = wrapper;
  all.push_back(VT4_BINARY_DIR "/tools/vtimg");
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> env;
  // Placed before the inherited variables, so a lookup that stops at the first match finds these.
  for (std::string& e : env_text) env.push_back(e.data());
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  VtimgRun run;
  pid_t pid = -1;
  // Searches PATH, which a wrapper given by bare name needs.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data()) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

int FailureCode(const std::string& err) {
  const size_t at = err.find("failed with code ");
  // 17 is the length of the searched phrase, so parsing starts at the number.
  return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + 17);
}

}  // namespace vt4::test
