// Baseline JPEG at 1/8 scale; see jpeg_dc.h. Each step mirrors what libjpeg-turbo does at
// that scale so that the two give the same pixels: a component whose samples are at full
// resolution gets the 1x1 IDCT of its DC; one with half the resolution both ways gets the 2x2
// IDCT (libjpeg scales such chroma up in the IDCT instead of upsampling it), the others are
// replicated, and colour is converted by the library's integer formulas.
#include "imaging/codecs/jpeg_dc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>

namespace vt4::imaging {
namespace {

// Index bits of the code lookup (4 KB a table) and of the run lookup that skips AC symbols
// several at a time (32 KB, built only for tables whose AC terms are skipped).
constexpr int kLookupBits = 11;
constexpr int kLookupSize = 1 << kLookupBits;
constexpr int kRunBits = 14;
constexpr int kRunSize = 1 << kRunBits;
constexpr int kEndOfBlock = 64;      // an advance that ends the block
constexpr int kMaxBlocksInMcu = 10;  // the library refuses larger MCUs

constexpr uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Advance in the block of an AC symbol: its zero run and itself; 16 for a run of sixteen zeros;
// the end of the block ends it.
inline int Advance(int symbol) {
  const int r = symbol >> 4, s = symbol & 15;
  return s ? r + 1 : (r == 15 ? 16 : kEndOfBlock);
}

struct HuffmanDecoder {
  // code: by the first kLookupBits bits, code length | symbol << 8; 0 for a longer code.
  uint16_t code[kLookupSize];
  // run: by the first kRunBits bits, the whole AC symbols (code and extra bits) that fit:
  // bits | (advance - 1) << 4 | (advance before the last one) << 10, the advance capped at 64
  // (the block has ended). 0 when not even one fits.
  std::unique_ptr<uint16_t[]> run;
  int32_t maxcode[18];  // canonical decoding of the longer codes
  int32_t valoffset[18];
  uint8_t symbols[256];
};

// What a table decodes: DC differences, AC values, or AC symbols only to skip them.
enum class Use { kDc, kAcValues, kAcSkip };

// With the library's checks (jpeg_make_d_derived_tbl): at most 256 symbols, no code of all
// ones, DC categories up to 15.
bool BuildDecoder(const JpegDcHuffman& t, Use use, HuffmanDecoder* d) {
  const bool dc = use == Use::kDc;
  if (!t.counts || !t.symbols) return false;
  int count = 0;
  for (int l = 1; l <= 16; ++l) count += t.counts[l];
  if (count > 256) return false;
  std::memset(d->code, 0, sizeof d->code);
  std::memcpy(d->symbols, t.symbols, sizeof d->symbols);
  int p = 0;
  uint32_t c = 0;
  for (int l = 1; l <= 16; ++l) {
    const int n = t.counts[l];
    d->maxcode[l] = n ? static_cast<int32_t>(c) + n - 1 : -1;
    d->valoffset[l] = p - static_cast<int32_t>(c);
    for (int i = 0; i < n; ++i, ++p, ++c) {
      if (c >= (1u << l)) return false;
      const uint8_t sym = t.symbols[p];
      if (dc && sym > 15) return false;
      if (l > kLookupBits) continue;
      const uint32_t first = c << (kLookupBits - l), span = 1u << (kLookupBits - l);
      for (uint32_t j = first; j < first + span; ++j)
        d->code[j] = static_cast<uint16_t>(l | sym << 8);
    }
    if (c >= (1u << l)) return false;
    c <<= 1;
  }
  d->maxcode[17] = INT32_MAX;
  d->valoffset[17] = 0;
  if (use != Use::kAcSkip) return true;
  d->run.reset(new (std::nothrow) uint16_t[kRunSize]);
  if (!d->run) return false;
  for (uint32_t i = 0; i < kRunSize; ++i) {
    int used = 0, advance = 0, before = 0;
    while (used < kRunBits) {
      const uint32_t window = (i << used) & (kRunSize - 1);
      const uint16_t e = d->code[window >> (kRunBits - kLookupBits)];
      const int l = e & 0xFF, sym = e >> 8;
      if (!e || used + l + (sym & 15) > kRunBits || advance > 62) break;
      before = advance;
      advance += Advance(sym);
      used += l + (sym & 15);
      if (advance >= kEndOfBlock) break;
    }
    d->run[i] =
        used ? static_cast<uint16_t>(used | (std::min(advance, 64) - 1) << 4 | before << 10) : 0;
  }
  return true;
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline const uint8_t* FindFf(const uint8_t* p, const uint8_t* end) {
  const void* f = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
  return f ? static_cast<const uint8_t*>(f) : end;
}

// MSB-first bit buffer over the entropy-coded bytes. Bytes up to the next 0xFF go in eight at a
// time; at an 0xFF a stuffed zero is dropped, and a marker (or the end) stops the data: zeros
// follow, counted in pad_, so that using any of them shows as an overrun.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {
    ff_ = FindFf(p_, end_);
  }

