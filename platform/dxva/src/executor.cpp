#include "dxva/executor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dxva/idct.h"
#include "plane_view.h"
#include "vantra/bits.h"

namespace vantra::dxva {

std::array<uint8_t, PictureParameters::kSize> PictureParameters::serialize() const {
  std::array<uint8_t, kSize> b{};
  auto w16 = [&](size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  w16(0, decoded);
  w16(2, decoded);  // deblocked picture: the decoded one
  w16(4, forward);
  w16(6, backward);
  w16(8, width_mb_minus1);
  w16(10, height_mb_minus1);
  b[12] = 15;  // macroblock width - 1
  b[13] = 15;
  b[14] = 7;  // block width - 1
  b[15] = 7;
  b[16] = 7;  // bits per pixel - 1
  b[17] = structure;
  b[18] = second_field;
  b[19] = intra;
  b[20] = backward_prediction;
  b[23] = chroma_format;
  b[24] = scan_fixed;
  b[25] = scan_method;
  b[28] = spatial_resid8;
  w16(38, bitstream_fcodes);
  return b;
}

bool PictureParameters::parse(std::span<const uint8_t> data, PictureParameters& out) {
  ByteReader r(data);
  if (!r.has(kSize)) return false;
  PictureParameters p;
  p.decoded = r.u16le();
  r.u16le();
  p.forward = r.u16le();
  p.backward = r.u16le();
  p.width_mb_minus1 = r.u16le();
  p.height_mb_minus1 = r.u16le();
  r.skip(5);
  p.structure = r.u8();
  p.second_field = r.u8();
  p.intra = r.u8();
  p.backward_prediction = r.u8();
  r.skip(2);
  p.chroma_format = r.u8();
  p.scan_fixed = r.u8();
  p.scan_method = r.u8();
  r.skip(2);
  p.spatial_resid8 = r.u8();
  r.skip(9);
  p.bitstream_fcodes = r.u16le();
  out = p;
  return r.ok();
}

namespace {

uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// A prediction block of up to 16x16 samples, 16 to a row.
struct Pred {
  alignas(16) uint8_t v[16 * 16];
};
constexpr int kPredPitch = 16;

// The half-sample average of W x h samples `step` bytes apart in rows `pitch` apart; hx and hy
// select the horizontal and vertical half-sample positions.
// N is the distance to the horizontal neighbour (S, or 2 for pairs of interleaved samples).
// With Avg the result is averaged into what `out` holds ((a + b + 1) / 2, the second direction
// of a bidirectional prediction) instead of written over it.
template <int W, int Step, int N = Step, bool Avg = false>
void interpolate(const uint8_t* src, ptrdiff_t pitch, int h, int hx, int hy, uint8_t* out, int out_pitch) {
  constexpr int S = Step;
#if defined(__SSE2__)
  if constexpr (W == 16 && S == 1) {
    // Sixteen samples a row: the two-sample average rounds up as the byte average does. The
    // four-sample one is the byte average of the two rows' horizontal averages, less one where
    // both roundings went up together ((a ^ b) | (c ^ d)) & (x ^ y) & 1), which is
    // (a + b + c + d + 2) >> 2 for every byte value. Each row's loads and averages serve the
    // next row too.
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto store = [](uint8_t* p, __m128i v) {
      if constexpr (Avg) v = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    };
    if (hx && hy) {
      const __m128i one = _mm_set1_epi8(1);
      __m128i top = load(src), top_n = load(src + N);
      __m128i x = _mm_avg_epu8(top, top_n), odd_x = _mm_xor_si128(top, top_n);
      for (int r = 0; r < h; ++r, out += out_pitch) {
        src += pitch;
        const __m128i c = load(src), d = load(src + N);
        const __m128i y = _mm_avg_epu8(c, d), odd_y = _mm_xor_si128(c, d);
        const __m128i up = _mm_and_si128(_mm_and_si128(_mm_or_si128(odd_x, odd_y), _mm_xor_si128(x, y)), one);
        store(out, _mm_sub_epi8(_mm_avg_epu8(x, y), up));
        x = y;
        odd_x = odd_y;
      }
    } else if (hx) {
      for (int r = 0; r < h; ++r, src += pitch, out += out_pitch) store(out, _mm_avg_epu8(load(src), load(src + N)));
    } else if (hy) {
      __m128i a = load(src);
      for (int r = 0; r < h; ++r, out += out_pitch) {
        src += pitch;
        const __m128i b = load(src);
        store(out, _mm_avg_epu8(a, b));
        a = b;
      }
    } else {
      for (int r = 0; r < h; ++r, src += pitch, out += out_pitch) store(out, load(src));
    }
    return;
  }
#endif
  auto put = [](uint8_t& o, int v) { o = static_cast<uint8_t>(Avg ? (o + v + 1) >> 1 : v); };
  if (!hx && !hy) {
    for (int r = 0; r < h; ++r, src += pitch, out += out_pitch)
      if constexpr (S == 1 && !Avg)
        std::memcpy(out, src, W);
      else
        for (int c = 0; c < W; ++c) put(out[c], src[c * S]);
  } else if (hx && !hy) {
    for (int r = 0; r < h; ++r, src += pitch, out += out_pitch)
      for (int c = 0; c < W; ++c) put(out[c], (src[c * S] + src[c * S + N] + 1) >> 1);
  } else if (!hx) {
    for (int r = 0; r < h; ++r, src += pitch, out += out_pitch)
      for (int c = 0; c < W; ++c) put(out[c], (src[c * S] + src[c * S + pitch] + 1) >> 1);
  } else {
    for (int r = 0; r < h; ++r, src += pitch, out += out_pitch)
      for (int c = 0; c < W; ++c)
        put(out[c], (src[c * S] + src[c * S + N] + src[c * S + pitch] + src[c * S + N + pitch] + 2) >> 2);
  }
}

// Half-sample prediction of a W x h block at (x, y) of `ref` moved by (vx, vy) half samples,
// written to `out` rows `out_pitch` apart. Samples outside the reference repeat its edges.
template <int W, bool Avg>
void predict_rows(const PlaneView& ref, int x, int y, int h, int vx, int vy, uint8_t* out, int out_pitch) {
  const int ix = x + (vx >> 1), iy = y + (vy >> 1), hx = vx & 1, hy = vy & 1;
  const int cols = W + hx, rows = h + hy;
  // The (W + hx) x (h + hy) source samples, read in place when the window is inside the plane
  // and its samples are 1 or 2 bytes apart (NV12 luma and chroma), else gathered with the edge
  // rule into a packed window.
  if (ix >= 0 && iy >= 0 && ix + cols <= ref.width && iy + rows <= ref.height) {
    const uint8_t* src = ref.row(iy) + static_cast<ptrdiff_t>(ix) * ref.step;
    if (ref.step == 1) return interpolate<W, 1, 1, Avg>(src, ref.pitch, h, hx, hy, out, out_pitch);
    if (ref.step == 2) return interpolate<W, 2, 2, Avg>(src, ref.pitch, h, hx, hy, out, out_pitch);
  }
  alignas(16) uint8_t window[17 * 17];
  int xs[17];
  for (int c = 0; c < cols; ++c) xs[c] = std::clamp(ix + c, 0, ref.width - 1) * ref.step;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* line = ref.row(std::clamp(iy + r, 0, ref.height - 1));
    for (int c = 0; c < cols; ++c) window[r * 17 + c] = line[xs[c]];
  }
  interpolate<W, 1, 1, Avg>(window, 17, h, hx, hy, out, out_pitch);
}

// predict_rows for 8 x h Cb/Cr pairs: 16 bytes a row.
template <bool Avg>
void predict_pairs(const PlaneView& ref, int x, int y, int h, int vx, int vy, uint8_t* out, int out_pitch) {
  const int ix = x + (vx >> 1), iy = y + (vy >> 1), hx = vx & 1, hy = vy & 1;
  const int cols = 8 + hx, rows = h + hy;
  if (ix >= 0 && iy >= 0 && ix + cols <= ref.width && iy + rows <= ref.height)
    return interpolate<16, 1, 2, Avg>(ref.row(iy) + 2 * static_cast<ptrdiff_t>(ix), ref.pitch, h, hx, hy, out, out_pitch);
  alignas(16) uint8_t window[17 * 34];
  for (int r = 0; r < rows; ++r) {
    const uint8_t* line = ref.row(std::clamp(iy + r, 0, ref.height - 1));
    for (int c = 0; c < cols; ++c) {
      const int at = 2 * std::clamp(ix + c, 0, ref.width - 1);
      window[r * 34 + 2 * c] = line[at];
      window[r * 34 + 2 * c + 1] = line[at + 1];
    }
  }
  interpolate<16, 1, 2, Avg>(window, 34, h, hx, hy, out, out_pitch);
}

// Prediction of a w x h block (w 16 or 8, counted in pairs on a pair view), written to `out` or
// with `avg` averaged into it; see predict_rows.
void predict(const PlaneView& ref, int x, int y, int w, int h, int vx, int vy, uint8_t* out, int out_pitch,
             bool avg = false) {
  if (ref.pair)
    avg ? predict_pairs<true>(ref, x, y, h, vx, vy, out, out_pitch) : predict_pairs<false>(ref, x, y, h, vx, vy, out, out_pitch);
  else if (w == 16)
    avg ? predict_rows<16, true>(ref, x, y, h, vx, vy, out, out_pitch)
        : predict_rows<16, false>(ref, x, y, h, vx, vy, out, out_pitch);
  else
    avg ? predict_rows<8, true>(ref, x, y, h, vx, vy, out, out_pitch)
        : predict_rows<8, false>(ref, x, y, h, vx, vy, out, out_pitch);
}

// a = (a + b + 1) / 2 over rows of w samples (w 16 or 8).
template <int W>
void average_rows(uint8_t* a, int a_pitch, const uint8_t* b, int b_pitch, int h) {
#if defined(__SSE2__)
  if constexpr (W == 16) {
    for (int r = 0; r < h; ++r, a += a_pitch, b += b_pitch)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a),
                       _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
    return;
  }
#endif
  for (int r = 0; r < h; ++r, a += a_pitch, b += b_pitch)
    for (int c = 0; c < W; ++c) a[c] = static_cast<uint8_t>((a[c] + b[c] + 1) >> 1);
}

void average_into(uint8_t* a, int a_pitch, const uint8_t* b, int b_pitch, int w, int h) {
  if (w == 16)
    average_rows<16>(a, a_pitch, b, b_pitch, h);
  else
    average_rows<8>(a, a_pitch, b, b_pitch, h);
}

// Adds an 8x8 block of samples to the rows at `dst` (`pitch` apart, samples `Step` bytes
// apart), clipping to 0..255; with `put` the samples are stored clipped, as if added to zeros
// (an intra block, whose prediction is zero). The samples are saturated to 16 bits, which
// leaves every clipped sum as it is (the row's values are 0..255).
template <int Step = 1>
void add_block(uint8_t* dst, int pitch, const int16_t* samples, bool put = false) {
#if defined(__SSE2__)
  if constexpr (Step == 1) {
    // Eight samples a row: added with saturation and packed to 0..255.
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r, dst += pitch, samples += 8) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
      const __m128i d = put ? zero : _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(_mm_adds_epi16(d, s), zero));
    }
    return;
  }
