// One render per key through the real service: sixteen clients that ask for one uncached
// result at once get it from a single render (the log shows one miss and fifteen hits), the
// same error when that render fails, and the time-out of the render they waited for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::test::CServiceProcess;

namespace {

struct LogFields {
  int code = -1, hit = -1;
  std::string command;
};

// "addr,code,source,command,hit,elapsed" (no commas in our paths and queries).
LogFields Parse(const std::string& line) {
  LogFields f;
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
    parts.push_back(line.substr(from, comma - from));
  parts.push_back(line.substr(from));
  if (parts.size() < 6) return f;
  f.code = std::atoi(parts[1].c_str());
  f.command = parts[3];
  f.hit = std::atoi(parts[4].c_str());
  return f;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(PerfRender, SixteenClientsAtOnceShareOneRender) {
  struct Case {
    const char* what;
    const char* ini;
    const char* query;  // slow enough that all sixteen arrive while it renders
    int code;           // every client's
    const char* stop;   // the log message of a stopped render, once (null: none)
  } cases[] = {
      {"a result", "", "cmd=thumb&w=300&itpmode=3", 0, nullptr},
      {"a render over its pixel budget", "[ImageProcessing]\r\nMaxRequestPixels=1000\r\n",
       "cmd=thumb&w=300&itpmode=3", 203, "# Request stopped, over its pixel budget"},
      {"a render past its time limit", "[ImageProcessing]\r\nMaxRequestSeconds=1\r\n",
       "cmd=oilpaint&radius=8", 209, "# Request stopped, past its time limit"},
  };
  for (const Case& c : cases) {
    // More workers than clients, so that no request waits for a worker past the render (the
    // home's own ini keeps four).
    CServiceProcess service;
    service.WriteFile("vintor4.ini", "[Server]\r\nPort=" + std::to_string(service.Port()) +
                                         "\r\nWorkThreadCount=20\r\n" + c.ini);
    const std::string photo = service.Path("pictures/photo.jpg");
    std::system(("mkdir -p " + service.Path("pictures")).c_str());
    ASSERT_EQ(
        std::system(
            (std::string(VT4_BINARY_DIR "/tools/mksample ") + photo + " 6000 4000 90").c_str()),
        0);
    ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");

    constexpr int kClients = 16;
    std::vector<int32_t> codes(kClients, -1);
    std::vector<std::u16string> paths(kClients);
    std::vector<std::thread> clients;
    std::atomic<int> ready{0};
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        ++ready;
        while (ready < kClients) std::this_thread::yield();
        codes[i] = service.Get(FromUtf8(photo), FromUtf8(c.query), u"", &paths[i]);
      });
    for (auto& t : clients) t.join();

    std::set<std::u16string> distinct;
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(codes[i], c.code) << c.what;
      if (codes[i] == 0) distinct.insert(paths[i]);
    }
    int misses = 0, hits = 0;
    for (const std::string& line : service.RequestLines()) {
      const LogFields f = Parse(line);
      if (f.command != c.query) continue;
      EXPECT_EQ(f.code, c.code) << c.what << ": " << line;
      (f.hit == 1 ? hits : misses)++;
    }
    if (c.code == 0) {
      EXPECT_EQ(distinct.size(), 1u) << c.what;
      EXPECT_EQ(misses, 1) << c.what;
      EXPECT_EQ(hits, kClients - 1) << c.what;
      EXPECT_EQ(service.FileCount("Cache"), 1u) << c.what;  // index.dat is written at stop
    } else {
      EXPECT_EQ(misses, kClients) << c.what;  // errors are no hits
      EXPECT_EQ(CountLines(service.LogLines(), c.stop), 1u) << c.what;
    }
    if (::testing::Test::HasFailure())
      for (const std::string& l : service.LogLines()) std::printf("%s\n", l.c_str());
    EXPECT_EQ(service.Stop(), 0) << c.what;
  }
}

}  // namespace
