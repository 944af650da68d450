// Lossless quarter turns and flips of JPEG sources: the picture jpegtran makes, the sizes and
// EXIF rules of the normal path, and the normal path itself wherever the shortcut cannot give
// the same picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "config/config.h"
#include "handlers/command_lines.h"
#include "imaging/chain_turn.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/orientation.h"
#include "imaging/image.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "tests/imaging/codecs/jpeg_turn_fixture.h"
#include "tests/imaging/raster/fixtures.h"

using vt4::config::CServiceConfig;

namespace {

using vt4::imaging::ImageStatus;
using vt4::imaging::Turn;
using vt4::test::Bytes;
using vt4::test::Decoded;
using vt4::test::ExifWithOrientation;
using vt4::test::Jpeg;
using vt4::test::Jpegtran;
using vt4::test::Picture;
using vt4::test::SamePixels;

// A four-channel JPEG (Adobe's inverted CMYK), as print workflows write them.
Bytes CmykJpeg(int w, int h) {
  Bytes cmyk(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k) cmyk[(size_t(y) * w + x) * 4 + k] = uint8_t(x * 7 + y * k);
  return vt4::test::JpegSamples(w, h, 4, cmyk, 75);
}

// The lines of a command text.
std::vector<vt4::language::CParamSet> Lines(const std::u16string& text) {
  std::vector<vt4::language::CParamSet> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find(u'\n', at), text.size());
    lines.push_back(vt4::language::ParseCommandText(text.substr(at, end - at)));
    at = end + 1;
  }
  return lines;
}

struct Outcome {
  ImageStatus loaded = ImageStatus::GenericError;
  bool turned = false;  // the source was held turned, not decoded
  int code = -1;
  Bytes bytes;
};

// |commands| as EXEC runs them (the shared line loop), with the lossless setting on or off;
// the encode line writes a stream.
Outcome Exec(const Bytes& source, const std::u16string& commands, bool lossless,
             const std::string& more_ini = "") {
  CServiceConfig config;
  config.ReadIniText("[ImageProcessing]\nLosslessJpegTurns=" +
                         std::string(lossless ? "true" : "false") + "\n" + more_ini,
                     true);
  vt4::imaging::CBaseImage image;
  image.SetMaxSourcePixels(config.MaxSourcePixels());
  vt4::handlers::PrepareLoad(commands, nullptr, config, image);
  Outcome o;
  o.loaded = image.LoadMemory(source.data(), source.size());
  if (o.loaded != ImageStatus::Ok) return o;
  o.turned = image.Turned();
  vt4::platform::CByteStream stream;
  const vt4::handlers::CLinesOutcome lines = vt4::handlers::RunCommandLines(
      commands, image, nullptr, vt4::handlers::RunContextOf(config, nullptr), nullptr,
      [&](const vt4::language::CParamSet& line) {
        const std::u16string format = line.GetLowerString(u"format");
        return vt4::imaging::WireCode(image.SaveStream(format.empty() ? u"jpg" : format,
                                                       vt4::handlers::EncodeQualityOf(config, line),
                                                       config.PersistMetadata(), &stream));
      });
  o.code = lines.code;
  o.bytes.assign(stream.Data(), stream.Data() + stream.Size());
  return o;
}

struct ChainCase {
  const char16_t* chain;  // lines before the encode line
  const char* jpegtran;   // the same turn for jpegtran
  bool swaps;             // width and height trade places
};
// The eight turns (the rotate command turns counter-clockwise, jpegtran clockwise), and two
// chains of several lines that come down to one of them.
const ChainCase kChains[] = {
    {u"cmd=rotate&angle=0", "", false},
    {u"cmd=rotate&angle=90", "-rotate 270", true},
    {u"cmd=rotate&angle=180", "-rotate 180", false},
    {u"cmd=rotate&degree=270", "-rotate 90", true},
    {u"cmd=flip&horizontal=true", "-flip horizontal", false},
    {u"cmd=flip&vertical=true", "-flip vertical", false},
    {u"cmd=rotate&angle=270\ncmd=flip&horizontal=true", "-transpose", true},
    {u"cmd=rotate&angle=90\ncmd=flip&horizontal=true", "-transverse", true},
    {u"cmd=flip&horizontal=true&vertical=true\ncmd=rotate&angle=90\ncmd=rotate&angle=90", "",
     false},
    {u"cmd=rotate&angle=360\ncmd=flip&vertical=true\ncmd=rotate&angle=90", "-transverse", true},
};