#endif
  for (int r = 0; r < 8; ++r, dst += pitch, samples += 8)
    for (int c = 0; c < 8; ++c) dst[c * Step] = clip8((put ? 0 : dst[c * Step]) + samples[c]);
}

// Adds an 8x8 chroma block to the interleaved Cb/Cr rows at `rows` (16 bytes, `pitch` apart):
// to the even bytes for `odd` 0 (Cb), to the odd ones for 1 (Cr), clipping to 0..255; `put`
// as for add_block.
void add_pair_block(uint8_t* rows, int pitch, int odd, const int16_t* samples, bool put = false) {
#if defined(__SSE2__)
  // Whole 16-byte rows: the other plane's bytes are written back as they were.
  const __m128i low = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
  for (int r = 0; r < 8; ++r, rows += pitch, samples += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
    const __m128i d = put ? zero : odd ? _mm_srli_epi16(v, 8) : _mm_and_si128(v, low);
    const __m128i sum = _mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(d, s), zero), top);
    const __m128i out = odd ? _mm_or_si128(_mm_and_si128(v, low), _mm_slli_epi16(sum, 8))
                            : _mm_or_si128(_mm_andnot_si128(low, v), sum);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows), out);
  }
#else
  add_block<2>(rows + odd, pitch, samples, put);
