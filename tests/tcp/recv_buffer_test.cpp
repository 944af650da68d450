// The receive buffer: page commits, the spill to rb_<pid>_<n>.tmp, reads across the file and
// memory parts, the zero byte after a finished message, and the clean-up.
#include "tcp/recv_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/net_util.h"

using vt4::tcp::CRecvBuffer;
using vt4::tcp::CRecvBufferEnv;

namespace {

// Pushes patterned bytes through receive buffers and checks that they come back unchanged from
// memory or a spill file. Feed repeats the cycle ReceiveSpace, copy, Advance, EnsureSpace,
// AcceptAll until the bytes are in or room is refused; Finish then makes one continuous message,
// and Reset or destruction removes the file. The fixture owns the folder and the environment the
// buffers point to, so both must outlive them.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The shift adds one every 512 bytes, so blocks that would otherwise repeat differ: byte 0 is 0,
  // while byte 512 is 3584 + 1, which is 1 modulo 256. Misplaced blocks therefore show up in a
  // comparison.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 9));
  return v;
}

// Feeds |bytes| the way the server's reads do; false when the buffer could not make room.
bool Feed(CRecvBuffer& b, const std::vector<uint8_t>& bytes, size_t* largest_read = nullptr) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t max = 0;
    uint8_t* dst = b.ReceiveSpace(&max);
    if (max == 0) return false;
    if (largest_read && max > *largest_read) *largest_read = max;
    size_t n = std::min(max, bytes.size() - at);
    std::memcpy(dst, bytes.data() + at, n);
    at += n;
    b.Advance(n);
    // Runs after the last piece too, so a message that exactly fills the buffer already needs more
    // room here.
    if (!b.EnsureSpace()) return false;
    b.AcceptAll();
  }
  return true;
}

