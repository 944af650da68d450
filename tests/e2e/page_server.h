// A tiny HTTP server on 127.0.0.1 for the capture tests: fixed pages by path, with a status,
// an optional delay before the answer, or no answer at all (the connection is held until the
// server stops). Any path without a page of its own gets the fallback page.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt4::test {

struct Page {
  int status = 200;
  std::string body;
  int delay_ms = 0;    // before the answer
  bool never = false;  // read the request, answer nothing
};

class CPageServer {
 public:
  CPageServer();  // listening on a free loopback port
  ~CPageServer();
  CPageServer(const CPageServer&) = delete;
  CPageServer& operator=(const CPageServer&) = delete;

  void Add(const std::string& path, Page page);
  void SetFallback(Page page);
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Requests that reached the server, by request line target.
  std::vector<std::string> Targets() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_ = -1;
  int wake_[2] = {-1, -1};  // written at stop: held connections and the accept loop end
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::map<std::string, Page> pages_;
  Page fallback_;
  std::vector<std::string> targets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace vt4::test
