// The image object: loading through the codecs, saving by extension or format name, and the
// two drawing operations the commands use.
#include "imaging/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "imaging/codecs/codec.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "platform/uuid_text.h"

namespace Vt4Image {

using Vt4Raster::CBitmap;

CBaseImage::CBaseImage() : id_(vt4::NewUuidText()) {}
CBaseImage::~CBaseImage() = default;

void CBaseImage::Clear() {
  bitmap_.reset();
  width_ = height_ = 0;
  properties_.clear();
  exif_.clear();
  source_width_ = source_height_ = 0;
}

ImageStatus CBaseImage::Load(const uint8_t* data, size_t size, const DecodeHint& hint) {
  Vt4Codec::DecodeRequest request;
  request.max_pixels = max_source_pixels_;
  request.min_width = hint.min_width;
  request.min_height = hint.min_height;
  Vt4Codec::DecodedImage decoded;
  ImageStatus s = Vt4Codec::Decode(data, size, request, &decoded);
  if (s != ImageStatus::Ok) return s;
  properties_ = std::move(decoded.properties);
  exif_ = std::move(decoded.exif);
  source_width_ = static_cast<uint32_t>(decoded.info.width);
  source_height_ = static_cast<uint32_t>(decoded.info.height);
  ReplaceBitmap(std::move(decoded.bitmap));
  return ImageStatus::Ok;
}

ImageStatus CBaseImage::LoadFile(const std::u16string& path) {
  return LoadFile(path, DecodeHint{});
}

ImageStatus CBaseImage::LoadFile(const std::u16string& path, const DecodeHint& hint) {
  Clear();
  Vt4Codec::CFileBytes file;
  ImageStatus s = file.Read(vt4::ToUtf8(path), Vt4Codec::MaxFileBytes(max_source_pixels_));
  if (s != ImageStatus::Ok) return s;
  return Load(file.Data(), file.Size(), hint);
}

ImageStatus CBaseImage::LoadMemory(const void* bytes, size_t count) {
  return LoadMemory(bytes, count, DecodeHint{});
}

ImageStatus CBaseImage::LoadMemory(const void* bytes, size_t count, const DecodeHint& hint) {
  Clear();
  if (!bytes && count) return ImageStatus::GenericError;
  return Load(static_cast<const uint8_t*>(bytes), count, hint);
}

ImageStatus CBaseImage::CreateCanvas(int width, int height, uint32_t argb) {
  Clear();
  if (width <= 0 || height <= 0) return ImageStatus::InvalidParameter;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > (uint64_t{1} << 31))
    return ImageStatus::InvalidParameter;
  auto bmp = CBitmap::Create(width, height);
  if (!bmp) return ImageStatus::OutOfMemory;
  Vt4Raster::Fill(*bmp, argb);
  ReplaceBitmap(std::move(bmp));
  return ImageStatus::Ok;
}

void CBaseImage::ReplaceBitmap(std::unique_ptr<CBitmap> bitmap) {
  bitmap_ = std::move(bitmap);
  width_ = bitmap_ ? static_cast<uint32_t>(bitmap_->Width()) : 0;
  height_ = bitmap_ ? static_cast<uint32_t>(bitmap_->Height()) : 0;
}