#endif
}

// add_block of two blocks side by side (`left` at dst, `right` 8 samples on), one 16-sample
// row at a time.
void add_block_pair(uint8_t* dst, int pitch, const int16_t* left, const int16_t* right, bool put) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r, dst += pitch, left += 8, right += 8) {
    const __m128i d = put ? zero : _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i a = _mm_adds_epi16(_mm_unpacklo_epi8(d, zero), _mm_loadu_si128(reinterpret_cast<const __m128i*>(left)));
    const __m128i b = _mm_adds_epi16(_mm_unpackhi_epi8(d, zero), _mm_loadu_si128(reinterpret_cast<const __m128i*>(right)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(a, b));
  }
#else
  add_block(dst, pitch, left, put);
  add_block(dst + 8, pitch, right, put);
#endif
}

// add_pair_block of both chroma blocks at once, `cb` to the even bytes and `cr` to the odd
// ones: each row is read and written once.
void add_pair_blocks(uint8_t* rows, int pitch, const int16_t* cb, const int16_t* cr, bool put = false) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
  for (int r = 0; r < 8; ++r, rows += pitch, cb += 8, cr += 8) {
    const __m128i v = put ? zero : _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows));
    const __m128i b = _mm_adds_epi16(_mm_and_si128(v, low), _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)));
    const __m128i c = _mm_adds_epi16(_mm_srli_epi16(v, 8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)));
    const __m128i out = _mm_or_si128(_mm_min_epi16(_mm_max_epi16(b, zero), top),
                                     _mm_slli_epi16(_mm_min_epi16(_mm_max_epi16(c, zero), top), 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows), out);
  }
