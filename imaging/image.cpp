// The image object: loading through the codecs, saving by extension or format name, and the
// two drawing operations the commands use.
#include "imaging/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_turn.h"
#include "imaging/codecs/orientation.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "platform/regular_file.h"
#include "platform/uuid_text.h"

namespace vt4::imaging {

// Holds one picture and carries it between encoded bytes and a bitmap. A load clears the old
// picture, then either keeps a JPEG as losslessly turned bytes or settles a decode size, asks for
// admission, decodes and turns the result upright. A save picks the encoder by name and encodes
// into a memory stream; for files, that stream then goes through a temporary name. After a
// successful load the picture is in bitmap_ or in turned_, not in both, so code that needs pixels
// must check which. The planner, admission, turn and conversion settings act during loading and
// must be set before it.
int OpenSourceFile(const std::string& path) { return platform::OpenRegularFile(path); }

CBaseImage::CBaseImage() : id_(platform::NewUuidText()) {}
CBaseImage::~CBaseImage() = default;

// Drops the picture and all that describes it, but keeps the id and the load settings, so the same
// object can load again under the same rules.
void CBaseImage::Clear() {
  bitmap_.reset();
  width_ = height_ = 0;
  properties_.clear();
  exif_.clear();
  source_width_ = source_height_ = 0;
  reduced_ = false;
  turned_.clear();
  source_.clear();
}

// Members are written only after TurnJpeg has succeeded, so a false return leaves the image as it
// was and Load can go on to the ordinary decode. The caller must have checked that lossless_turn_
// is set, since it is dereferenced here without a test.
bool CBaseImage::LoadTurned(const uint8_t* data, size_t size, ImageStatus* status) {
  imaging::JpegTurnRequest request;
  request.turn = *lossless_turn_;
  request.max_pixels = max_source_pixels_;
  request.auto_orient = auto_orient_;
  request.to_srgb = convert_profiles_;
  imaging::SourceInfo info;
  if (imaging::ReadInfo(data, size, &info) != ImageStatus::Ok ||
      info.width * int64_t{info.height} > max_source_pixels_)
    return false;  // the decoder answers for it
  // Counted as the decode it replaces: the coefficients are about as large.
  if (admission_) {
    *status = admission_(info.width * int64_t{info.height});
    // True with a refusal in |status| makes Load return it at once; false would send the refused
    // source on to the decoder.
    if (*status != ImageStatus::Ok) return true;
  }
  imaging::TurnedJpeg turned;
  if (imaging::TurnJpeg(data, size, request, &turned) != ImageStatus::Ok) return false;
  turned_ = std::move(turned.bytes);
  exif_ = std::move(turned.exif);
  properties_ =
      exif_.empty() ? std::vector<PropertyItem>{} : imaging::ParseExif(exif_.data(), exif_.size());
  bitmap_.reset();
  // The size after the turn, while source_width_ and source_height_ take the upright size before
  // it. For a quarter turn of an upright 4000x3000 source that is 3000x4000 here and 4000x3000
  // there.
  width_ = static_cast<uint32_t>(turned.width);
  height_ = static_cast<uint32_t>(turned.height);
  source_width_ = static_cast<uint32_t>(turned.upright_width);
  source_height_ = static_cast<uint32_t>(turned.upright_height);
  reduced_ = false;
  *status = ImageStatus::Ok;
  return true;
}

// Loads the kept source again by the ordinary path, then applies the turn to the bitmap. Load
// already does the upright turn when auto-orienting, so only the requested turn is left, in the
// same order as the lossless way. The turned bytes are given up first: after a failure Turned() is
// false and there is no bitmap.
ImageStatus CBaseImage::DecodeTurned() {
  // Moved to a local because Load reads these bytes while ReplaceBitmap, which it calls, clears
  // source_.
  std::vector<uint8_t> source = std::move(source_);
  const imaging::Turn turn = *lossless_turn_;
  turned_.clear();
  source_.clear();
  const std::optional<imaging::Turn> keep = lossless_turn_;
  // With the turn still set, Load would take the lossless path again and make no bitmap. It is put
  // back before the status is looked at, so later loads keep the setting even after a failure.
  lossless_turn_.reset();
  ImageStatus s = Load(source.data(), source.size(), DecodeHint{});
  lossless_turn_ = keep;
  if (s != ImageStatus::Ok) return s;
  if (turn == imaging::Turn::kNone) return ImageStatus::Ok;
  auto bitmap = imaging::TurnBitmap(*bitmap_, turn);
  if (!bitmap) return ImageStatus::OutOfMemory;
  ReplaceBitmap(std::move(bitmap));
  return ImageStatus::Ok;
}

ImageStatus CBaseImage::SaveTurned(bool jpeg, bool keep_metadata, platform::CByteStream* out,
                                   bool* written) {
  *written = false;
  // |*written| stays false here, which tells the caller to encode the fresh bitmap_ itself.
  if (!jpeg) return DecodeTurned();
  static const std::vector<uint8_t> kNone;
  *written = true;
  return imaging::WriteTurnedJpeg(turned_, keep_metadata ? exif_ : kNone, out);
}

// The shared core of all loads. It does not clear the image itself; its callers do that, except
// DecodeTurned, which removes only the turned state. Members change only once decoding and the
// upright turn have both worked.
ImageStatus CBaseImage::Load(const uint8_t* data, size_t size, const DecodeHint& given) {
  const imaging::Format format = imaging::Sniff(data, size);
  const bool jpeg = format == imaging::Format::Jpeg;
  if (lossless_turn_ && jpeg) {
    ImageStatus s = ImageStatus::Ok;
    if (LoadTurned(data, size, &s)) return s;
  }
  DecodeHint hint = given;
  // Only JPEG and WebP decode at reduced size; headers are cheap to read first.
  const bool plan = planner_ && (jpeg || format == imaging::Format::Webp) && hint.min_width <= 0 &&
                    hint.min_height <= 0;
  imaging::SourceInfo info;
  // An unreadable header is not an error here: planning and admission are skipped, and Decode
  // supplies the status.
  if ((plan || admission_) && imaging::ReadInfo(data, size, &info) == ImageStatus::Ok &&
      info.width > 0 && info.height > 0) {
    if (plan) {
      hint = planner_(info.width, info.height);
      // Turned upright the picture may trade sides, so the hint must hold either way.
      if (auto_orient_) {
        // Asks again with the sides exchanged, because the orientation is not known yet. If the
        // planner wants 300x400 for an upright 3000x4000, the stored 4000x3000 source must keep at
        // least 400 in width and 300 in height, so the minimums are crossed before the larger ones
        // are taken.
        const DecodeHint turned = planner_(info.height, info.width);
        hint.min_width = std::max(hint.min_width, turned.min_height);
        hint.min_height = std::max(hint.min_height, turned.min_width);
        hint.exact_aspect = hint.exact_aspect || turned.exact_aspect;
      }
      // libjpeg rounds a scaled side up: only a scale that divides both sides keeps the aspect,
      // so the hint is narrowed to exactly that scale's size.
      if (jpeg && hint.exact_aspect) {
        const int d =
            imaging::WebpScaleDenominator(info.width, info.height, hint.min_width, hint.min_height);
        // With a 4000x3000 source and d = 4 the hint becomes 1000x750, sizes that the division
        // reaches without a remainder.
        hint.min_width = info.width / d;
        hint.min_height = info.height / d;
      }
    }
    // The size to be admitted. Only JPEG is counted at its reduced size; a WebP is counted in full
    // even when a hint is set. Being 64-bit, the product below cannot overflow.
    int64_t w = info.width, h = info.height;
    if (jpeg) {
      const int d =
          imaging::JpegScaleDenominator(info.width, info.height, hint.min_width, hint.min_height);
      // Rounds up as libjpeg does: 1001 pixels at d = 8 give (1001 + 7) / 8 = 126, where plain
      // division would count 125.
      w = (w + d - 1) / d;
      h = (h + d - 1) / d;
    }
    // A source over the bound is refused by the decoder before it allocates anything.
    if (admission_ && info.width * int64_t{info.height} <= max_source_pixels_)
      if (ImageStatus s = admission_(w * h); s != ImageStatus::Ok) return s;
  }
  imaging::DecodeRequest request;
  request.max_pixels = max_source_pixels_;
  request.min_width = hint.min_width;
  request.min_height = hint.min_height;
  request.to_srgb = convert_profiles_;
  imaging::DecodedImage decoded;
  ImageStatus s = imaging::Decode(data, size, request, &decoded);
  if (s != ImageStatus::Ok) return s;
  if (auto_orient_) {
    const int orientation = imaging::ExifOrientation(decoded.exif);
    // Orientation 1 is already upright, so the bitmap is copied only for larger values. When the
    // sides trade places the source size is swapped with them, otherwise the comparison that sets
    // reduced_ would take a turned picture for a reduced one.
    if (orientation > 1) {
      auto upright = imaging::Upright(*decoded.bitmap, orientation);
      if (!upright) return ImageStatus::OutOfMemory;
      decoded.bitmap = std::move(upright);
      if (imaging::OrientationSwapsSides(orientation))
        std::swap(decoded.info.width, decoded.info.height);
    }
    // The picture now stands as stored: a kept EXIF block must say so.
    if (imaging::ResetExifOrientation(&decoded.exif))
      decoded.properties = imaging::ParseExif(decoded.exif.data(), decoded.exif.size());
  }
  properties_ = std::move(decoded.properties);
  exif_ = std::move(decoded.exif);
  source_width_ = static_cast<uint32_t>(decoded.info.width);
  source_height_ = static_cast<uint32_t>(decoded.info.height);
  ReplaceBitmap(std::move(decoded.bitmap));
  // Must follow ReplaceBitmap, which sets width_ and height_ from the new bitmap and resets
  // reduced_ to false.
  reduced_ = width_ != source_width_ || height_ != source_height_;
  return ImageStatus::Ok;
}

ImageStatus CBaseImage::LoadFile(const std::u16string& path) {
  return LoadFile(path, DecodeHint{});
}

ImageStatus CBaseImage::LoadFile(const std::u16string& path, const DecodeHint& hint) {
  // Cleared before reading, so a file that cannot be read leaves an empty image and not the
  // previous picture.
  Clear();
  imaging::CFileBytes file;
  ImageStatus s = file.Read(platform::ToUtf8(path), imaging::MaxFileBytes(max_source_pixels_));
  if (s != ImageStatus::Ok) return s;
  s = Load(file.Data(), file.Size(), hint);
  // Released only after Load, which reads from the file's buffer. Turned() can only come from this
  // load, as Clear has emptied turned_.
  if (Turned()) source_ = file.Release();  // for a save in another format
  return s;
}

ImageStatus CBaseImage::LoadMemory(const void* bytes, size_t count) {
  return LoadMemory(bytes, count, DecodeHint{});
}

ImageStatus CBaseImage::LoadMemory(const void* bytes, size_t count, const DecodeHint& hint) {
  Clear();
  // Null is refused only together with a non-zero count; null with zero bytes goes on to Load,
  // which decides the status.
  if (!bytes && count) return ImageStatus::GenericError;
  const ImageStatus s = Load(static_cast<const uint8_t*>(bytes), count, hint);
  // The bytes belong to the caller and may be gone by the time of the save, so they are copied.
  if (Turned())
    source_.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
  return s;
}

ImageStatus CBaseImage::CreateCanvas(int width, int height, uint32_t argb) {
  Clear();
  if (width <= 0 || height <= 0) return ImageStatus::InvalidParameter;
  // Four bytes a pixel may take at most 2^31 bytes: 23170x23170 needs 2147395600 and passes,
  // 23171x23171 needs 2147580964 and is refused. The casts keep the product from overflowing int.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > (uint64_t{1} << 31))
    return ImageStatus::InvalidParameter;
  auto bmp = CBitmap::Create(width, height);
  if (!bmp) return ImageStatus::OutOfMemory;
  imaging::Fill(*bmp, argb);
  ReplaceBitmap(std::move(bmp));
  return ImageStatus::Ok;
}

// The one place where a bitmap is installed, so the sizes always match it. Null is accepted and
// gives a size of 0x0. Properties, EXIF and source size stay, since they describe the source and
// not the bitmap.
void CBaseImage::ReplaceBitmap(std::unique_ptr<CBitmap> bitmap) {
  bitmap_ = std::move(bitmap);
  reduced_ = false;
  turned_.clear();  // a bitmap of its own: the turned source no longer is the picture
  source_.clear();
  width_ = bitmap_ ? static_cast<uint32_t>(bitmap_->Width()) : 0;
  height_ = bitmap_ ? static_cast<uint32_t>(bitmap_->Height()) : 0;
}

namespace {

enum class Target { None, Jpeg, Png, Bmp, Webp, Avif };

// Format names a stream save takes (lower case) and the name results are written under.
struct TargetName {
  std::u16string_view name;
  Target target;
  std::u16string_view canonical;
};
constexpr TargetName kTargetNames[] = {
    {u"jpg", Target::Jpeg, u"jpg"},   {u"jpeg", Target::Jpeg, u"jpg"},
    {u"png", Target::Png, u"png"},    {u"bmp", Target::Bmp, u"bmp"},
    {u"webp", Target::Webp, u"webp"}, {u"avif", Target::Avif, u"avif"},
};

const TargetName* FindTarget(std::u16string_view lower_name) {
  for (const TargetName& t : kTargetNames)
    if (t.name == lower_name) return &t;
  return nullptr;
}

// Only JPEG receives the EXIF block, and PNG and BMP ignore the quality as well. A caller that
// wants no metadata passes an empty vector.
ImageStatus Encode(const CBitmap& bitmap, Target t, int32_t quality,
                   const std::vector<uint8_t>& exif, const EncodeOptions& options,
                   platform::CByteStream* out) {
  switch (t) {
    case Target::Jpeg:
      return imaging::EncodeJpeg(bitmap, quality, exif, out);
    case Target::Png:
      return imaging::EncodePng(bitmap, out);
    case Target::Bmp:
      return imaging::EncodeBmp(bitmap, out);
    case Target::Webp:
      return imaging::EncodeWebp(bitmap, {quality, options.lossless, options.webp_threads > 1},
                                 out);
    case Target::Avif:
      return imaging::EncodeAvif(
          bitmap, {quality, options.avif_speed, options.avif_threads, options.max_avif_pixels},
          out);
    case Target::None:
      break;
  }
  return ImageStatus::InvalidParameter;
}

// The extension of a path's last component, dot included, as the Windows path splitter finds
// it; false when the name or extension exceed its 260-unit buffers.
bool SplitExtension(std::u16string_view path, std::u16string* ext) {
  const size_t slash = path.find_last_of(u"/\\");
  std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  // The last dot counts: "a.tar.gz" gives ".gz", ".png" is all extension, and "dir.x/name" gives
  // none because the folder was cut off first.
  const size_t dot = name.rfind(u'.');
  std::u16string_view e =
      dot == std::u16string_view::npos ? std::u16string_view{} : name.substr(dot);
  if (name.size() - e.size() > 260 || e.size() > 260) return false;
  *ext = platform::LowerAscii(e);
  return true;
}

// The encoder a file name's extension selects.
ImageStatus TargetOfName(std::u16string_view path, Target* t) {
  std::u16string ext;
  if (!SplitExtension(path, &ext)) return ImageStatus::InvalidParameter;
  // The empty case is tested first because substr(1) on an empty view throws. A bare "." leaves an
  // empty name, which matches no entry.
  const TargetName* found = ext.empty() ? nullptr : FindTarget(std::u16string_view(ext).substr(1));
  if (!found) return ImageStatus::InvalidParameter;
  *t = found->target;
  return ImageStatus::Ok;
}

// A write may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is retried; a result of zero counts as failure, or the loop might never end.
bool WriteAll(int fd, const uint8_t* d, size_t left) {
  while (left) {
    const ssize_t n = ::write(fd, d, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// |bytes| as |name| in |dir_fd|: written to a fresh temporary name first, then renamed over
// the name, which replaces the directory entry and never follows it.
ImageStatus ReplaceFileAt(int dir_fd, const std::string& name, const platform::CByteStream& bytes) {
  // Keeps the name to a single component inside |dir_fd|. A NUL would cut the name short at
  // c_str(), so a different file than the one checked would be written.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return ImageStatus::InvalidParameter;
  struct stat old;
  const bool replacing = fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && !S_ISREG(old.st_mode)) return ImageStatus::AccessDenied;
  const std::string temp = ".vt4-" + platform::ToUtf8(platform::NewUuidText()) + ".tmp";
  // A picture that replaces another keeps its permission bits (never set-id ones).
  const mode_t mode = replacing ? (old.st_mode & 0777) : 0644;
  // O_EXCL makes the open fail if the temporary name exists, so no other file is overwritten.
  const int fd =
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return ImageStatus::Win32Error;
  bool ok = WriteAll(fd, bytes.Data(), bytes.Size());
  // The process umask may have removed bits from |mode| at creation, so the old file's bits are
  // set again explicitly. A new file keeps what the umask left.
  if (ok && replacing) ok = fchmod(fd, mode) == 0;
  // close stands first in the expression so that it also runs after a failed write; its own error
  // counts as a failed save.
  ok = (::close(fd) == 0) && ok;
  if (ok) {
    // Looked at again just before the rename: a link put in its place meanwhile is replaced,
    // not followed, but refusing keeps the rule simple to state.
    struct stat now;
    if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode)) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return ImageStatus::AccessDenied;
    }
    ok = ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0;
  }
  if (!ok) {
    ::unlinkat(dir_fd, temp.c_str(), 0);  // never leave a half-written picture behind
    return ImageStatus::Win32Error;
  }
  return ImageStatus::Ok;
}

}  // namespace