namespace {

enum class Target { None, Jpeg, Png, Bmp };

ImageStatus Encode(const CBitmap& bitmap, Target t, int32_t quality,
                   const std::vector<uint8_t>& exif, vt4::CByteStream* out) {
  static const std::vector<uint8_t> kNone;
  switch (t) {
    case Target::Jpeg:
      return Vt4Codec::EncodeJpeg(bitmap, quality, exif, out);
    case Target::Png:
      return Vt4Codec::EncodePng(bitmap, out);
    case Target::Bmp:
      return Vt4Codec::EncodeBmp(bitmap, out);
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
  const size_t dot = name.rfind(u'.');
  std::u16string_view e =
      dot == std::u16string_view::npos ? std::u16string_view{} : name.substr(dot);
  if (name.size() - e.size() > 260 || e.size() > 260) return false;
  *ext = vt4::LowerAscii(e);
  return true;
}

}  // namespace

ImageStatus CBaseImage::SaveFile(const std::u16string& path, int32_t quality, bool keep_metadata) {
  if (!bitmap_) return ImageStatus::WrongState;
  std::u16string ext;
  if (!SplitExtension(path, &ext)) return ImageStatus::InvalidParameter;
  Target t = Target::None;
  if (ext == u".jpg" || ext == u".jpeg")
    t = Target::Jpeg;
  else if (ext == u".png")
    t = Target::Png;
  else if (ext == u".bmp")
    t = Target::Bmp;
  else
    return ImageStatus::InvalidParameter;
  vt4::CByteStream bytes;
  static const std::vector<uint8_t> kNone;
  ImageStatus s = Encode(*bitmap_, t, quality, keep_metadata ? exif_ : kNone, &bytes);
  if (s != ImageStatus::Ok) return s;
  const std::string p = vt4::ToUtf8(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ImageStatus::Win32Error;
  const uint8_t* d = bytes.Data();
  size_t left = bytes.Size();
  while (left) {
    ssize_t n = ::write(fd, d, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(p.c_str());  // never leave a half-written picture behind
      return ImageStatus::Win32Error;
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(p.c_str());
    return ImageStatus::Win32Error;
  }
  return ImageStatus::Ok;
}

ImageStatus CBaseImage::SaveStream(std::u16string_view format, int32_t quality, bool keep_metadata,
                                   vt4::CByteStream* out) {
  if (!bitmap_) return ImageStatus::WrongState;
  if (!out) return ImageStatus::InvalidParameter;
  const std::u16string f = vt4::LowerAscii(format);
  Target t = Target::None;
  if (f == u"jpg" || f == u"jpeg")
    t = Target::Jpeg;
  else if (f == u"png")
    t = Target::Png;
  else if (f == u"bmp")
    t = Target::Bmp;
  else
    return ImageStatus::InvalidParameter;
  static const std::vector<uint8_t> kNone;
  return Encode(*bitmap_, t, quality, keep_metadata ? exif_ : kNone, out);
}

void CBaseImage::DrawAt(const CBaseImage& source, int x, int y, int alpha) {
  if (!bitmap_ || !source.bitmap_) return;
  if (&source == this) {  // drawing an image onto itself reads a copy
    auto copy = bitmap_->Clone();
    if (copy) Vt4Raster::DrawAt(*bitmap_, *copy, x, y, alpha);
    return;
  }
  Vt4Raster::DrawAt(*bitmap_, *source.bitmap_, x, y, alpha);
}

void CBaseImage::DrawStretched(const CBaseImage& source, int width, int height, int alpha,
                               int mode) {
  if (!bitmap_ || !source.bitmap_) return;
  Vt4Raster::DrawOptions o;
  o.mode = Vt4Raster::ClampMode(mode);
  o.alpha = alpha;
  const Vt4Raster::RectF dst{0, 0, static_cast<float>(width), static_cast<float>(height)};
  if (&source == this) {
    auto copy = bitmap_->Clone();
    if (copy) Vt4Raster::DrawStretched(*bitmap_, *copy, dst, o);
    return;
  }
  Vt4Raster::DrawStretched(*bitmap_, *source.bitmap_, dst, o);
}

int CBaseImage::FindEncoder(std::u16string_view mime, std::u16string* class_id) {
  struct Encoder {
    std::u16string_view mime;
    std::u16string_view id;
  };
  static constexpr Encoder kEncoders[] = {
      {u"image/bmp", u"6f1c3a50-4b7e-4d2a-9c11-0b5e0a4d7b01"},
      {u"image/jpeg", u"6f1c3a51-4b7e-4d2a-9c11-0b5e0a4d7b01"},
      {u"image/png", u"6f1c3a54-4b7e-4d2a-9c11-0b5e0a4d7b01"},
  };
  for (size_t i = 0; i < std::size(kEncoders); ++i) {
    if (kEncoders[i].mime == mime) {
      if (class_id) *class_id = std::u16string(kEncoders[i].id);
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace Vt4Image
