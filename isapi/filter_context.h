// The per-request record the header step hangs on pFilterContext for the mapping step.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vt4::isapi {

struct FilterContext {
  static constexpr uint32_t kMarkerProcess = 1;
  char query[2048];  // the URL text after the first "?", as the browser sent it
  int32_t marker;    // kMarkerProcess: an image request to process
  char user_agent[256];
  // The format the Accept header asks for (AcceptedFormat), when ImageTargetByAccept is on.
  // Behind the other fields, which keep their places.
  int32_t accept_format;
};
static_assert(sizeof(FilterContext) == 2312);
static_assert(offsetof(FilterContext, marker) == 2048);
static_assert(offsetof(FilterContext, user_agent) == 2052);
static_assert(offsetof(FilterContext, accept_format) == 2308);

}  // namespace vt4::isapi
