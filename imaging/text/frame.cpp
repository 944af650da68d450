/*
 * Puts a picture into a decorative frame described by an XML file. ApplyFrame loads the
 * definition, has one of two routines draw picture and frame onto a new canvas of the picture's
 * size, and swaps that canvas in. A definition whose root has a src attribute is built from eight
 * pieces cut out of one image; otherwise a single image is stretched over the whole canvas. Both
 * routines draw the picture first, so the frame lies on top. The image is replaced only once a
 * finished canvas exists, so a failure leaves it as it was.
 */
#include "imaging/text/frame.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/raster/raster.h"
#include "imaging/text/confined_path.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vt4::imaging {
namespace {

// Attribute names compare lower-cased; element names as written.
bool NameIs(const char* name, const char* lower_name) {
  // Only |name| is folded, so |lower_name| must already be lower case. The loop stops at the end
  // of the shorter string, and the last comparison then rejects a mere prefix: "x" does not match
  // "x1".
  for (; *name && *lower_name; ++name, ++lower_name) {
    const char c = (*name >= 'A' && *name <= 'Z') ? static_cast<char>(*name - 'A' + 'a') : *name;
    if (c != *lower_name) return false;
  }
  return *name == *lower_name;
}

// The first match in document order wins. The returned pointer belongs to the XML document and
// must not outlive it; null means absent, which differs from an empty value.
const char* Attribute(const pugi::xml_node& node, const char* lower_name) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (NameIs(a.name(), lower_name)) return a.value();
  }
  return nullptr;
}

int32_t IntAttribute(const pugi::xml_node& node, const char* name) {
  const char* v = Attribute(node, name);
  // A missing attribute counts as 0, so definitions may leave out zero offsets.
  return v ? language::DecimalToInt(platform::FromUtf8(v)) : 0;
}

// Definitions are written by administrators, often on Windows: "sub\pic.png" means sub/pic.png.
std::string InFrameFolder(const std::string& folder, const char* src) {
  std::string relative = src ? src : "";
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return platform::JoinPath(folder, relative);
}

void ReadPiece(const pugi::xml_node& root, const char* element, FramePiece* piece) {
  const pugi::xml_node node = root.child(element);
  // A missing element leaves the piece at its defaults; it does not make the definition invalid.
  if (!node) return;
  piece->x = IntAttribute(node, "x");
  piece->y = IntAttribute(node, "y");
  piece->width = IntAttribute(node, "width");
  piece->height = IntAttribute(node, "height");
  piece->drawx = IntAttribute(node, "drawx");
  piece->drawy = IntAttribute(node, "drawy");
  const char* repeat = Attribute(node, "repeat");
  piece->repeat = repeat && platform::EqualsNoCaseAscii(platform::FromUtf8(repeat), u"true");
}

void ReadStrip(const pugi::xml_node& root, const char* element, const std::string& folder,
               FrameStrip* strip) {
  const pugi::xml_node node = root.child(element);
  if (!node) return;
  const char* src = Attribute(node, "src");
  strip->src = src ? src : "";
  strip->path = InFrameFolder(folder, src);
  // The two arrays run in parallel: entry i of |names| fills entry i of |fields|, so both must
  // keep the same order.
  int32_t* fields[] = {&strip->x1, &strip->y1, &strip->x2, &strip->y2,
                       &strip->x3, &strip->y3, &strip->x4, &strip->y4};
  const char* names[] = {"x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4"};
  for (int i = 0; i < 8; ++i) *fields[i] = IntAttribute(node, names[i]);
}

ImageStatus LoadPicture(const std::string& path, CBaseImage* picture) {
  if (path.empty()) return ImageStatus::FileNotFound;
  ImageStatus status = picture->LoadFile(platform::FromUtf8(path));
  // A load that succeeds without yielding a bitmap is turned into an error, so after Ok callers
  // can dereference Bitmap() unchecked.
  if (status == ImageStatus::Ok && !picture->Bitmap()) status = ImageStatus::GenericError;
  return status;
}

// Positions from definition numbers are worked out in 64 bits; a piece that would land
// beyond any bitmap is not drawn.
bool Drawable(int64_t v) { return v > -(int64_t{1} << 30) && v < (int64_t{1} << 30); }

