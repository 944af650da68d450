// JPEG through libjpeg-turbo. Library errors leave by longjmp into the one function that
// called setjmp; that function and the library frames hold no C++ objects, only the plain
// state struct below, so nothing is skipped that would need a destructor.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/icc.h"
#include "imaging/codecs/jpeg_dc.h"
#include "imaging/codecs/jpeg_turn.h"
#include "platform/byte_stream.h"

namespace vt4::imaging {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int status;  // ImageStatus to report after the jump
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  // No backing store: the library's answer when its buffers would pass max_memory_to_use.
  const int code = cinfo->err->msg_code;
  err->status = code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE
                    ? static_cast<int>(ImageStatus::OutOfMemory)
                    : static_cast<int>(ImageStatus::UnknownImageFormat);
  std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings (corrupt data, premature end) are not fatal

void InitErrors(ErrorManager* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = OnMessage;
  err->pub.output_message = [](j_common_ptr) {};
  err->status = 0;
}

int ScaleDenominator(int w, int h, const DecodeRequest& r) {
  return JpegScaleDenominator(w, h, r.min_width, r.min_height);
}

// Four-channel JPEGs store inverted values (c' = 255 - C, ...), as Adobe's writers do: every
// common decoder reads them so whether or not the Adobe APP14 marker is there, and files
// without it (written by other tools, or with the marker stripped) are meant the same way.
// R = c' k' / 255.
void CmykToArgb(const uint8_t* in, imaging::Pixel* out, int n) {
  for (int i = 0; i < n; ++i, in += 4) {
    const uint32_t c = in[0], m = in[1], y = in[2], k = in[3];
    out[i] = imaging::Argb(255, (c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
  }
}

// Every scan of a progressive file is a pass over all of the image's blocks, even a scan that
// carries no data, so the work grows with the count of scans rather than the file's size.
// Encoders write about ten; files with more than this are refused as undecodable.
constexpr int kMaxScans = 256;

void LimitScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
    ERREXIT(cinfo, JERR_BAD_PROGRESSION);
}

// The coefficient buffers of a file read in several scans: every block of every component
// (rounded up to whole sampling groups) at 64 coefficients of 2 bytes. None for one scan.
uint64_t CoefficientBytes(j_decompress_ptr cinfo) {
  if (!jpeg_has_multiple_scans(cinfo)) return 0;
  uint64_t bytes = 0;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    const uint64_t h = comp.h_samp_factor, v = comp.v_samp_factor;
    const uint64_t wide = (comp.width_in_blocks + h - 1) / h * h;
    const uint64_t high = (comp.height_in_blocks + v - 1) / v * v;
    bytes += wide * high * 64 * 2;
  }
  return bytes;
}

struct DecodeState {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  ErrorManager err;
  const uint8_t* data;
  size_t size;
  const DecodeRequest* request;
  DecodedImage* out;
  uint8_t* cmyk_row;  // malloc'd
  JOCTET* icc;        // malloc'd by the library
  unsigned icc_size;
  CCmykToSrgb* cmyk_to_srgb;  // owned, when a CMYK profile converts the samples
  int status;
};

// Allocation helpers called from inside the jump frame: they return before any longjmp.
bool MakeBitmap(DecodedImage* out, int w, int h) {
  out->bitmap = CBitmap::Create(w, h);
  return out->bitmap != nullptr;
}
// The EXIF block among the saved APP1 markers, or null.
jpeg_saved_marker_ptr FindExif(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0)
      return m;
  return nullptr;
}
void KeepExif(std::vector<uint8_t>* exif, const uint8_t* p, size_t n) { exif->assign(p, p + n); }
// The profile for conversion: CMYK samples are converted here, row by row; an RGB profile is
// left to the common decoder.
void KeepProfile(DecodeState* st, bool cmyk) {
  if (cmyk)
    st->cmyk_to_srgb = CCmykToSrgb::Make(st->icc, st->icc_size).release();
  else
    st->out->icc.assign(st->icc, st->icc + st->icc_size);
}

// At 1/8 a baseline picture needs little more than each block's DC term: the DC decoder gives
// the library's own result much faster. False, with nothing kept, when it does not take the
// frame or meets anything unexpected; the library then decodes it (and reports on it) as ever.
// Called from inside the jump frame: no library call here can jump.
bool DecodeAtEighth(DecodeState* st) {
  JpegDcFrame frame;
  if (!DescribeJpegDcFrame(st->cinfo, &frame)) return false;
  auto bitmap = CBitmap::CreateUncleared((frame.width + 7) / 8, (frame.height + 7) / 8);
  if (!bitmap || DecodeJpegDc(frame, bitmap.get()) != JpegDcStatus::Ok) return false;
  st->out->bitmap = std::move(bitmap);
  return true;
}

