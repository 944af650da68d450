// Format detection, dispatch, file mapping and EXIF parsing.
#include "imaging/codecs/codec.h"
#include "imaging/codecs/icc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <libexif/exif-data.h>

namespace vt4::imaging {

// Each test checks |n| before it touches the bytes, so short or empty input falls through to
// Unknown.
Format Sniff(const uint8_t* d, size_t n) {
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::Jpeg;
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return Format::Bmp;
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0))
    return Format::Gif;
  // Classic TIFF and BigTIFF ("+" in place of 42).
  if (n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0 ||
                 std::memcmp(d, "II+\0", 4) == 0 || std::memcmp(d, "MM\0+", 4) == 0))
    return Format::Tiff;
  if (n >= 16 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0)
    return Format::Webp;
  // ISO media file whose ftyp box names an AVIF brand (major or compatible).
  if (n >= 16 && std::memcmp(d + 4, "ftyp", 4) == 0) {
    // The box's big-endian length comes from the file, so it is capped at |n| to keep the brand
    // scan inside the buffer.
    const size_t box =
        std::min<size_t>(n, (uint32_t{d[0]} << 24) | (d[1] << 16) | (d[2] << 8) | d[3]);
    // The major brand is at 8 and compatible brands start at 16; the four bytes at 12 are the
    // minor version, not a brand. A 28-byte box is therefore tested at 8, 16, 20 and 24.
    for (size_t at = 8; at + 4 <= box; at += 4)
      if (at != 12 && (std::memcmp(d + at, "avif", 4) == 0 || std::memcmp(d + at, "avis", 4) == 0))
        return Format::Avif;
  }
  return Format::Unknown;
}

namespace {
// The top byte is widened to unsigned before the shift by 24; as a promoted int, a value of 0x80
// or more would reach the sign bit.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24));
}
}  // namespace

// Only the branch for the sniffed format fills in the size. The format itself is set first, so it
// can be known even when the status is a failure.
ImageStatus ReadInfo(const uint8_t* data, size_t size, SourceInfo* info) {
  *info = SourceInfo{};
  info->format = Sniff(data, size);
  switch (info->format) {
    case Format::Jpeg:
      return ReadJpegInfo(data, size, info);
    case Format::Png:
      // The 8-byte signature and the chunk's 4-byte length put the IHDR type at 12, the width at
      // 16 and the height at 20, hence the minimum of 24 bytes.
      if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return ImageStatus::UnknownImageFormat;
      // PNG sides are unsigned 32-bit values; capping them keeps a huge claim from turning
      // negative in an int.
      info->width = static_cast<int>(std::min<uint32_t>(Be32(data + 16), 0x7FFFFFFF));
      info->height = static_cast<int>(std::min<uint32_t>(Be32(data + 20), 0x7FFFFFFF));
      return ImageStatus::Ok;
    case Format::Bmp: {
      if (size < 26) return ImageStatus::UnknownImageFormat;
      const uint32_t hs = static_cast<uint32_t>(Le32(data + 14));
      // The 12-byte header stores 16-bit sides, the longer ones 32-bit sides.
      if (hs == 12) {
        info->width = data[18] | (data[19] << 8);
        info->height = data[20] | (data[21] << 8);
      } else {
        // A negative height marks top-down rows, and only its magnitude is reported. In 64 bits
        // even -2147483648 can be negated; the result, 2147483648, is then capped to 2147483647.
        int64_t h = Le32(data + 22);
        info->width = Le32(data + 18);
        info->height = static_cast<int>(std::min<int64_t>(h < 0 ? -h : h, 0x7FFFFFFF));
      }
      return ImageStatus::Ok;
    }
    case Format::Gif:
      if (size < 10) return ImageStatus::UnknownImageFormat;
      info->width = data[6] | (data[7] << 8);
      info->height = data[8] | (data[9] << 8);
      return ImageStatus::Ok;
    case Format::Tiff: {
      // The size needs the directory; decode the header fully only when asked to decode.
      DecodedImage tmp;
      DecodeRequest probe;
      probe.max_pixels = 0;  // refuse before the pixels: only the size is wanted
      ImageStatus s = DecodeTiff(data, size, probe, &tmp);
      // Other failures are not errors here: with a bound of 0, CheckSize answers OutOfMemory for
      // every positive size, and the size is then taken from |tmp|.
      if (s == ImageStatus::UnknownImageFormat) return s;
      *info = tmp.info;
      return ImageStatus::Ok;
    }
    case Format::Webp:
      return ReadWebpInfo(data, size, info);
    case Format::Avif:
      return ReadAvifInfo(data, size, info);
    case Format::Unknown:
      break;
  }
  return ImageStatus::UnknownImageFormat;
}