// One edge: tiles of the piece from |x|, |y| along the band (clipped to it), or the piece
// stretched over the band.
void DrawEdge(CBitmap& canvas, const FramePiece& piece, int64_t x, int64_t y, int64_t band,
              bool horizontal) {
  // The limits of 2^30 make the casts below lossless and keep ix + covered under 2^31 in the tile
  // loop.
  if (!piece.bitmap || band <= 0 || !Drawable(x) || !Drawable(y) || !Drawable(band)) return;
  const int pw = piece.bitmap->Width(), ph = piece.bitmap->Height();
  const int ix = static_cast<int>(x), iy = static_cast<int>(y), length = static_cast<int>(band);
  // The band sets the length of the area and the piece's own size its thickness.
  const imaging::RectI area =
      horizontal ? imaging::RectI{ix, iy, length, ph} : imaging::RectI{ix, iy, pw, length};
  if (piece.repeat) {
    const int step = horizontal ? pw : ph;
    // The last tile may run past the band and is cut by |area|: a step of 30 over a band of 100
    // draws at 0, 30, 60 and 90, and the last tile shows 10 pixels.
    for (int covered = 0; covered < length; covered += step) {
      imaging::DrawAt(canvas, *piece.bitmap, horizontal ? ix + covered : ix,
                      horizontal ? iy : iy + covered, 255, &area);
    }
    return;
  }
  imaging::DrawOptions nearest;
  nearest.mode = imaging::kModeNearest;
  imaging::DrawStretched(canvas, *piece.bitmap,
                         imaging::RectF{float(area.x), float(area.y), float(area.w), float(area.h)},
                         nearest);
}

}  // namespace

bool LoadFrameDefinition(const std::string& frame_folder, std::u16string_view name,
                         FrameDefinition* out) {
  const std::optional<std::string> path = ConfinedPath(frame_folder, name, ".xml");
  if (!path) return false;
  pugi::xml_document doc;
  // Plain parse: no DTD processing, so no entity is ever expanded or fetched.
  const pugi::xml_parse_result parsed = doc.load_file(path->c_str(), pugi::parse_default);
  if (!parsed) return false;
  const pugi::xml_node root = doc.child("frame");
  // |out| is reset only after this check, so a refused name, an unreadable file or a wrong root
  // element leaves the caller's definition untouched.
  if (!root) return false;
  *out = FrameDefinition();
  if (const char* src = Attribute(root, "src")) {
    out->kind = 1;
    out->picture_path = InFrameFolder(frame_folder, src);
    static const char* const kElements[kPieceCount] = {"lefttop",     "righttop",    "rightbottom",
                                                       "leftbottom",  "leftcenter",  "topcenter",
                                                       "rightcenter", "bottomcenter"};
    // Pieces are stored by position here and read back through constants such as kLeftTop, so the
    // order of kElements must follow those constants.
    for (int i = 0; i < kPieceCount; ++i) ReadPiece(root, kElements[i], &out->pieces[i]);
  } else {
    out->kind = 2;
    ReadStrip(root, "horizontal", frame_folder, &out->horizontal);
    ReadStrip(root, "vertical", frame_folder, &out->vertical);
  }
  return true;
}

std::unique_ptr<CBitmap> DrawPieceFrame(FrameDefinition& def, const CBitmap& picture) {
  CBaseImage frame;
  def.load_status = LoadPicture(def.picture_path, &frame);
  if (def.load_status != ImageStatus::Ok) return nullptr;
  for (FramePiece& p : def.pieces) {
    // Clears what an earlier drawing with this definition may have left. A piece that ends up
    // without a bitmap is skipped below, while its width and height still take part in the layout.
    p.bitmap.reset();
    imaging::CopyArea(*frame.Bitmap(), {p.x, p.y, p.width, p.height}, &p.bitmap);
  }
  std::unique_ptr<CBitmap> canvas = CBitmap::Create(picture.Width(), picture.Height());
  if (!canvas) {
    def.load_status = ImageStatus::OutOfMemory;
    return nullptr;
  }
  const FramePiece& lt = def.pieces[kLeftTop];
  const FramePiece& rt = def.pieces[kRightTop];
  const FramePiece& rb = def.pieces[kRightBottom];
  const FramePiece& lb = def.pieces[kLeftBottom];
  const FramePiece& lc = def.pieces[kLeftCenter];
  const FramePiece& tc = def.pieces[kTopCenter];
  const FramePiece& rc = def.pieces[kRightCenter];
  const FramePiece& bc = def.pieces[kBottomCenter];
  // Held in 64 bits so that the sums with numbers from the definition cannot overflow; DrawEdge
  // and the corner loop check the results before narrowing them.
  const int64_t W = picture.Width(), H = picture.Height();

  // The opening, from lefttop's drawx/drawy to rightbottom's.
  const int64_t left = lt.drawx, top = lt.drawy;
  // rightbottom's drawx counts from that piece's own left edge, which lies at W - rb.width. With W
  // 200, rb.width 30 and drawx 20 the opening ends at 190; if lefttop's drawx is 10, the picture
  // is scaled to a width of 180.
  const int64_t right = W - rb.width + rb.drawx;
  const int64_t bottom = H - rb.height + rb.drawy;
  imaging::DrawOptions nearest;
  nearest.mode = imaging::kModeNearest;
  // Where the frame leaves no opening the picture is left out, but the frame is still drawn.
  if (right > left && bottom > top) {
    imaging::DrawStretched(
        *canvas, picture,
        imaging::RectF{float(left), float(top), float(right - left), float(bottom - top)}, nearest);
  }
  // Each edge fills the space between its two corners. With H 150 and both left corners 30 high,
  // the left edge starts at y 30 and its band is 90 long; corners that meet or overlap give a band
  // of 0 or less, which DrawEdge ignores.
  DrawEdge(*canvas, lc, 0, lt.height, H - int64_t{lb.height} - lt.height, false);
  DrawEdge(*canvas, tc, lt.width, 0, W - int64_t{rt.width} - lt.width, true);
  DrawEdge(*canvas, rc, W - rc.width, rt.height, H - int64_t{rb.height} - rt.height, false);
  DrawEdge(*canvas, bc, lb.width, H - bc.height, W - int64_t{rb.width} - lb.width, true);
  // Corners last, at their own size.
  const struct {
    const FramePiece* piece;
    int64_t x, y;
  } corners[] = {{&lt, 0, 0},
                 {&rt, W - rt.width, 0},
                 {&rb, W - rb.width, H - rb.height},
                 {&lb, 0, H - lb.height}};
  for (const auto& c : corners) {
    if (c.piece->bitmap && Drawable(c.x) && Drawable(c.y))
      imaging::DrawAt(*canvas, *c.piece->bitmap, static_cast<int>(c.x), static_cast<int>(c.y));
  }
  return canvas;
}

