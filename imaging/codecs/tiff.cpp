// TIFF and BigTIFF through libtiff: the first directory, read through the RGBA interface
// (TIFFRGBAImage), which delivers premultiplied alpha; errors and warnings go to handlers of
// this handle only.
//
// Bounds: the file is opened twice. The first open may allocate only the metadata bound and
// reads the directory; the strip or tile buffers that reading needs are checked with the
// bitmap against the decode budget; the second open allows single allocations up to what the
// bitmap leaves of the budget, so a picture that claims huge tiles is refused before anything
// large is made.
//
// Orientation: 1 to 4 are flips, which the RGBA interface makes; 5 to 8 also swap rows and
// columns, which it does not, so those are read in bands of stored rows and placed turned.
// CIELab: converted here (D50 white, as the ICC connection space has it, adapted to sRGB's
// D65 with the Bradford matrix), since the library's conversion keeps D50 white under an
// sRGB matrix made for D65 and gives white a yellow cast.
//
// libtiff is opened on the first TIFF picture: linked, it and the compressors it brings (zstd,
// xz, LERC, JBIG, deflate) are six files mapped and relocated at every start of every process,
// about a millisecond of each vtimg run that never meets a TIFF file.
#include <cmath>
#include <cstring>
#include <string>

#include <tiffio.h>

#include "imaging/codecs/codec.h"
#include "imaging/raster/pixel_ops.h"
#include "platform/shared_library.h"

namespace vt4::imaging {
namespace {

// The file that the loader would have taken for the version of the headers.
#if TIFFLIB_MAJOR_VERSION == 4 && TIFFLIB_MINOR_VERSION >= 5
constexpr char kTiffSoname[] = "libtiff.so.6";
#else
#error "name the shared object (soname) of this libtiff version here"
#endif

// The entry points this codec calls, each a member of TiffLibrary under its own name.
// clang-format off
#define VT4_TIFF_ENTRY_POINTS(X) \
  X(TIFFClientOpenExt) X(TIFFClose) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree) \
  X(TIFFOpenOptionsSetErrorHandlerExtR) X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc) X(TIFFIsTiled) X(TIFFTileSize64) X(TIFFStripSize64) \
  X(TIFFGetField) X(TIFFGetFieldDefaulted) X(TIFFRGBAImageOK) X(TIFFRGBAImageBegin) \
  X(TIFFRGBAImageGet) X(TIFFRGBAImageEnd)
// clang-format on

struct TiffLibrary {
#define VT4_TIFF_SLOT(name) decltype(&::name) name;
  VT4_TIFF_ENTRY_POINTS(VT4_TIFF_SLOT)
#undef VT4_TIFF_SLOT
};

bool LoadTiff(TiffLibrary* lib, std::string* error) {
#define VT4_TIFF_ENTRY(name) platform::CEntryPoint(#name, &lib->name),
  const platform::CEntryPoint entries[] = {VT4_TIFF_ENTRY_POINTS(VT4_TIFF_ENTRY)};
#undef VT4_TIFF_ENTRY
  return platform::OpenLibrary(kTiffSoname, entries, error);
}

// Loaded once per process, on the first TIFF picture; null when the library is missing.
const TiffLibrary* Tiff() { return platform::CLoadedOnce<TiffLibrary, LoadTiff>::Get(); }

struct Source {
  const uint8_t* data;
  toff_t size;
  toff_t pos;
};