void RunDecode(DecodeState* st) {
  j_decompress_ptr cinfo = &st->cinfo;
  if (setjmp(st->err.jump)) {
    st->status = st->err.status;
    return;
  }
  jpeg_create_decompress(cinfo);
  st->progress.progress_monitor = LimitScans;
  cinfo->progress = &st->progress;
  jpeg_mem_src(cinfo, st->data, static_cast<unsigned long>(st->size));
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (st->request->to_srgb) jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  const int w = static_cast<int>(cinfo->image_width), h = static_cast<int>(cinfo->image_height);
  st->out->info = {Format::Jpeg, w, h};
  st->status = static_cast<int>(CheckSize(w, h, *st->request));
  if (st->status != 0) return;
  if (jpeg_saved_marker_ptr m = FindExif(cinfo)) KeepExif(&st->out->exif, m->data, m->data_length);
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  if (st->request->to_srgb && jpeg_read_icc_profile(cinfo, &st->icc, &st->icc_size) &&
      static_cast<int64_t>(st->icc_size) <= st->request->max_metadata_bytes)
    KeepProfile(st, cmyk);
  const int d = ScaleDenominator(w, h, *st->request);
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned>(d);
  // The bitmap and the library's buffers, above all the whole-image coefficients that a
  // progressive file needs, must fit the budget together; the library holds to the rest.
  const uint64_t pixels = uint64_t((w + d - 1) / d) * uint64_t((h + d - 1) / d);
  const uint64_t buffers = CoefficientBytes(cinfo) + uint64_t(w) * 64;
  if (!FitsBudget(*st->request, pixels, buffers)) {
    st->status = static_cast<int>(ImageStatus::OutOfMemory);
    return;
  }
  cinfo->mem->max_memory_to_use =
      static_cast<long>(static_cast<uint64_t>(DecodeBudget(*st->request)) - pixels * 4);
  if (d == 8 && !cmyk && DecodeAtEighth(st)) {
    st->status = 0;
    return;
  }
  jpeg_start_decompress(cinfo);
  const int ow = static_cast<int>(cinfo->output_width), oh = static_cast<int>(cinfo->output_height);
  if (!MakeBitmap(st->out, ow, oh)) {
    st->status = static_cast<int>(ImageStatus::OutOfMemory);
    return;
  }
  if (cmyk) {
    st->cmyk_row = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(ow) * 4));
    if (!st->cmyk_row) {
      st->status = static_cast<int>(ImageStatus::OutOfMemory);
      return;
    }
  }
  CBitmap* bmp = st->out->bitmap.get();
  while (cinfo->output_scanline < cinfo->output_height) {
    const int y = static_cast<int>(cinfo->output_scanline);
    if (cmyk) {
      JSAMPROW row = st->cmyk_row;
      if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
      if (st->cmyk_to_srgb)
        st->cmyk_to_srgb->Row(st->cmyk_row, bmp->Row(y), ow);
      else
        CmykToArgb(st->cmyk_row, bmp->Row(y), ow);
      continue;
    }
    // Up to one iMCU row per call: the library then converts whole row groups at once.
    JSAMPROW rows[16];
    const int n = std::min<int>(16, oh - y);
    for (int i = 0; i < n; ++i) rows[i] = reinterpret_cast<JSAMPROW>(bmp->Row(y + i));
    if (jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(n)) == 0) break;
  }
  jpeg_finish_decompress(cinfo);
  st->status = 0;
}

}  // namespace

ImageStatus DecodeJpeg(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out) {
  DecodeState st{};
  st.cinfo.err = &st.err.pub;
  InitErrors(&st.err);
  st.data = data;
  st.size = size;
  st.request = &request;
  st.out = out;
  st.status = static_cast<int>(ImageStatus::UnknownImageFormat);
  RunDecode(&st);
  jpeg_destroy_decompress(&st.cinfo);
  std::free(st.cmyk_row);
  std::free(st.icc);
  delete st.cmyk_to_srgb;
  return static_cast<ImageStatus>(st.status);
}

