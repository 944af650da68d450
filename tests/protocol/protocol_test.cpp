// Message layouts byte for byte, the completion tests, and readers fed headers that lie.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"

using namespace vt4::protocol;

namespace {

// The expected bytes of one string field: its units followed by a zero unit, so even an empty
// string takes 2 bytes.
Bytes Utf16(std::u16string_view s) {
  Bytes b;
  AppendUtf16Text(s, &b);
  return b;
}

// Builds a bare request header by hand, so that tests can state lengths the builders would not
// produce. The magic is at 0, the version at 4, the command at 8 and the body length at 32. The
// zero fill pads a short command; a longer one is cut at kCommandUnits.
Bytes Header(int32_t version, std::u16string_view command, int32_t body_length) {
  Bytes h(kRequestHeaderSize, 0);
  std::memcpy(h.data(), kMagic, 4);
  StoreI32(h.data() + 4, version);
  for (size_t i = 0; i < command.size() && i < kCommandUnits; ++i)
    StoreU16(h.data() + 8 + 2 * i, command[i]);
  StoreI32(h.data() + 32, body_length);
  return h;
}

TEST(ProtocolLayout, GetRequestVersion400ByteForByte) {
  Bytes m;
  RequestLayout l;
  ASSERT_TRUE(BuildGetRequest(u"D:\\img\\a.jpg", u"cmd=thumb&w=100", u"", &m, &l));
  ASSERT_EQ(m.size(), 96u);
  // The strings take 26, 32 and 2 bytes with their zero units, 60 in all; the 36 header bytes are
  // not counted.
  EXPECT_EQ(LoadI32(m.data() + 32), 60);
  // Numbers are stored low byte first: 400 is 0x190, hence 90 01.
  const uint8_t head[] = {'V', 'T', '4', 0, 0x90, 0x01, 0, 0, 'G', 0, 'E', 0, 'T', 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(m.data(), head, sizeof head));
  for (size_t i = 16; i < 32; ++i) EXPECT_EQ(m[i], 0) << "command field byte " << i;
  Bytes body;
  for (auto s : {std::u16string_view(u"D:\\img\\a.jpg"), std::u16string_view(u"cmd=thumb&w=100"),
                 std::u16string_view(u"")}) {
    Bytes t = Utf16(s);
    body.insert(body.end(), t.begin(), t.end());
  }
  EXPECT_EQ(Bytes(m.begin() + 36, m.end()), body);
  EXPECT_EQ(l.path, 36u);
  EXPECT_EQ(l.query, 36u + 26);
  EXPECT_EQ(l.agent, 36u + 26 + 32);
}

TEST(ProtocolLayout, GetRequestVersion401) {
  Bytes m;
  ASSERT_TRUE(BuildGetRequestCodePage(u"D:\\img\\a.jpg", u"cmd=thumb&w=100", u"", 949, &m));
  ASSERT_EQ(m.size(), 70u);
  EXPECT_EQ(LoadI32(m.data() + 4), 401);
  // The body is 13 + 16 + 1 = 30 single bytes. The 4 bytes of the code page at offset 36 belong to
  // the extended header and are not counted, so the whole message is 36 + 4 + 30 = 70.
  EXPECT_EQ(LoadI32(m.data() + 32), 30);
  EXPECT_EQ(LoadI32(m.data() + 36), 949);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 40)), "D:\\img\\a.jpg");
  EXPECT_TRUE(IsRequestComplete(m.data(), m.size()));
  GetRequest g;
  ASSERT_TRUE(ReadGetRequest(m.data(), m.size(), &g));
  EXPECT_EQ(g.path, u"D:\\img\\a.jpg");
  EXPECT_EQ(g.query, u"cmd=thumb&w=100");
  EXPECT_EQ(g.agent, u"");
}

TEST(ProtocolLayout, ExecRequestWithOddDataHasNoPadding) {
  const uint8_t image[3] = {0xFF, 0xD8, 0xFF};
  Bytes m;
  RequestLayout l;
  ASSERT_TRUE(BuildExecRequest(kSourceImageBytes, image, 3, u"", u"cmd=gray", &m, &l));
  // The kind takes 2 bytes at 36, the data length 4 at 38, and the 3 data bytes start at 42, so
  // the parameter begins at 45. UTF-16 units therefore sit at odd offsets, and a reader cannot
  // count on aligned access.
  EXPECT_EQ(l.parameter, 45u);
  EXPECT_EQ(LoadI32(m.data() + 32), int32_t(m.size() - 36));
  EXPECT_EQ(m.size(), 46u + 3 + 2 * 8);
  EXPECT_EQ(LoadI16(m.data() + 36), 3);
  EXPECT_EQ(LoadU32(m.data() + 38), 3u);
  EXPECT_EQ(0, std::memcmp(m.data() + 42, image, 3));
  EXPECT_EQ(m[45], 0);
  EXPECT_EQ(m[46], 0);
  EXPECT_EQ(l.command_string, 47u);
  ExecRequest e;
  ASSERT_TRUE(ReadExecRequest(m.data(), m.size(), &e));
  EXPECT_EQ(e.kind, 3);
  EXPECT_EQ(e.data_size, 3u);
  EXPECT_EQ(e.parameter, u"");
  EXPECT_EQ(e.command_string, u"cmd=gray");
}

