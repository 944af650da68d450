// vt4http and a real nginx (Debian's, started by hand: `nginx -p PREFIX -c CONF -g 'daemon
// off;'`, user www-data, loopback), for the gateway's end-to-end tests.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt4::test {

// A child process in a group of its own, its output in |log|; stopped with SIGTERM.
class CChildProcess {
 public:
  ~CChildProcess();  // Stop
  bool Spawn(const std::vector<std::string>& argv, const std::string& log,
             const std::vector<std::string>& env = {});
  // Waits until |port| on loopback accepts; false when the process ended first.
  bool WaitListening(uint16_t port);
  void Stop();
  void Kill();
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class CGatewayProcess : public CChildProcess {
 public:
  // |extra| are further vt4http options ("--mode", "nginx" ...).
  bool Start(const std::string& home, const std::string& root,
             const std::vector<std::string>& extra, const std::string& log);
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
};

class CNginxProcess : public CChildProcess {
 public:
  // Writes PREFIX/nginx.conf around |site| (server blocks for the http context), starts it and
  // waits for |port|, where the site listens.
  bool Start(const std::string& prefix, const std::string& site, uint16_t port);
  std::string ErrorLog() const;

 private:
  std::string prefix_;
};

// samples/nginx/vintor4-site.conf with its SITE values replaced for a test.
std::string SampleSite(uint16_t listen_port, const std::string& docs, const std::string& cache,
                       uint16_t gateway_port);
// The same site listening on |listen| ("unix:/path" or "address:port").
std::string SampleSiteOn(const std::string& listen, const std::string& docs,
                         const std::string& cache, uint16_t gateway_port);
// samples/nginx/vintor4-microcache.conf in front of a site on |site_socket|, keeping its
// entries in |folder|; a non-empty |lifetime| ("300s") replaces the sample's.
std::string SampleMicrocache(uint16_t listen_port, const std::string& site_socket,
                             const std::string& folder, const std::string& lifetime);

}  // namespace vt4::test
