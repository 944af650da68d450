// What passes between the service and its capture program, pagesnap: the one-byte messages on
// their socket pair, the request file and the names of the files and folders they share. Both
// sides build and read it through these functions, so they cannot drift apart.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt4::capture {

// Messages on the SOCK_SEQPACKET pair: the service sends kRequest and kExit, pagesnap answers
// each request with kResponse. A packet that begins with kNotice carries a line for the daily
// log (pagesnap writes no log of its own).
constexpr char kRequest = 'R';
constexpr char kResponse = 'A';
constexpr char kExit = 'X';
constexpr char kNotice = '#';
constexpr size_t kMaxNotice = 1024;

// The descriptor number of pagesnap's end of the pair (named on its command line too).
constexpr int kChildSocketFd = 3;

struct CaptureRequest {
  std::string uid;   // the image's id: names the bitmap and the log file
  std::string url;   // UTF-8, unescaped
  std::string path;  // the folder the results go to
  int32_t rwait = 100, minw = 1280, minh = 1024;
};

// "&" "<" ">" and the backslash as "&amp;" "&lt;" "&gt;" "&dq;", in that order; a double quote,
// which would end the attribute, as "&quot;".
std::string EscapeUrl(std::string_view url);
// The reverse, in one pass from left to right; an unknown entity stays as it is.
std::string UnescapeUrl(std::string_view text);

// The request file: BOM, the XML declaration, CR LF and the one element, no line end after it.
std::string BuildRequestFile(const CaptureRequest& request);
// Reads the element BuildRequestFile writes (attributes in any order). Nothing when the text is
// not such a file or a number does not read.
std::optional<CaptureRequest> ParseRequestFile(std::string_view bytes);

// File names in the TempFiles folder.
std::string RequestFilePath(const std::string& folder, uint32_t thread_id);
std::string BitmapPath(const std::string& folder, std::string_view uid);
std::string LogPath(const std::string& folder, std::string_view uid);

// The browser profile of the pagesnap process |pid|: $TMPDIR (or /tmp)/vintor4-pagesnap-<pid>.
// pagesnap makes it; the service removes it when a pagesnap process could not.
std::string ProfileFolder(pid_t pid);
// Kills every process whose command line names |folder| (a browser's helpers that left its
// process group, crashpad among them); the folder is unique to one pagesnap process.
void KillProcessesUsing(const std::string& folder);
// Removes a folder and everything below it without following links; true when it is gone.
bool RemoveTree(const std::string& path);

// Only web pages are captured: "http://" or "https://" (letters in any case). Everything else,
// file: above all, would let a client read the service machine through a picture.
bool IsCapturableUrl(std::string_view url);

}  // namespace vt4::capture
