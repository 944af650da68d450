// A small load runner for loopback benchmarks: N client threads, each sending one request per
// connection, until a time limit or a total request count is reached. Requests come from a
// factory, so one runner drives any peer; every exchange is timed.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "client/vt4_client.h"

namespace vt4::bench {

struct LoadOptions {
  uint16_t port = 0;  // on 127.0.0.1
  int clients = 1;
  double seconds = 3.0;             // the run ends at this time ...
  uint64_t max_requests = 1000000;  // ... or after this many requests, whichever comes first
  int32_t timeout_seconds = 60;     // per exchange
  int32_t reply_capacity = client::CVt4Request::kGetReplyCapacity;
};

// Builds the request with sequence number |seq| (unique over the run) for client |client|.
// False stops that client.
using RequestFactory = std::function<bool(int client, uint64_t seq, client::CVt4Request* request)>;
// Judges a reply; |code| is what Exchange returned. Absent: code 0 is success.
using ReplyCheck =
    std::function<bool(uint64_t seq, int32_t code, const client::CCliRecvBuffer& reply)>;

struct LoadResult {
  uint64_t requests = 0;  // exchanges made
  uint64_t errors = 0;    // of them, failed the check (not in the latency figures)
  double seconds = 0;     // wall time of the run
  double rps = 0;         // successful requests per second
  double p50_us = 0, p99_us = 0, max_us = 0;
};

LoadResult RunLoad(const LoadOptions& options, const RequestFactory& factory,
                   const ReplyCheck& check = ReplyCheck());

// One line: requests per second, p50, p99, max, counts.
std::string FormatResult(const LoadResult& r);

}  // namespace vt4::bench
