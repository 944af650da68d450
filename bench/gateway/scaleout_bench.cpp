// EXEC thumbnail throughput against one port: vt4_scaleout_bench PORT PICTURE [CLIENTS=24]
// [SECONDS=5]. Prints one line of figures (requests per second first) for scaleout.sh.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/common/load_runner.h"
#include "platform/text.h"

using vt4::client::CVt4Request;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vt4_scaleout_bench PORT PICTURE [CLIENTS] [SECONDS]\n");
    return 2;
  }
  vt4::bench::LoadOptions o;
  o.port = static_cast<uint16_t>(std::atoi(argv[1]));
  o.clients = argc > 3 ? std::atoi(argv[3]) : 24;
  o.seconds = argc > 4 ? std::atof(argv[4]) : 5;
  o.reply_capacity = CVt4Request::kExecImageReplyCapacity;
  const std::u16string path = vt4::platform::FromUtf8(argv[2]);
  vt4::bench::LoadResult r = vt4::bench::RunLoad(o, [&](int, uint64_t, CVt4Request* request) {
    return request->BuildExecText(vt4::protocol::kSourceServerPath, path, u"",
                                  u"cmd=thumb&w=200\ncmd=encode&format=jpeg");
  });
  std::printf("%.0f %s\n", r.rps, vt4::bench::FormatResult(r).c_str());
  return r.errors == 0 ? 0 : 1;
}
