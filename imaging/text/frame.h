// Decorative frames described by XML files in the Frame folder.
//   kind 1: one picture cut into eight pieces (corners drawn as they are, edges tiled or
//           stretched), the image shrunk into the opening;
//   kind 2: one picture for landscape and one for portrait images, the image drawn onto a
//           parallelogram of the picture and the picture stretched over it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

class CBaseImage;

enum FramePieceIndex : int {
  kLeftTop,
  kRightTop,
  kRightBottom,
  kLeftBottom,
  kLeftCenter,
  kTopCenter,
  kRightCenter,
  kBottomCenter,
  kPieceCount,
};

struct FramePiece {
  int32_t x = 0, y = 0, width = 0, height = 0;  // in the frame picture
  int32_t drawx = 0, drawy = 0;                 // opening corner (lefttop, rightbottom)
  bool repeat = false;                          // tile along the edge instead of stretching
  std::unique_ptr<imaging::CBitmap> bitmap;     // cut when drawing; null when it cannot be
};

struct FrameStrip {
  std::string src;   // as written
  std::string path;  // Frame folder + "/" + src
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0, x4 = 0, y4 = 0;
};

struct FrameDefinition {
  int kind = 0;                               // 1 pieces, 2 strips
  ImageStatus load_status = ImageStatus::Ok;  // of the last picture load
  std::string picture_path;                   // kind 1
  std::array<FramePiece, kPieceCount> pieces;
  FrameStrip horizontal, vertical;  // kind 2
};

// Reads "<frame_folder>/<name>.xml". False when the name leaves the folder, the file is
// missing or not well-formed, or it has no <frame> root. Entities are never fetched.
bool LoadFrameDefinition(const std::string& frame_folder, std::u16string_view name,
                         FrameDefinition* out);

// The framed picture, the size of |picture|, or null (kind 1 records why in load_status).
std::unique_ptr<imaging::CBitmap> DrawPieceFrame(FrameDefinition& definition,
                                                 const imaging::CBitmap& picture);
std::unique_ptr<imaging::CBitmap> DrawStripFrame(FrameDefinition& definition,
                                                 const imaging::CBitmap& picture);

// The "frame" command on |image|: 2 when the definition cannot be read, a kind-1 picture's
// load status, else 0 (a missing kind-2 picture leaves the image as it was).
ImageStatus ApplyFrame(CBaseImage& image, const std::string& frame_folder,
                       std::u16string_view name);

}  // namespace vt4::imaging