tsize_t Read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (n <= 0 || s->pos >= s->size) return 0;
  const toff_t k = std::min<toff_t>(static_cast<toff_t>(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t Write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t Seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  toff_t base = whence == SEEK_CUR ? s->pos : (whence == SEEK_END ? s->size : 0);
  if (off > ~toff_t{0} - base) return static_cast<toff_t>(-1);
  s->pos = base + off;
  return s->pos;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<Source*>(h)->size; }
// The bytes are in memory already: libtiff reads strips and tiles straight from them (it only
// ever copies out of a mapping, never writes into it).
int Map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* s = static_cast<Source*>(h);
  *base = const_cast<uint8_t*>(s->data);
  *size = s->size;
  return 1;
}
void Unmap(thandle_t, tdata_t, toff_t) {}
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A handle exists only once the library is loaded.
struct TiffCloser {
  void operator()(TIFF* t) const { Tiff()->TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// "rO": read from the mapping above, strip and tile offsets loaded only when used, so a
// directory of millions of them costs nothing until read.
TiffHandle Open(const TiffLibrary& lib, Source* src, uint64_t max_alloc) {
  src->pos = 0;
  TIFFOpenOptions* opts = lib.TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  lib.TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
  lib.TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
  lib.TIFFOpenOptionsSetMaxSingleMemAlloc(
      opts, static_cast<tmsize_t>(std::min<uint64_t>(max_alloc, uint64_t{1} << 40)));
  TIFF* tif =
      lib.TIFFClientOpenExt("memory", "rO", src, Read, Write, Seek, Close, Size, Map, Unmap, opts);
  lib.TIFFOpenOptionsFree(opts);
  return TiffHandle(tif);
}

// The largest buffer the RGBA interface asks for at once: one strip or one tile (per plane).
uint64_t ReadBufferBytes(const TiffLibrary& lib, TIFF* tif) {
  return lib.TIFFIsTiled(tif) ? static_cast<uint64_t>(lib.TIFFTileSize64(tif))
                              : static_cast<uint64_t>(lib.TIFFStripSize64(tif));
}

// ---- CIELab ---------------------------------------------------------------------------------

// Linear light 0..1 in 4096 steps to an sRGB byte.
const uint8_t* SrgbCurve() {
  static const auto* table = [] {
    static uint8_t t[4097];
    for (int i = 0; i <= 4096; ++i) {
      const double v = i / 4096.0;
      const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
      t[i] = static_cast<uint8_t>(std::lround(std::clamp(e, 0.0, 1.0) * 255));
    }
    return t;
  }();
  return table;
}

uint32_t LabToAbgr(uint8_t l8, int8_t a8, int8_t b8) {
  const double fy = (l8 * (100.0 / 255) + 16) / 116, fx = fy + a8 / 500.0, fz = fy - b8 / 200.0;
  auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (36.0 / 841) * (t - 4.0 / 29); };
  const double x = 0.9642 * finv(fx), y = finv(fy), z = 0.8249 * finv(fz);
  // XYZ (D50) to linear sRGB, Bradford-adapted.
  const double lin[3] = {3.1338561 * x - 1.6168667 * y - 0.4906146 * z,
                         -0.9787684 * x + 1.9161415 * y + 0.0334540 * z,
                         0.0719453 * x - 0.2289914 * y + 1.4052427 * z};
  const uint8_t* curve = SrgbCurve();
  uint32_t c[3];
  for (int i = 0; i < 3; ++i)
    c[i] = curve[static_cast<int>(std::lround(std::clamp(lin[i], 0.0, 1.0) * 4096))];
  return 0xFF000000u | (c[2] << 16) | (c[1] << 8) | c[0];  // the RGBA interface's ABGR word
}

// Replaces the library's 8-bit CIELab put routine (same contract: w x h samples from pp
// into cp, skews after each row).
void PutLab(TIFFRGBAImage* img, uint32_t* cp, uint32_t, uint32_t, uint32_t w, uint32_t h,
            int32_t fromskew, int32_t toskew, unsigned char* pp) {
  const int spp = img->samplesperpixel;
  for (; h > 0; --h) {
    for (uint32_t x = 0; x < w; ++x, pp += spp)
      *cp++ = LabToAbgr(pp[0], static_cast<int8_t>(pp[1]), static_cast<int8_t>(pp[2]));
    cp += toskew;
    pp += static_cast<ptrdiff_t>(fromskew) * spp;
  }
}

// ---- pixels ---------------------------------------------------------------------------------

// ABGR words (red in the low byte, premultiplied) to straight ARGB.
inline imaging::Pixel FromAbgr(uint32_t v) {
  return imaging::Unpremultiply((v & 0xFF00FF00u) | ((v & 0xFF) << 16) | ((v >> 16) & 0xFF));
}

// Where stored pixel (column c, row r) of a w x h raster lands in the upright picture (whose
// width is h for orientations 5 to 8).
inline void Place(int orientation, uint32_t c, uint32_t r, uint32_t w, uint32_t h, uint32_t* x,
                  uint32_t* y) {
  switch (orientation) {
    case 5:
      *x = r, *y = c;
      break;  // row 0 left, column 0 top
    case 6:
      *x = h - 1 - r, *y = c;
      break;  // row 0 right, column 0 top
    case 7:
      *x = h - 1 - r, *y = w - 1 - c;
      break;  // row 0 right, column 0 bottom
    default:
      *x = r, *y = w - 1 - c;
      break;  // 8: row 0 left, column 0 bottom
  }
}

// Reads the stored raster in bands of whole strips or tiles and places each band turned.
ImageStatus ReadTurned(const TiffLibrary& lib, TIFFRGBAImage* img, TIFF* tif, int orientation,
                       int64_t band_limit, CBitmap* out) {
  const uint32_t w = img->width, h = img->height;
  uint32_t unit = 0;
  if (!lib.TIFFGetField(tif, lib.TIFFIsTiled(tif) ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP,
                        &unit) ||
      unit == 0 || unit > h)
    unit = h;
  // A band of whole strips keeps each strip decoded once; a band above the metadata bound is
  // cut into fewer rows (the strip is then decoded once per band).
  const uint64_t row_bytes = uint64_t{w} * 4;
  uint64_t rows = unit;
  if (rows * row_bytes > static_cast<uint64_t>(band_limit)) {
    // Whole groups of 16 rows, so that a band never splits a chroma-subsampled row group.
    rows = static_cast<uint64_t>(band_limit) / row_bytes;
    rows = std::min<uint64_t>(unit, std::max<uint64_t>(16, rows - rows % 16));
  }
  std::unique_ptr<uint32_t[]> band(new (std::nothrow) uint32_t[rows * w]);
  if (!band) return ImageStatus::OutOfMemory;
  for (uint32_t y0 = 0; y0 < h; y0 += static_cast<uint32_t>(rows)) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(rows, h - y0));
    img->row_offset = static_cast<int>(y0);
    img->col_offset = 0;
    if (!lib.TIFFRGBAImageGet(img, band.get(), w, n)) return ImageStatus::UnknownImageFormat;
    for (uint32_t r = 0; r < n; ++r) {
      const uint32_t* src = band.get() + static_cast<size_t>(r) * w;
      for (uint32_t c = 0; c < w; ++c) {
        uint32_t x, y;
        Place(orientation, c, y0 + r, w, h, &x, &y);
        out->Row(static_cast<int>(y))[x] = FromAbgr(src[c]);
      }
    }
  }
  return ImageStatus::Ok;
}

}  // namespace