TEST(LosslessTurn, EveryTurnGivesJpegtransPicture) {
  const Bytes source = Jpeg(64, 48);  // whole 16 x 16 blocks (4:2:0)
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(vt4::platform::ToUtf8(c.chain));
    const Outcome o = Exec(source, std::u16string(c.chain) + u"\ncmd=encode&format=jpg", true);
    ASSERT_EQ(o.code, 0);
    EXPECT_TRUE(o.turned);
    const vt4::imaging::DecodedImage d = Decoded(o.bytes);
    ASSERT_TRUE(d.bitmap);
    EXPECT_EQ(d.bitmap->Width(), c.swaps ? 48 : 64);
    EXPECT_EQ(d.bitmap->Height(), c.swaps ? 64 : 48);
    EXPECT_TRUE(SamePixels(o.bytes, Jpegtran(source, c.jpegtran)));
  }
}

TEST(LosslessTurn, TurnsComposeAsTheCommandsRunOnPixels) {
  // The turns made by the commands on a decoded bitmap and by the chain's single turn agree
  // for every pair of chains: the composition table is the one the pixels follow.
  auto bitmap = Picture(5, 3);
  for (const ChainCase& a : kChains)
    for (const ChainCase& b : kChains) {
      const std::u16string chain = std::u16string(a.chain) + u"\n" + b.chain;
      SCOPED_TRACE(vt4::platform::ToUtf8(chain));
      const std::vector<vt4::language::CParamSet> lines = Lines(chain);
      std::vector<vt4::imaging::CChainStep> steps;
      for (const auto& line : lines) steps.push_back({nullptr, &line});
      const std::optional<Turn> turn = vt4::imaging::ChainTurn(steps);
      ASSERT_TRUE(turn);
      vt4::imaging::CBaseImage image;
      image.ReplaceBitmap(bitmap->Clone());
      for (const auto& line : lines) ASSERT_EQ(vt4::imaging::RunCommand(image, line, {}), 0);
      auto expected = vt4::imaging::TurnBitmap(*bitmap, *turn);
      ASSERT_EQ(image.Width(), uint32_t(expected->Width()));
      ASSERT_EQ(image.Height(), uint32_t(expected->Height()));
      for (int y = 0; y < expected->Height(); ++y)
        for (int x = 0; x < expected->Width(); ++x)
          ASSERT_EQ(image.Bitmap()->At(x, y), expected->At(x, y)) << x << "," << y;
    }
}

TEST(LosslessTurn, OnlyTurnChainsIntoJpegAtTheSourceQualityTakeTheShortcut) {
  const Bytes source = Jpeg(64, 48);
  struct Case {
    const char16_t* commands;
    bool lossless_setting;
    bool turned;
  };
  const Case cases[] = {
      {u"cmd=rotate&angle=90\ncmd=encode&format=jpg", false, false},  // the setting is off
      {u"cmd=rotate&angle=90\ncmd=encode&format=jpg", true, true},
      {u"cmd=rotate&angle=90\ncmd=encode&format=jpeg", true, true},
      {u"cmd=rotate&angle=90\ncmd=gray\ncmd=encode&format=jpg", true, false},
      {u"cmd=rotate&angle=45\ncmd=encode&format=jpg", true, false},
      {u"cmd=rotate&angle=90&layer=x\ncmd=encode&format=jpg", true, false},
      {u"cmd=rotate&angle=90\ncmd=encode&format=jpg&quality=90", true, false},
      {u"cmd=rotate&angle=90\ncmd=encode&format=png", true, false},
      {u"cmd=rotate&angle=90", true, false},    // no encode line
      {u"cmd=encode&format=jpg", true, false},  // no turn at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vt4::platform::ToUtf8(c.commands));
    const Outcome o = Exec(source, c.commands, c.lossless_setting);
    EXPECT_EQ(o.turned, c.turned);
    if (o.turned) continue;
    // Everything else is the normal path, byte for byte.
    const Outcome normal = Exec(source, c.commands, false);
    EXPECT_EQ(o.code, normal.code);
    EXPECT_EQ(o.bytes, normal.bytes);
  }
}

TEST(LosslessTurn, SettingOffKeepsTodaysBytes) {
  const Bytes source = Jpeg(64, 48);
  for (const ChainCase& c : kChains) {
    const std::u16string commands = std::u16string(c.chain) + u"\ncmd=encode&format=jpg";
    SCOPED_TRACE(vt4::platform::ToUtf8(commands));
    // Today's path: decode, run the lines, encode at the default quality.
    vt4::imaging::CBaseImage image;
    ASSERT_EQ(image.LoadMemory(source.data(), source.size()), ImageStatus::Ok);
    for (const vt4::language::CParamSet& line : Lines(c.chain))
      ASSERT_EQ(vt4::imaging::RunCommand(image, line, {}), 0);
    vt4::platform::CByteStream today;
    ASSERT_EQ(image.SaveStream(u"jpg", CServiceConfig().DefaultQuality(u"jpg"), false, &today),
              ImageStatus::Ok);
    const Outcome off = Exec(source, commands, false);
    EXPECT_FALSE(off.turned);
    EXPECT_EQ(off.bytes, Bytes(today.Data(), today.Data() + today.Size()));
  }
}

