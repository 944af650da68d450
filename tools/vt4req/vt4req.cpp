// Sends one request to a running vintor4 and shows the answer.
//   vt4req [--host H] [--port P] [--timeout S] get PATH [COMMAND [USER-AGENT]]
//   vt4req [--host H] [--port P] [--timeout S] exec SOURCE LINE... [-o OUT]
//   vt4req [--host H] [--port P] [--timeout S] stats [--raw]
// SOURCE is a local image file (its bytes are sent) or server:PATH (a file on the service
// machine). Lines run in order; end with cmd=encode&format=png (bytes back, written to OUT) or
// cmd=encode&path=/srv/out.jpg (saved on the service machine).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/vt4_client.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tools/vt4http/stats_request.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Request;
using vt4::client::Exchange;
using vt4::client::ReplyExecBody;
using vt4::client::ReplyText;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vt4req [--host H] [--port P] [--timeout S] get PATH [COMMAND [USER-AGENT]]\n"
               "       vt4req [--host H] [--port P] [--timeout S] exec SOURCE LINE... [-o OUT]\n"
               "       vt4req [--host H] [--port P] [--timeout S] stats [--raw]\n");
  return 2;
}

// The service's counters for a person: one "name{labels}  value" a line, without the format's
// comment lines and histogram buckets (--raw prints the text as the service sent it).
int PrintStats(const std::string& host, int port, int timeout, bool raw) {
  std::string text;
  const int32_t code =
      vt4::tools::vt4http::FetchServiceStats(host, static_cast<uint16_t>(port), timeout, &text);
  if (code != 0) {
    std::printf("%d\n", code);
    return 1;
  }
  if (raw) {
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos ||
        line.find("_bucket{") != std::string::npos)
      continue;
    std::printf("%-60s %s\n", line.substr(0, space).c_str(), line.c_str() + space + 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = vt4::protocol::kDefaultPort, timeout = 60;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    std::string opt = argv[i];
    if (opt == "--host")
      host = argv[i + 1];
    else if (opt == "--port")
      port = std::atoi(argv[i + 1]);
    else if (opt == "--timeout")
      timeout = std::atoi(argv[i + 1]);
    else
      return Usage();
  }
  if (i >= argc) return Usage();
  std::string verb = argv[i++];
  if (verb == "stats")
    return PrintStats(host, port, timeout, i < argc && std::string(argv[i]) == "--raw");
  CVt4Request request;
  std::string out_path;

  if (verb == "get") {
    if (i >= argc) return Usage();
    std::u16string path = vt4::platform::FromUtf8(argv[i]);
    std::u16string query = i + 1 < argc ? vt4::platform::FromUtf8(argv[i + 1]) : u"";
    std::u16string agent = i + 2 < argc ? vt4::platform::FromUtf8(argv[i + 2]) : u"";
    if (!request.BuildGet(path, query, agent)) return Usage();
  } else if (verb == "exec") {
    if (i >= argc) return Usage();
    std::string source = argv[i++];
    std::u16string lines;
    for (; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-o" && i + 1 < argc) {
        out_path = argv[++i];
        continue;
      }
      if (!lines.empty()) lines += u'\n';
      lines += vt4::platform::FromUtf8(a);
    }
    bool built;
    if (source.rfind("server:", 0) == 0) {
      built = request.BuildExecText(vt4::protocol::kSourceServerPath,
                                    vt4::platform::FromUtf8(source.substr(7)), u"", lines);
    } else {
      std::ifstream in(source, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "vt4req: cannot read %s\n", source.c_str());
        return 1;
      }
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      built = request.BuildExec(vt4::protocol::kSourceImageBytes, bytes.data(), bytes.size(), u"",
                                lines);
    }
    if (!built) return Usage();
  } else {
    return Usage();
  }
  CCliRecvBuffer reply(
      verb == "get" ? CVt4Request::kGetReplyCapacity : CVt4Request::kExecImageReplyCapacity, 100);

  int32_t code = Exchange(host, static_cast<uint16_t>(port), timeout, request, reply);
  if (verb == "get") {
    std::printf("%d %s\n", code, code == 0 ? vt4::platform::ToUtf8(ReplyText(reply)).c_str() : "");
    return code == 0 ? 0 : 1;
  }
  vt4::protocol::ExecReply body;
  if (code != 0 || !ReplyExecBody(reply, &body)) {
    std::printf("%d\n", code);
    return 1;
  }
  if (body.body_type == vt4::protocol::kBodyText) {
    std::printf("0 %s\n", vt4::platform::ToUtf8(body.text).c_str());
  } else if (body.body_type == vt4::protocol::kBodyBinary) {
    if (out_path.empty()) {
      std::printf("0 %zu bytes (give -o OUT to keep them)\n", body.size);
    } else {
      std::ofstream out(out_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(body.bytes), static_cast<std::streamsize>(body.size));
      if (!out) {
        std::fprintf(stderr, "vt4req: cannot write %s\n", out_path.c_str());
        return 1;
      }
      std::printf("0 %zu bytes -> %s\n", body.size, out_path.c_str());
    }
  } else {
    std::printf("0 (no reply body: no encode line)\n");
  }
  return 0;
}