std::u16string OutputFormatOfPath(std::u16string_view path) {
  std::u16string ext;
  if (!SplitExtension(path, &ext) || ext.empty()) return {};
  return OutputFormatOfName(std::u16string_view(ext).substr(1));
}

std::u16string OutputFormatOfName(std::u16string_view format) {
  const TargetName* found = FindTarget(platform::LowerAscii(format));
  return found ? std::u16string(found->canonical) : std::u16string();
}

ImageStatus CBaseImage::SaveFile(const std::u16string& path, int32_t quality, bool keep_metadata,
                                 const EncodeOptions& options) {
  if (!bitmap_ && !Turned()) return ImageStatus::WrongState;
  Target t = Target::None;
  // Checked before the folder is opened, so an unsupported extension is reported as
  // InvalidParameter even when the folder does not exist.
  if (ImageStatus s = TargetOfName(path, &t); s != ImageStatus::Ok) return s;
  const std::string p = platform::ToUtf8(path);
  const size_t slash = p.rfind('/');
  // "x.png" gives ".", "/x.png" gives "/" and "/a/x.png" gives "/a".
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : p.substr(0, slash));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ImageStatus::Win32Error;
  const ImageStatus s = SaveFileAt(dir, p.substr(slash == std::string::npos ? 0 : slash + 1),
                                   quality, keep_metadata, options);
  ::close(dir);
  return s;
}

