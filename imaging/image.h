// The one in-memory image every request works on: an id, the working bitmap (32-bit
// non-premultiplied ARGB) and the metadata items of its source.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "language/engine_limits.h"
#include "imaging/codecs/orientation.h"
#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::platform {
class CByteStream;
}  // namespace vt4::platform

namespace vt4::imaging {

// One metadata item of the source (an EXIF entry), kept in stored order.
struct PropertyItem {
  uint32_t id = 0;
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

// A size hint for loading: the decoder may deliver the source reduced (JPEG, opaque WebP: by
// 1/2, 1/4 or 1/8) as long as it stays at least this large in every dimension that is given
// (> 0). The default asks for the full size.
struct DecodeHint {
  int min_width = 0;
  int min_height = 0;
  // The reduction must divide both sides, so the reduced picture keeps the aspect exactly: for
  // commands that size from the bitmap at hand (a fit into a box).
  bool exact_aspect = false;
};

// Chooses the hint once the source's full size is known (from its header, before decoding).
using HintPlanner = std::function<DecodeHint(int source_width, int source_height)>;
// Asked before a decode allocates, with the pixels of the bitmap it will make: a status other
// than Ok refuses the load with that status.
using LoadAdmission = std::function<ImageStatus(int64_t pixels)>;

// Opens a picture for reading. Only a regular file is taken: the file is opened without
// blocking (a FIFO or a device would hold the thread in open() or read()) and without
// becoming a controlling terminal, checked with fstat, then switched back to blocking reads.
// The descriptor, or -errno: -ENOENT also for anything that is not a regular file, so callers
// answer it as a missing file. Every source and every picture a command loads comes through
// here.
int OpenSourceFile(const std::string& path);

// What the newer encoders need beyond quality and metadata; the defaults are the settings'.
struct EncodeOptions {
  bool lossless = false;  // WebP: keep every pixel exactly
  int webp_threads = 1;   // above 1: libwebp's second thread (cwebp -mt), same bytes
  int avif_speed = language::kDefaultAvifSpeed;
  int avif_threads = language::kDefaultAvifThreads;
  int64_t max_avif_pixels = 0;  // larger AVIF results are refused (InvalidParameter); 0: none
};

// The output format a save picks, by a path's extension or by a format name: "jpg", "png",
// "bmp", "webp", "avif", or empty when it would be refused.
std::u16string OutputFormatOfPath(std::u16string_view path);
std::u16string OutputFormatOfName(std::u16string_view format);

class CBaseImage {
 public:
  CBaseImage();  // fresh UUID id, no bitmap
  virtual ~CBaseImage();
  CBaseImage(const CBaseImage&) = delete;
  CBaseImage& operator=(const CBaseImage&) = delete;

  const std::u16string& Id() const { return id_; }
  imaging::CBitmap* Bitmap() { return bitmap_.get(); }
  const imaging::CBitmap* Bitmap() const { return bitmap_.get(); }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  const std::vector<PropertyItem>& Properties() const { return properties_; }

  // Sources above this many pixels are refused with OutOfMemory before any large allocation.
  void SetMaxSourcePixels(int64_t max_pixels) { max_source_pixels_ = max_pixels; }

