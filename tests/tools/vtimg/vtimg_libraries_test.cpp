// vtimg opens the text libraries and libtiff only when a job needs them: a thumbnail maps none
// of them, a text line or a TIFF source opens its own; and a text line on a machine without
// the text libraries fails with its code and the reason, while other jobs still run.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/image_status.h"
#include "tests/common/temp_folder.h"
#include "tests/common/test_home.h"
#include "tests/e2e/service_process.h"
#include "tests/tools/vtimg/vtimg_run.h"

namespace {

using vt4::test::FailureCode;
using vt4::test::RunVtimg;
using vt4::test::VtimgRun;

// A 2 x 2 uncompressed RGB TIFF, little-endian, one strip.
std::string TinyTiff() {
  std::string t("II*\0\x08\0\0\0", 8);
  auto u16 = [&](uint16_t v) { t += static_cast<char>(v & 0xFF), t += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag), u16(type), u32(count), u32(value);
  };
  const uint16_t kShort = 3, kLong = 4;
  const uint32_t bits_at = 8 + 2 + 9 * 12 + 4, data_at = bits_at + 6;
  u16(9);
  entry(256, kShort, 1, 2);        // width
  entry(257, kShort, 1, 2);        // height
  entry(258, kShort, 3, bits_at);  // bits per sample
  entry(259, kShort, 1, 1);        // no compression
  entry(262, kShort, 1, 2);        // RGB
  entry(273, kLong, 1, data_at);   // strip offset
  entry(277, kShort, 1, 3);        // samples per pixel
  entry(278, kShort, 1, 2);        // rows per strip
  entry(279, kLong, 1, 12);        // strip bytes
  u32(0);
  u16(8), u16(8), u16(8);
  t += std::string("\xFF\0\0\0\xFF\0\0\0\xFF\xFF\xFF\xFF", 12);
  return t;
}

// The files the dynamic loader mapped during the run, as LD_DEBUG=files reports them.
bool Mapped(const VtimgRun& run, const std::string& soname) {
  return run.err.find("file=" + soname) != std::string::npos;
}

TEST(VtimgLibraries, OpenedOnlyForTheJobsThatNeedThem) {
  vt4::test::TempFolder folder;
  ASSERT_TRUE(vt4::test::WritePicture(folder / "photo.jpg", 640, 480));
  vt4::test::WriteFile(folder / "tiny.tif", TinyTiff());
  struct Case {
    const char* source;
    std::vector<std::string> lines;
    bool text, tiff;
  } cases[] = {
      {"photo.jpg", {"cmd=thumb&w=100"}, false, false},
      {"photo.jpg", {"cmd=thumb&w=100", "cmd=frame&name=none"}, false, false},
      {"photo.jpg", {"cmd=thumb&w=100", "cmd=text&text=Hello&fontsize=20"}, true, false},
      {"tiny.tif", {"cmd=resize&w=4&h=4"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.lines.back());
    std::vector<std::string> args{folder / c.source, folder / "out.png"};
    args.insert(args.end(), c.lines.begin(), c.lines.end());
    const VtimgRun run = RunVtimg(args, folder.path(), {}, {"LD_DEBUG=files"});
    ASSERT_NE(run.err.find("file=libc.so.6"), std::string::npos) << "no loader report";
    EXPECT_EQ(Mapped(run, "libpango-1.0.so.0"), c.text) << run.err;
    EXPECT_EQ(Mapped(run, "libcairo.so.2"), c.text);
    EXPECT_EQ(Mapped(run, "libfontconfig.so.1"), c.text);
    EXPECT_EQ(Mapped(run, "libglib-2.0.so.0"), c.text);
    EXPECT_EQ(Mapped(run, "libtiff.so.6"), c.tiff);
  }
}

// The file the loader takes for |soname| on this machine, or empty. The library stays loaded:
// unloading GLib would strand what its constructors allocated.
std::string LibraryPath(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  link_map* map = nullptr;
  if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

TEST(VtimgLibraries, MissingTextLibrariesFailTheTextLineWithItsReason) {
  const std::string pangocairo = LibraryPath("libpangocairo-1.0.so.0");
  ASSERT_FALSE(pangocairo.empty());
  vt4::test::TempFolder folder;
  ASSERT_TRUE(vt4::test::WritePicture(folder / "photo.jpg", 320, 240));
  // A private mount namespace where the library file is empty, as on a machine without it.
  const std::vector<std::string> hidden{
      "unshare", "--mount", "--map-root-user",
      "sh",      "-c",      "mount --bind /dev/null \"$0\" || exit 99; exec \"$@\"",
      pangocairo};
  const VtimgRun plain = RunVtimg({folder / "photo.jpg", folder / "thumb.png", "cmd=thumb&w=80"},
                                  folder.path(), hidden);
  const bool no_namespace =
      plain.exit == -1 || plain.exit == 99 || plain.err.rfind("unshare:", 0) == 0;
  if (no_namespace) GTEST_SKIP() << "no private mount namespace here: " << plain.err;
  EXPECT_EQ(plain.exit, 0) << plain.err;
  EXPECT_EQ(vt4::test::PictureSize(folder / "thumb.png"), std::make_pair(80, 60));

  const VtimgRun text =
      RunVtimg({folder / "photo.jpg", folder / "text.png", "cmd=thumb&w=80", "cmd=text&text=Hello"},
               folder.path(), hidden);
  EXPECT_EQ(text.exit, 1);
  EXPECT_EQ(FailureCode(text.err),
            vt4::imaging::WireCode(vt4::imaging::ImageStatus::FontFamilyNotFound))
      << text.err;
  EXPECT_NE(text.err.find("text cannot be drawn: " + pangocairo), std::string::npos) << text.err;
  EXPECT_FALSE(vt4::test::Exists(folder / "text.png"));
}

}  // namespace
