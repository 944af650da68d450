// The decoders and the ANSI code page as the running service sees them: hostile 57-byte PNGs
// sent eight at a time leave the service's peak memory small, and 8-bit request text is read
// in the code page of the service's locale (EUC-KR here) or of its AnsiCodePage setting.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/temp_folder.h"
#include "tests/e2e/service_process.h"

using vt4::test::CServiceProcess;

namespace {

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

uint32_t Crc(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// 57 bytes: a 1 x 1 PNG header, then a |type| chunk claiming 1 GB of which none is there, IEND.
std::string HugeChunkPng(const std::string& type) {
  const std::string ihdr = "IHDR" + Be32(1) + Be32(1) + std::string("\x01\x03\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + ihdr + Be32(Crc(ihdr)) +
         Be32(0x3FFFFFFF) + type + Be32(Crc(type)) + Be32(0) + "IEND" + Be32(Crc("IEND"));
}

TEST(Decoders, EightConcurrentHugeChunkPngsKeepThePeakSmall) {
  CServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");
  const long before = service.StatusKb("VmHWM");
  std::vector<std::thread> clients;
  std::vector<int> refused(8, 0);
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      static const char* kTypes[] = {"pCAL", "sCAL", "sPLT"};
      for (int round = 0; round < 6; ++round) {
        const std::string png = HugeChunkPng(kTypes[(t + round) % 3]);
        ASSERT_EQ(png.size(), 57u);
        vt4::protocol::ExecReply reply;
        const int32_t code = service.Exec(vt4::protocol::kSourceImageBytes, png,
                                          u"cmd=encode&format=png", &reply, nullptr);
        if (code == 213) ++refused[t];  // 200 + UnknownImageFormat
      }
    });
  for (auto& c : clients) c.join();
  const long peak = service.StatusKb("VmHWM");
  for (int t = 0; t < 8; ++t) EXPECT_EQ(refused[t], 6) << "client " << t;
  std::printf("service peak memory: %ld kB before, %ld kB after 48 requests (8 at a time)\n",
              before, peak);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024);
}

// Scoped environment for the service the test starts (the variables are inherited).
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name, it->value.c_str(), 1);
      else
        unsetenv(it->name);
    }
  }

 private:
  struct Saved {
    const char* name;
    std::string value;
    bool had;
  };
  std::vector<Saved> saved_;
};

// The locale, from the system or made with localedef in |folder| (then named through LOCPATH).
// Empty when it cannot be had.
std::string KoreanLocale(const std::string& folder, std::string* locpath) {
  const char* name = "ko_KR.EUC-KR";
  if (locale_t l = newlocale(LC_CTYPE_MASK, name, nullptr)) {
    freelocale(l);
    return name;
  }
  const std::string out = folder + "/" + name;
  const std::string cmd = "localedef -i ko_KR -f EUC-KR '" + out + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::string();
  *locpath = folder;
  return name;
}

// The result of drawing |text_command| on a small picture, as PNG bytes.
std::string Draw(CServiceProcess& service, const std::string& picture,
                 const std::u16string& text_command) {
  std::string bytes;
  vt4::protocol::ExecReply reply;
  const int32_t code = service.Exec(
      vt4::protocol::kSourceImageBytes, picture,
      text_command + u"&fontsize=28&color=000000&hint=0\ncmd=encode&format=png", &reply, &bytes);
  EXPECT_EQ(code, 0);
  return bytes;
}

struct LocaleCase {
  const char* what;
  bool korean_locale;  // LC_ALL=ko_KR.EUC-KR, else LC_ALL=C
  const char* ini;     // extra ini text
  bool reads_as_korean;
};

TEST(Decoders, RequestTextFollowsTheLocaleOrTheSetting) {
  vt4::test::TempFolder folder;
  std::string locpath;
  const std::string korean = KoreanLocale(folder.path(), &locpath);
  if (korean.empty())
    GTEST_SKIP() << "the ko_KR.EUC-KR locale is not installed and localedef cannot make it "
                    "(package locales)";
  const LocaleCase cases[] = {
      {"EUC-KR locale", true, "", true},
      {"C locale", false, "", false},
      {"C locale with AnsiCodePage=949", false, "[Server]\r\nAnsiCodePage=949\r\n", true},
  };
  for (const LocaleCase& c : cases) {
    ScopedEnv env;
    env.Set("LC_ALL", c.korean_locale ? korean : "C");
    if (c.korean_locale && !locpath.empty()) env.Set("LOCPATH", locpath);
    CServiceProcess service(c.ini);
    const std::string picture = service.Path("white.png");
    ASSERT_TRUE(vt4::test::WritePicture(picture, 60, 40));
    ASSERT_TRUE(service.Start()) << c.what << "\n" << service.ReadFile("console.log");
    const std::string bytes = service.ReadFile("white.png");
    // U+AC00 as EUC-KR bytes without utf8, and as UTF-8 bytes with it.
    const std::string ansi = Draw(service, bytes, u"cmd=text&text=%B0%A1");
    const std::string utf8 = Draw(service, bytes, u"cmd=text&text=%EA%B0%80&utf8=true");
    ASSERT_FALSE(ansi.empty()) << c.what;
    EXPECT_EQ(ansi == utf8, c.reads_as_korean) << c.what;

    // A version-401 GET whose strings are EUC-KR and whose code page is 0 (the service's ANSI
    // page) for a picture named U+AC00.jpg: found, and answered in the same page.
    const std::u16string named = vt4::platform::FromUtf8(service.Path("\xEA\xB0\x80.jpg"));
    ASSERT_TRUE(vt4::test::WritePicture(vt4::platform::ToUtf8(named), 40, 30));
    vt4::protocol::Bytes request;
    ASSERT_TRUE(
        vt4::protocol::BuildGetRequestCodePage(named, u"cmd=thumb&w=20", u"", 949, &request));
    vt4::protocol::StoreI32(request.data() + vt4::protocol::kCodePageOffset, 0);
    const std::string reply = service.Raw(std::string(request.begin(), request.end()));
    ASSERT_GE(reply.size(), 12u) << c.what;
    const int32_t code = vt4::protocol::LoadI32(reinterpret_cast<const uint8_t*>(reply.data()) + 4);
    EXPECT_EQ(code, c.reads_as_korean ? 0 : 102) << c.what;
    if (code == 0) {
      std::u16string path;
      ASSERT_TRUE(vt4::platform::FromCodePage(reply.substr(12, reply.size() - 13), 949, &path));
      EXPECT_TRUE(std::filesystem::exists(vt4::platform::ToUtf8(path)))
          << vt4::platform::ToUtf8(path);
    }
    EXPECT_EQ(service.Stop(), 0) << c.what;
  }
}

}  // namespace