  ImageStatus LoadFile(const std::u16string& path);
  ImageStatus LoadMemory(const void* bytes, size_t count);
  ImageStatus LoadFile(const std::u16string& path, const DecodeHint& hint);
  ImageStatus LoadMemory(const void* bytes, size_t count, const DecodeHint& hint);
  // Every later load without an explicit hint asks |planner| for one (shrink-on-load for the
  // commands that will run); an empty planner loads at full size again.
  void SetHintPlanner(HintPlanner planner) { planner_ = std::move(planner); }
  // Every later load turns the source upright by its EXIF orientation (1..8; other values
  // leave it as stored) and sets the tag to 1, before any command sees the bitmap.
  void SetAutoOrient(bool on) { auto_orient_ = on; }
  // Every later load converts the source to sRGB by its embedded colour profile (RGB, or CMYK
  // in JPEG); without a usable profile the pixels stay as stored.
  void SetConvertProfiles(bool on) { convert_profiles_ = on; }
  // Every later load of a JPEG is turned by |turn| (after the upright turn when auto-orienting)
  // in the DCT domain instead of being decoded, when that gives what decoding would: see
  // vt4::imaging::TurnJpeg. Then Turned() holds, there is no bitmap, the commands that make up
  // |turn| must not run, and a JPEG save writes the turned source whatever its quality (EXIF
  // only with keep-metadata); a save in another format decodes the source and turns the bitmap
  // instead. nullopt (the default) decodes every source.
  void SetLosslessTurn(std::optional<imaging::Turn> turn) { lossless_turn_ = turn; }
  bool Turned() const { return !turned_.empty(); }
  // Every later load asks |admission| first (a bound on the pixels of concurrent requests).
  void SetLoadAdmission(LoadAdmission admission) { admission_ = std::move(admission); }
  // True while the bitmap is the source decoded at reduced size and no operation has replaced
  // it: the first command must then size its result from SourceWidth/SourceHeight.
  bool Reduced() const { return reduced_; }
  // Full size of the last loaded source (the bitmap may be smaller after a size hint).
  uint32_t SourceWidth() const { return source_width_; }
  uint32_t SourceHeight() const { return source_height_; }
  // The source's EXIF block as stored ("Exif\0\0" + TIFF data); written back into JPEG
  // results with keep-metadata. Empty when the source had none.
  const std::vector<uint8_t>& ExifBlock() const { return exif_; }
  ImageStatus CreateCanvas(int width, int height, uint32_t argb);
  // Writes through a temporary file in the same folder renamed into place, so no reader sees
  // half a picture. A last component that is a symbolic link or not a regular file is never
  // written through: AccessDenied, and it stays as it was.
  ImageStatus SaveFile(const std::u16string& path, int32_t quality, bool keep_metadata,
                       const EncodeOptions& options = {});
  // The same into the open folder |dir_fd| under |name| (one path component, UTF-8).
  ImageStatus SaveFileAt(int dir_fd, const std::string& name, int32_t quality, bool keep_metadata,
                         const EncodeOptions& options = {});
  ImageStatus SaveStream(std::u16string_view format, int32_t quality, bool keep_metadata,
                         platform::CByteStream* out, const EncodeOptions& options = {});
  void ReplaceBitmap(std::unique_ptr<imaging::CBitmap> bitmap);
  void DrawAt(const CBaseImage& source, int x, int y, int alpha);
  void DrawStretched(const CBaseImage& source, int width, int height, int alpha, int mode);

  // The encoders by exact MIME type ("image/bmp", "image/jpeg", "image/png", "image/webp",
  // "image/avif"): index or -1, and
  // the encoder's class id (UUID text) when found.
  static int FindEncoder(std::u16string_view mime, std::u16string* class_id = nullptr);

 private:
  std::u16string id_;
  std::unique_ptr<imaging::CBitmap> bitmap_;
  uint32_t width_ = 0, height_ = 0;
  std::vector<PropertyItem> properties_;
  int64_t max_source_pixels_ = language::kDefaultMaxSourcePixels;
  std::vector<uint8_t> exif_;
  uint32_t source_width_ = 0, source_height_ = 0;
  HintPlanner planner_;
  LoadAdmission admission_;
  bool reduced_ = false;
  bool auto_orient_ = false;
  bool convert_profiles_ = false;
  std::optional<imaging::Turn> lossless_turn_;
  std::vector<uint8_t> turned_;  // the source turned losslessly, while Turned()
  std::vector<uint8_t> source_;  // and the source it came from

  ImageStatus Load(const uint8_t* data, size_t size, const DecodeHint& hint);
  // True when the load ends here with |status|: Ok (held turned) or the admission's refusal;
  // false: decode the source.
  bool LoadTurned(const uint8_t* data, size_t size, ImageStatus* status);
  // Makes the bitmap a turned source would have had without the shortcut.
  ImageStatus DecodeTurned();
  // Before a save while Turned(): a JPEG target gets the turned source in |out| (|*written|),
  // any other the bitmap made from it.
  ImageStatus SaveTurned(bool jpeg, bool keep_metadata, platform::CByteStream* out, bool* written);
  void Clear();
};

}  // namespace vt4::imaging