std::unique_ptr<CBitmap> DrawStripFrame(FrameDefinition& def, const CBitmap& picture) {
  const int W = picture.Width(), H = picture.Height();
  // A square picture takes the vertical strip, since only a width greater than the height selects
  // the horizontal one.
  const FrameStrip& strip = H < W ? def.horizontal : def.vertical;
  CBaseImage frame;
  if (LoadPicture(strip.path, &frame) != ImageStatus::Ok) return nullptr;
  const CBitmap& art = *frame.Bitmap();
  const float fw = static_cast<float>(art.Width()), fh = static_cast<float>(art.Height());
  std::unique_ptr<CBitmap> canvas = CBitmap::Create(W, H);
  if (!canvas) return nullptr;
  imaging::DrawOptions best;
  best.mode = imaging::kModeHighQualityBicubic;
  // Converts a point of the frame image to canvas coordinates, with separate scales for x and y,
  // and drops the fraction. For an image 800 wide on a canvas 400 wide, x 100 becomes 50.
  auto at = [&](int32_t x, int32_t y) {
    return imaging::PointF{std::trunc(static_cast<float>(W) / fw * static_cast<float>(x)),
                           std::trunc(static_cast<float>(H) / fh * static_cast<float>(y))};
  };
  // The picture goes where the definition's first three points place it, which allows it to be
  // slanted. The frame image drawn afterwards covers it except where that image is transparent.
  imaging::DrawParallelogram(*canvas, picture, at(strip.x1, strip.y1), at(strip.x2, strip.y2),
                             at(strip.x3, strip.y3), best);
  const imaging::RectF whole{0, 0, static_cast<float>(W), static_cast<float>(H)};
  if (W <= 250) {
    // Small pictures: the stretched frame's first row and column are made fully opaque.
    std::unique_ptr<CBitmap> over = CBitmap::Create(W, H);
    // The frame is stretched onto a bitmap of its own so that forcing the alpha touches frame
    // pixels and not the picture beneath. A pixel of 0x00000000 in the first row becomes
    // 0xFF000000, opaque black, and hides the picture there.
    if (!over) return nullptr;
    imaging::DrawStretched(*over, art, whole, best);
    for (int x = 0; x < W; ++x) over->Row(0)[x] |= 0xFF000000u;
    for (int y = 0; y < H; ++y) over->Row(y)[0] |= 0xFF000000u;
    imaging::DrawAt(*canvas, *over, 0, 0);
  } else {
    imaging::DrawStretched(*canvas, art, whole, best);
  }
  return canvas;
}

ImageStatus ApplyFrame(CBaseImage& image, const std::string& frame_folder,
                       std::u16string_view name) {
  FrameDefinition def;
  // The name is checked before the image, so a bad name gives InvalidParameter even when there is
  // no bitmap to frame.
  if (!LoadFrameDefinition(frame_folder, name, &def)) return ImageStatus::InvalidParameter;
  if (!image.Bitmap()) return ImageStatus::WrongState;
  std::unique_ptr<CBitmap> framed =
      def.kind == 1 ? DrawPieceFrame(def, *image.Bitmap()) : DrawStripFrame(def, *image.Bitmap());
  if (!framed) return def.load_status;
  // The drawing routines read the old bitmap by reference, so it can be given up only now that
  // they have returned.
  image.ReplaceBitmap(std::move(framed));
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