  // At least 57 bits in the buffer.
  void Refill() {
    if (ff_ - p_ >= 8)
      RefillFast();
    else
      RefillThroughCopy();
  }
  // At least 32 bits. While the next 0xFF is far, every call tops the buffer up, so that the
  // hot loops have no branch on the count to mispredict.
  void TopUp() {
    if (ff_ - p_ >= 8)
      RefillFast();
    else if (bits_ < 32)
      RefillThroughCopy();
  }
  uint64_t Peek() const { return buf_; }
  void Consume(int n) {
    buf_ <<= n;
    bits_ -= n;
  }
  int Bits() const { return bits_; }
  // True when the data ran out or met a marker before the bits in use.
  bool Overran() const { return bits_ < pad_; }

  // Past the padding and the RSTn marker that must end a restart interval.
  bool Restart(int n) {
    BitReader t = *this;
    const bool ok = t.RestartSlow(n);
    *this = t;
    return ok;
  }
  // True when the scan ends clean: less than a byte of padding, then EOI or the end of the file.
  bool AtEnd() const {
    BitReader t = *this;
    return t.ReachMarker() && (t.marker_ == 0xD9 || t.marker_ == -1);
  }

 private:
  void RefillFast() {
    // The bytes past the count that this ORs in are the ones the next refill ORs again.
    buf_ |= LoadBigEndian64(p_) >> bits_;
    p_ += (63 - bits_) >> 3;
    bits_ |= 56;
  }
  // Through a copy: the reader itself never has its address taken, so that it can live in
  // registers.
  void RefillThroughCopy() {
    BitReader t = *this;
    t.RefillSlow();
    *this = t;
  }
  bool RestartSlow(int n);
  void RefillSlow();
  bool StuffedFf();  // at an 0xFF: a stuffed one read, or false at a marker or the end
  bool ReachMarker();

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* ff_;  // the next 0xFF at or after p_, or end_
  uint64_t buf_ = 0;
  int bits_ = 0;
  int pad_ = 0;
  bool stopped_ = false;  // at a marker or the end: only zeros from here
  int marker_ = -1;       // the marker's code, -1 at the end of the data
  const uint8_t* after_marker_ = nullptr;
};

void BitReader::RefillSlow() {
  buf_ &= bits_ ? ~(~uint64_t{0} >> bits_) : 0;
  while (bits_ <= 56) {
    uint64_t byte = 0;
    if (p_ < ff_)
      byte = *p_++;
    else if (StuffedFf())
      byte = 0xFF;
    else
      pad_ += 8;
    buf_ |= byte << (56 - bits_);
    bits_ += 8;
  }
}

bool BitReader::StuffedFf() {
  if (stopped_) return false;
  if (p_ >= end_) {
    stopped_ = true;
    return false;
  }
  // Fill bytes (more 0xFF) may come before a marker's code, or before a stuffed zero.
  const uint8_t* q = p_ + 1;
  while (q < end_ && *q == 0xFF) ++q;
  if (q < end_ && *q == 0) {
    p_ = q + 1;
    ff_ = FindFf(p_, end_);
    return true;
  }
  stopped_ = true;
  ff_ = p_;
  marker_ = q < end_ ? *q : -1;
  after_marker_ = q < end_ ? q + 1 : end_;
  return false;
}

// The data of the interval must be used up to less than a byte, with the marker right after.
bool BitReader::ReachMarker() {
  if (bits_ < pad_ || bits_ - pad_ >= 8) return false;
  if (!stopped_) {
    if (p_ < ff_ || StuffedFf()) return false;  // more data before the marker
  }
  return true;
}

bool BitReader::RestartSlow(int n) {
  if (!ReachMarker() || marker_ != 0xD0 + n) return false;
  p_ = after_marker_;
  ff_ = FindFf(p_, end_);
  buf_ = 0;
  bits_ = pad_ = 0;
  stopped_ = false;
  marker_ = -1;
  return true;
}

inline int Extend(uint32_t v, int s) {
  return v < (1u << (s - 1)) ? static_cast<int>(v) - static_cast<int>((1u << s) - 1)
                             : static_cast<int>(v);
}

// The symbol at the head of the buffer and its code length; -1 for a code not in the table.
inline int DecodeSymbol(const HuffmanDecoder& d, uint64_t buf, int* length) {
  const uint16_t e = d.code[buf >> (64 - kLookupBits)];
  if (e) {
    *length = e & 0xFF;
    return e >> 8;
  }
  const uint32_t top = static_cast<uint32_t>(buf >> 48);
  for (int l = kLookupBits + 1; l <= 16; ++l) {
    const int32_t c = static_cast<int32_t>(top >> (16 - l));
    if (c <= d.maxcode[l]) {
      *length = l;
      return d.symbols[(c + d.valoffset[l]) & 0xFF];
    }
  }
  return -1;
}

// The IDCT output clamp: the low 10 bits as a signed value, plus 128, into 0..255 (libjpeg's
// range-limit table, wrap-around included).
inline uint8_t RangeLimit(int v) {
  v = ((v & 1023) ^ 512) - 512 + 128;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One block's DC: the difference added to the prediction as the library does (wrapping), and
// the coefficient kept in 16 bits. False for a bad code.
inline bool DecodeDc(BitReader& in, const HuffmanDecoder& dc, int* pred) {
  int length;
  const int s = DecodeSymbol(dc, in.Peek(), &length);
  if (s < 0) return false;
  in.Consume(length);
  if (s) {
    const int diff = Extend(static_cast<uint32_t>(in.Peek() >> (64 - s)), s);
    in.Consume(s);
    *pred = static_cast<int>(static_cast<unsigned>(*pred) + static_cast<unsigned>(diff));
  }
  return true;
}

// Past the AC coefficients of a block whose 1x1 IDCT needs none of them: several symbols a
// lookup while the block cannot end inside them, else one.
inline bool SkipAc(BitReader& in, const HuffmanDecoder& ac) {
  const uint16_t* run = ac.run.get();
  // A lookup takes at most kRunBits bits, and a top-up leaves at least 32: two lookups to one.
  static_assert(2 * kRunBits <= 32);
  for (int k = 1; k < 64;) {
    in.TopUp();
    uint16_t e = run[in.Peek() >> (64 - kRunBits)];
    if (e && k + (e >> 10) < 64) {
      in.Consume(e & 15);
      k += ((e >> 4) & 63) + 1;
      if (k >= 64) break;
      e = run[in.Peek() >> (64 - kRunBits)];
      if (e && k + (e >> 10) < 64) {
        in.Consume(e & 15);
        k += ((e >> 4) & 63) + 1;
        continue;
      }
      if (in.Bits() < 32) in.Refill();
    }
    int length;
    const int sym = DecodeSymbol(ac, in.Peek(), &length);
    if (sym < 0) return false;
    in.Consume(length + (sym & 15));
    k += Advance(sym);
  }
  return true;
}

// The natural positions that the 2x2 IDCT reads: rows and columns 0, 1, 3, 5 and 7.
constexpr uint64_t kIdct2x2Terms = [] {
  uint64_t m = 0;
  for (int r : {0, 1, 3, 5, 7})
    for (int c : {0, 1, 3, 5, 7}) m |= uint64_t{1} << (r * 8 + c);
  return m;
}();

// The AC coefficients of a block, into |coef| (natural order, zeroed by the caller); |used|
// tells whether one that the 2x2 IDCT reads is not zero.
inline bool DecodeAc(BitReader& in, const HuffmanDecoder& ac, int16_t* coef, bool* used) {
  for (int k = 1; k < 64; ++k) {
    if (in.Bits() < 32) in.Refill();
    int length;
    const int sym = DecodeSymbol(ac, in.Peek(), &length);
    if (sym < 0) return false;
    in.Consume(length);
    const int r = sym >> 4, s = sym & 15;
    if (s == 0) {
      if (r != 15) break;
      k += 15;
      continue;
    }
    k += r;
    if (k > 63) return false;  // a run past the block: corrupt
    const int at = kNatural[k];
    coef[at] = static_cast<int16_t>(Extend(static_cast<uint32_t>(in.Peek() >> (64 - s)), s));
    *used |= (kIdct2x2Terms >> at) & 1;
    in.Consume(s);
  }
  return true;
}

// The 2x2 IDCT (jidctred.c's jpeg_idct_2x2: only rows and columns 0, 1, 3, 5 and 7 count) in
// the arithmetic of the library's SSE2 version, which it runs on x86-64: products of
// coefficient and quantizer kept in 16 bits, 32-bit sums, the first pass's odd terms saturated
// to 16 bits, the result saturated to 0..255. Ordinary data never reaches those limits; a
// damaged file does, and must still give the library's pixels.
inline int32_t Int32(uint32_t v) { return static_cast<int32_t>(v); }
inline int32_t Saturate16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }
inline uint8_t Output2x2(uint32_t v) {
  const int32_t x = Int32(v + (1u << 19)) >> 20;
  return static_cast<uint8_t>((x < -128 ? -128 : x > 127 ? 127 : x) + 128);
}
inline uint32_t Odd2x2(int32_t a1, int32_t a3, int32_t a5, int32_t a7) {
  return static_cast<uint32_t>(a1 * 29692) + static_cast<uint32_t>(a3 * -10426) +
         static_cast<uint32_t>(a5 * 6967) + static_cast<uint32_t>(a7 * -5906);
}

void Idct2x2(const int16_t* coef, const uint16_t* q, uint8_t* out, size_t stride) {
  int32_t rows[2][8] = {};
  for (int c : {0, 1, 3, 5, 7}) {
    auto z = [&](int r) {
      return static_cast<int32_t>(static_cast<int16_t>(coef[r * 8 + c] * q[r * 8 + c]));
    };
    const uint32_t even = static_cast<uint32_t>(z(0)) << 15;
    const uint32_t odd = Odd2x2(z(1), z(3), z(5), z(7));
    rows[0][c] = Int32(even + odd + (1u << 12)) >> 13;
    rows[1][c] = Int32(even - odd + (1u << 12)) >> 13;
  }
  for (int r = 0; r < 2; ++r) {
    const int32_t* w = rows[r];
    const uint32_t even = static_cast<uint32_t>(w[0]) << 15;
    const uint32_t odd =
        Odd2x2(Saturate16(w[1]), Saturate16(w[3]), Saturate16(w[5]), Saturate16(w[7]));
    out[r * stride] = Output2x2(even + odd);
    out[r * stride + 1] = Output2x2(even - odd);
  }
}

// The same for a block whose terms other than the DC are all zero.
inline uint8_t Flat2x2(int16_t dc, uint16_t q) {
  const int32_t z = static_cast<int16_t>(dc * q);
  return Output2x2(static_cast<uint32_t>(z * 4) << 15);
}

struct Plane {
  int h = 1, v = 1;  // blocks in an MCU
  int scale = 1;     // samples a block gives each way: 1 or 2
  int x_shift = 0;   // output column >> x_shift = sample column
  int y_shift = 0;
  size_t stride = 0;  // samples in a row of the MCU-row buffer
  uint8_t* samples = nullptr;
  const HuffmanDecoder* dc = nullptr;
  const HuffmanDecoder* ac = nullptr;
  const uint16_t* quant = nullptr;
  int pred = 0;
};

// The decoders of a frame, each table built once for each use; null when a table is bad or
// memory runs out.
struct Workspace {
  static constexpr int kMax = 6;  // three components, two tables each
  std::unique_ptr<HuffmanDecoder> decoders[kMax];
  const uint8_t* sources[kMax] = {};
  Use uses[kMax] = {};
  int count = 0;

