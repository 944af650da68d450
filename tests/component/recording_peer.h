// The service's side of one exchange, played by the test on loopback: accepts connections,
// reads each request until its header's length says it is whole, records it and answers as
// told. It is the peer of our own protocol, used where a test must see the exact bytes sent
// or needs a misbehaving service (silent, closing early).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt4::test {

class CRecordingPeer {
 public:
  enum Mode {
    kReply,       // send the reply bytes, then close
    kSilent,      // read the request, answer nothing, keep the connection open until stopped
    kCloseEarly,  // send the first half of the reply bytes, then close
  };
  CRecordingPeer();
  ~CRecordingPeer();  // stops the thread and closes every socket

  uint16_t Port() const { return port_; }
  void SetMode(Mode mode, std::string reply = std::string());
  // Requests received so far, whole messages as sent.
  std::vector<std::string> Requests() const;
  size_t Connections() const { return connections_.load(); }

 private:
  void Run();
  void Serve(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  Mode mode_ = kReply;
  std::string reply_;
  std::vector<std::string> requests_;
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

// A reply header (magic, code, body length) followed by |body|.
std::string ReplyBytes(int32_t code, const std::string& body = std::string());
// An EXEC binary body: BodyType 2, Length, bytes.
std::string BinaryBody(const std::string& bytes);
// An EXEC text body: BodyType 1, the UTF-16 text and its zero unit.
std::string TextBody(const std::u16string& text);

// The EXEC request's fields, read back from its bytes.
struct ExecFields {
  bool ok = false;
  std::u16string command;  // header's Command
  int16_t kind = 0;
  std::string data;
  std::u16string parameter, command_string;
};
ExecFields ReadExec(const std::string& request);

}  // namespace vt4::test
