// The registry of commands: the pipeline's look-up, the reference and the built-in list are
// one set of tables and must agree with each other and with what clients have always seen.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "imaging/command_registry.h"
#include "platform/text.h"

using namespace vt4::imaging;

namespace {

std::string Name(std::u16string_view name) { return vt4::platform::ToUtf8(name); }

bool IsLowerName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

// The language matches request names against this text by substring, so its order and
// spelling reach the wire ("e,f" is built in because "resize,frame" holds it).
TEST(Registry, BuiltInListIsTheTextClientsHaveAlwaysSeen) {
  EXPECT_EQ(Name(BuiltInCommandList()),
            "thumb,thumbnail,resize,frame,merge,crop,autocrop,rotate,flip,adjust,adjustrgb,"
            "autolevel,negative,sepia,blur,smooth,sharpen,gray,jitter,noise,oilpaint,text,encode");
}

TEST(Registry, ReferenceAndLookUpAgree) {
  std::set<std::u16string_view> names;
  for (const CCommandInfo& c : CommandReference()) {
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << Name(c.name);
    EXPECT_FALSE(c.help.empty()) << Name(c.name);
    // Every command of the reference is found where its scope says, and only there.
    EXPECT_EQ(FindOperation(c.name) != nullptr, c.scope == CommandScope::kAnyLine) << Name(c.name);
    EXPECT_EQ(FindLayerOperation(c.name) != nullptr, c.scope == CommandScope::kNamedCommandOnly)
        << Name(c.name);
    ASSERT_TRUE(FindCommandInfo(c.name).has_value());
    EXPECT_EQ(FindCommandInfo(c.name)->params.data(), c.params.data());
  }
  EXPECT_FALSE(FindCommandInfo(u"nosuch").has_value());
  EXPECT_EQ(FindOperation(u"encode"), nullptr);  // EXEC's own line, never a pipeline step
}

TEST(Registry, ParametersAreWellFormed) {
  for (const CCommandInfo& c : CommandReference()) {
    std::set<std::string_view> seen;
    for (const CParamInfo& p : c.params) {
      const std::string where = Name(c.name) + "." + std::string(p.name);
      EXPECT_TRUE(IsLowerName(p.name)) << where;  // the language lower-cases names
      EXPECT_TRUE(seen.insert(p.name).second) << where;
      if (!p.alias.empty()) {
        EXPECT_TRUE(IsLowerName(p.alias)) << where;
        EXPECT_TRUE(seen.insert(p.alias).second) << where;
      }
      EXPECT_FALSE(p.help.empty()) << where;
      // A flag is false when absent and takes no default of its own.
      if (p.type == ParamType::kFlag) {
        EXPECT_TRUE(p.default_value.empty()) << where;
      }
      EXPECT_FALSE(ParamTypeName(p.type).empty());
    }
  }
}

TEST(Registry, CommandsSharingAnOperationShareTheirReference) {
  const auto thumb = FindCommandInfo(u"thumb"), thumbnail = FindCommandInfo(u"thumbnail");
  ASSERT_TRUE(thumb && thumbnail);
  EXPECT_EQ(thumb->params.data(), thumbnail->params.data());
  EXPECT_EQ(FindOperation(u"thumb")->run, FindOperation(u"thumbnail")->run);
}