  const HuffmanDecoder* Decoder(const JpegDcHuffman& t, Use use) {
    for (int i = 0; i < count; ++i)
      if (sources[i] == t.counts && uses[i] == use) return decoders[i].get();
    if (count == kMax) return nullptr;
    auto d = std::unique_ptr<HuffmanDecoder>(new (std::nothrow) HuffmanDecoder);
    if (!d || !BuildDecoder(t, use, d.get())) return nullptr;
    sources[count] = t.counts;
    uses[count] = use;
    decoders[count] = std::move(d);
    return decoders[count++].get();
  }
};

// One block into its plane at sample (x, y).
inline bool DecodeBlock(BitReader& in, Plane& p, size_t x, size_t y) {
  in.Refill();
  if (!DecodeDc(in, *p.dc, &p.pred)) return false;
  if (p.scale == 1) {
    p.samples[y * p.stride + x] = RangeLimit((static_cast<int16_t>(p.pred) * p.quant[0] + 4) >> 3);
    return SkipAc(in, *p.ac);
  }
  int16_t coef[64] = {};
  coef[0] = static_cast<int16_t>(p.pred);
  bool used = false;
  if (!DecodeAc(in, *p.ac, coef, &used)) return false;
  uint8_t* at = p.samples + y * p.stride + x;
  if (used) {
    Idct2x2(coef, p.quant, at, p.stride);
  } else {
    at[0] = at[1] = at[p.stride] = at[p.stride + 1] = Flat2x2(coef[0], p.quant[0]);
  }
  return true;
}

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One output row from the planes' rows, by libjpeg's YCbCr->RGB (jdcolor.c, 16-bit fixed point).
void ConvertRow(const Plane* planes, int count, int row_in_mcu, int width, Pixel* out) {
  auto row = [&](const Plane& p) {
    return p.samples + static_cast<size_t>(row_in_mcu >> p.y_shift) * p.stride;
  };
  const uint8_t* y = row(planes[0]);
  const int ys = planes[0].x_shift;
  if (count == 1) {
    for (int x = 0; x < width; ++x) {
      const uint32_t g = y[x >> ys];
      out[x] = Argb(255, g, g, g);
    }
    return;
  }
  const uint8_t* cb = row(planes[1]);
  const uint8_t* cr = row(planes[2]);
  const int bs = planes[1].x_shift, rs = planes[2].x_shift;
  for (int x = 0; x < width; ++x) {
    const int l = y[x >> ys], b = cb[x >> bs] - 128, r = cr[x >> rs] - 128;
    const int red = l + ((91881 * r + 32768) >> 16);
    const int green = l + ((-22554 * b + 32768 - 46802 * r) >> 16);
    const int blue = l + ((116130 * b + 32768) >> 16);
    out[x] = Argb(255, Clamp255(red), Clamp255(green), Clamp255(blue));
  }
}

}  // namespace