ImageStatus CBaseImage::SaveFileAt(int dir_fd, const std::string& name, int32_t quality,
                                   bool keep_metadata, const EncodeOptions& options) {
  if (!bitmap_ && !Turned()) return ImageStatus::WrongState;
  Target t = Target::None;
  if (ImageStatus s = TargetOfName(platform::FromUtf8(name), &t); s != ImageStatus::Ok) return s;
  // The whole picture is encoded in memory before the folder is touched, so a failed encode leaves
  // an existing file as it was.
  platform::CByteStream bytes;
  bool written = false;
  if (Turned())
    if (ImageStatus s = SaveTurned(t == Target::Jpeg, keep_metadata, &bytes, &written);
        s != ImageStatus::Ok)
      return s;
  // Reached with a bitmap in either case: the image had one from the start, or SaveTurned has just
  // made it for a format other than JPEG.
  if (!written) {
    static const std::vector<uint8_t> kNone;
    ImageStatus s = Encode(*bitmap_, t, quality, keep_metadata ? exif_ : kNone, options, &bytes);
    if (s != ImageStatus::Ok) return s;
  }
  return ReplaceFileAt(dir_fd, name, bytes);
}

ImageStatus CBaseImage::SaveStream(std::u16string_view format, int32_t quality, bool keep_metadata,
                                   platform::CByteStream* out, const EncodeOptions& options) {
  if (!bitmap_ && !Turned()) return ImageStatus::WrongState;
  if (!out) return ImageStatus::InvalidParameter;
  const TargetName* found = FindTarget(platform::LowerAscii(format));
  if (!found) return ImageStatus::InvalidParameter;
  if (Turned()) {
    bool written = false;
    ImageStatus s = SaveTurned(found->target == Target::Jpeg, keep_metadata, out, &written);
    if (s != ImageStatus::Ok || written) return s;
  }
  static const std::vector<uint8_t> kNone;
  return Encode(*bitmap_, found->target, quality, keep_metadata ? exif_ : kNone, options, out);
}