// Clears |out|, lets the sniffed format pick the decoder, then applies the steps common to all
// formats: metadata bounds, optional colour conversion and EXIF parsing.
ImageStatus Decode(const uint8_t* data, size_t size, const DecodeRequest& request,
                   DecodedImage* out) {
  *out = DecodedImage{};
  ImageStatus s = ImageStatus::UnknownImageFormat;
  switch (Sniff(data, size)) {
    case Format::Jpeg:
      s = DecodeJpeg(data, size, request, out);
      break;
    case Format::Png:
      s = DecodePng(data, size, request, out);
      break;
    case Format::Bmp:
      s = DecodeBmp(data, size, request, out);
      break;
    case Format::Gif:
      s = DecodeGif(data, size, request, out);
      break;
    case Format::Tiff:
      s = DecodeTiff(data, size, request, out);
      break;
    case Format::Webp:
      s = DecodeWebp(data, size, request, out);
      break;
    case Format::Avif:
      s = DecodeAvif(data, size, request, out);
      break;
    case Format::Unknown:
      break;
  }
  if (s != ImageStatus::Ok) {
    // A failed decode never hands out a partial bitmap, though the header information gathered so
    // far stays in |out|.
    out->bitmap.reset();
    return s;
  }
  // An oversized profile costs only the profile, not the picture. This has to precede the
  // conversion, which would otherwise parse it.
  if (static_cast<int64_t>(out->icc.size()) > request.max_metadata_bytes) out->icc.clear();
  // The profile is dropped only after a successful conversion; otherwise the pixels are still in
  // its colours and callers need it to interpret them.
  if (request.to_srgb && !out->icc.empty() &&
      ConvertRgbToSrgb(out->icc.data(), out->icc.size(), out->bitmap.get()))
    out->icc.clear();
  // The EXIF parser allocates by the entries' counts: its input is held to the metadata bound.
  if (static_cast<int64_t>(out->exif.size()) > request.max_metadata_bytes) out->exif.clear();
  if (!out->exif.empty()) out->properties = ParseExif(out->exif.data(), out->exif.size());
  return ImageStatus::Ok;
}

// Earlier contents are discarded first, so after any failure the object is empty. An empty file is
// no failure here: it gives Ok with zero bytes.
ImageStatus CFileBytes::Read(const std::string& path, uint64_t max_bytes) {
  bytes_.clear();
  const int fd = imaging::OpenSourceFile(path);
  if (fd < 0) return ImageStatus::FileNotFound;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return ImageStatus::FileNotFound;
  }
  // Checked before the buffer is allocated, so a huge file costs no memory; a file of exactly
  // |max_bytes| is accepted.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return ImageStatus::OutOfMemory;
  }
  ImageStatus status = ImageStatus::Ok;
  // Catching the exception here turns it into a status and lets control reach the close below, so
  // the descriptor does not leak.
  try {
    bytes_.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    status = ImageStatus::OutOfMemory;
  }
  size_t got = 0;
  // One read may deliver less than asked, so the loop goes on until the buffer is full or the file
  // ends. An interrupted call is repeated, and bytes appended after fstat are not read.
  while (status == ImageStatus::Ok && got < bytes_.size()) {
    const ssize_t n = ::read(fd, bytes_.data() + got, bytes_.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = ImageStatus::FileNotFound;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes_.resize(got);  // a file that shrank meanwhile decodes as far as it goes
  // After a read error the bytes already received are thrown away, so that a fragment is not taken
  // for the file.
  if (status != ImageStatus::Ok) bytes_.clear();
  return status;
}

// Copies the entries out of libexif's tree into items that own their values. If the tree cannot be
// allocated the list is empty, which looks the same as a block without entries.
std::vector<PropertyItem> ParseExif(const uint8_t* data, size_t size) {
  std::vector<PropertyItem> items;
  ExifData* ed = exif_data_new();
  if (!ed) return items;
  // Keep every entry as stored: no repairs, no dropping of unknown tags.
  exif_data_unset_option(ed, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  // The options must be set before this call, because libexif applies them while loading.
  exif_data_load_data(ed, data, static_cast<unsigned int>(size));
  // The order in which the directories normally follow one another in a file.
  static const ExifIfd kOrder[] = {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS,
                                   EXIF_IFD_INTEROPERABILITY, EXIF_IFD_1};
  for (ExifIfd ifd : kOrder) {
    ExifContent* c = ed->ifd[ifd];
    if (!c) continue;
    for (unsigned i = 0; i < c->count; ++i) {
      const ExifEntry* e = c->entries[i];
      if (!e) continue;
      PropertyItem item;
      item.id = e->tag;
      item.type = static_cast<uint16_t>(e->format);
      // The bytes are copied without conversion; an entry without data still yields an item, with
      // an empty value.
      if (e->data && e->size) item.value.assign(e->data, e->data + e->size);
      items.push_back(std::move(item));
    }
  }
  // Releases the tree with its entries, which is why the values had to be copied above.
  exif_data_unref(ed);
  return items;
}

}  // namespace vt4::imaging
