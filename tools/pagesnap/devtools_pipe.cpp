/*
 * Carries commands, answers and events between pagesnap and the browser over two non-blocking
 * pipes, on one thread and without a reader of its own. Write numbers each command, and Post files
 * a handler under that number. Nothing is received until somebody waits: WaitUntil calls ReadSome,
 * which cuts the input at zero bytes and gives each message to Dispatch, so handlers and events
 * run inside the wait. Call is a Post followed by such a wait.
 */
#include "tools/pagesnap/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt4::tools::pagesnap {

namespace {

// Gives poll a timeout that is never negative, since poll would take that as no limit. A deadline
// already past gives 0, so poll only looks; very long waits are capped to fit an int.
int RemainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1 << 30 ? 1 << 30 : int(left.count());
}

// Bounds the sending of one command. It applies to Call too, whose own deadline covers only the
// wait for the answer.
constexpr auto kPostWrite = std::chrono::seconds(5);
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

void CDevToolsPipe::Attach(int to_browser, int from_browser) {
  Close();
  to_ = to_browser;
  from_ = from_browser;
  broken_ = false;
  fcntl(to_, F_SETFL, fcntl(to_, F_GETFL) | O_NONBLOCK);
  fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
  // Screenshots arrive as megabytes of Base64: fewer, larger reads.
  fcntl(from_, F_SETPIPE_SZ, int(kReadChunk));
}

void CDevToolsPipe::Close() {
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  to_ = from_ = -1;
  in_.clear();
  scanned_ = 0;
  handlers_.clear();
}

CDevToolsPipe::Status CDevToolsPipe::Write(std::string_view method, Json params,
                                           const std::string& session, int* id) {
  if (!IsOpen()) return Status::kClosed;
  Json message = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump();
  text.push_back('\0');
  *id = next_id_;
  const Deadline deadline = After(kPostWrite);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(to_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      broken_ = true;
      return Status::kClosed;
    }
    // The pipe is full: wait until Chromium has read some of it, then go on from the byte where
    // the last write stopped.
    pollfd p{to_, POLLOUT, 0};
    if (poll(&p, 1, RemainingMs(deadline)) == 0) {
      // A half-written command leaves the stream unreadable for Chromium: it is lost to us.
      broken_ = done > 0;
      return Status::kTimedOut;
    }
    if (p.revents & (POLLERR | POLLHUP)) {
      broken_ = true;
      return Status::kClosed;
    }
  }
  return Status::kOk;
}

CDevToolsPipe::Status CDevToolsPipe::Post(std::string_view method, Json params,
                                          const std::string& session, AnswerHandler handler) {
  int id = 0;
  Status s = Write(method, std::move(params), session, &id);
  if (s == Status::kOk && handler) handlers_[id] = std::move(handler);
  return s;
}

CDevToolsPipe::Status CDevToolsPipe::Outcome(const Json& answer, Json* result, std::string* error) {
  if (auto e = answer.find("error"); e != answer.end()) {
    if (error) {
      auto m = e->is_object() ? e->find("message") : e->end();
      *error =
          e->is_object() && m != e->end() && m->is_string() ? m->get<std::string>() : e->dump();
    }
    return Status::kFailed;
  }
  if (result) {
    auto r = answer.find("result");
    *result = r != answer.end() ? *r : Json::object();
  }
  return Status::kOk;
}

CDevToolsPipe::Status CDevToolsPipe::Call(std::string_view method, Json params,
                                          const std::string& session, Deadline deadline,
                                          Json* result, std::string* error) {
  bool answered = false;
  Json answer;
  Status s = Post(method, std::move(params), session, [&answered, &answer](const Json& m) {
    answer = m;
    answered = true;
  });
  if (s != Status::kOk) return s;
  const int id = next_id_;
  s = WaitUntil([&answered] { return answered; }, deadline);
  // A late answer must not reach the handler's dead locals.
  handlers_.erase(id);
  if (s != Status::kOk) return s;
  return Outcome(answer, result, error);
}

CDevToolsPipe::Status CDevToolsPipe::WaitUntil(const std::function<bool()>& done,
                                               Deadline deadline) {
  for (;;) {
    if (done()) return Status::kOk;
    Status s = ReadSome(deadline);
    if (s != Status::kOk) return done() ? Status::kOk : s;
  }
}

CDevToolsPipe::Status CDevToolsPipe::ReadSome(Deadline deadline) {
  if (!IsOpen()) return Status::kClosed;
  pollfd p[2] = {{from_, POLLIN, 0}, {watch_, POLLIN, 0}};
  int r = poll(p, watch_ >= 0 ? 2 : 1, RemainingMs(deadline));
  if (r < 0) return errno == EINTR ? Status::kOk : Status::kFailed;
  if (r == 0) return Status::kTimedOut;
  // The watched descriptor comes before the browser's data, so a busy page cannot delay a
  // call-off. Nothing is read from it here; that is left to its owner.
  if (watch_ >= 0 && p[1].revents) return Status::kInterrupted;
  chunk_.resize(kReadChunk);
  ssize_t n = read(from_, chunk_.data(), chunk_.size());
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Status::kOk;
  if (n <= 0) {
    broken_ = true;
    return Status::kClosed;
  }
  in_.append(chunk_.data(), size_t(n));
  size_t start = 0;
  // One read may end several messages or none. With "abc", a zero byte and "de" in the buffer,
  // "abc" is dispatched, four bytes are erased, and scanned_ becomes 2, so the next search starts
  // behind "de". The text handed on is a view into in_, so a handler may post commands but must
  // not wait or close the pipe.
  for (;;) {
    const void* zero = memchr(in_.data() + scanned_, 0, in_.size() - scanned_);
    if (!zero) break;
    size_t end = size_t(static_cast<const char*>(zero) - in_.data());
    Dispatch(std::string_view(in_).substr(start, end - start));
    start = scanned_ = end + 1;
  }
  if (start) {
    in_.erase(0, start);
    scanned_ = 0;
  }
  scanned_ = in_.size();
  return Status::kOk;
}

void CDevToolsPipe::Dispatch(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  auto id = message.find("id");
  if (id != message.end()) {
    if (!id->is_number_integer()) return;
    auto h = handlers_.find(id->get<int>());
    if (h == handlers_.end()) return;
    // The handler leaves the map before it runs, so it is called once and can itself post a
    // command that files a new one. Answers nobody waits for were dropped above.
    AnswerHandler handler = std::move(h->second);
    handlers_.erase(h);
    handler(message);
    return;
  }
  if (on_event_ && message.contains("method")) on_event_(message);
}

}  // namespace vt4::tools::pagesnap
