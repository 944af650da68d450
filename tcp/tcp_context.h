// One accepted connection: its socket, receive buffer, activity time and idle marks, and the
// opaque per-connection data of the derived server. Reference counted: the connection table
// holds one reference and every completion a worker is handling holds another, so a context is
// never freed under a thread that still uses it.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/mutex.h"
#include "tcp/recv_buffer.h"

namespace vt4::tcp {

class CTcpServer;

class CTcpContext {
 public:
  explicit CTcpContext(const CRecvBufferEnv* env);
  virtual ~CTcpContext();
  CTcpContext(const CTcpContext&) = delete;
  CTcpContext& operator=(const CTcpContext&) = delete;

  // Returns the receive buffer to its initial state.
  virtual void Reset();

  CRecvBuffer& Buffer() { return buffer_; }
  const CRecvBuffer& Buffer() const { return buffer_; }
  int Socket() const { return socket_; }
  // Peer address as dotted text and in network byte order.
  const char* Address() const { return address_; }
  uint32_t AddressValue() const { return address_value_; }
  // Milliseconds on the monotonic clock.
  int64_t LastActivity() const { return last_activity_.load(std::memory_order_relaxed); }
  bool IdleMark() const { return idle_mark_.load(); }
  uint16_t IdleCount() const { return idle_count_.load(); }
  // Unique per connection within its server; completions name the connection by it.
  uint64_t Serial() const { return serial_; }
  // True from a complete message until the worker's PostClose (or a receive-again Send).
  bool Processing() const { return busy_.load(); }

  // Owned by the derived server; null at construction.
  void* UserData() const { return user_data_; }
  void SetUserData(void* p) { user_data_ = p; }

 private:
  friend class CTcpServer;
  friend class CConnectionTable;
  CRecvBuffer buffer_;
  std::atomic<int64_t> last_activity_{0};
  int socket_ = -1;
  void* user_data_ = nullptr;
  char address_[16] = {};
  uint32_t address_value_ = 0;
  std::atomic<bool> idle_mark_{false};
  std::atomic<uint16_t> idle_count_{0};
  std::atomic<bool> busy_{false};
  bool replied_ = false;     // Send wrote bytes: the close lets them out
  bool registered_ = false;  // known to epoll
  uint64_t serial_ = 0;
  std::atomic<int> refs_{0};
  // Held by the one thread handling a completion of this connection, from GetCompletion to
  // FinishCompletion for the codes CTcpServer's completion list names.
  platform::Mutex lock_;
};

}  // namespace vt4::tcp