ImageStatus DecodeTiff(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out) {
  const ImageStatus bad = ImageStatus::UnknownImageFormat;
  if (!Tiff()) return bad;  // as for a format this build does not read
  const TiffLibrary& lib = *Tiff();
  const uint64_t meta = static_cast<uint64_t>(std::max<int64_t>(request.max_metadata_bytes, 0));
  Source src{data, static_cast<toff_t>(size), 0};
  TiffHandle tif = Open(lib, &src, meta);
  if (!tif) return bad;
  uint32_t w = 0, h = 0;
  if (!lib.TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !lib.TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return bad;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  lib.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
  const bool turned = orientation >= ORIENTATION_LEFTTOP;
  const uint32_t ow = turned ? h : w, oh = turned ? w : h;
  out->info = {Format::Tiff, static_cast<int>(std::min<uint32_t>(ow, 0x7FFFFFFF)),
               static_cast<int>(std::min<uint32_t>(oh, 0x7FFFFFFF))};
  ImageStatus s = CheckSize(w, h, request);
  if (s != ImageStatus::Ok) return s;
  // The strip or tile buffer (one a plane when the planes are stored apart, up to four) and a
  // turned picture's band, with the bitmap, within the budget; no single allocation of the
  // library beyond what is left.
  uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  lib.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  lib.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::min<uint16_t>(samples, 4) : 1;
  // A strip or tile also holds no more than 8 bytes (16-bit RGBA) for each pixel of this
  // picture beyond the metadata bound: a one-pixel picture cannot ask for a 256 MB tile.
  const uint64_t pixels = uint64_t{w} * h;
  const uint64_t buffer = ReadBufferBytes(lib, tif.get());
  const uint64_t band = turned ? std::max<uint64_t>(meta, uint64_t{w} * 4 * 16) : 0;
  if (buffer > meta + pixels * 8 || !FitsBudget(request, pixels, planes * buffer + band))
    return ImageStatus::OutOfMemory;
  tif = Open(lib, &src, static_cast<uint64_t>(DecodeBudget(request)) - pixels * 4);
  if (!tif) return bad;

  char message[1024];
  TIFFRGBAImage img;
  if (!lib.TIFFRGBAImageOK(tif.get(), message) ||
      !lib.TIFFRGBAImageBegin(&img, tif.get(), 1, message))
    return bad;
  uint16_t photometric = 0, bits = 0;
  lib.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  lib.TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  if (photometric == PHOTOMETRIC_CIELAB && bits == 8 && planar == PLANARCONFIG_CONTIG &&
      img.samplesperpixel >= 3 && img.put.contig)
    img.put.contig = PutLab;
  // Flips are the library's; for a turned picture the stored rows are asked for as stored.
  img.req_orientation = turned ? orientation : ORIENTATION_TOPLEFT;
  std::unique_ptr<CBitmap> bmp = CBitmap::Create(static_cast<int>(ow), static_cast<int>(oh));
  if (!bmp) s = ImageStatus::OutOfMemory;
  if (s == ImageStatus::Ok && turned) {
    s = ReadTurned(lib, &img, tif.get(), orientation, static_cast<int64_t>(meta), bmp.get());
  } else if (s == ImageStatus::Ok) {
    auto* raster = reinterpret_cast<uint32_t*>(bmp->Data());
    if (!lib.TIFFRGBAImageGet(&img, raster, w, h)) s = bad;
    for (size_t i = 0, n = bmp->PixelCount(); s == ImageStatus::Ok && i < n; ++i)
      raster[i] = FromAbgr(raster[i]);
  }
  lib.TIFFRGBAImageEnd(&img);
  if (s != ImageStatus::Ok) return s;
  out->bitmap = std::move(bmp);
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