bool DescribeJpegDcFrame(const jpeg_decompress_struct& ci, JpegDcFrame* f) {
  const bool grey = ci.jpeg_color_space == JCS_GRAYSCALE && ci.num_components == 1;
  const bool ycc = ci.jpeg_color_space == JCS_YCbCr && ci.num_components == 3;
  if ((!grey && !ycc) || ci.progressive_mode || ci.arith_code || ci.data_precision != 8 ||
      ci.comps_in_scan != ci.num_components || ci.Ss != 0 || ci.Se != 63 || ci.Ah != 0 ||
      ci.Al != 0 || !ci.src || !ci.src->next_input_byte)
    return false;
  *f = JpegDcFrame{};
  f->width = static_cast<int>(ci.image_width);
  f->height = static_cast<int>(ci.image_height);
  f->component_count = ci.num_components;
  for (int c = 0; c < ci.num_components; ++c) {
    const jpeg_component_info& k = ci.comp_info[c];
    JpegDcComponent& d = f->components[c];
    d.h = k.h_samp_factor;
    d.v = k.v_samp_factor;
    const JQUANT_TBL* q = k.quant_tbl_no >= 0 && k.quant_tbl_no < NUM_QUANT_TBLS
                              ? ci.quant_tbl_ptrs[k.quant_tbl_no]
                              : nullptr;
    if (!q) return false;
    d.quant = q->quantval;
  }
  for (int i = 0; i < ci.comps_in_scan; ++i) {
    const jpeg_component_info* k = ci.cur_comp_info[i];
    const int c = static_cast<int>(k - ci.comp_info);
    if (c < 0 || c >= ci.num_components || k->dc_tbl_no < 0 || k->dc_tbl_no >= NUM_HUFF_TBLS ||
        k->ac_tbl_no < 0 || k->ac_tbl_no >= NUM_HUFF_TBLS)
      return false;
    const JHUFF_TBL* dc = ci.dc_huff_tbl_ptrs[k->dc_tbl_no];
    const JHUFF_TBL* ac = ci.ac_huff_tbl_ptrs[k->ac_tbl_no];
    if (!dc || !ac) return false;  // the library would supply its standard tables
    f->components[c].dc = {dc->bits, dc->huffval};
    f->components[c].ac = {ac->bits, ac->huffval};
    f->scan_order[i] = c;
  }
  f->restart_interval = static_cast<int>(ci.restart_interval);
  f->data = ci.src->next_input_byte;
  f->size = ci.src->bytes_in_buffer;
  return true;
}

