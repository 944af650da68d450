// The one headless Chromium that pagesnap keeps alive: found on PATH or named by a setting,
// started on --remote-debugging-pipe under an unprivileged account with a fresh profile folder
// that account owns, with its own sandbox whenever the machine allows it.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

#include "tools/pagesnap/devtools_pipe.h"

namespace vt4::tools::pagesnap {

struct BrowserSettings {
  std::string program;          // empty: "chromium" on PATH
  std::string user = "nobody";  // the account Chromium runs under when we are root
  std::string proxy;            // --proxy-server, empty: none
  std::string profile;          // the profile folder (made anew at every start)
};

// A failure with its four-character code, as the log file's first line carries it.
struct Failure {
  std::string code, message;
};

class CBrowser {
 public:
  // |notice| receives lines for the service's daily log.
  CBrowser(BrowserSettings settings, std::function<void(const std::string&)> notice);
  ~CBrowser();
  CBrowser(const CBrowser&) = delete;
  CBrowser& operator=(const CBrowser&) = delete;

  // The program Chromium is started from: the setting when it names an executable file, else
  // "chromium" on PATH; empty when there is none.
  static std::string Locate(const std::string& setting);

  // Starts Chromium unless it runs; false with the reason otherwise.
  bool Ensure(Deadline deadline, Failure* failure);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  CDevToolsPipe& Pipe() { return pipe_; }
  // Asks Chromium to close, gives it up to 2 s, kills what is left and removes the profile.
  void Stop();

 private:
  bool ResolveAccount(Failure* failure);
  enum class Probe { kSandbox, kNoSandbox, kNoProfile };
  Probe ProbeAccount() const;
  // kOk, kClosed when Chromium ended before it answered (a sandbox it could not set up shows
  // that way), or why else the start failed.
  CDevToolsPipe::Status Launch(const std::string& program, bool sandbox, Deadline deadline,
                               std::string* why);
  bool MakeProfile(Failure* failure);
  void Reap(bool kill_first);

  BrowserSettings settings_;
  std::function<void(const std::string&)> notice_;
  CDevToolsPipe pipe_;
  pid_t pid_ = 0;
  bool switch_user_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool sandbox_notice_done_ = false;
};

}  // namespace vt4::tools::pagesnap
