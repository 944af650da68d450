// The browser's DevTools protocol on --remote-debugging-pipe: JSON messages ended by a zero
// byte, commands written to one pipe, answers and events read from the other. Every wait has a
// deadline, and a watched descriptor (the service's socket) interrupts it, so that an exit
// request or the end of the service is seen at once, whatever the page is doing.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt4::tools::pagesnap {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(std::chrono::milliseconds ms) { return Clock::now() + ms; }

class CDevToolsPipe {
 public:
  enum class Status { kOk, kTimedOut, kClosed, kInterrupted, kFailed };

  CDevToolsPipe() = default;
  ~CDevToolsPipe() { Close(); }
  CDevToolsPipe(const CDevToolsPipe&) = delete;
  CDevToolsPipe& operator=(const CDevToolsPipe&) = delete;

  // Takes the descriptors (ours: the write end of the browser's input, the read end of its
  // output).
  void Attach(int to_browser, int from_browser);
  void Close();
  // False once Chromium has closed its end or stopped reading (it has ended).
  bool IsOpen() const { return to_ >= 0 && !broken_; }
  // Readable |fd| ends every wait with kInterrupted; -1 watches nothing.
  void Watch(int fd) { watch_ = fd; }
  // Events (messages with a method and no id), in the order they arrive.
  void OnEvent(std::function<void(const Json&)> handler) { on_event_ = std::move(handler); }

  // Called with the whole answer message when it arrives (during any later wait).
  using AnswerHandler = std::function<void(const Json& answer)>;
  // A command whose answer goes to |handler|, or nowhere (dialog answers, clean-up).
  Status Post(std::string_view method, Json params, const std::string& session = {},
              AnswerHandler handler = nullptr);
  // A command and its answer: |*result| is the answer's result; an error answer gives kFailed
  // with its message in |*error|.
  Status Call(std::string_view method, Json params, const std::string& session, Deadline deadline,
              Json* result = nullptr, std::string* error = nullptr);
  // Splits an answer: kOk with its result, or kFailed with the error's message.
  static Status Outcome(const Json& answer, Json* result, std::string* error);
  // Reads and dispatches messages until |done| holds (kOk) or the deadline passes (kTimedOut).
  Status WaitUntil(const std::function<bool()>& done, Deadline deadline);

 private:
  Status Write(std::string_view method, Json params, const std::string& session, int* id);
  Status ReadSome(Deadline deadline);
  void Dispatch(std::string_view text);

  int to_ = -1, from_ = -1, watch_ = -1;
  int next_id_ = 0;
  bool broken_ = false;
  std::string in_;
  std::vector<char> chunk_;
  size_t scanned_ = 0;  // bytes of |in_| known to hold no zero byte
  std::map<int, AnswerHandler> handlers_;
  std::function<void(const Json&)> on_event_;
};

}  // namespace vt4::tools::pagesnap