JpegDcStatus DecodeJpegDc(const JpegDcFrame& f, CBitmap* out) {
  const int n = f.component_count;
  if ((n != 1 && n != 3) || f.width <= 0 || f.height <= 0 || !f.data)
    return JpegDcStatus::Unsupported;
  const int ow = (f.width + 7) / 8, oh = (f.height + 7) / 8;
  if (!out || out->Width() != ow || out->Height() != oh) return JpegDcStatus::Unsupported;
  int max_h = 1, max_v = 1;
  for (int c = 0; c < n; ++c) {
    const JpegDcComponent& k = f.components[c];
    if (k.h < 1 || k.h > 2 || k.v < 1 || k.v > 2 || !k.quant) return JpegDcStatus::Unsupported;
    max_h = std::max(max_h, k.h);
    max_v = std::max(max_v, k.v);
  }
  // A grey picture is one non-interleaved scan: an MCU is one block, whatever its factors.
  if (n == 1) max_h = max_v = 1;

  Workspace ws;
  Plane planes[3];  // frame order
  const int mcus_x = (f.width + 8 * max_h - 1) / (8 * max_h);
  const int mcus_y = (f.height + 8 * max_v - 1) / (8 * max_v);
  size_t total = 0;
  int blocks = 0;
  for (int c = 0; c < n; ++c) {
    const JpegDcComponent& k = f.components[c];
    Plane& p = planes[c];
    p.h = n == 1 ? 1 : k.h;
    p.v = n == 1 ? 1 : k.v;
    // libjpeg (jdmaster.c) doubles a component's IDCT size while it stays within the full
    // resolution both ways; what is left is replicated.
    p.scale = (max_h % (2 * p.h) == 0 && max_v % (2 * p.v) == 0) ? 2 : 1;
    p.x_shift = max_h / (p.h * p.scale) == 2 ? 1 : 0;
    p.y_shift = max_v / (p.v * p.scale) == 2 ? 1 : 0;
    p.stride = static_cast<size_t>(mcus_x) * p.h * p.scale;
    p.quant = k.quant;
    p.dc = ws.Decoder(k.dc, Use::kDc);
    p.ac = ws.Decoder(k.ac, p.scale == 1 ? Use::kAcSkip : Use::kAcValues);
    if (!p.dc || !p.ac) return JpegDcStatus::BadData;
    total += p.stride * p.v * p.scale;
    blocks += p.h * p.v;
  }
  if (blocks > kMaxBlocksInMcu) return JpegDcStatus::Unsupported;
  auto samples = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[total]);
  if (!samples) return JpegDcStatus::Unsupported;
  uint8_t* next = samples.get();
  for (int c = 0; c < n; ++c) {
    planes[c].samples = next;
    next += planes[c].stride * planes[c].v * planes[c].scale;
  }
  Plane* order[3];
  for (int i = 0; i < n; ++i) {
    const int c = f.scan_order[i];
    if (c < 0 || c >= n) return JpegDcStatus::Unsupported;
    for (int j = 0; j < i; ++j)
      if (f.scan_order[j] == c) return JpegDcStatus::Unsupported;
    order[i] = &planes[c];
  }

  BitReader in(f.data, f.size);
  const int interval = f.restart_interval;
  int to_restart = interval, next_restart = 0;
  for (int my = 0; my < mcus_y; ++my) {
    for (int mx = 0; mx < mcus_x; ++mx) {
      if (interval) {
        if (to_restart == 0) {
          if (!in.Restart(next_restart)) return JpegDcStatus::BadData;
          next_restart = (next_restart + 1) & 7;
          for (int c = 0; c < n; ++c) planes[c].pred = 0;
          to_restart = interval;
        }
        --to_restart;
      }
      for (int i = 0; i < n; ++i) {
        Plane& p = *order[i];
        for (int by = 0; by < p.v; ++by)
          for (int bx = 0; bx < p.h; ++bx)
            if (!DecodeBlock(in, p, static_cast<size_t>(mx * p.h + bx) * p.scale,
                             static_cast<size_t>(by * p.scale)))
              return JpegDcStatus::BadData;
      }
    }
    if (in.Overran()) return JpegDcStatus::BadData;
    for (int r = 0; r < max_v; ++r) {
      const int y = my * max_v + r;
      if (y >= oh) break;
      ConvertRow(planes, n, r, ow, out->Row(y));
    }
  }
  return in.AtEnd() ? JpegDcStatus::Ok : JpegDcStatus::BadData;
}

}  // namespace vt4::imaging