#else
  add_block<2>(rows, pitch, cb, put);
  add_block<2>(rows + 1, pitch, cr, put);
#endif
}

#if defined(__SSE2__)
// Stores the 8-bit intra blocks of one plane of a macroblock, every block coded, at `out` (rows
// `pitch` apart): luma's four (by field with `field_dct`), one chroma block, or with `pairs`
// Cb and Cr interleaved. Samples are relative to 128 unless `is_unsigned`.
void put_intra8(const uint8_t* p, bool is_unsigned, int plane, bool pairs, bool field_dct, uint8_t* out, int pitch) {
  const __m128i flip = _mm_set1_epi8(is_unsigned ? 0 : static_cast<char>(0x80));
  auto row = [&](const uint8_t* at) { return _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), flip); };
  if (plane != 0 && pairs) {
    for (int r = 0; r < 8; ++r, out += pitch)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(row(p + 8 * r), row(p + 64 + 8 * r)));
    return;
  }
  const int blocks = plane == 0 ? 4 : 1;
  for (int b = 0; b < blocks; ++b, p += 64) {
    uint8_t* rows = plane != 0 ? out : field_dct ? out + (b >> 1) * pitch + (b & 1) * 8 : out + (b >> 1) * 8 * pitch + (b & 1) * 8;
    const int step = plane == 0 && field_dct ? 2 * pitch : pitch;
    for (int r = 0; r < 8; ++r, rows += step) _mm_storel_epi64(reinterpret_cast<__m128i*>(rows), row(p + 8 * r));
  }
}
#endif

// Writes a bs x bs block to the plane at `corner`.
void store(const PlaneView& dst, uint8_t* corner, const uint8_t* block, int bs) {
  for (int r = 0; r < bs; ++r, block += kPredPitch) {
    uint8_t* line = corner + r * dst.pitch;
    if (dst.step == 1) {
      std::memcpy(line, block, static_cast<size_t>(bs));
      continue;
    }
    for (int c = 0; c < bs; ++c) line[c * dst.step] = block[c];
    if (dst.twin)
      for (int c = 0; c < bs; ++c) line[dst.twin + c * dst.step] = block[c];
  }
}

struct Vec {
  int x = 0, y = 0;
};

struct Record {
  uint16_t address = 0;
  uint16_t type = 0;
  uint32_t residual_offset = 0;
  uint16_t pattern = 0;
  uint8_t coefs[6] = {};
  Vec mv[4];
  int motion() const { return (type >> kMbMotionShift) & 3; }
  int select(int k) const { return (type >> (kMbFieldSelectShift + k)) & 1; }
  bool coded(int block) const { return (pattern >> (11 - block)) & 1; }
};

struct Picture {
  const PictureParameters& pp;
  std::span<Surface> surfaces;
  int mb_width, mb_height;  // of the picture as coded (field pictures: the field)
  bool field() const { return pp.structure != kFramePicture; }
  int parity() const { return pp.structure == kBottomField ? 1 : 0; }
  Surface& target() const { return surfaces[pp.decoded]; }
  Surface& ref(int d) const { return surfaces[d == 0 ? pp.forward : pp.backward]; }
  // Plane views of the references, whole and by field, made once per call.
  struct Views {
    PlaneView frame, fields[2];
  };
  Views refs[2][3];  // [direction][plane], for the directions the picture names
  Views own[3];      // the surface being decoded
  // NV12 chroma comes as pairs through plane 1's views.
  bool pairs = false;
  void make_views() {
    pairs = target().format() == SurfaceFormat::NV12;
    auto views = [&](Surface& s, int plane) {
      Views v{plane_view(s, plane, -1), {plane_view(s, plane, 0), plane_view(s, plane, 1)}};
      if (pairs && plane == 1) v.frame.pair = v.fields[0].pair = v.fields[1].pair = true;
      return v;
    };
    for (int plane = 0; plane < 3; ++plane) {
      own[plane] = views(target(), plane);
      for (int d = 0; d < 2; ++d)
        if ((d == 0 ? pp.forward : pp.backward) != kNoPicture) refs[d][plane] = views(ref(d), plane);
    }
  }
  // The reference field `sel` for direction d (0 forward, 1 backward) of a field picture: the
  // second field of a P picture predicts from the first field of its own frame.
  const PlaneView& field_ref(int d, int sel, int plane) const {
    if (d == 0 && pp.second_field && !pp.backward_prediction && sel != parity()) return own[plane].fields[sel];
    return refs[d][plane].fields[sel];
  }
};

