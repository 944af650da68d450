// Memory held by the request server: resident memory per idle connection (silent, and after a
// partial header that touches its first buffer page), and the resident buffer growth while a
// 100 MB request body arrives. The peer runs in a child process, so only the server's memory is
// measured and each process needs one descriptor per connection.
//   bench_server_memory [CONNECTIONS=10000] [BODY_MB=100]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "protocol/protocol.h"
#include "server/vt4_server.h"
#include "config/config.h"
#include "tests/common/net_util.h"

using vt4::config::CServiceConfig;
using vt4::protocol::CReplyBuffer;
using vt4::server::CRequestInfo;
using vt4::server::CRequestMessage;
using vt4::server::CVt4Server;
using vt4::server::CVt4ServerOptions;

namespace {

// Finds the line that starts with key in this process's own status. The key must include its
// colon: for "VmRSS:" n is 6, and n + 1 also steps over the tab. atol then skips the padding and
// stops before the unit. A missing field gives -1.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// Written on a server thread while the command runs and read by main at the end, hence atomic.
std::atomic<long> g_anon_at_execute{0};
std::atomic<uint64_t> g_size_at_execute{0};

class SizeCommand : public vt4::server::CVt4Command {
 public:
  void Execute(CRequestInfo&, const CRequestMessage& m, CReplyBuffer& reply) override {
    // Sampled inside the command, while the request message is still held, so the figure includes
    // the memory its body occupies at that moment.
    g_anon_at_execute = StatusKiB("RssAnon:");
    g_size_at_execute = m.size;
    reply.SetFailure(vt4::protocol::kRcSuccess);
  }
};

// Signal and Await keep the two processes in step over a pair of pipes, one byte per step. The
// callers ignore which letter arrives, so only the order of the calls matters; the letters help
// the reader. The odd cast silences the unused-result warning.
void Signal(int fd, char c) { (void)!write(fd, &c, 1); }
char Await(int fd) {
  char c = 0;
  (void)!read(fd, &c, 1);
  return c;
}

// The peer: holds idle connections, then uploads one big request.
int Child(uint16_t port, int count, uint64_t body, int up, int down) {
  std::vector<int> fds;
  fds.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    int fd = vt4::test::Connect(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  Signal(up, 'A');
  Await(down);
  // 20 of the 36 header bytes: enough to make the server read something, too few to complete a
  // request, so the connection stays open and waiting.
  const char partial[20] = {'V', 'T', '4', 0, char(0x90), 1};
  for (int fd : fds) (void)!send(fd, partial, sizeof partial, MSG_NOSIGNAL);
  Signal(up, 'B');
  Await(down);
  for (int fd : fds) {
    // Linger with a zero timeout makes close reset the connection instead of shutting it down in
    // order. The server sees them end at once, and no local ports are left in TIME_WAIT before the
    // upload.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  Signal(up, 'b');
  Await(down);
  int fd = vt4::test::Connect(port);
  std::vector<uint8_t> header(36, 0);
  std::memcpy(header.data(), vt4::protocol::kMagic, 4);
  vt4::protocol::StoreI32(header.data() + 4, 400);
  const char16_t name[] = u"SIZE";
  // The four UTF-16 units land at offsets 8, 10, 12 and 14. The terminator is not copied, as the
  // header is already zero-filled.
  for (int i = 0; i < 4; ++i) vt4::protocol::StoreU16(header.data() + 8 + 2 * i, name[i]);
  // The length field is a signed 32-bit number, so a body of up to 2047 MB fits.
  vt4::protocol::StoreI32(header.data() + 32, int32_t(body));
  send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> chunk(1 << 16, 0x5A);
  // send may accept less than it was offered, so only the accepted count is subtracted. The
  // default body is 104,857,600 bytes, or 1600 full chunks.
  for (uint64_t left = body; left;) {
    size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
    ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    left -= uint64_t(w);
  }
  // Waiting for the 12-byte reply holds back 'C' until the command has run, so the parent's timing
  // covers the whole request and not just the sending.
  uint8_t reply[12];
  (void)!recv(fd, reply, sizeof reply, MSG_WAITALL);
  close(fd);
  Signal(up, 'C');
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const uint64_t body = uint64_t(argc > 2 ? std::atoi(argv[2]) : 100) << 20;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one before the fork, so the child inherits it. The extra 200
  // leave room for pipes, files and the server's own descriptors: 10,000 connections need a limit
  // of 10,200.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(count) + 200) {
    std::fprintf(stderr, "descriptor limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(lim.rlim_cur), count);
    return 1;
  }

  std::string home = (std::filesystem::temp_directory_path() / "vt4mem_XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  std::ofstream(home + "/vintor4.ini") << "[Server]\nWorkThreadCount=4\n";
  {
    CServiceConfig config;
    config.Load(home);
    CVt4ServerOptions o;
    o.tcp.bind_address = "127.0.0.1";
    CVt4Server server(0, config, o);
    server.Commands().Register(u"SIZE", std::make_unique<SizeCommand>());
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 1;
    const uint16_t port = server.Port();
    // fork copies only the calling thread, so a lock held by another thread would stay locked in
    // the child. The port is read beforehand, so both processes know it.
    pid_t child = fork();  // before any server thread exists
    // _exit ends the child without running the parent's code below, its destructors or its exit
    // handlers.
    if (child == 0) _exit(Child(port, count, body, up[1], down[0]));
    vt4::platform::CEvent stop;
    server.Start(&stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long base = StatusKiB("VmRSS:");

    Await(up[0]);  // 'A'
    // A client's connect can return before the server has accepted the connection, so 'A' alone
    // does not prove that the server holds them all.
    while (server.ConnectionCount() < size_t(count))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long silent = StatusKiB("VmRSS:");
    Signal(down[1], 'a');
    Await(up[0]);  // 'B'
    // The connection count does not change when a partial header is read, so a fixed pause gives
    // the server time to take them in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long touched = StatusKiB("VmRSS:");
    // Counted before the child is told to close them, so it shows how many survived both idle
    // stages.
    const size_t held = server.ConnectionCount();
    Signal(down[1], 'b');
    Await(up[0]);  // 'b'
    while (server.ConnectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The sampler runs before the baseline is taken, so its own stack and buffers are in it.
    std::atomic<bool> sampling{true};
    std::atomic<long> anon_peak{0};
    // Only this thread writes anon_peak, so the separate compare and store cannot lose an update.
    // A rise shorter than the 1 ms pause can go unseen.
    std::thread sampler([&] {
      while (sampling) {
        long v = StatusKiB("RssAnon:");
        if (v > anon_peak) anon_peak = v;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The baseline is the highest value seen while no connection is open. The peak is not reset
    // afterwards, so the growth reported from it cannot be negative.
    const long anon_base = anon_peak.load();
    auto t0 = std::chrono::steady_clock::now();
    Signal(down[1], 'c');
    Await(up[0]);  // 'C'
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The sampler is joined before anon_peak is read for the report, so the value is final.
    sampling = false;
    sampler.join();
    int status = 0;
    waitpid(child, &status, 0);
    // The child has exited by now, so no client is left. The server is told to stop and waited for
    // before this block destroys it and the event it was given.
    stop.Set();
    server.WaitMainThread(-1);

    // Growth in KiB becomes bytes per requested connection: 40,000 KiB over 10,000 connections is
    // 4096 bytes each.
    const double per_silent = double(silent - base) * 1024.0 / double(count);
    const double per_touched = double(touched - base) * 1024.0 / double(count);
    std::printf("idle connections held: %zu (of %d)\n", held, count);
    std::printf("resident per idle connection, silent:           %8.0f bytes (goal < 16384)\n",
                per_silent);
    std::printf("resident per idle connection, partial header:   %8.0f bytes (goal < 16384)\n",
                per_touched);
    std::printf("request of %llu MB: arrived as %llu bytes in %.2f s (%.0f MB/s)\n",
                static_cast<unsigned long long>(body >> 20),
                static_cast<unsigned long long>(g_size_at_execute.load()), secs,
                double(body >> 20) / secs);
    // Both growth figures subtract the same baseline, and the reserve is converted from bytes to
    // KiB so that the three can be compared directly.
    std::printf(
        "anonymous resident growth while it arrived: peak %ld KiB, at the command %ld KiB "
        "(one reserve = %zu KiB)\n",
        anon_peak - anon_base, g_anon_at_execute - anon_base, server.BufferEnv().reserve / 1024);
  }
  std::error_code ec;
  // Runs after the block above has destroyed the server and its configuration. The error_code form
  // keeps a failed clean-up from throwing.
  std::filesystem::remove_all(home, ec);
  return 0;
}
