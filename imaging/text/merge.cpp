/*
 * Lays a second picture over an image, stretched over all of it or drawn at its own size.
 * ApplyMerge turns the name into a path, loads the picture into a local CBaseImage, then asks
 * Place for one offset per axis. A refused path or failed load returns before the image is
 * touched.
 */
#include "imaging/text/merge.h"

#include "imaging/image.h"
#include "imaging/text/confined_path.h"
#include "platform/text.h"

namespace vt4::imaging {
namespace {

// The result may be negative: size 300 in room 200 gives -50 centred and -100 at the end, so the
// picture overhangs the image.
int64_t Place(MergeAlign align, int64_t position, int64_t room, int64_t size) {
  switch (align) {
    case MergeAlign::kStart:
      return 0;
    case MergeAlign::kCentre:
      return (room - size) / 2;
    case MergeAlign::kEnd:
      return room - size;
    case MergeAlign::kByPosition:
      break;
  }
  return position;
}

}  // namespace

ImageStatus ApplyMerge(CBaseImage& image, const std::string& images_folder,
                       const MergePlacement& placement) {
  const std::optional<std::string> path = ConfinedPath(images_folder, placement.file);
  if (!path) return ImageStatus::FileNotFound;
  CBaseImage picture;
  const ImageStatus status = picture.LoadFile(platform::FromUtf8(*path));
  if (status != ImageStatus::Ok) return status;
  if (!image.Bitmap() || !picture.Bitmap()) return ImageStatus::Ok;  // nothing to draw on
  if (placement.fit) {
    image.DrawStretched(picture, static_cast<int>(image.Width()), static_cast<int>(image.Height()),
                        placement.alpha, placement.mode);
    return ImageStatus::Ok;
  }
  const int64_t x = Place(placement.align, placement.x, image.Width(), picture.Width());
  const int64_t y = Place(placement.valign, placement.y, image.Height(), picture.Height());
  image.DrawAt(picture, static_cast<int>(x), static_cast<int>(y), placement.alpha);
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
