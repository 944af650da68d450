// The pixels-in-flight bound through the real service: requests that do not fit queue and all
// get their results, or, once their wait is over, are refused with 204 and a log line; small
// requests pass beside a large one, and nothing stays reserved afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::test::CServiceProcess;

namespace {

size_t CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

class PerfPixels : public ::testing::Test {
 protected:
  // A service whose [ImageProcessing] gets |lines|, more workers than the tests' clients, and a
  // 6000 x 4000 photo (24 megapixels: 48 million reserved at full size) and a small one.
  void Boot(const std::string& lines) {
    service_ = std::make_unique<CServiceProcess>();
    service_->WriteFile("vintor4.ini", "[Server]\r\nPort=" + std::to_string(service_->Port()) +
                                           "\r\nWorkThreadCount=8\r\n[ImageProcessing]\r\n" +
                                           lines);
    large_ = service_->Path("large.jpg");
    ASSERT_EQ(
        std::system(
            (std::string(VT4_BINARY_DIR "/tools/mksample ") + large_ + " 6000 4000 90").c_str()),
        0);
    small_ = service_->Path("small.jpg");
    ASSERT_TRUE(vt4::test::WritePicture(small_, 320, 240));
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }
  int32_t Get(const std::string& path, const std::string& query) {
    std::u16string result;
    return service_->Get(FromUtf8(path), FromUtf8(query), u"", &result);
  }

  std::unique_ptr<CServiceProcess> service_;
  std::string large_, small_;
};

TEST_F(PerfPixels, RequestsThatDoNotFitQueueAndAllGetTheirResults) {
  // Room for one full decode of the large photo at a time.
  ASSERT_NO_FATAL_FAILURE(Boot("MaxPixelsInFlight=60000000\r\nPixelsInFlightWait=60\r\n"));
  constexpr int kClients = 6;
  std::vector<int32_t> codes(kClients, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      // Bilinear: no shrink-on-load, every request decodes the whole photo.
      codes[i] = Get(large_, "cmd=thumb&w=300&itpmode=3&n=" + std::to_string(i));
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(codes[i], 0) << i;
  EXPECT_EQ(CountLines(service_->LogLines(), "# Request refused"), 0u);
}

TEST_F(PerfPixels, ARequestWithoutRoomIsRefusedWith204AfterItsWait) {
  // No time limit: under a sanitizer the slow request must still end by itself.
  ASSERT_NO_FATAL_FAILURE(
      Boot("MaxPixelsInFlight=60000000\r\nPixelsInFlightWait=0\r\nMaxRequestSeconds=0\r\n"));
  // A slow full-size request holds 48 of the 60 million pixels for a second or more.
  std::atomic<int32_t> slow{-1};
  std::thread holder([&] { slow = Get(large_, "cmd=oilpaint&radius=8"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Another full decode of the photo does not fit; a small picture does.
  EXPECT_EQ(Get(large_, "cmd=thumb&w=300&itpmode=3"), 204);
  EXPECT_EQ(Get(small_, "cmd=thumb&w=100"), 0);
  holder.join();
  EXPECT_EQ(slow, 0);
  const std::vector<std::string> log = service_->LogLines();
  EXPECT_EQ(CountLines(log,
                       "# Request refused, too many pixels in flight (MaxPixelsInFlight="
                       "60000000, PixelsInFlightWait=0, wanted 48000000): " +
                           large_),
            1u);
  EXPECT_EQ(CountLines(log, ",204," + large_ + ",cmd=thumb&w=300&itpmode=3,0,"), 1u);
  // Everything was given back: the refused request now runs.
  EXPECT_EQ(Get(large_, "cmd=thumb&w=300&itpmode=3"), 0);
}

}  // namespace