TEST(LosslessTurn, PartialEdgeBlocksFallBackWhereTheTurnWouldMoveThem) {
  // 70 x 50 in 4:2:0: partial blocks on the right and at the bottom. A transpose keeps them at
  // the edges, every other turn would move them inside: those take the normal path.
  const Bytes source = Jpeg(70, 50);
  for (const ChainCase& c : kChains) {
    const std::u16string commands = std::u16string(c.chain) + u"\ncmd=encode&format=jpg";
    SCOPED_TRACE(vt4::platform::ToUtf8(commands));
    const Outcome on = Exec(source, commands, true);
    ASSERT_EQ(on.code, 0);
    const vt4::imaging::DecodedImage d = Decoded(on.bytes);
    EXPECT_EQ(d.bitmap->Width(), c.swaps ? 50 : 70);  // never trimmed
    EXPECT_EQ(d.bitmap->Height(), c.swaps ? 70 : 50);
    const bool perfect = std::string(c.jpegtran).empty() || std::string(c.jpegtran) == "-transpose";
    EXPECT_EQ(on.turned, perfect);
    if (perfect)
      EXPECT_TRUE(SamePixels(on.bytes, Jpegtran(source, c.jpegtran)));
    else
      EXPECT_EQ(on.bytes, Exec(source, commands, false).bytes);
  }
}

TEST(LosslessTurn, ExifFollowsTheNormalPath) {
  // Orientation 6 (stored a quarter anticlockwise). Kept only with PersistMetadata; with
  // AutoRotate the picture is stood upright first and the tag says 1, as the normal path does.
  const Bytes source = Jpeg(64, 48, ExifWithOrientation(6));
  const std::u16string commands = u"cmd=flip&horizontal=true\ncmd=encode&format=jpg";
  struct Case {
    const char* ini;
    bool exif;
    int orientation;
    int width;
    const char* jpegtran;  // the turn of the whole load and chain
  };
  const Case cases[] = {
      {"", false, 0, 64, "-flip horizontal"},
      {"PersistMetadata=true\n", true, 6, 64, "-flip horizontal"},
      {"PersistMetadata=true\nAutoRotate=true\n", true, 1, 48, "-transpose"},
      {"AutoRotate=true\n", false, 0, 48, "-transpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const Outcome on = Exec(source, commands, true, c.ini);
    ASSERT_EQ(on.code, 0);
    EXPECT_TRUE(on.turned);
    const vt4::imaging::DecodedImage d = Decoded(on.bytes);
    EXPECT_EQ(d.bitmap->Width(), c.width);
    EXPECT_EQ(!d.exif.empty(), c.exif);
    EXPECT_EQ(vt4::imaging::ExifOrientation(d.exif), c.orientation);
    EXPECT_TRUE(SamePixels(on.bytes, Jpegtran(source, c.jpegtran)));
    // The normal path keeps the same metadata.
    const vt4::imaging::DecodedImage normal = Decoded(Exec(source, commands, false, c.ini).bytes);
    EXPECT_EQ(normal.exif, d.exif);
  }
}

TEST(LosslessTurn, SourcesItCannotMoveExactlyAreDecoded) {
  struct Case {
    const char* name;
    Bytes source;
    std::string ini;
  };
  Bytes truncated = Jpeg(64, 48);
  truncated.resize(truncated.size() / 2);
  const Case cases[] = {
      {"truncated data (the library warns)", truncated, ""},
      {"over MaxSourcePixels", Jpeg(64, 48), "MaxSourcePixels=1000\n"},
      {"CMYK (the load converts its colours)", CmykJpeg(32, 32), ""},
  };
  const std::u16string commands = u"cmd=rotate&angle=90\ncmd=encode&format=jpg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome on = Exec(c.source, commands, true, c.ini);
    const Outcome off = Exec(c.source, commands, false, c.ini);
    EXPECT_FALSE(on.turned);
    EXPECT_EQ(on.loaded, off.loaded);
    EXPECT_EQ(on.code, off.code);
    EXPECT_EQ(on.bytes, off.bytes);
  }
}

