// Command lines as EXEC and named commands carry them, run over a small picture: every built-in
// command with whatever parameters the input gives (one line per text line, at most eight),
// with layers, then an encoding. Pictures for merge and frames come only from a private folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "language/param_set.h"
#include "fuzz/fuzz_util.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "imaging/pipeline.h"
#include "platform/byte_stream.h"
#include "platform/text.h"

using namespace vt4::imaging;

namespace {

constexpr size_t kMaxLines = 8;

const CRunContext& Context() {
  static const CRunContext* context = [] {
    auto* c = new CRunContext();
    c->max_resize_width = 256;
    c->max_resize_height = 256;
    c->images_folder = vt4::fuzz::Folder();
    c->frame_folder = vt4::fuzz::Folder();
    CBaseImage picture;
    if (picture.CreateCanvas(12, 9, 0xC0336699) != ImageStatus::Ok ||
        picture.SaveFile(vt4::platform::FromUtf8(vt4::fuzz::Folder() + "/p.png"), 90, false) !=
            ImageStatus::Ok)
      abort();
    // Pango and fontconfig build their font caches at the first text and keep them for the
    // process: made here, so that leak checking sees only what one input leaves behind.
    (void)RunCommand(picture,
                     vt4::language::ParseCommandText(u"cmd=text&text=Warm%20up&fontsize=9"), *c);
    return c;
  }();
  return *context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CRunContext& context = Context();
  std::u16string text =
      vt4::platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::u16string_view> lines;
  for (size_t at = 0; at <= text.size() && lines.size() < kMaxLines;) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    lines.push_back(std::u16string_view(text).substr(at, end - at));
    at = end + 1;
  }

  CBaseImage image;
  if (image.CreateCanvas(23, 17, 0xFF808080) != ImageStatus::Ok) abort();
  vt4::imaging::CBitmap* b = image.Bitmap();
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x)
      b->Row(y)[x] = 0xFF000000u | uint32_t(x * 11) << 16 | uint32_t(y * 15) << 8;

  (void)RunLines(
      image,
      [&](int i, vt4::language::CParamSet& out) {
        if (i < 0 || size_t(i) >= lines.size()) return false;
        out = vt4::language::ParseCommandText(lines[size_t(i)]);
        return true;
      },
      context);
  if (image.Bitmap()) {
    vt4::platform::CByteStream out;
    (void)image.SaveStream(u"png", 90, false, &out);
  }
  return 0;
}
