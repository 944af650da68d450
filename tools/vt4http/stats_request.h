// Asking the service for its counters: a request that names STATS. The body is not read by the
// service; we send the three empty texts of a GET body, built by the client library.
#pragma once
#include <cstdint>
#include <string>

namespace vt4::tools::vt4http {

// The reply code (0: |*text| holds the counters, UTF-8) or the transport's code (10061 refused,
// 1460 time-out ...), as Exchange gives them.
int32_t FetchServiceStats(const std::string& host, uint16_t port, int32_t timeout_seconds,
                          std::string* text);

}  // namespace vt4::tools::vt4http
