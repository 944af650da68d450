// An arbitrary frame definition: loaded from the Frame folder, then drawn round a small picture
// with the folder's own frame pictures (p.png, q.png), so every piece and strip coordinate the
// input gives reaches the drawing code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include "fuzz/fuzz_util.h"
#include "imaging/image.h"
#include "imaging/text/frame.h"
#include "platform/text.h"

using namespace vt4::imaging;

namespace {

const std::string& FrameFolder() {
  static const std::string folder = [] {
    const std::string f = vt4::fuzz::Folder();
    // Frame pictures with a gradient and some transparency, so copies and stretches differ.
    for (auto [name, w, h] : {std::tuple{"p.png", 24, 20}, std::tuple{"q.png", 9, 13}}) {
      CBaseImage picture;
      if (picture.CreateCanvas(w, h, 0xFF204080) != ImageStatus::Ok) abort();
      vt4::imaging::CBitmap* b = picture.Bitmap();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          b->Row(y)[x] = 0x80000000u | uint32_t(x * 10) << 16 | uint32_t(y * 12);
      if (picture.SaveFile(vt4::platform::FromUtf8(f + "/" + name), 90, false) != ImageStatus::Ok)
        abort();
    }
    return f;
  }();
  return folder;
}

// Pictures named by the definition are drawn only from inside the folder: the harness must not
// wander the file system on the input's say.
bool Inside(const std::string& path) {
  return path.empty() ||
         (path.rfind(FrameFolder() + "/", 0) == 0 && path.find("..") == std::string::npos &&
          path.find("//") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = FrameFolder();
  if (!vt4::fuzz::WriteFile(folder + "/f.xml", data, size)) abort();
  FrameDefinition def;
  if (!LoadFrameDefinition(folder, u"f", &def)) return 0;
  if (!Inside(def.picture_path) || !Inside(def.horizontal.path) || !Inside(def.vertical.path))
    return 0;
  for (auto [w, h] : {std::pair{17, 11}, std::pair{6, 15}}) {
    CBaseImage image;
    if (image.CreateCanvas(w, h, 0xFFFFFFFF) != ImageStatus::Ok) abort();
    (void)ApplyFrame(image, folder, u"f");
  }
  return 0;
}