// Fills the block at `out` (rows `pitch` apart) for plane `plane` (block size bs: 16 luma, 8
// chroma) of one direction; with `avg` (the second direction) averages it into what is there.
// Dual prime, forward only, is never the second direction.
void predict_direction(const Picture& pic, const Record& m, int d, int plane, int mx, int my, uint8_t* out, int pitch,
                       bool avg = false) {
  const int bs = plane == 0 ? 16 : 8;
  const int wb = plane == 0 || pic.pairs ? 16 : 8;  // bytes of a prediction row
  auto scale = [&](Vec v) { return plane == 0 ? v : Vec{v.x / 2, v.y / 2}; };
  const int x = mx * bs;
  if (!pic.field()) {
    if (m.motion() == kMotionFrame) {
      Vec v = scale(m.mv[d]);
      predict(pic.refs[d][plane].frame, x, my * bs, bs, bs, v.x, v.y, out, pitch, avg);
      return;
    }
    // Field or dual-prime prediction: each field of the macroblock from a field of the reference,
    // written to the rows of that parity (top rows at even rows of `out`).
    const int y = my * bs / 2, h = bs / 2;
    for (int p = 0; p < 2; ++p) {
      uint8_t* rows = out + p * pitch;
      if (m.motion() == kMotionField) {
        Vec v = scale(m.mv[d + 2 * p]);
        predict(pic.refs[d][plane].fields[m.select(d + 2 * p)], x, y, bs, h, v.x, v.y, rows, 2 * pitch, avg);
      } else {
        Pred other;
        Vec same = scale(m.mv[0]);
        Vec opp = m.mv[1 + 2 * p];
        opp = scale(Vec{opp.x, opp.y >> 1});
        predict(pic.refs[0][plane].fields[p], x, y, bs, h, same.x, same.y, rows, 2 * pitch);
        predict(pic.refs[0][plane].fields[1 - p], x, y, bs, h, opp.x, opp.y, other.v, kPredPitch);
        average_into(rows, 2 * pitch, other.v, kPredPitch, wb, h);
      }
    }
    return;
  }
  const int y = my * bs;
  if (m.motion() == kMotionField) {
    Vec v = scale(m.mv[d]);
    predict(pic.field_ref(d, m.select(d), plane), x, y, bs, bs, v.x, v.y, out, pitch, avg);
  } else if (m.motion() == kMotion16x8) {
    for (int half = 0; half < 2; ++half) {
      Vec v = scale(m.mv[d + 2 * half]);
      predict(pic.field_ref(d, m.select(d + 2 * half), plane), x, y + half * bs / 2, bs, bs / 2, v.x, v.y,
              out + half * bs / 2 * pitch, pitch, avg);
    }
  } else {
    Pred other;
    Vec same = scale(m.mv[0]);
    Vec opp = scale(Vec{m.mv[1].x, m.mv[1].y >> 1});
    predict(pic.field_ref(0, pic.parity(), plane), x, y, bs, bs, same.x, same.y, out, pitch);
    predict(pic.field_ref(0, 1 - pic.parity(), plane), x, y, bs, bs, opp.x, opp.y, other.v, kPredPitch);
    average_into(out, pitch, other.v, kPredPitch, wb, bs);
  }
}