void CBaseImage::DrawAt(const CBaseImage& source, int x, int y, int alpha) {
  // Nothing is drawn when either side has no bitmap, which includes an image held as turned bytes.
  if (!bitmap_ || !source.bitmap_) return;
  if (&source == this) {  // drawing an image onto itself reads a copy
    auto copy = bitmap_->Clone();
    if (copy) imaging::DrawAt(*bitmap_, *copy, x, y, alpha);
    return;
  }
  imaging::DrawAt(*bitmap_, *source.bitmap_, x, y, alpha);
}

void CBaseImage::DrawStretched(const CBaseImage& source, int width, int height, int alpha,
                               int mode) {
  if (!bitmap_ || !source.bitmap_) return;
  imaging::DrawOptions o;
  o.mode = imaging::ClampMode(mode);
  o.alpha = alpha;
  const imaging::RectF dst{0, 0, static_cast<float>(width), static_cast<float>(height)};
  // As in DrawAt, the source pixels would otherwise be overwritten while they are still being
  // read.
  if (&source == this) {
    auto copy = bitmap_->Clone();
    if (copy) imaging::DrawStretched(*bitmap_, *copy, dst, o);
    return;
  }
  imaging::DrawStretched(*bitmap_, *source.bitmap_, dst, o);
}

// Compares the MIME type exactly, so upper case does not match. The index is the position in the
// table, so reordering entries changes what callers get; |class_id| is left untouched when nothing
// matches.
int CBaseImage::FindEncoder(std::u16string_view mime, std::u16string* class_id) {
  struct Encoder {
    std::u16string_view mime;
    std::u16string_view id;
  };
  static constexpr Encoder kEncoders[] = {
      {u"image/bmp", u"6f1c3a50-4b7e-4d2a-9c11-0b5e0a4d7b01"},
      {u"image/jpeg", u"6f1c3a51-4b7e-4d2a-9c11-0b5e0a4d7b01"},
      {u"image/png", u"6f1c3a54-4b7e-4d2a-9c11-0b5e0a4d7b01"},
      {u"image/webp", u"6f1c3a55-4b7e-4d2a-9c11-0b5e0a4d7b01"},
      {u"image/avif", u"6f1c3a56-4b7e-4d2a-9c11-0b5e0a4d7b01"},
  };
  for (size_t i = 0; i < std::size(kEncoders); ++i) {
    if (kEncoders[i].mime == mime) {
      if (class_id) *class_id = std::u16string(kEncoders[i].id);
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace vt4::imaging
