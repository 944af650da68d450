// The client transport: one short-lived IPv4 TCP connection per request. Every blocking step is
// bounded by a time-out and ends early when the optional abort event (an eventfd, readable when
// set) is signalled. Failures are stored as the last error and thrown as the Windows/Winsock
// error number (uint32_t): 995 aborted, 1460 timed out, 10058 closed early, 10061 refused,
// 11001 host not found ... Close and IsAlive never throw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vt4::client {

class CCliRecvBuffer;

class CClientProtocol {
 public:
  explicit CClientProtocol(int32_t default_timeout_ms);
  virtual ~CClientProtocol() = default;
  CClientProtocol(const CClientProtocol&) = delete;
  CClientProtocol& operator=(const CClientProtocol&) = delete;

  // |timeout_ms| 0 means the default time-out. |local_address| empty: no local binding.
  virtual bool Connect(const std::string& host, uint16_t port, int32_t timeout_ms,
                       const std::string& local_address) = 0;
  virtual void Close(bool abortive) = 0;
  // Appends what arrives until IsComplete accepts it, or the peer closes and there is no
  // terminator. |abortive| is passed to Close when a receive fails at once.
  virtual bool Receive(CCliRecvBuffer& buffer, int32_t timeout_ms, bool abortive) = 0;
  virtual bool Send(const void* data, size_t count, size_t* sent, int32_t timeout_ms,
                    bool abortive) = 0;
  virtual bool IsAlive() = 0;
  // Base test: the bytes end with the terminator (CR LF unless changed).
  virtual bool IsComplete(const uint8_t* data, size_t count);

  uint32_t LastError() const { return last_error_; }
  int32_t DefaultTimeout() const { return default_timeout_; }
  // Up to 12 bytes; 0 means no terminator.
  void SetTerminator(const void* bytes, size_t count);

 protected:
  [[noreturn]] void Fail(uint32_t code);

  uint8_t terminator_[12] = {'\r', '\n'};
  int32_t terminator_size_ = 2;
  uint32_t last_error_ = 0;
  int32_t default_timeout_;
};

class CClientTcpIp : public CClientProtocol {
 public:
  // |abort_fd|: an eventfd owned by the caller, or -1.
  CClientTcpIp(int abort_fd, int32_t default_timeout_ms);
  // Does not close the socket: owners call Close first.
  ~CClientTcpIp() override;

  bool Connect(const std::string& host, uint16_t port, int32_t timeout_ms,
               const std::string& local_address) override;
  void Close(bool abortive) override;
  bool Receive(CCliRecvBuffer& buffer, int32_t timeout_ms, bool abortive) override;
  bool Send(const void* data, size_t count, size_t* sent, int32_t timeout_ms,
            bool abortive) override;
  bool IsAlive() override;

  bool Connected() const { return socket_ >= 0; }
  // The dotted address actually connected to.
  const char* ServerAddress() const { return server_address_; }
  uint16_t Port() const { return port_; }

 private:
  enum WaitResult { kReady, kAborted, kTimedOut, kWaitFailed };
  // |revents|, when given, receives what the socket reported.
  WaitResult Wait(short events, int32_t timeout_ms, short* revents = nullptr);
  [[noreturn]] void CloseAndFail(uint32_t code, bool abortive);
  uint32_t WaitError(WaitResult r) const;

  char server_address_[20] = {};
  uint16_t port_ = 0;
  int socket_ = -1;
  int abort_fd_;
};

}  // namespace vt4::client
