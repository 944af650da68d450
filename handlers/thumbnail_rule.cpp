/*
 * Rewrites the size parameters of a thumb line from a configured rule, chosen by rule name and the
 * device's screen width. The result is true once a detected device reaches the rule lookup, even
 * if no size was replaced, so an empty suffix can go with true.
 */
#include "handlers/thumbnail_rule.h"

#include "devices/mobile_detector.h"
#include "config/config.h"

namespace vt4::handlers {

using config::CServiceConfig;
using devices::DeviceInfo;
using language::CParamSet;

namespace {

// Replaces the long name when present, else the short one; records what went into the key.
void ReplaceSize(CParamSet& params, std::u16string_view long_name, std::u16string_view short_name,
                 int32_t value, char16_t key_letter, std::u16string& suffix) {
  // A line with neither name stays as it is: a rule changes a size but does not add one.
  std::u16string_view name = params.Has(long_name) ? long_name : short_name;
  if (!params.Has(name)) return;
  params.SetInt(name, value);
  suffix += u'&';
  suffix += key_letter;
  suffix += u'=';
  for (char c : std::to_string(value)) suffix += static_cast<char16_t>(c);
}

}  // namespace

bool ApplyThumbnailRule(const CServiceConfig& config, devices::CDeviceDetector* detector,
                        const std::u16string* user_agent, CParamSet& params, DeviceInfo& info,
                        std::u16string* suffix) {
  std::u16string cmd = params.GetLowerString(u"cmd");
  std::u16string rule = params.GetLowerString(u"thumbrule");
  // Cleared before the checks, so a false result leaves no stale key text.
  if (suffix) suffix->clear();
  if (cmd != u"thumb" && cmd != u"thumbnail") return false;
  if (rule.empty()) return false;
  if (user_agent) {
    if (!detector || detector->Detect(*user_agent, &info) == 0) return false;
  }
  if (info.detected == 0) return false;
  auto [w, h] = config.FindRule(rule, info.res_width);
  std::u16string text;
  // A rule giving 320 and 0 turns width=100 into width=320, leaves the height alone and yields
  // "&w=320".
  if (w > 0) ReplaceSize(params, u"width", u"w", w, u'w', text);
  if (h > 0) ReplaceSize(params, u"height", u"h", h, u'h', text);
  if (suffix) *suffix = std::move(text);
  return true;
}

}  // namespace vt4::handlers
