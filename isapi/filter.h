// The filter behind the exports: the header step keeps the query and user agent of an image
// request, the mapping step asks the service for the processed file and puts its path in
// place of the physical path. One instance per process, from GetFilterVersion to
// TerminateFilter; requests only read it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "isapi/filter_api.h"
#include "isapi/filter_config.h"
#include "isapi/result_memo.h"

namespace vt4::client {
class CVt4Request;
}  // namespace vt4::client

namespace vt4::platform {
class CEvent;
}  // namespace vt4::platform

namespace vt4::isapi {

// Served instead of a default-command file when the service cannot be reached: a path under a
// character device, which no file can have, so the host answers as for a missing file.
inline constexpr char kNotFoundPath[] = "/dev/null/filenotfound_from_vintor4.jpg";

class CVintorFilter {
 public:
  CVintorFilter();
  ~CVintorFilter();  // Stop
  CVintorFilter(const CVintorFilter&) = delete;
  CVintorFilter& operator=(const CVintorFilter&) = delete;

  // Loads the configuration (|folder| empty: VINTOR4_HOME or the module's folder) and starts
  // its watcher.
  void Start(const std::string& folder = std::string());
  // Stops the watcher (waits up to 3 s; a watcher that does not end keeps its own reference to
  // the configuration, so nothing is freed under it).
  void Stop();

  uint32_t HeaderStep(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers) const;
  // Asks the service unless the memo answers.
  uint32_t MappingStep(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) const;
  // The mapping step up to where it would wait: answers from the memo, or leaves the path as it
  // is and sets |*needs_service|, after which ServiceStep (on a thread that may wait) finishes
  // the same request. For hosts that must not block on the service.
  uint32_t MemoStep(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map, bool* needs_service) const;
  // The mapping step without the memo lookup: asks the service and remembers its answer.
  uint32_t ServiceStep(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) const;

  const CFilterConfig& Config() const { return *config_; }
  // Answers from the result memo and lookups that had to ask the service (memo on only).
  CResultMemo::Counts MemoCounts() const { return memo_->Totals(); }

 private:
  struct MappingPlan;
  // The message for the service, or nothing (and |*code| is the step's answer) when the
  // request is not one for it.
  std::optional<MappingPlan> Plan(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map,
                                  uint32_t* code) const;
  bool FromMemo(const MappingPlan& plan, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) const;
  uint32_t FromService(MappingPlan& plan, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) const;
  static std::string_view Message(const client::CVt4Request& request);
  // Puts the service's |result| in place of the physical path; false when it may not stand in.
  static bool UseResult(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map,
                        const CFilterSettings& settings, const std::string& result, bool by_accept);

  std::shared_ptr<CFilterConfig> config_;
  // Requests share it; it locks itself. Made anew by Start, with the configuration.
  std::unique_ptr<CResultMemo> memo_;
  std::shared_ptr<platform::CEvent> stop_;
  std::shared_ptr<platform::CEvent> watcher_done_;
  std::thread watcher_;
};

}  // namespace vt4::isapi
