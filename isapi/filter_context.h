// The per-request record the header step hangs on pFilterContext for the mapping step.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Vt4Isapi {

struct FilterContext {
  static constexpr uint32_t kMarkerProcess = 1;
  char query[2048];  // the URL text after the first "?", as the browser sent it
  int32_t marker;    // kMarkerProcess: an image request to process
  char user_agent[256];
};
static_assert(sizeof(FilterContext) == 2308);
static_assert(offsetof(FilterContext, marker) == 2048);
static_assert(offsetof(FilterContext, user_agent) == 2052);

}  // namespace Vt4Isapi
