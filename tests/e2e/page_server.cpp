/*
 * Serves canned HTTP pages on loopback. One thread accepts connections and starts another for
 * each; that one reads a request up to its blank line, records the target, copies the matching
 * page under lock_, replies and reads on. The stop byte in the wake_ pipe is never read, so it
 * stays readable and ends the polls of all these threads, which lets the destructor join them.
 */
#include "tests/e2e/page_server.h"

#include "tests/common/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vt4::test {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

CPageServer::CPageServer() {
  fallback_.body = "<html><body style=\"margin:0;background:#fff\">page</body></html>";
  listen_ = ListenLoopback(&port_, 64);
  pipe2(wake_, O_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CPageServer::~CPageServer() {
  stop_ = true;
  ssize_t w = write(wake_[1], "x", 1);
  (void)w;
  // Joined first, so that nothing can be added to connections_ after the swap below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(lock_);
    threads.swap(connections_);
  }
  // Joined without lock_: a connection thread may still need it to look up its page, and would
  // otherwise wait forever.
  for (auto& t : threads) t.join();
  close(listen_);
  close(wake_[0]);
  close(wake_[1]);
}

void CPageServer::Add(const std::string& path, Page page) {
  std::lock_guard<std::mutex> g(lock_);
  pages_[path] = std::move(page);
}

void CPageServer::SetFallback(Page page) {
  std::lock_guard<std::mutex> g(lock_);
  fallback_ = std::move(page);
}

std::string CPageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> CPageServer::Targets() const {
  std::lock_guard<std::mutex> g(lock_);
  return targets_;
}

void CPageServer::AcceptLoop() {
  while (!stop_) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) break;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void CPageServer::Serve(int fd) {
  std::string request;
  char buf[8192];
  // Keep-alive: answer requests on this connection until it closes or the server stops.
  for (;;) {
    size_t end;
    // Bytes left from the previous round are searched first, so a second request that came in the
    // same read needs no further recv.
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || p[1].revents) {
        close(fd);
        return;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      request.append(buf, size_t(n));
    }
    std::string line = request.substr(0, request.find("\r\n"));
    request.erase(0, end + 4);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // "GET /a?x=1 HTTP/1.1" gives "/a?x=1"; a line with fewer than two spaces gives "/".
    std::string target = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1)
                                                               : std::string("/");
    Page page;
    {
      std::lock_guard<std::mutex> g(lock_);
      targets_.push_back(target);
      // Pages are found without the query, so "/a?x=1" finds "/a", while targets_ keeps the query.
      std::string path = target.substr(0, target.find('?'));
      auto it = pages_.find(path);
      page = it != pages_.end() ? it->second : fallback_;
    }
    if (page.never || page.delay_ms > 0) {
      pollfd p{wake_[0], POLLIN, 0};
      // A sleep that stop can interrupt: 0 means the delay has passed, anything else closes the
      // connection unanswered. A timeout of -1 waits for the stop alone.
      if (poll(&p, 1, page.never ? -1 : page.delay_ms) != 0) {
        close(fd);
        return;
      }
    }
    std::string reply = "HTTP/1.1 " + std::to_string(page.status) + " " + Reason(page.status) +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.body.size()) + "\r\nCache-Control: no-store\r\n\r\n" +
                        page.body;
    size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
  }
}

}  // namespace vt4::test