namespace {
struct InfoState {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  JpegHeader* header;  // the markers too, when not null
  int64_t max_metadata;
  int w, h;
};
int RunInfo(InfoState* st, const uint8_t* data, size_t size) {
  if (setjmp(st->err.jump)) return 1;
  jpeg_create_decompress(&st->cinfo);
  jpeg_mem_src(&st->cinfo, data, static_cast<unsigned long>(size));
  if (st->header) {
    jpeg_save_markers(&st->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&st->cinfo, JPEG_APP0 + 2, 0xFFFF);
  }
  jpeg_read_header(&st->cinfo, TRUE);
  st->w = static_cast<int>(st->cinfo.image_width);
  st->h = static_cast<int>(st->cinfo.image_height);
  if (JpegHeader* h = st->header) {
    h->cmyk = st->cinfo.jpeg_color_space == JCS_CMYK || st->cinfo.jpeg_color_space == JCS_YCCK;
    for (jpeg_saved_marker_ptr m = st->cinfo.marker_list; m; m = m->next)
      if (m->marker == JPEG_APP0 + 2 && m->data_length > 12 &&
          std::memcmp(m->data, "ICC_PROFILE\0", 12) == 0)
        h->icc = true;
    jpeg_saved_marker_ptr exif = FindExif(&st->cinfo);
    if (exif && static_cast<int64_t>(exif->data_length) <= st->max_metadata)
      KeepExif(&h->exif, exif->data, exif->data_length);
  }
  return 0;
}

ImageStatus ReadHeader(const uint8_t* data, size_t size, JpegHeader* header, int64_t max_metadata,
                       SourceInfo* info) {
  InfoState st{};
  st.cinfo.err = &st.err.pub;
  InitErrors(&st.err);
  st.header = header;
  st.max_metadata = max_metadata;
  const int r = RunInfo(&st, data, size);
  jpeg_destroy_decompress(&st.cinfo);
  if (r != 0) return ImageStatus::UnknownImageFormat;
  *info = {Format::Jpeg, st.w, st.h};
  return ImageStatus::Ok;
}
}  // namespace

ImageStatus ReadJpegInfo(const uint8_t* data, size_t size, SourceInfo* info) {
  return ReadHeader(data, size, nullptr, 0, info);
}

ImageStatus ReadJpegHeader(const uint8_t* data, size_t size, int64_t max_metadata_bytes,
                           JpegHeader* out) {
  *out = JpegHeader{};
  SourceInfo info;
  const ImageStatus s = ReadHeader(data, size, out, max_metadata_bytes, &info);
  out->width = info.width;
  out->height = info.height;
  return s;
}

// ---- encoding ------------------------------------------------------------------------------

namespace {

struct StreamDest {
  jpeg_destination_mgr pub;
  platform::CByteStream* stream;
  uint8_t buffer[65536];
};

void DestInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StreamDest*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = sizeof d->buffer;
}
boolean DestEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StreamDest*>(cinfo->dest);
  if (!d->stream->Write(d->buffer, sizeof d->buffer)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  DestInit(cinfo);
  return TRUE;
}
void DestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StreamDest*>(cinfo->dest);
  const size_t n = sizeof d->buffer - d->pub.free_in_buffer;
  if (n && !d->stream->Write(d->buffer, n)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
}

struct EncodeState {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  StreamDest dest;
  const CBitmap* bitmap;
  int quality;
  const uint8_t* exif;
  size_t exif_size;
  int status;
};

void RunEncode(EncodeState* st) {
  j_compress_ptr cinfo = &st->cinfo;
  if (setjmp(st->err.jump)) {
    st->status = st->err.status == static_cast<int>(ImageStatus::OutOfMemory)
                     ? st->err.status
                     : static_cast<int>(ImageStatus::GenericError);
    return;
  }
  jpeg_create_compress(cinfo);
  st->dest.pub.init_destination = DestInit;
  st->dest.pub.empty_output_buffer = DestEmpty;
  st->dest.pub.term_destination = DestTerm;
  cinfo->dest = &st->dest.pub;
  cinfo->image_width = static_cast<JDIMENSION>(st->bitmap->Width());
  cinfo->image_height = static_cast<JDIMENSION>(st->bitmap->Height());
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(cinfo);  // YCbCr with 2 x 2 chroma subsampling (4:2:0)
  jpeg_set_quality(cinfo, st->quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  if (st->exif_size)
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, st->exif, static_cast<unsigned>(st->exif_size));
  const int h = st->bitmap->Height();
  while (cinfo->next_scanline < cinfo->image_height) {
    const int y = static_cast<int>(cinfo->next_scanline);
    JSAMPROW rows[16];
    const int n = std::min(16, h - y);
    for (int i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(reinterpret_cast<const JSAMPLE*>(st->bitmap->Row(y + i)));
    if (jpeg_write_scanlines(cinfo, rows, static_cast<JDIMENSION>(n)) == 0) break;
  }
  jpeg_finish_compress(cinfo);
  st->status = 0;
}

}  // namespace

ImageStatus EncodeJpeg(const CBitmap& bitmap, int quality, const std::vector<uint8_t>& exif,
                       platform::CByteStream* out) {
  auto st = std::make_unique<EncodeState>();
  std::memset(st.get(), 0, sizeof *st);
  st->cinfo.err = &st->err.pub;
  InitErrors(&st->err);
  st->dest.stream = out;
  st->bitmap = &bitmap;
  st->quality = quality < 0 ? 0 : (quality > 100 ? 100 : quality);
  // A marker holds at most 65533 bytes of data; a larger block cannot be carried over.
  if (!exif.empty() && exif.size() <= 65533) {
    st->exif = exif.data();
    st->exif_size = exif.size();
  }
  RunEncode(st.get());
  jpeg_destroy_compress(&st->cinfo);
  return static_cast<ImageStatus>(st->status);
}

}  // namespace vt4::imaging