// One record from its bytes (16 in the short form, else 32), which the caller has in hand.
void read_record(const uint8_t* b, bool short_form, Record& m) {
  auto u16 = [b](int at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
  m.address = u16(0);
  m.type = u16(2);
  m.residual_offset = ((u16(4) | static_cast<uint32_t>(u16(6)) << 16) & 0xFFFFFF) * 4;
  m.pattern = u16(8);
  std::memcpy(m.coefs, b + 10, sizeof m.coefs);
  if (!short_form)
    for (int k = 0; k < 4; ++k) {
      m.mv[k].x = static_cast<int16_t>(u16(16 + 4 * k));
      m.mv[k].y = static_cast<int16_t>(u16(18 + 4 * k));
    }
}

// The 64 samples of coded block b of a macroblock from the residual data at `at` (advanced
// past them), saturated to 16 bits: spatial host residual (intra relative to 128 unless
// unsigned), or coefficients put in place and transformed. Without `out` the data is only
// checked. False when the data runs past the buffer or is malformed.
bool block_samples(const Record& m, int b, std::span<const uint8_t> residual, size_t& at, size_t block8,
                   size_t block16, const ExecutorConfig& config, int16_t* out) {
  const bool intra = m.type & kMbIntra;
  if (at > residual.size()) return false;
  if (m.type & kMbHostResidual) {
    const size_t bytes = intra ? block8 : block16;
    if (residual.size() - at < bytes) return false;
    if (out) {
      const uint8_t* p = residual.data() + at;
      const int bias = intra && !config.intra_unsigned ? 128 : 0;
      if (bytes == 128) {
#if defined(__SSE2__)
        // Eight little-endian 16-bit samples at a time, the bias added with saturation.
        const __m128i add = _mm_set1_epi16(static_cast<int16_t>(bias));
        for (int i = 0; i < 64; i += 8)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                           _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i)), add));
#else
        for (int i = 0; i < 64; ++i)
          out[i] = static_cast<int16_t>(std::clamp(static_cast<int16_t>(p[2 * i] | p[2 * i + 1] << 8) + bias, -32768, 32767));
#endif
      } else {
        const bool is_unsigned = intra && config.intra_unsigned;
#if defined(__SSE2__)
        // Sixteen bytes at a time, widened (zero- or sign-extended) and biased.
        const __m128i zero = _mm_setzero_si128(), add = _mm_set1_epi16(static_cast<int16_t>(bias));
        for (int i = 0; i < 64; i += 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
          const __m128i high = is_unsigned ? zero : _mm_cmpgt_epi8(zero, v);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi16(_mm_unpacklo_epi8(v, high), add));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_add_epi16(_mm_unpackhi_epi8(v, high), add));
        }
#else
        for (int i = 0; i < 64; ++i)
          out[i] = static_cast<int16_t>(is_unsigned ? p[i] : static_cast<int8_t>(p[i]) + bias);
#endif
      }
    }
    at += bytes;
    return true;
  }
  const int n = m.coefs[b], scan = (m.type >> kMbScanShift) & 3;
  if (n < 1 || n > 64 || scan == 2) return false;
  const size_t bytes = config.four_grouped ? 12 * static_cast<size_t>((n + 3) / 4) : 4 * static_cast<size_t>(n);
  if (residual.size() - at < bytes) return false;
  const uint8_t* p = residual.data() + at;
  // Entry k: its run (or, for single entries under the raster scan, its position) and value.
  const bool raster = !config.four_grouped && scan == 3;
  auto entry = [&](int k, int& step, int& value) {
    if (config.four_grouped) {
      const uint8_t* rec = p + 12 * (k / 4);
      const int slot = 3 - k % 4;
      step = rec[slot];
      value = static_cast<int16_t>(rec[4 + 2 * slot] | rec[5 + 2 * slot] << 8);
    } else {
      const uint8_t* e = p + 4 * k;
      step = (e[0] | e[1] << 8) >> 1;
      value = static_cast<int16_t>(e[2] | e[3] << 8);
    }
  };
  int pos = -1;
  if (!out) {
    // The check before decoding walks the positions only; the block is built once, later.
    for (int k = 0; k < n; ++k) {
      int step, value;
      entry(k, step, value);
      pos = raster ? step : pos + 1 + step;
      if (pos > 63) return false;
    }
    at += bytes;
    return true;
  }
  alignas(16) int16_t block[64];
  std::memset(block, 0, sizeof block);
  bool dc_only = true;
  for (int k = 0; k < n; ++k) {
    int step, value;
    entry(k, step, value);
    pos = raster ? step : pos + 1 + step;
    if (pos > 63) return false;
    const int index = scan == 3 ? pos : scan == 1 ? kAlternateScan[pos] : kZigzagScan[pos];
    block[index] = static_cast<int16_t>(std::clamp(value, -2048, 2047));
    dc_only &= index == 0 || block[index] == 0;
  }
  at += bytes;
  const int bias = intra ? 128 : 0;
  if (dc_only) {
    // Only the DC term: the transform gives one value everywhere (the rows' shortcut makes row
    // 0 eight times the term and the others zero; the columns' then scale and clip it).
    const auto v = static_cast<int16_t>(std::clamp((block[0] * 8 + 32) >> 6, -256, 255) + bias);
    std::fill(out, out + 64, v);
    return true;
  }
  IdctReference(block);
  for (int i = 0; i < 64; ++i) out[i] = static_cast<int16_t>(block[i] + bias);
  return true;
}

