// One capture in a tab of its own: each tab lives in a browser context of its own (no cookies,
// storage or cache shared between captures, pop-ups closed with it). The next tab is made
// while the current capture and the idle time wait, so that a capture only navigates, waits
// and takes the picture.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/snap_exchange.h"
#include "tools/pagesnap/browser.h"

namespace vt4::tools::pagesnap {

// Bounds of the capture; every step has its own time-out, all well inside the service's 60 s.
struct CaptureLimits {
  static constexpr int kMaxWidth = 8192;    // minw
  static constexpr int kMaxHeight = 16384;  // minh, and the height of a whole tall page
  static constexpr int kMaxWaitMs = 10000;  // rwait
  static constexpr auto kBrowserStart = std::chrono::seconds(10);
  static constexpr auto kTab = std::chrono::seconds(10);         // a new tab, all its steps
  static constexpr auto kStep = std::chrono::seconds(5);         // one command of the capture
  static constexpr auto kNavigation = std::chrono::seconds(15);  // until the page answers
  static constexpr auto kLoad = std::chrono::seconds(15);        // until its load event
  static constexpr auto kPicture = std::chrono::seconds(15);     // layout size and screenshot
  static constexpr auto kWhole = std::chrono::seconds(45);       // the whole capture
};

struct CaptureResult {
  bool ok = false;
  Failure failure;           // when not ok
  std::vector<uint8_t> png;  // when ok
};

class CPageCapturer {
 public:
  explicit CPageCapturer(CBrowser& browser);

  // Starts Chromium if needed and begins the next tab; returns without waiting for it.
  void Prepare();
  CaptureResult Capture(const capture::CaptureRequest& request);
  // Lets the tab of the last capture go (and everything it opened).
  void Discard();
  // The service's socket: while a capture runs (its request read), readable means exit or the
  // end of the service, and every wait ends at once.
  void Watch(int fd) { watch_ = fd; }
  // Set when a wait of the last capture ended because the service's socket became readable
  // (exit, or the end of the service).
  bool Interrupted() const { return interrupted_; }

 private:
  struct Tab {
    std::string context, target, session;
    std::set<std::string> loaded;  // loader ids that have reached their load event
    bool crashed = false;
  };
  enum class SpareState { kNone, kMaking, kReady, kFailed };

  void MakeSpare();
  void AdvanceSpare(uint64_t generation, const std::shared_ptr<Tab>& tab, const Json& answer);
  void DropSpare();
  bool TakeSpare(Deadline deadline, Failure* failure);
  void OnEvent(const Json& event);
  Tab* TabOf(const std::string& session);
  // A step that did not come off: Chromium gone, called off, |late| when it timed out, else
  // Chromium's own error.
  Failure StepFailure(CDevToolsPipe::Status s, const char* code, const std::string& late,
                      const std::string& error);

  CBrowser& browser_;
  std::shared_ptr<Tab> tab_;  // of the capture under way or just made
  bool hung_ = false;         // a step of it timed out: its renderer may be stuck
  std::shared_ptr<Tab> spare_;
  SpareState spare_state_ = SpareState::kNone;
  int spare_stage_ = 0;
  uint64_t spare_generation_ = 0;
  Failure spare_failure_;
  int watch_ = -1;
  bool interrupted_ = false;
};

}  // namespace vt4::tools::pagesnap
