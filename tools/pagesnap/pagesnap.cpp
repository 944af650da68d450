// pagesnap: the capture process of one vintor4 worker thread. It keeps one headless Chromium
// alive and, for every request message on its socket, reads the request file, captures the page
// in a new tab and leaves the bitmap and the log file for the service.
//   pagesnap -tid TID -tmp FOLDER [-fd 3] [-browser PROGRAM] [-user ACCOUNT] [-proxy URL]
//   pagesnap -version
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/snap_exchange.h"
#include "imaging/image.h"
#include "platform/text.h"
#include "tools/pagesnap/browser.h"
#include "tools/pagesnap/page_capture.h"

namespace {

using vt4::tools::pagesnap::CaptureResult;

int g_socket = -1;

// A stop signal (systemd stopping the service's group, a user) ends pagesnap the way the end
// of the service does: its socket reads as closed, and the browser and profile go cleanly.
void OnStopSignal(int) {
  if (g_socket >= 0) shutdown(g_socket, SHUT_RD);
}

bool ReadFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bytes->clear();
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes->append(buf, size_t(n));
    if (bytes->size() > (1u << 24)) break;
  }
  close(fd);
  return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return close(fd) == 0 && done == bytes.size();
}

void SendNotice(int sock, const std::string& text) {
  std::string packet(1, vt4::capture::kNotice);
  packet += text.substr(0, vt4::capture::kMaxNotice - 1);
  send(sock, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The picture as the bitmap the service loads, then the log line; the log comes last, so a
// log that says OK always has its bitmap.
void WriteResults(const vt4::capture::CaptureRequest& request, CaptureResult& result) {
  const std::string bitmap = vt4::capture::BitmapPath(request.path, request.uid);
  std::string line;
  if (result.ok) {
    vt4::imaging::CBaseImage image;
    image.SetMaxSourcePixels(int64_t(vt4::tools::pagesnap::CaptureLimits::kMaxWidth) *
                             vt4::tools::pagesnap::CaptureLimits::kMaxHeight);
    vt4::imaging::ImageStatus s = image.LoadMemory(result.png.data(), result.png.size());
    if (s == vt4::imaging::ImageStatus::Ok)
      s = image.SaveFile(vt4::platform::FromUtf8(bitmap), 0, false);
    if (s == vt4::imaging::ImageStatus::Ok) {
      line = "OK " + std::to_string(image.Width()) + "x" + std::to_string(image.Height());
    } else {
      unlink(bitmap.c_str());
      line = "FILE the bitmap was not written (status " + std::to_string(int(s)) + ")";
    }
  } else {
    line = result.failure.code + " " + result.failure.message;
  }
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  WriteFile(vt4::capture::LogPath(request.path, request.uid), line + "\r\n");
}

// Tests see the request files exactly as they arrived.
void TraceRequest(const std::string& bytes, const std::string& tid, unsigned seq) {
  const char* folder = getenv("VINTOR4_PAGESNAP_TRACE");
  if (!folder || !*folder) return;
  WriteFile(std::string(folder) + "/" + tid + "-" + std::to_string(getpid()) + "-" +
                std::to_string(seq) + ".xml",
            bytes);
}

int Usage() {
  fprintf(stderr,
          "usage: pagesnap -tid TID -tmp FOLDER [-fd N] [-browser PROGRAM] [-user ACCOUNT] "
          "[-proxy URL]\n       pagesnap -version\n");
  return 2;
}

int Version(const std::string& browser_setting) {
  printf("pagesnap %s (vintor4 page capture)\n", PAGESNAP_VERSION);
  std::string browser = vt4::tools::pagesnap::CBrowser::Locate(browser_setting);
  if (browser.empty()) {
    printf(
        "Chromium: not found (%s); install Debian's chromium package or name the program "
        "with -browser (PageSnapBrowser)\n",
        browser_setting.empty() ? "no chromium on PATH" : browser_setting.c_str());
  } else {
    printf("Chromium: %s\n", browser.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tid, tmp;
  int fd = vt4::capture::kChildSocketFd;
  vt4::tools::pagesnap::BrowserSettings settings;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "-version" || a == "--version") {
      version = true;
    } else if (a == "-tid") {
      tid = value();
    } else if (a == "-tmp") {
      tmp = value();
    } else if (a == "-fd") {
      fd = atoi(value().c_str());
    } else if (a == "-browser") {
      settings.program = value();
    } else if (a == "-user") {
      settings.user = value();
    } else if (a == "-proxy") {
      settings.proxy = value();
    } else {
      return Usage();
    }
  }
  if (version) return Version(settings.program);
  struct stat st;
  if (tid.empty() || tid.find('/') != std::string::npos || tmp.empty() || fstat(fd, &st) != 0 ||
      !S_ISSOCK(st.st_mode))
    return Usage();
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();

  // Our end of the pair is not handed on to Chromium: its closing must mean our end.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_socket = fd;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop = {};
  stop.sa_handler = OnStopSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &stop, nullptr);

  settings.profile = vt4::capture::ProfileFolder(getpid());
  vt4::tools::pagesnap::CBrowser browser(settings,
                                         [fd](const std::string& text) { SendNotice(fd, text); });
  vt4::tools::pagesnap::CPageCapturer capturer(browser);
  capturer.Watch(fd);
  // The first request is on its way: Chromium starts now.
  capturer.Prepare();

  const std::string request_path = tmp + "/" + tid + ".xml";
  unsigned seq = 0;
  bool restarted = false;  // Chromium restarted since the last request: once is enough
  for (;;) {
    // Idle: Chromium's events are read so that its pipe never fills, until the service speaks.
    vt4::tools::pagesnap::CDevToolsPipe& pipe = browser.Pipe();
    if (pipe.IsOpen()) {
      pipe.Watch(fd);
      vt4::tools::pagesnap::CDevToolsPipe::Status idle =
          pipe.WaitUntil([] { return false; }, vt4::tools::pagesnap::Deadline::max());
      pipe.Watch(-1);
      if (idle == vt4::tools::pagesnap::CDevToolsPipe::Status::kClosed && !restarted) {
        SendNotice(fd, "Chromium ended between captures; starting it again");
        restarted = true;
        capturer.Discard();
        capturer.Prepare();
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, pipe.IsOpen() ? 0 : -1) < 0 && errno != EINTR) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char message = 0;
    ssize_t n = recv(fd, &message, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || message == vt4::capture::kExit) break;
    if (message != vt4::capture::kRequest) continue;
    restarted = false;

    std::string bytes;
    std::optional<vt4::capture::CaptureRequest> request;
    if (ReadFile(request_path, &bytes)) request = vt4::capture::ParseRequestFile(bytes);
    if (!request) {
      SendNotice(fd, "the capture request " + request_path + " cannot be read");
    } else {
      TraceRequest(bytes, tid, ++seq);
      CaptureResult result = capturer.Capture(*request);
      // Called off: the service no longer waits for these files.
      if (capturer.Interrupted()) break;
      WriteResults(*request, result);
    }
    const char answer = vt4::capture::kResponse;
    send(fd, &answer, 1, MSG_NOSIGNAL);
    capturer.Discard();
    capturer.Prepare();
  }
  capturer.Discard();
  browser.Stop();
  return 0;
}