// The coded blocks of each 6-bit pattern (a look-up: without the processor's count instruction
// the compiler calls a library routine for it).
constexpr auto kCodedCount = [] {
  std::array<uint8_t, 64> t{};
  for (unsigned i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>(std::popcount(i));
  return t;
}();

// Checks one record against the picture; the residual bytes it needs must be in the buffer.
bool check_record(const Picture& pic, const Record& m, std::span<const uint8_t> residual, size_t block8, size_t block16,
                  const ExecutorConfig& config) {
  if (m.address >= pic.mb_width * pic.mb_height) return false;
  const bool intra = m.type & kMbIntra;
  size_t at = m.residual_offset;
  if (m.type & kMbHostResidual) {
    // Host residual blocks are all of one size: the coded ones must fit in the buffer.
    const size_t bytes = intra ? block8 : block16;
    const size_t coded = kCodedCount[(m.pattern >> 6) & 63];
    if (at > residual.size() || (residual.size() - at) / bytes < coded) return false;
  } else {
    for (int b = 0; b < 6; ++b)
      if (m.coded(b) && !block_samples(m, b, residual, at, block8, block16, config, nullptr)) return false;
  }
  if (intra) return true;
  const bool fwd = m.type & kMbForward, bwd = m.type & kMbBackward;
  if (!fwd && !bwd) return false;
  const int motion = m.motion();
  if (motion == 0) return false;
  if (pic.field() && (m.type & kMbFieldResidual)) return false;
  if (motion == kMotionDualPrime && (bwd || pic.pp.backward_prediction)) return false;
  if (fwd && pic.pp.forward == kNoPicture) {
    // Only the second field of a P picture may go without a forward surface, predicting from
    // its own first field alone.
    if (!pic.field() || !pic.pp.second_field || pic.pp.backward_prediction || motion == kMotionDualPrime) return false;
    if (m.select(0) == pic.parity()) return false;
    if (motion == kMotion16x8 && m.select(2) == pic.parity()) return false;
  }
  if (bwd && pic.pp.backward == kNoPicture) return false;
  return true;
}

}  // namespace