class RecvBufferTest : public ::testing::Test {
 protected:
  RecvBufferTest() : env_(CRecvBufferEnv::FromSystem(65536, dir_.path())) {}
  std::vector<std::string> SpillFiles() {
    std::vector<std::string> out;
    const std::string prefix = "rb_" + std::to_string(getpid()) + "_";
    for (auto& f : dir_.Files())
      if (f.rfind(prefix, 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".tmp")
        out.push_back(f);
    return out;
  }
  // Must stay declared before env_, whose initializer uses its path.
  vt4::test::TempDir dir_;
  CRecvBufferEnv env_;
};

TEST_F(RecvBufferTest, SizesAndMessagesInMemoryAndSpilled) {
  // The reserve is whole pages and never below the size asked for; with 4096-byte pages 65536 is
  // exactly 16.
  EXPECT_EQ(env_.reserve % env_.page, 0u);
  EXPECT_GE(env_.reserve, 65536u);
  struct Case {
    size_t size;
    bool spills;
  };
  // 40000 bytes fit into a 65536-byte reserve; 200000 and 3 * 65536 + 17 = 196625 do not and need
  // the file.
  const Case cases[] = {{0, false},     {1, false},     {100, false},          {4096, false},
                        {40000, false}, {200000, true}, {3 * 65536 + 17, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CRecvBuffer b(&env_);
    ASSERT_TRUE(b.Valid());
    EXPECT_EQ(b.Committed(), env_.page);
    auto bytes = Pattern(c.size);
    size_t largest = 0;
    ASSERT_TRUE(Feed(b, bytes, &largest));
    EXPECT_LE(largest, CRecvBuffer::kMaxRead);
    EXPECT_LE(b.Committed(), env_.reserve);
    EXPECT_EQ(b.Length(), c.size);
    EXPECT_EQ(b.HasFile(), c.spills);
    EXPECT_EQ(SpillFiles().size(), c.spills ? 1u : 0u);
    // Reads across the file and the memory part, before the message is laid out.
    if (c.size >= 10) {
      uint8_t tail[10];
      ASSERT_TRUE(b.ReadAt(c.size - 10, 10, tail));
      EXPECT_EQ(0, std::memcmp(tail, bytes.data() + c.size - 10, 10));
      // One byte too far: for size 100, offset 91 plus 10 would need byte 100, and the read is
      // refused instead of shortened.
      EXPECT_FALSE(b.ReadAt(c.size - 9, 10, tail));
    }
    ASSERT_TRUE(b.Finish());
    EXPECT_TRUE(b.Finished());
    ASSERT_EQ(b.Length(), c.size);
    if (c.size) {
      EXPECT_EQ(0, std::memcmp(b.Message(), bytes.data(), c.size));
    }
    // The zero byte is not part of Length, and it is there for an empty message as well.
    EXPECT_EQ(b.Message()[c.size], 0) << "zero byte after the message";
    if (c.spills) {
      EXPECT_NE(b.Message(), nullptr);
    }
    b.Reset();
    EXPECT_TRUE(SpillFiles().empty());
    EXPECT_EQ(b.Length(), 0u);
    // Memory grown for a large message is given back, down to the single page of a new buffer.
    EXPECT_EQ(b.Committed(), env_.page);
    EXPECT_FALSE(b.Finished());
  }
}

TEST_F(RecvBufferTest, SpillFileNameAndRemovalOnDestruction) {
  std::string name;
  {
    CRecvBuffer b(&env_);
    ASSERT_TRUE(Feed(b, Pattern(200000)));
    ASSERT_TRUE(b.HasFile());
    auto files = SpillFiles();
    ASSERT_EQ(files.size(), 1u);
    // Copied because it is used in the failure text after the buffer is gone.
    name = files[0];
    EXPECT_EQ(dir_.path() + "/" + name, b.TempFilePath());
    ASSERT_TRUE(b.Finish());
  }
  EXPECT_TRUE(SpillFiles().empty()) << name << " left behind";
}

TEST_F(RecvBufferTest, EveryBufferGetsItsOwnFile) {
  CRecvBuffer a(&env_), b(&env_);
  ASSERT_TRUE(Feed(a, Pattern(100000)));
  ASSERT_TRUE(Feed(b, Pattern(100000)));
  // Both names carry the same process id, so the number after it must differ.
  EXPECT_NE(a.TempFilePath(), b.TempFilePath());
  EXPECT_EQ(SpillFiles().size(), 2u);
}

TEST_F(RecvBufferTest, NoTemporaryFolderMeansNoRoomBeyondTheReserve) {
  CRecvBufferEnv env = CRecvBufferEnv::FromSystem(65536, "");
  CRecvBuffer b(&env);
  EXPECT_FALSE(Feed(b, Pattern(200000)));
  EXPECT_FALSE(b.HasFile());
  // Here a folder is named but does not exist, so no file can be created in it and feeding fails
  // in the same way.
  CRecvBufferEnv missing = CRecvBufferEnv::FromSystem(65536, dir_.path() + "/not-there");
  CRecvBuffer c(&missing);
  EXPECT_FALSE(Feed(c, Pattern(200000)));
}

TEST_F(RecvBufferTest, MessageFillingTheWholeReserveStillGetsItsZeroByte) {
  // Fill memory exactly to a page edge so Finish has to make room for the zero byte.
  CRecvBuffer b(&env_);
  auto bytes = Pattern(env_.page);
  size_t max = 0;
  uint8_t* dst = b.ReceiveSpace(&max);
  ASSERT_EQ(max, env_.page);
  std::memcpy(dst, bytes.data(), max);
  b.Advance(max);
  // EnsureSpace is left out on purpose, unlike in Feed, as it could make the room before Finish
  // has to.
  b.AcceptAll();
  ASSERT_TRUE(b.Finish());
  // With 4096-byte pages the message takes indexes 0 to 4095, so this byte is the first of a
  // second page.
  EXPECT_EQ(b.Message()[env_.page], 0);
  EXPECT_EQ(0, std::memcmp(b.Message(), bytes.data(), env_.page));
}

}  // namespace
