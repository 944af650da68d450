#include "capture/capture_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "capture/page_snap_sync.h"
#include "capture/snap_exchange.h"
#include "config/config.h"
#include "imaging/image.h"
#include "language/param_set.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace vt4::capture {

using config::CServiceConfig;

namespace {

std::u16string Format(const char* format, long value) {
  char text[128];
  snprintf(text, sizeof text, format, value);
  return platform::FromUtf8(text);
}

// Writes the request file anew; a TempFiles folder deleted under the running service is made
// again. 0 or the system error number.
uint32_t WriteRequestFile(const std::string& path, const std::string& folder,
                          const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && platform::MakeFolder(folder))
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::WinErrorFromErrno(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      return platform::WinErrorFromErrno(err);
    }
    done += size_t(n);
  }
  close(fd);
  return 0;
}

// The first line of the log file (at most 1023 bytes, without its line end); false when the
// file cannot be opened.
bool ReadFirstLine(const std::string& path, std::string* line) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  char buf[1024] = {};
  if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
  fclose(f);
  *line = buf;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

}  // namespace

CCaptureOptions ReadCaptureOptions(std::u16string_view text) {
  language::CParamSet params = language::ParseCommandText(text);
  CCaptureOptions o;
  o.rwait = params.GetInt(u"rwait", o.rwait);
  o.minw = params.GetInt(u"minw", o.minw);
  o.minh = params.GetInt(u"minh", o.minh);
  return o;
}

bool CapturePage(CPageSnapSync& sync, const std::u16string& uid, std::u16string_view url,
                 std::u16string_view options, imaging::CBaseImage& image, std::u16string* message) {
  message->clear();
  const std::string url_text = platform::ToUtf8(url);
  if (!capture::IsCapturableUrl(url_text)) {
    *message = u"only http and https pages are captured";
    return false;
  }
  CServiceConfig& config = sync.Config();
  const std::string folder = config.TempFolder();

  // 1. A capture process for this worker, started on first use or after it ended.
  if (!sync.Alive()) {
    if (uint32_t err = sync.Start()) {
      *message = Format("CreateProcess failed(%ld)", long(err));
      return false;
    }
  }

  // 2. The request file.
  const CCaptureOptions o = ReadCaptureOptions(options);
  capture::CaptureRequest request;
  request.uid = platform::ToUtf8(uid);
  request.url = url_text;
  request.path = folder;
  request.rwait = o.rwait;
  request.minw = o.minw;
  request.minh = o.minh;
  const std::string request_path = capture::RequestFilePath(folder, sync.ThreadId());
  const std::string bitmap_path = capture::BitmapPath(folder, request.uid);
  const std::string log_path = capture::LogPath(folder, request.uid);
  bool ok = false;
  bool replace = false;
  if (uint32_t err = WriteRequestFile(request_path, folder, capture::BuildRequestFile(request))) {
    *message = Format("the capture request cannot be written (%ld)", long(err));
  } else {
    // 3. and 4. Request, then the answer, the end of the process or the time-out.
    sync.SendRequest();
    CPageSnapSync::Answer answer = sync.WaitResponse(sync.ResponseWaitMs());
    if (answer == CPageSnapSync::Answer::kTimedOut) {
      // 5.
      *message = u"pagesnap process is timed out";
      replace = true;
    } else {
      // 6.
      std::string line;
      if (!ReadFirstLine(log_path, &line)) {
        *message = u"pagesnap process is not completed";
        replace = true;
      } else if (line.compare(0, 2, "OK") == 0) {
        imaging::ImageStatus s = image.LoadFile(platform::FromUtf8(bitmap_path));
        ok = s == imaging::ImageStatus::Ok;
        if (!ok) *message = Format("the captured page cannot be loaded (%ld)", long(s));
      } else {
        // Four characters of code, then the message; the blank after the code is not kept.
        size_t from = line.size() > 4 ? line.find_first_not_of(' ', 4) : std::string::npos;
        if (from != std::string::npos) *message = platform::FromAnsi(line.substr(from));
        if (message->empty()) *message = u"the page was not captured";
      }
      sync.CountCapture();
    }
  }

  // 7. None of the three files outlives the capture.
  unlink(request_path.c_str());
  unlink(bitmap_path.c_str());
  unlink(log_path.c_str());

  // 8. More than RecyclePageSnap answered captures, or a process that failed us: replaced.
  if (replace || int64_t(sync.CaptureCount()) > int64_t(config.RecyclePageSnap())) {
    sync.End();
    // A process that was late may have written its results after step 7.
    unlink(bitmap_path.c_str());
    unlink(log_path.c_str());
  }
  return ok;
}

}  // namespace vt4::capture
