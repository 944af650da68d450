/*
 * Runs the service as a child process and talks to it over loopback, so that tests can start,
 * freeze, kill and question it. The constructor writes the settings file before Start spawns the
 * program, and the methods then share the process id, the port and the write end of the child's
 * input pipe. Requests need only the port, while signals and /proc readings need a live process
 * id, which is -1 whenever no child is held. Files and logs are read straight from the home
 * folder, so they stay readable after the service has ended.
 */
#include "tests/e2e/service_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "imaging/image.h"
#include "tests/common/child_process.h"
#include "tests/common/net_util.h"
#include "tests/common/test_home.h"
#include "tests/common/wait_for.h"
#include "platform/text.h"

namespace vt4::test {

using client::CCliRecvBuffer;
using client::CVt4Request;
using client::Exchange;
using client::ReplyExecBody;
using client::ReplyText;

namespace {

// A sanitizer build beside other heavy tests has taken close to a minute for one request of the
// budget tests; a test's own limits are the service's settings, not this wait.
constexpr int kReplyWaitSeconds = 300;

// Polls every 20 ms, so 30000 allows 1501 tries. True means the child has been reaped and its id
// must not be used again.
bool WaitExit(pid_t pid, int timeout_ms, int* status) {
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

CServiceProcess::CServiceProcess(const std::string& ini_sections) {
  port_ = UnusedPort();
  // The caller's text follows the [Server] keys directly: keys before its first section header
  // belong to [Server], as RequestLogging does in the soak test.
  std::string ini =
      "[Server]\r\nPort=" + std::to_string(port_) + "\r\nWorkThreadCount=4\r\n" + ini_sections;
  WriteFile("vintor4.ini", ini);
}

CServiceProcess::~CServiceProcess() {
  if (pid_ > 0) {
    // A non-zero exit status also gets here, but Stop has then reaped the child and cleared pid_;
    // only a timeout leaves something to kill. folder_ is destroyed after this body, so the home
    // outlasts the service.
    if (Stop() != 0 && pid_ > 0) Kill();
  }
}

bool CServiceProcess::Start() {
  int in[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would
  // prevent it from ever seeing end of file. The dup2 copies below do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  int out = open((home_ + "/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  std::vector<std::string> env_text = EnvironmentWith("VINTOR4_HOME", home_);
  // These pointers refer into env_text, which must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  const char* chosen = getenv("VT4_SERVICE_BINARY");
  std::string binary = chosen && *chosen ? chosen : VT4_SERVICE_BINARY;
  char arg0[] = "vintor4", arg1[] = "-debug";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out);
  if (rc != 0) {
    close(in[1]);
    return false;
  }
  pid_ = pid;
  console_ = in[1];
  return WaitUntilListening(&pid_, port_, 15000);
}

// Returns -1 when nothing runs, when a signal ended the service and when the wait timed out. Only
// after a timeout does pid_ stay set, so that Kill can still act.
int CServiceProcess::Stop() {
  if (pid_ <= 0) return -1;
  ssize_t w = write(console_, "x\n", 2);
  (void)w;
  int status = 0;
  int result = -1;
  if (WaitExit(pid_, 30000, &status)) {
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  close(console_);
  console_ = -1;
  return result;
}

bool CServiceProcess::Freeze() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  return WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
          // The state is the field after the parenthesised name.
          const std::string stat = vt4::test::ReadFile(task.path() / "stat");
          // The name may itself contain a parenthesis, so the last one counts: in "12 (a) b) T 1"
          // the state is two characters after it. An unreadable stat gives an empty string and
          // counts as not stopped yet.
          const size_t close = stat.rfind(')');
          if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
            return false;
        }
        // A task folder that cannot be opened yields no rounds of the loop, which would otherwise
        // pass as every thread stopped.
        return !ec;
      },
      10000);
}

// Needed before Stop on a frozen service, which cannot read its console and would use up the whole
// 30 second wait. Kill works without it.
void CServiceProcess::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void CServiceProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // Reaps the child, so that its id is released before pid_ is cleared.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (console_ >= 0) close(console_);
  console_ = -1;
}

long CServiceProcess::StatusKb(const std::string& field) const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // The colon makes the whole field name match. For "VmRSS:   1234 kB", atol skips the blanks and
  // stops at the unit, giving 1234.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

int CServiceProcess::DescriptorCount() const {
  if (pid_ <= 0) return -1;
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  // An error partway gives -1 rather than a partial count, which could hide a leak.
  return ec ? -1 : count;
}

size_t CServiceProcess::FileCount(const std::string& relative) const {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::recursive_directory_iterator it(Path(relative), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file(ec)) ++count;
  return count;
}

