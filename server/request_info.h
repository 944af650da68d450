// What a command learns about the connection it serves: created by the worker that completed the
// connection's request, freed when the connection closes.
#pragma once
#include <cstdint>
#include <string>

namespace vt4::capture {
class CPageSnapSync;
}  // namespace vt4::capture

namespace vt4::server {

struct CRequestInfo {
  static constexpr size_t kMaxAddressUnits = 63;
  uint32_t id = 0;  // process-wide, increasing; the first connection gets 1
  capture::CPageSnapSync* page_snap =
      nullptr;                    // the executing worker's capture state, set per dispatch
  std::u16string client_address;  // dotted IPv4 text
};

}  // namespace vt4::server