TEST(ProtocolLayout, Replies) {
  Bytes f = BuildFailureReply(105);
  // A failure is a header alone: magic, code and a body length of 0.
  const uint8_t fail[] = {'V', 'T', '4', 0, 105, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(f, Bytes(fail, fail + 12));

  std::vector<uint8_t> image(1000, 0xAB);
  Bytes bin;
  ASSERT_TRUE(BuildTypedBinaryReply(image.data(), image.size(), &bin));
  EXPECT_EQ(bin.size(), 1018u);
  // The body adds a 2-byte type and a 4-byte size to the 1000 data bytes; the 12-byte reply header
  // comes on top.
  EXPECT_EQ(LoadI32(bin.data() + 8), 1006);
  EXPECT_EQ(LoadI16(bin.data() + 12), 2);
  EXPECT_EQ(LoadI32(bin.data() + 14), 1000);
  EXPECT_TRUE(IsReplyComplete(bin.data(), bin.size()));
  ExecReply r;
  ASSERT_TRUE(ReadExecReply(bin.data(), bin.size(), &r));
  EXPECT_EQ(r.body_type, 2);
  EXPECT_EQ(r.size, 1000u);

  Bytes text;
  ASSERT_TRUE(BuildTypedTextReply(u"/srv/out.jpg", &text));
  // Two bytes for the type, then 12 characters and a zero unit.
  EXPECT_EQ(LoadI32(text.data() + 8), 2 + 26);
  ASSERT_TRUE(ReadExecReply(text.data(), text.size(), &r));
  EXPECT_EQ(r.body_type, 1);
  EXPECT_EQ(r.text, u"/srv/out.jpg");

  Bytes get;
  ASSERT_TRUE(BuildTextReply(u"/c/x.jpg", &get));
  // This reply has no type field: 8 characters and a zero unit make 18 bytes.
  EXPECT_EQ(LoadI32(get.data() + 8), 18);
  EXPECT_EQ(ReadReplyText(get.data(), get.size()), u"/c/x.jpg");

  Bytes cp;
  ASSERT_TRUE(BuildCodePageTextReply(u"/c/\u00e9.jpg", 1252, &cp));
  // In a single-byte page the same length of text takes 8 + 1 bytes.
  EXPECT_EQ(LoadI32(cp.data() + 8), 9);
  EXPECT_EQ(cp[12 + 3], 0xE9);
  EXPECT_FALSE(BuildCodePageTextReply(u"x", 123456, &cp));
}

TEST(ProtocolCompletion, RequestCompletesOnlyAtItsExactSize) {
  Bytes m;
  ASSERT_TRUE(BuildGetRequest(u"a", u"b", u"c", &m));
  for (size_t n = kRequestHeaderSize; n < m.size(); ++n)
    EXPECT_FALSE(IsRequestComplete(m.data(), n)) << n;
  EXPECT_TRUE(IsRequestComplete(m.data(), m.size()));
  // One byte too many is also refused; the size must match exactly.
  EXPECT_FALSE(IsRequestComplete(m.data(), m.size() + 1));

  // Version 400 needs 36 + body bytes, while the other versions tried need 4 more for the code
  // page. A negative body is never complete, even where the sum would match, as with 36 - 1 = 35.
  // INT32_MAX + 36 does not fit 32 bits, so the total has to be computed in a wider type.
  struct Case {
    int32_t version;
    int32_t body;
    uint64_t total;
    bool complete;
  };
  const Case cases[] = {
      {400, 0, 36, true},
      {401, 0, 40, true},
      {401, 0, 36, false},
      {7, 4, 44, true},
      {400, -1, 35, false},
      {400, -36, 0, false},
      {400, INT32_MIN, 36, false},
      {400, INT32_MAX, 36, false},
      {400, INT32_MAX, uint64_t(INT32_MAX) + 36, true},
  };
  for (const Case& c : cases) {
    // Only the header exists in memory. The size is passed as a plain number, so the 2 GB case
    // needs no such buffer.
    Bytes h = Header(c.version, u"GET", c.body);
    EXPECT_EQ(IsRequestComplete(h.data(), c.total), c.complete)
        << c.version << " " << c.body << " " << c.total;
  }
  EXPECT_EQ(RequestTotalSize(Header(400, u"GET", -5).data()), -1);
}

TEST(ProtocolCompletion, ReplyCompletion) {
  Bytes r = BuildFailureReply(0);
  EXPECT_TRUE(IsReplyComplete(r.data(), 12));
  EXPECT_FALSE(IsReplyComplete(r.data(), 11));
  EXPECT_EQ(ReadReplyText(r.data(), 12), u"");
  // A negative length must not make 12 bytes look like enough, although 12 - 4 is only 8.
  StoreI32(r.data() + 8, -4);
  EXPECT_FALSE(IsReplyComplete(r.data(), 12));
  StoreI32(r.data() + 8, 4);
  EXPECT_FALSE(IsReplyComplete(r.data(), 12));
}

TEST(ProtocolCommandName, OnlyTheTextUpToTheZeroUnitCounts) {
  Bytes h = Header(400, u"EXEC", 0);
  const char garbage[] = "\x01\x7f\xff\x13\x55\xaa\x10\x20\x30\x40\x50\x60\x70\x80";
  std::memcpy(h.data() + 8 + 10, garbage, 14);  // after the zero unit at units 4
  EXPECT_EQ(ReadCommandName(h.data()).view(), u"EXEC");
  // Twelve units fill the field, so the reader has to stop at its end; the body length follows
  // directly.
  Bytes full = Header(400, u"ABCDEFGHIJKL", 0);  // no zero unit at all
  EXPECT_EQ(ReadCommandName(full.data()).view(), u"ABCDEFGHIJKL");
  Bytes empty = Header(400, u"", 0);
  EXPECT_EQ(ReadCommandName(empty.data()).size, 0u);
}

// Readers never trust a length they cannot see in the bytes held.
TEST(ProtocolReaders, LyingHeadersAreRejected) {
  Bytes good;
  ASSERT_TRUE(BuildGetRequest(u"/p", u"q", u"ua", &good));
  GetRequest g;
  // Each case starts from a copy of the good request and spoils one thing. |cut| is the number of
  // bytes shown to the reader, with 0 meaning all of them.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    size_t cut;
  };
  const Case cases[] = {
      {"body longer than held", [](Bytes& b) { StoreI32(b.data() + 32, 1000); }, 0},
      {"negative body", [](Bytes& b) { StoreI32(b.data() + 32, -2); }, 0},
      {"last string unterminated",
       [](Bytes& b) {
         b[b.size() - 1] = 'x';
         b[b.size() - 2] = 'x';
       },
       0},
      {"body shorter than strings", [](Bytes& b) { StoreI32(b.data() + 32, 6); }, 0},
      {"truncated header", [](Bytes&) {}, 20},
      {"401 header cut", [](Bytes& b) { StoreI32(b.data() + 4, 401); }, 38},
      {"401 unknown page",
       [](Bytes& b) {
         StoreI32(b.data() + 4, 401);
         StoreI32(b.data() + 36, 4242);
       },
       0},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    size_t n = c.cut ? c.cut : b.size();
    EXPECT_FALSE(ReadGetRequest(b.data(), n, &g)) << c.name;
  }
  // The untouched request still reads, so the refusals above come from the edits.
  ASSERT_TRUE(ReadGetRequest(good.data(), good.size(), &g));
  EXPECT_EQ(g.agent, u"ua");

  Bytes exec;
  ASSERT_TRUE(BuildExecRequest(kSourceServerPath, "ab", 2, u"p", u"c", &exec));
  ExecRequest e;
  Bytes lie = exec;
  // Added to the data offset 42 in 32 bits, this length would wrap round to 26 and seem to fit.
  StoreU32(lie.data() + 38, 0xFFFFFFF0u);
  EXPECT_FALSE(ReadExecRequest(lie.data(), lie.size(), &e));
  lie = exec;
  // The body would end at 36 + 3 = 39, while the length field covers 38 to 41.
  StoreI32(lie.data() + 32, 3);  // body ends inside DataLength
  EXPECT_FALSE(ReadExecRequest(lie.data(), lie.size(), &e));
  lie = exec;
  // The extended version is accepted for GET but not for EXEC.
  StoreI32(lie.data() + 4, 401);
  EXPECT_FALSE(ReadExecRequest(lie.data(), lie.size(), &e));
  EXPECT_TRUE(ReadExecRequest(exec.data(), exec.size(), &e));

  Bytes bin;
  ASSERT_TRUE(BuildTypedBinaryReply("xyz", 3, &bin));
  // The size field now claims 100 bytes where 3 follow.
  StoreI32(bin.data() + 14, 100);
  ExecReply r;
  EXPECT_FALSE(ReadExecReply(bin.data(), bin.size(), &r));
  StoreI32(bin.data() + 14, -1);
  EXPECT_FALSE(ReadExecReply(bin.data(), bin.size(), &r));
  // 15 bytes end inside the size field, which starts at 14.
  EXPECT_FALSE(ReadExecReply(bin.data(), 15, &r));
}

TEST(ProtocolBuilders, TooLongForTheLengthField) {
  Bytes m;
  static const uint8_t one = 0;
  // Only one byte really stands behind the pointer, so the builder must refuse from the size
  // alone, before copying. The type, length and string fields push the body past INT32_MAX.
  EXPECT_FALSE(BuildExecRequest(kSourceImageBytes, &one, size_t(INT32_MAX), u"", u"", &m));
  EXPECT_TRUE(m.empty());
}

}  // namespace
