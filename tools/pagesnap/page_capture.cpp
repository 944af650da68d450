/*
 * Turns a web page into a PNG by driving one browser tab through fixed steps: viewport,
 * navigation, load, extra wait, measuring, screenshot. Every tab has a browser context of its own
 * and is made ahead of time as a spare, by a chain of commands whose answers are handled during
 * whatever wait is running. Capture takes the spare as its tab, starts the next one once the page
 * has loaded, and leaves its own tab open for Discard to dispose of. Events reach the right tab by
 * session id, and failures come back as a four-character code with a message.
 */
#include "tools/pagesnap/page_capture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

namespace vt4::tools::pagesnap {

namespace {

using Status = CDevToolsPipe::Status;
using Limits = CaptureLimits;

// A missing key and a value of another type both give an empty string, so callers need to test
// only for that.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double Num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

template <class Duration>
long Seconds(Duration d) {
  return long(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > (size_t(1) << 30)) return false;
  // Four characters make three bytes, and the padding is taken off afterwards: "TQ==" first gives
  // 3 bytes, then loses 2 and leaves 1. The size bound above keeps the length within the int that
  // the decoder takes.
  out->resize(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out->resize(size_t(n) - pad);
  return true;
}

}  // namespace

CPageCapturer::CPageCapturer(CBrowser& browser) : browser_(browser) {
  browser_.Pipe().OnEvent([this](const Json& e) { OnEvent(e); });
}

// Besides wording the failure it leaves marks for later: interrupted_ after a call-off, and hung_
// after a timeout, which makes Discard crash the renderer first. The late text serves timeouts
// only, the error text refusals only.
Failure CPageCapturer::StepFailure(Status s, const char* code, const std::string& late,
                                   const std::string& error) {
  switch (s) {
    case Status::kClosed:
      return {"BRWS", "Chromium ended during the capture"};
    case Status::kInterrupted:
      interrupted_ = true;
      return {"EXIT", "the capture was called off"};
    case Status::kTimedOut:
      hung_ = true;
      return {code, late};
    default:
      return {code, "Chromium refused the step: " + error};
  }
}

CPageCapturer::Tab* CPageCapturer::TabOf(const std::string& session) {
  if (session.empty()) return nullptr;
  if (tab_ && tab_->session == session) return tab_.get();
  if (spare_ && spare_->session == session) return spare_.get();
  return nullptr;
}

void CPageCapturer::OnEvent(const Json& event) {
  const std::string method = Str(event, "method");
  const std::string session = Str(event, "sessionId");
  auto p = event.find("params");
  const Json params = p != event.end() && p->is_object() ? *p : Json::object();
  if (method == "Target.detachedFromTarget") {
    // The lost session is named in the parameters; the event's own session id would be that of the
    // parent.
    if (Tab* t = TabOf(Str(params, "sessionId"))) t->crashed = true;
    return;
  }
  if (method == "Page.javascriptDialogOpening" && !session.empty()) {
    // Alerts, confirms and prompts would hold the page; they are answered with "cancel".
    browser_.Pipe().Post("Page.handleJavaScriptDialog", {{"accept", false}}, session);
    return;
  }
  Tab* t = TabOf(session);
  if (!t) return;
  if (method == "Page.lifecycleEvent") {
    // Loads are kept by loader id, so that another document's load is not taken for the page's,
    // and one that arrives before Capture starts to wait for it is not lost.
    if (Str(params, "name") == "load") t->loaded.insert(Str(params, "loaderId"));
  } else if (method == "Inspector.targetCrashed") {
    t->crashed = true;
  }
}

// The next tab, one command after the other as their answers arrive (during whatever wait
// comes next): a browser context, downloads refused, a blank page, a session on it, page
// events and the lifecycle events that tell us its load.
void CPageCapturer::MakeSpare() {
  if (spare_state_ != SpareState::kNone || !browser_.Running()) return;
  spare_ = std::make_shared<Tab>();
  spare_state_ = SpareState::kMaking;
  spare_stage_ = 0;
  // Each attempt has its own number, which its handlers carry along. Once DropSpare has raised the
  // counter, late answers no longer match and cannot touch a newer spare. The handlers also share
  // ownership of the Tab, so it outlives spare_ while an answer is due.
  const uint64_t generation = ++spare_generation_;
  std::shared_ptr<Tab> tab = spare_;
  Status s = browser_.Pipe().Post(
      "Target.createBrowserContext", {{"disposeOnDetach", true}}, {},
      [this, generation, tab](const Json& answer) { AdvanceSpare(generation, tab, answer); });
  if (s != Status::kOk) {
    spare_state_ = SpareState::kFailed;
    spare_failure_ = {"BRWS", "Chromium does not take commands"};
  }
}

void CPageCapturer::AdvanceSpare(uint64_t generation, const std::shared_ptr<Tab>& tab,
                                 const Json& answer) {
  CDevToolsPipe& pipe = browser_.Pipe();
  Json r;
  std::string error;
  const bool ok = CDevToolsPipe::Outcome(answer, &r, &error) == Status::kOk;
  // Stored before the check for a given-up attempt, because that branch needs the id to dispose of
  // the context.
  if (ok && tab->context.empty()) tab->context = Str(r, "browserContextId");
  if (generation != spare_generation_ || spare_state_ != SpareState::kMaking) {
    // Given up meanwhile: its context goes as soon as it is known.
    if (!tab->context.empty())
      pipe.Post("Target.disposeBrowserContext", {{"browserContextId", tab->context}});
    tab->context.clear();
    return;
  }
  if (!ok) {
    spare_state_ = SpareState::kFailed;
    spare_failure_ = {"TABS", "no tab could be opened: " + error};
    return;
  }
  auto next = [this, generation, tab](const Json& a) { AdvanceSpare(generation, tab, a); };
  Status s = Status::kOk;
  // Each answer leads to the next command: the context's id at stage 0 asks for a target, the
  // target's id at 1 for a session, and the session's id at 2 for page events; stage 3 turns on
  // lifecycle events, and their answer makes the spare ready.
  switch (spare_stage_++) {
    case 0:
      // Sent ahead of the tab's creation and without a handler: its answer is ignored and does not
      // advance the stage.
      pipe.Post("Browser.setDownloadBehavior",
                {{"behavior", "deny"}, {"browserContextId", tab->context}});
      s = pipe.Post("Target.createTarget",
                    {{"url", "about:blank"}, {"browserContextId", tab->context}}, {}, next);
      break;
    case 1:
      tab->target = Str(r, "targetId");
      // With flatten, the session's messages travel on this same pipe marked with their sessionId,
      // which OnEvent relies on to find the tab.
      s = pipe.Post("Target.attachToTarget", {{"targetId", tab->target}, {"flatten", true}}, {},
                    next);
      break;
    case 2:
      tab->session = Str(r, "sessionId");
      s = pipe.Post("Page.enable", Json::object(), tab->session, next);
      break;
    case 3:
      s = pipe.Post("Page.setLifecycleEventsEnabled", {{"enabled", true}}, tab->session, next);
      break;
    default:
      spare_state_ = SpareState::kReady;
      break;
  }
  if (s != Status::kOk) {
    spare_state_ = SpareState::kFailed;
    spare_failure_ = {"BRWS", "Chromium does not take commands"};
  }
}

void CPageCapturer::DropSpare() {
  if (spare_ && !spare_->context.empty() && browser_.Pipe().IsOpen())
    browser_.Pipe().Post("Target.disposeBrowserContext", {{"browserContextId", spare_->context}});
  // Handlers still waiting share this Tab; with the id cleared, a late answer does not dispose of
  // the same context twice.
  if (spare_) spare_->context.clear();
  spare_.reset();
  spare_state_ = SpareState::kNone;
  ++spare_generation_;
}

bool CPageCapturer::TakeSpare(Deadline deadline, Failure* failure) {
  if (spare_state_ == SpareState::kNone) MakeSpare();
  Status s =
      browser_.Pipe().WaitUntil([this] { return spare_state_ != SpareState::kMaking; }, deadline);
  // A spare that is already ready passes without any reading, as the wait tests its condition
  // first. After a failure the spare is dropped, so that the next call starts a new one.
  if (s == Status::kOk && spare_state_ == SpareState::kReady) {
    tab_ = std::move(spare_);
    spare_state_ = SpareState::kNone;
    hung_ = false;
    return true;
  }
  *failure =
      s != Status::kOk ? StepFailure(s, "TABS", "no tab was ready in time", "") : spare_failure_;
  DropSpare();
  return false;
}

void CPageCapturer::Prepare() {
  Failure failure;
  if (!browser_.Pipe().IsOpen()) {
    DropSpare();
    tab_.reset();
    // The failure is not reported from here; the next Capture finds the pipe closed, tries the
    // start again and returns the reason.
    if (!browser_.Ensure(After(CaptureLimits::kBrowserStart), &failure)) return;
  }
  MakeSpare();
}

void CPageCapturer::Discard() {
  if (!tab_) return;
  CDevToolsPipe& pipe = browser_.Pipe();
  if (pipe.IsOpen() && !tab_->context.empty()) {
    // A renderer stuck in a script answers nothing; crashing it first lets the context go at
    // once instead of after the browser's hang timer.
    if (hung_ && !tab_->session.empty() && !tab_->crashed)
      pipe.Post("Page.crash", Json::object(), tab_->session);
    pipe.Post("Target.disposeBrowserContext", {{"browserContextId", tab_->context}});
  }
  tab_.reset();
  hung_ = false;
}

CaptureResult CPageCapturer::Capture(const capture::CaptureRequest& request) {
  CaptureResult result;
  interrupted_ = false;
  // The destructor ends the watch on every return path, so that waits outside a capture are not
  // interrupted.
  struct Watching {
    CDevToolsPipe& pipe;
    ~Watching() { pipe.Watch(-1); }
  } watching{browser_.Pipe()};
  browser_.Pipe().Watch(watch_);
  const Deadline whole = After(Limits::kWhole);
  // No step may outlast the whole capture: with 10 s left in all, a step allowed 30 s gets 10.
  auto step = [whole](auto d) { return std::min(whole, After(d)); };
  auto fail = [&result](Failure f) {
    result.failure = std::move(f);
    return result;
  };

  if (request.minw < 1 || request.minw > Limits::kMaxWidth)
    return fail({"ARGS", "minw must be 1 to " + std::to_string(Limits::kMaxWidth) + ", not " +
                             std::to_string(request.minw)});
  if (request.minh < 1 || request.minh > Limits::kMaxHeight)
    return fail({"ARGS", "minh must be 1 to " + std::to_string(Limits::kMaxHeight) + ", not " +
                             std::to_string(request.minh)});
  if (!capture::IsCapturableUrl(request.url))
    return fail({"SCHM", "only http and https pages are captured"});
  const int rwait = std::clamp(request.rwait, 0, Limits::kMaxWaitMs);

  Failure failure;
  if (!browser_.Pipe().IsOpen()) {
    DropSpare();
    tab_.reset();
    if (!browser_.Ensure(step(Limits::kBrowserStart), &failure)) return fail(failure);
  }
  if (!TakeSpare(step(Limits::kTab), &failure)) return fail(failure);

  CDevToolsPipe& pipe = browser_.Pipe();
  const std::string session = tab_->session;
  Tab& tab = *tab_;
  Json r;
  std::string error;
  // Set before the navigation, so that the page is laid out at the requested size from the start.
  // A scale factor of 1 gives one picture pixel per CSS pixel.
  Status s = pipe.Call("Emulation.setDeviceMetricsOverride",
                       {{"width", request.minw},
                        {"height", request.minh},
                        {"deviceScaleFactor", 1},
                        {"mobile", false}},
                       session, step(Limits::kStep), nullptr, &error);
  if (s != Status::kOk) return fail(StepFailure(s, "VIEW", "the viewport was not set", error));

  s = pipe.Call("Page.navigate", {{"url", request.url}}, session, step(Limits::kNavigation), &r,
                &error);
  if (s != Status::kOk)
    return fail(StepFailure(
        s, "TIME",
        "the page did not answer within " + std::to_string(Seconds(Limits::kNavigation)) + " s",
        error));
  // A failed navigation is still a successful command: the reason stands in the result, not in an
  // error answer.
  if (std::string text = Str(r, "errorText"); !text.empty())
    return fail({"NAVI", "the page cannot be opened: " + text});
  if (auto d = r.find("isDownload"); d != r.end() && d->is_boolean() && d->get<bool>())
    return fail({"NAVI", "the address is a download, not a page"});
  const std::string loader = Str(r, "loaderId");

  s = pipe.WaitUntil([&tab, &loader] { return tab.crashed || tab.loaded.count(loader) != 0; },
                     step(Limits::kLoad));
  if (s != Status::kOk)
    return fail(StepFailure(
        s, "LOAD",
        "the page did not finish loading within " + std::to_string(Seconds(Limits::kLoad)) + " s",
        error));
  if (tab.crashed) return fail({"CRSH", "the page's renderer ended while loading"});

  // The next tab is made from here on, while the browser has little else to do: any earlier,
  // it would hold up this page's loading.
  MakeSpare();
  // rwait more for the page's scripts; only a crash or a call-off ends it early.
  s = pipe.WaitUntil([&tab] { return tab.crashed; },
                     std::min(whole, After(std::chrono::milliseconds(rwait))));
  // Here a timeout is the normal outcome, meaning that rwait has passed undisturbed.
  if (s == Status::kClosed || s == Status::kInterrupted) return fail(StepFailure(s, "", "", ""));
  if (tab.crashed) return fail({"CRSH", "the page's renderer ended"});

  // Measuring and the screenshot share this one deadline.
  const Deadline picture = step(Limits::kPicture);
  const std::string picture_late =
      "the picture was not ready within " + std::to_string(Seconds(Limits::kPicture)) + " s";
  s = pipe.Call("Page.getLayoutMetrics", Json::object(), session, picture, &r, &error);
  if (s != Status::kOk) return fail(StepFailure(s, "SHOT", picture_late, error));
  auto size = r.find("cssContentSize");
  if (size == r.end() || !size->is_object()) size = r.find("contentSize");
  // Without a usable height this is 0, and the clamp gives the viewport's. With minh 768, a
  // content height of 2000.4 gives 2001 and a clip of that height, if the bound allows it, while
  // 500 gives 768 and a plain viewport shot. The check of minh above keeps the clamp's lower bound
  // from exceeding its upper one.
  const double content = size != r.end() && size->is_object() ? Num(*size, "height") : 0.0;
  // The whole page when it is taller than the viewport, up to the height bound.
  const int height =
      int(std::clamp(std::ceil(content), double(request.minh), double(Limits::kMaxHeight)));
  Json shot = {{"format", "png"}, {"optimizeForSpeed", true}};
  if (height > request.minh) {
    shot["captureBeyondViewport"] = true;
    shot["clip"] = {{"x", 0}, {"y", 0}, {"width", request.minw}, {"height", height}, {"scale", 1}};
  }
  s = pipe.Call("Page.captureScreenshot", shot, session, picture, &r, &error);
  if (s != Status::kOk) return fail(StepFailure(s, "SHOT", picture_late, error));
  if (!DecodeBase64(Str(r, "data"), &result.png))
    return fail({"SHOT", "the screenshot came back unreadable"});
  result.ok = true;
  return result;
}

}  // namespace vt4::tools::pagesnap
