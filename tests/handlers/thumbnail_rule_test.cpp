// Thumbnail rules: which lines change, what goes into the key, and which size wins.
#include "handlers/thumbnail_rule.h"

#include <gtest/gtest.h>

#include "devices/mobile_detector.h"
#include "platform/text.h"
#include "config/config.h"

using vt4::config::CServiceConfig;
using vt4::devices::DeviceInfo;

using namespace vt4::handlers;
using namespace vt4::language;

namespace {

// Detects agents containing "phone" as a 240-wide screen and "tablet" as 480.
class CFakeDetector : public vt4::devices::CDeviceDetector {
 public:
  // The result is reset first, so nothing from an earlier agent lingers. "phone" is looked for
  // first and wins if an agent contains both words. The call count lets a test show that detection
  // was not run.
  int32_t Detect(std::u16string_view agent, DeviceInfo* info) override {
    ++calls;
    *info = DeviceInfo{};
    if (agent.find(u"phone") != std::u16string_view::npos)
      *info = {1, 240, 320};
    else if (agent.find(u"tablet") != std::u16string_view::npos)
      *info = {1, 480, 640};
    return info->detected;
  }
  int calls = 0;
};

class ThumbnailRule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The item reads as screen width, thumbnail width, thumbnail height: a 240-wide screen gets
    // 120 x 90. A 480-wide one matches no item.
    config_.ReadIniText("[ThumbnailRule]\r\nRule0=phone;240:120:90\r\n", true);
  }
  // The device starts out empty, so it can only come from the agent. The rule edits the parsed
  // line in place, and |out| receives the line after those edits.
  bool Apply(const std::u16string& line, const std::u16string& agent, std::u16string* suffix,
             CParamSet* out = nullptr, DeviceInfo* info_out = nullptr) {
    CParamSet p = ParseCommandText(line);
    DeviceInfo info;
    bool applied = ApplyThumbnailRule(config_, &detector_, &agent, p, info, suffix);
    if (out) *out = p;
    if (info_out) *info_out = info;
    return applied;
  }
  CServiceConfig config_;
  CFakeDetector detector_;
};

// A true result means a thumbnail command named a rule and the device was detected, not that a
// size changed: the tablet and the unknown rule give true with an empty suffix. With
// "width=200&w=50" the long name takes the new size, 120, while w stays 50; the suffix still
// writes it as "&w=120" and adds no height, since none was asked for.
TEST_F(ThumbnailRule, ReplacesOnlySizesTheLineAsksFor) {
  struct Case {
    const char16_t* line;
    const char16_t* agent;
    bool applied;
    const char16_t* suffix;
    int32_t width, w, height, h;  // -1: absent
  } cases[] = {
      {u"cmd=thumb&w=200&h=200&thumbrule=phone", u"my phone", true, u"&w=120&h=90", -1, 120, -1,
       90},
      {u"cmd=thumbnail&w=200&h=200&thumbrule=PHONE", u"my phone", true, u"&w=120&h=90", -1, 120, -1,
       90},
      {u"cmd=thumb&width=200&w=50&thumbrule=phone", u"my phone", true, u"&w=120", 120, 50, -1, -1},
      {u"cmd=thumb&thumbrule=phone", u"my phone", true, u"", -1, -1, -1, -1},  // no size asked
      {u"cmd=thumb&w=200&h=200&thumbrule=phone", u"a desktop", false, u"", -1, 200, -1, 200},
      {u"cmd=thumb&w=200&h=200&thumbrule=phone", u"a tablet", true, u"", -1, 200, -1,
       200},  // no 480 item
      {u"cmd=resize&w=200&thumbrule=phone", u"my phone", false, u"", -1, 200, -1, -1},
      {u"cmd=thumb&w=200", u"my phone", false, u"", -1, 200, -1, -1},  // no rule named
      {u"cmd=thumb&w=200&thumbrule=other", u"my phone", true, u"", -1, 200, -1,
       -1},  // unknown rule
  };
  for (const auto& c : cases) {
    // Starting from a stale value shows that the suffix is cleared even when the rule is not
    // applied.
    std::u16string suffix = u"stale";
    CParamSet p;
    bool applied = Apply(c.line, c.agent, &suffix, &p);
    SCOPED_TRACE(vt4::platform::ToUtf8(c.line));
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(suffix, applied ? std::u16string(c.suffix) : std::u16string());
    EXPECT_EQ(p.Has(u"width") ? p.GetInt(u"width", 0) : -1, c.width);
    EXPECT_EQ(p.Has(u"w") ? p.GetInt(u"w", 0) : -1, c.w);
    EXPECT_EQ(p.Has(u"height") ? p.GetInt(u"height", 0) : -1, c.height);
    EXPECT_EQ(p.Has(u"h") ? p.GetInt(u"h", 0) : -1, c.h);
  }
}

// Without an agent the rule relies on the device passed in, and the suffix pointer may be null.
TEST_F(ThumbnailRule, NamedCommandLinesUseTheDeviceAlreadyDetected) {
  CParamSet line = ParseCommandText(u"cmd=thumb&w=300&h=300&thumbrule=phone");
  DeviceInfo phone{1, 240, 320};
  EXPECT_TRUE(ApplyThumbnailRule(config_, &detector_, nullptr, line, phone, nullptr));
  EXPECT_EQ(detector_.calls, 0);  // no agent: nothing is detected again
  EXPECT_EQ(line.GetInt(u"w", 0), 120);
  EXPECT_EQ(line.GetInt(u"h", 0), 90);
  // An empty device counts as not detected, so the line keeps its 300.
  DeviceInfo nothing;
  CParamSet other = ParseCommandText(u"cmd=thumb&w=300&thumbrule=phone");
  EXPECT_FALSE(ApplyThumbnailRule(config_, &detector_, nullptr, other, nothing, nullptr));
  EXPECT_EQ(other.GetInt(u"w", 0), 300);
}

// An agent that would match is not enough: with a null detector the device stays empty, the rule
// reports false and the width stays 200.
TEST_F(ThumbnailRule, WithoutADetectorNothingIsDetected) {
  CParamSet p = ParseCommandText(u"cmd=thumb&w=200&thumbrule=phone");
  DeviceInfo info;
  std::u16string agent = u"my phone", suffix;
  EXPECT_FALSE(ApplyThumbnailRule(config_, nullptr, &agent, p, info, &suffix));
  EXPECT_EQ(p.GetInt(u"w", 0), 200);
}

}  // namespace