void CServiceProcess::WriteFile(const std::string& relative, const std::string& bytes) const {
  std::filesystem::path p = Path(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A leading slash means the path is used as it stands, which LogLines needs for names already
// joined to the home. A missing file reads as an empty string.
std::string CServiceProcess::ReadFile(const std::string& relative) const {
  std::ifstream in(relative.size() && relative[0] == '/' ? relative : Path(relative),
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> CServiceProcess::LogLines() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(Path("LogFiles"), ec))
    if (e.path().extension() == ".log") files.push_back(e.path().string());
  // Directory order is unspecified; sorting by name keeps line positions repeatable for callers
  // that remember a count and look only at later lines.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (auto& f : files) {
    std::string text = ReadFile(f);
    // Left in place, the three-byte mark would shift the first line and RequestLines would cut its
    // time prefix in the wrong place.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> CServiceProcess::RequestLines() const {
  std::vector<std::string> out;
  for (const std::string& l : LogLines()) {
    // "12:34:56 # note" becomes "# note" and is dropped; a line shorter than the prefix holds no
    // request.
    if (l.size() < 9) continue;
    std::string text = l.substr(9);  // "hh:mm:ss "
    if (text.rfind("# ", 0) == 0) continue;
    out.push_back(text);
  }
  return out;
}

int32_t CServiceProcess::Get(const std::u16string& path, const std::u16string& query,
                             const std::u16string& agent, std::u16string* text) {
  CVt4Request request;
  // A request that cannot be built returns -1 without contacting the service and leaves *text
  // untouched.
  if (!request.BuildGet(path, query, agent)) return -1;
  CCliRecvBuffer reply(CVt4Request::kGetReplyCapacity, 100);
  int32_t code = Exchange("127.0.0.1", port_, kReplyWaitSeconds, request, reply);
  if (text) *text = ReplyText(reply);
  return code;
}

int32_t CServiceProcess::Exec(int16_t kind, const std::string& data, const std::u16string& commands,
                              protocol::ExecReply* body, std::string* bytes) {
  CVt4Request request;
  // Image bytes go with their length, unconverted; other kinds are taken as UTF-8 text.
  bool built = kind == protocol::kSourceImageBytes
                   ? request.BuildExec(kind, data.data(), data.size(), u"", commands)
                   : request.BuildExecText(kind, platform::FromUtf8(data), u"", commands);
  if (!built) return -1;
  CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
  int32_t code = Exchange("127.0.0.1", port_, kReplyWaitSeconds, request, reply);
  protocol::ExecReply parsed;
  // On a non-zero code or an unreadable body, *body and *bytes keep their old values.
  if (code == 0 && ReplyExecBody(reply, &parsed)) {
    if (bytes && parsed.bytes)
      bytes->assign(reinterpret_cast<const char*>(parsed.bytes), parsed.size);
    if (body) *body = parsed;
  }
  return code;
}

std::string CServiceProcess::Raw(const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      // send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error
      // instead of a SIGPIPE that would end the test program; a reply already sent is still read
      // below.
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 30 seconds apply to each silence, not the whole reply. A service that keeps the
      // connection open therefore costs one full wait after its last byte.
      if (poll(&p, 1, 30000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

bool WritePicture(const std::string& path, int width, int height, bool alpha) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  imaging::CBaseImage image;
  if (image.CreateCanvas(width, height, 0xFF000000) != imaging::ImageStatus::Ok) return false;
  // Red grows with x and green with y: at width 200, x=100 gives red 100*255/200 = 127. With
  // alpha, columns 0 to 99 are fully transparent.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.Bitmap()->Set(x, y,
                          imaging::Argb(alpha && x < width / 2 ? 0 : 255, (x * 255) / width,
                                        (y * 255) / height, 128));
  return image.SaveFile(platform::FromUtf8(path), 90, false) == imaging::ImageStatus::Ok;
}

std::pair<int, int> PictureSize(const std::string& path) {
  imaging::CBaseImage image;
  if (image.LoadFile(platform::FromUtf8(path)) != imaging::ImageStatus::Ok) return {0, 0};
  return {static_cast<int>(image.Width()), static_cast<int>(image.Height())};
}

// Expects the picture alone, so HTTP headers in a Raw reply must be cut off first.
std::pair<int, int> PictureSizeOf(const std::string& bytes) {
  imaging::CBaseImage image;
  if (image.LoadMemory(bytes.data(), bytes.size()) != imaging::ImageStatus::Ok) return {0, 0};
  return {static_cast<int>(image.Width()), static_cast<int>(image.Height())};
}

}  // namespace vt4::test
