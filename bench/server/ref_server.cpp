// The reference the request server is measured against: the least a server of this protocol can
// do. Threads block in accept on one socket, read the 36-byte header and the body it announces,
// write a 12-byte reply and close. Prints its port, serves until it is terminated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void Serve(int listen_fd) {
  static const uint8_t reply[12] = {'V', 'T', '4', 0};
  std::vector<uint8_t> body(1 << 16);
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uint8_t h[36];
    if (ReadFull(fd, h, 36)) {
      int32_t len;
      std::memcpy(&len, h + 32, 4);
      bool ok = len >= 0;
      for (int64_t left = len; ok && left > 0;) {
        size_t n = size_t(left < int64_t(body.size()) ? left : int64_t(body.size()));
        ok = ReadFull(fd, body.data(), n);
        left -= int64_t(n);
      }
      if (ok) send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : int(std::thread::hardware_concurrency());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) return 1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (int i = 0; i < threads; ++i) std::thread(Serve, fd).detach();
  for (;;) pause();
}
