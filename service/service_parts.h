// The objects of the other subsystems that live between the service's start and stop: the
// result cache, the named-command store, the logon-token store, the mobile device detector and
// the request server. The start and stop sequences call these steps in their order; each step
// does what its name says for the object it names and nothing else.
#pragma once
#include <memory>

namespace vt4::config {
class CServiceConfig;
}  // namespace vt4::config
namespace vt4::platform {
class CEvent;
}  // namespace vt4::platform

namespace vt4::service {

class CServiceParts {
 public:
  explicit CServiceParts(config::CServiceConfig& config);
  ~CServiceParts();  // destroys whatever is left, in the stop order
  CServiceParts(const CServiceParts&) = delete;
  CServiceParts& operator=(const CServiceParts&) = delete;

  // Start, in this order.
  bool CreateCache();          // the result cache; loads its index from the cache folder
  bool CreateNamedCommands();  // the named-command store, empty
  bool CreateLogonTokens();    // the logon-token store, empty
  bool CreateDetector();       // the device detector (loads mdevice.xml); sets the reload hook
  bool CreateServer();         // the request server; listening on the port when it returns
  bool StartServer(platform::CEvent* stop_event);  // the server's main thread

  // Stop, in this order, after the stop event is set.
  bool HasServer() const;
  void WaitServer();  // waits for the server's main thread, then destroys the server
  void DestroyNamedCommands();
  void DestroyLogonTokens();
  void DestroyDetector();      // clears the reload hook first
  void SaveAndDestroyCache();  // saves the index to the cache folder

  // The objects, for the parts that need them; opaque until they are wired in.
  struct Objects;
  Objects& objects() { return *objects_; }

 private:
  config::CServiceConfig& config_;
  std::unique_ptr<Objects> objects_;
};

}  // namespace vt4::service