HRESULT Executor::execute(const PictureParameters& pp, std::span<const uint8_t> control,
                          std::span<const uint8_t> residual, uint32_t mb_count) {
  const size_t n = surfaces_.size();
  if (pp.decoded >= n) return E_INVALIDARG;
  for (uint16_t ref : {pp.forward, pp.backward})
    if (ref != kNoPicture && (ref >= n || ref == pp.decoded)) return E_INVALIDARG;
  if (pp.chroma_format != 1 || pp.structure < kTopField || pp.structure > kFramePicture) return E_INVALIDARG;
  Surface& target = surfaces_[pp.decoded];
  for (uint16_t ref : {pp.forward, pp.backward})
    if (ref != kNoPicture && (surfaces_[ref].width() != target.width() || surfaces_[ref].height() != target.height()))
      return E_INVALIDARG;
  const int mb_width = pp.width_mb_minus1 + 1, frame_mb_height = pp.height_mb_minus1 + 1;
  if (mb_width * 16 > target.width() || frame_mb_height * 16 > target.height()) return E_INVALIDARG;
  const bool field = pp.structure != kFramePicture;
  if (field && frame_mb_height % 2) return E_INVALIDARG;
  Picture pic{pp, surfaces_, mb_width, field ? frame_mb_height / 2 : frame_mb_height, {}, {}};

  // Intra blocks of I pictures and every block of 8-bit configurations are 64 bytes.
  const size_t intra_block = pp.intra || pp.spatial_resid8 ? 64 : 128;
  const size_t inter_block = pp.spatial_resid8 ? 64 : 128;
  const size_t record_size = pp.intra ? kMbControlIntraSize : kMbControlSize;
  if (mb_count > control.size() / record_size) return E_INVALIDARG;

  // The records of one call, in storage kept by the thread between calls: a picture's worth is
  // hundreds of kilobytes, which a fresh vector would map, fault in and clear on every call.
  thread_local std::vector<Record> storage;
  if (storage.size() < mb_count) storage.resize(mb_count);
  const std::span<Record> records(storage.data(), mb_count);
  // Every record lies inside the control buffer (checked above).
  const uint8_t* next = control.data();
  for (auto& m : records) {
    m = Record{};
    read_record(next, pp.intra, m);
    next += record_size;
    if (pp.intra && !(m.type & kMbIntra)) return E_INVALIDARG;
    if (!check_record(pic, m, residual, intra_block, inter_block, config_)) return E_INVALIDARG;
  }

  pic.make_views();
  const int parity = field ? pic.parity() : 0;
  // NV12 surfaces take the prediction and the residual in place; other layouts are built in a
  // block of their own and stored after.
  const bool in_place = pic.pairs;
  for (const auto& m : records) {
    const int mx = m.address % mb_width, my = m.address / mb_width;
    const bool intra = m.type & kMbIntra;
    const bool field_dct = !field && (m.type & kMbFieldResidual);
    size_t at = m.residual_offset;
    auto dst = [&](int plane) -> const PlaneView& { return field ? pic.own[plane].fields[parity] : pic.own[plane].frame; };
    auto corner = [&](int plane) {
      const int bs = plane == 0 ? 16 : 8;
      return dst(plane).row(my * bs) + static_cast<ptrdiff_t>(mx * bs) * dst(plane).step;
    };
    Pred pred[3];
    for (int plane = 0; plane < (pic.pairs ? 2 : 3); ++plane) {
      const int bs = plane == 0 ? 16 : 8, wb = plane == 0 || pic.pairs ? 16 : 8;
      uint8_t* out = in_place ? corner(plane) : pred[plane].v;
      const int pitch = in_place ? static_cast<int>(dst(plane).pitch) : kPredPitch;
      // The plane's blocks (four luma blocks, one chroma block, or the Cb and Cr blocks of
      // pairs); an intra plane whose blocks are all coded is written by them alone.
      const int first = plane == 0 ? 0 : 3 + plane, last = plane == 0 ? 3 : pic.pairs ? 5 : first;
      bool put = intra;
      for (int b = first; b <= last && put; ++b) put = m.coded(b);
      if (intra) {
        if (!put)
          for (int r = 0; r < bs; ++r) std::memset(out + r * pitch, 0, static_cast<size_t>(wb));
      } else {
        bool any = false;
        for (int d = 0; d < 2; ++d) {
          if (!(m.type & (d == 0 ? kMbForward : kMbBackward))) continue;
          predict_direction(pic, m, d, plane, mx, my, out, pitch, any);
          any = true;
        }
      }
#if defined(__SSE2__)
      if (put && (m.type & kMbHostResidual) && intra_block == 64) {
        // Whole intra planes of 8-bit samples are the samples themselves, biased by 128 unless
        // unsigned: copied into the rows without widening (what adding them to zeros and
        // clipping gives).
        put_intra8(residual.data() + at, config_.intra_unsigned, plane, pic.pairs, field_dct, out, pitch);
        at += 64 * static_cast<size_t>(last - first + 1);
        continue;
      }
#endif
      // Residual of the plane's blocks added in place.
      alignas(16) int16_t blocks[2][64];
      // The samples of coded block b, from the residual at `at` (advanced past them).
      auto samples_of = [&](int b) -> const int16_t* {
#if defined(__SSE2__)
        if ((m.type & kMbHostResidual) && (intra ? intra_block : inter_block) == 128) {
          // A 16-bit host residual without a bias is its own samples, read in place; intra
          // samples relative to 128 are biased on the way (as block_samples does, without its
          // checks, which the record passed before).
          const uint8_t* p = residual.data() + at;
          at += 128;
          if (!intra || config_.intra_unsigned) return reinterpret_cast<const int16_t*>(p);
          const __m128i add = _mm_set1_epi16(128);
          for (int i = 0; i < 64; i += 8)
            _mm_store_si128(reinterpret_cast<__m128i*>(blocks[b & 1] + i),
                            _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i)), add));
          return blocks[b & 1];
        }
#endif
        block_samples(m, b, residual, at, intra_block, inter_block, config_, blocks[b & 1]);
        return blocks[b & 1];
      };
      for (int b = first; b <= last; ++b) {
        if (!m.coded(b)) continue;
        const int16_t* samples = samples_of(b);
        if (plane != 0 && pic.pairs && b == 4 && m.coded(5)) {
          // Cb and Cr together: Cr's samples follow, and both go into the rows in one pass.
          add_pair_blocks(out, pitch, samples, samples_of(5), put);
          break;
        }
        if (plane == 0 && (b & 1) == 0 && m.coded(b + 1)) {
          // Luma blocks 0 and 1 (or 2 and 3) lie side by side: their rows are added together.
          const int16_t* right = samples_of(b + 1);
          if (field_dct)
            add_block_pair(out + (b >> 1) * pitch, 2 * pitch, samples, right, put);
          else
            add_block_pair(out + (b >> 1) * 8 * pitch, pitch, samples, right, put);
          ++b;
          continue;
        }
        if (plane != 0 && pic.pairs)
          add_pair_block(out, pitch, b - 4, samples, put);
        else if (plane != 0)
          add_block(out, pitch, samples, put);
        else if (field_dct)
          add_block(out + (b >> 1) * pitch + (b & 1) * 8, 2 * pitch, samples, put);
        else
          add_block(out + (b >> 1) * 8 * pitch + (b & 1) * 8, pitch, samples, put);
      }
    }
    if (!in_place) {
      store(dst(0), corner(0), pred[0].v, 16);
      store(dst(1), corner(1), pred[1].v, 8);
      store(dst(2), corner(2), pred[2].v, 8);
    }
  }
  return S_OK;
}

}  // namespace vantra::dxva