TEST(LosslessTurn, DamagedSourcesGiveAPictureOrTheNormalPathsAnswer) {
  // Cut short at every length class and with bytes overwritten in the headers and the scan:
  // whatever the transform makes of it is a JPEG that decodes, or the load is the normal one.
  const Bytes good = Jpeg(64, 48, ExifWithOrientation(6));
  std::vector<Bytes> damaged;
  for (size_t n = 0; n < good.size(); n += 1 + n / 4)
    damaged.emplace_back(good.begin(), good.begin() + n);
  for (size_t at = 2; at < good.size(); at += 7)
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(good[at] ^ 0x5A)}) {
      Bytes b = good;
      b[at] = value;
      damaged.push_back(std::move(b));
    }
  const std::u16string commands = u"cmd=rotate&angle=270\ncmd=encode&format=jpg";
  int turned = 0;
  for (const Bytes& b : damaged) {
    const Outcome on = Exec(b, commands, true, "AutoRotate=true\nPersistMetadata=true\n");
    if (on.turned) {
      ++turned;
      ASSERT_EQ(on.code, 0);
      vt4::imaging::DecodedImage d;
      EXPECT_EQ(vt4::imaging::Decode(on.bytes.data(), on.bytes.size(), {}, &d), ImageStatus::Ok);
      continue;
    }
    const Outcome off = Exec(b, commands, false, "AutoRotate=true\nPersistMetadata=true\n");
    EXPECT_EQ(on.loaded, off.loaded);
    EXPECT_EQ(on.bytes, off.bytes);
  }
  EXPECT_GT(turned, 0);  // damage the transform takes in its stride (in the EXIF data, say)
}

TEST(LosslessTurn, OtherFormatsOfATurnedSourceAreTheNormalPathsPicture) {
  // GET decides the result's format after the load: a turned source saved as PNG is decoded
  // and turned as a bitmap, which is what the commands would have made.
  const Bytes source = Jpeg(64, 48, ExifWithOrientation(8));
  for (bool auto_orient : {false, true}) {
    vt4::imaging::CBaseImage turned, normal;
    turned.SetAutoOrient(auto_orient);
    normal.SetAutoOrient(auto_orient);
    turned.SetLosslessTurn(Turn::kTranspose);
    ASSERT_EQ(turned.LoadMemory(source.data(), source.size()), ImageStatus::Ok);
    ASSERT_TRUE(turned.Turned());
    ASSERT_EQ(normal.LoadMemory(source.data(), source.size()), ImageStatus::Ok);
    for (const char16_t* line : {u"cmd=rotate&angle=270", u"cmd=flip&horizontal=true"})
      ASSERT_EQ(vt4::imaging::RunCommand(normal, vt4::language::ParseCommandText(line), {}), 0);
    EXPECT_EQ(turned.Width(), normal.Width());
    EXPECT_EQ(turned.Height(), normal.Height());
    vt4::platform::CByteStream a, b;
    ASSERT_EQ(turned.SaveStream(u"png", 0, true, &a), ImageStatus::Ok);
    ASSERT_EQ(normal.SaveStream(u"png", 0, true, &b), ImageStatus::Ok);
    EXPECT_EQ(Bytes(a.Data(), a.Data() + a.Size()), Bytes(b.Data(), b.Data() + b.Size()));
  }
}

TEST(LosslessTurn, NamedCommandsCountLineByLine) {
  vt4::language::CNamedCommand named;
  named.count = 2;
  named.lines[0] = vt4::language::ParseCommandText(u"cmd=rotate&angle=270");
  named.lines[1] = vt4::language::ParseCommandText(u"cmd=flip&horizontal=true");
  vt4::language::CNamedCommand empty;
  const vt4::language::CParamSet request = vt4::language::ParseCommandText(u"cmd=turnit");
  const vt4::language::CParamSet flip = vt4::language::ParseCommandText(u"cmd=flip&vertical=true");
  const vt4::imaging::CChainStep both[] = {{&named, &request}, {nullptr, &flip}};
  // A transpose, then upside down: what stood on the right stands on top.
  EXPECT_EQ(vt4::imaging::ChainTurn(both), Turn::kRotate270);
  const vt4::imaging::CChainStep none[] = {{&empty, &request}, {nullptr, &flip}};
  EXPECT_EQ(vt4::imaging::ChainTurn(none), std::nullopt);  // the empty command fails the run
  const vt4::imaging::CChainStep nothing[] = {{nullptr, nullptr}};
  EXPECT_EQ(vt4::imaging::ChainTurn(nothing), std::nullopt);
}

}  // namespace
