// The real vintor4 in a throw-away home on a loopback port, for end-to-end tests.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/vt4_client.h"
#include "tests/common/temp_folder.h"

namespace vt4::test {

class CServiceProcess {
 public:
  // Makes the home (a TempFolder) and writes |ini| with Port set to a free loopback port.
  explicit CServiceProcess(const std::string& ini_sections = std::string());
  ~CServiceProcess();  // stops the service if running and removes the home

  // Starts `vintor4 -debug` and waits until the port answers. False on failure. The program is
  // $VT4_SERVICE_BINARY when set (another build's vintor4), else the one built beside the tests.
  bool Start();
  // Types "x" on the console and waits for a clean exit; returns the exit status (-1: killed).
  int Stop();
  void Kill();  // SIGKILL, as a crash would
  // SIGSTOP, then waits until every thread of the service has stopped: the signal is sent before
  // they stop, and a busy machine lets them run on for a while. False when they did not.
  bool Freeze();
  void Thaw();  // SIGCONT
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The service process as the kernel sees it, for leak checks: a /proc/<pid>/status field in
  // kB (VmRSS, VmHWM ...) or -1, and the number of open descriptors or -1.
  long StatusKb(const std::string& field) const;
  int DescriptorCount() const;
  // Regular files below a folder of the home, recursively (0 when it does not exist).
  size_t FileCount(const std::string& relative) const;

  const std::string& Home() const { return home_; }
  uint16_t Port() const { return port_; }
  std::string Path(const std::string& relative) const { return home_ + "/" + relative; }
  void WriteFile(const std::string& relative, const std::string& bytes) const;
  std::string ReadFile(const std::string& relative) const;
  // Every line of the daily logs so far.
  std::vector<std::string> LogLines() const;
  // The request lines (not starting with "# ") after the time prefix.
  std::vector<std::string> RequestLines() const;

  // One GET (version 400); |*text| receives the reply text.
  int32_t Get(const std::u16string& path, const std::u16string& query, const std::u16string& agent,
              std::u16string* text);
  // One EXEC; |*reply| receives the typed body.
  int32_t Exec(int16_t kind, const std::string& data, const std::u16string& commands,
               protocol::ExecReply* reply, std::string* bytes);
  // Sends raw request bytes and returns the raw reply bytes.
  std::string Raw(const std::string& request);

 private:
  TempFolder folder_;  // removed after the service has stopped
  std::string home_ = folder_.path();
  std::string ini_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int console_ = -1;  // write end of the service's standard input
};

// A small opaque test picture (gradient), written with our own encoders; |path| by extension.
bool WritePicture(const std::string& path, int width, int height, bool alpha = false);
// Width and height of a picture file, or (0, 0).
std::pair<int, int> PictureSize(const std::string& path);
// The same for a picture in memory (an HTTP reply's body).
std::pair<int, int> PictureSizeOf(const std::string& bytes);

}  // namespace vt4::test
