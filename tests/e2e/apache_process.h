// A real Apache httpd 2.4 with mod_vintor4, started by hand on a loopback port for end-to-end
// tests (`apache2 -d ROOT -f CONF -DFOREGROUND`, User www-data), and a small HTTP/1.1 client.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/common/net_util.h"

namespace vt4::test {

class CApacheProcess {
 public:
  // |root| holds the configuration, logs and pid file; |docs| is the document root; |home| is
  // given to the module as VINTOR4_HOME; |mpm| is "event" or "prefork".
  CApacheProcess(const std::string& root, const std::string& docs, const std::string& home,
                 const std::string& mpm = "event");
  ~CApacheProcess();  // Stop

  bool Start();  // false when it did not come up (the error log says why)
  void Stop();
  bool Running() const { return pid_ > 0; }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The server's child processes (the ones serving requests).
  std::vector<pid_t> Children() const;
  std::string ErrorLog() const;
  const std::string& Root() const { return root_; }

 private:
  std::string root_, docs_, home_, mpm_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

struct HttpReply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP/1.1 exchange on a new connection; |raw| is sent as it stands.
HttpReply HttpRaw(uint16_t port, const std::string& raw, int timeout_ms = 20000);
// "METHOD target HTTP/1.1" with Host, Connection: close and |extra| header lines ("Name: v").
HttpReply Http(uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::string>& extra = {});

// Keep-alive GETs on one connection (for load); false when the connection broke.
class CHttpConnection {
 public:
  explicit CHttpConnection(uint16_t port);
  ~CHttpConnection();
  bool Get(const std::string& target, HttpReply* reply);

 private:
  bool Open();
  uint16_t port_;
  int fd_ = -1;
  std::string pending_;
};

// Lets the web server's account read |folder| and everything made in it later (ACL entries for
// www-data, inherited through the default ACL), as sitegrant does for an installed home: the
// service makes its results for its own group only.
bool GrantWebServer(const std::string& folder);

// A process's open descriptors and resident memory, for leak checks.
int DescriptorCount(pid_t pid);
long ResidentKb(pid_t pid);

}  // namespace vt4::test
