// The small pieces of the MPEG-2 macroblock layer that every decoder reads the same way:
// quantiser scale, motion vector components, intra DC differentials and coefficient run/level
// pairs. Inline, as they run for every macroblock and block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mpeg2/vlc.h"
#include "vantra/bits.h"

namespace vantra::mpeg2 {

// quantiser_scale for a quantiser_scale_code (0..31); 0 for the forbidden code 0.
inline int QuantiserScale(int code, int q_scale_type) {
  static constexpr int kNonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
                                              24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
  return q_scale_type ? kNonLinearScale[code & 31] : 2 * code;
}

// One vector component: motion_code, its sign and motion_residual, added to the predictor and
// brought back into the range of f_code (1..9, which the caller checked). False when no code
// matches or the data ended.
template <class Reader>
bool ReadMotionComponent(Reader& r, int f_code, int predictor, int& out) {
  int code;
  if (!kMotionCode.read(r, code)) return false;
  if (code != 0 && r.bits(1)) code = -code;
  const int r_size = f_code - 1, f = 1 << r_size;
  int delta = code;
  if (r_size > 0 && code != 0) {
    delta = ((std::abs(code) - 1) << r_size) + static_cast<int>(r.bits(static_cast<unsigned>(r_size))) + 1;
    if (code < 0) delta = -delta;
  }
  int v = predictor + delta;
  if (v < -16 * f) v += 32 * f;
  if (v > 16 * f - 1) v -= 32 * f;
  out = v;
  return r.ok();
}

// dct_dc_size and dct_dc_differential of an intra block of colour component cc (0 luma).
template <class Reader>
bool ReadDcDifferential(Reader& r, int cc, int& diff) {
  int size;
  if (!(cc == 0 ? kDcSizeLuma : kDcSizeChroma).read(r, size)) return false;
  diff = 0;
  if (size > 0) {
    diff = static_cast<int>(r.bits(static_cast<unsigned>(size)));
    if ((diff >> (size - 1)) == 0) diff -= (1 << size) - 1;
  }
  return true;
}

// The opposite-parity vectors of dual prime from the same-parity vector (x, y), in field units,
// and the differential (dmx, dmy): for a frame picture one for each field, scaled by their
// temporal distance; for a field picture the same vector twice, shifted half a field line
// towards the other field.
inline void DualPrimeVectors(int x, int y, int dmx, int dmy, bool frame, int top_field_first, int picture_structure,
                             int out[2][2]) {
  auto scaled = [](int v, int m) { return (v * m + (v > 0)) >> 1; };
  if (frame) {
    const int m0 = top_field_first ? 1 : 3, m1 = 4 - m0;
    out[0][0] = scaled(x, m0) + dmx;
    out[0][1] = scaled(y, m0) + dmy - 1;
    out[1][0] = scaled(x, m1) + dmx;
    out[1][1] = scaled(y, m1) + dmy + 1;
  } else {
    out[0][0] = out[1][0] = scaled(x, 1) + dmx;
    out[0][1] = out[1][1] = scaled(y, 1) + dmy + (picture_structure == 1 ? -1 : 1);
  }
}

enum class Coefficient { kRunLevel, kEscape, kEndOfBlock, kInvalid };

// The coefficient code at the top of `window` (the next 32 bits; a code and its sign take at
// most 17, an escape 24, so one window holds any of them) from table `t`: run and signed
// level, from an escape (6-bit run, 12-bit level as it came), or the end of the block, with the
// bits it takes in `length`. `first` applies the rule of the first coefficient of a non-intra
// block, whose "1s" is run 0, level 1.
inline Coefficient DecodeCoefficient(uint32_t window, const VlcTable& t, bool first, int& run, int& level,
                                     int& length) {
  if (first && (window >> 31)) {
    run = 0;
    level = (window >> 30) & 1 ? -1 : 1;
    length = 2;
    return Coefficient::kRunLevel;
  }
  const VlcEntry e = t.lookup(window);
  if (e.length == 0) return Coefficient::kInvalid;
  if (e.value >= 0) {
    run = e.value >> 8;
    level = (window << e.length) >> 31 ? -(e.value & 0xFF) : e.value & 0xFF;
    length = e.length + 1;
    return Coefficient::kRunLevel;
  }
  if (e.value == kDctEob) {
    length = e.length;
    return Coefficient::kEndOfBlock;
  }
  run = static_cast<int>((window << 6) >> 26);
  level = static_cast<int32_t>(window << 12) >> 20;
  length = 24;
  return Coefficient::kEscape;
}

// The next coefficient of a block from table `t`, as DecodeCoefficient reads it; kInvalid when
// no code matches or the data ends inside it.
inline Coefficient ReadCoefficient(BitReader& r, const VlcTable& t, bool first, int& run, int& level) {
  int length = 0;
  const Coefficient c = DecodeCoefficient(r.peek(32), t, first, run, level, length);
  if (c == Coefficient::kInvalid || !r.skip(static_cast<unsigned>(length))) return Coefficient::kInvalid;
  return c;
}

// Inverse quantisation of one coefficient with its weight, saturated to -2048..2047. Levels of
// at most 2048 in magnitude (12-bit escapes) keep the products inside int.
inline int Dequantise(int level, int weight, int quantiser_scale, bool intra) {
  const int a = std::abs(level);
  const int v = intra ? (a * weight * quantiser_scale) >> 4 : ((2 * a + 1) * weight * quantiser_scale) >> 5;
  return std::clamp(level < 0 ? -v : v, -2048, 2047);
}

// A block's inverse-quantisation weights in scan order, each multiplied by the quantiser scale,
// beside the raster position of each scan position: one base address serves both look-ups of
// a coefficient in place of the scan's, the matrix's and the scale's. Every product stays below
// 255 x 112 and, times a level of at most 2048 in magnitude, inside int.
struct ScaledWeights {
  int32_t w[64];
  uint8_t raster[64];
};
template <class Weights>
void ScaleWeights(const uint8_t* scan, const Weights& weights, int quantiser_scale, ScaledWeights& out) {
  for (int p = 0; p < 64; ++p) {
    out.w[p] = static_cast<int32_t>(weights[scan[p]]) * quantiser_scale;
    out.raster[p] = scan[p];
  }
}
// Dequantise with the weight and scale already multiplied: the same value.
// The magnitude is saturated before the sign goes back on (2047 up, 2048 down), with the sign
// as a mask: no branch and no two-sided clamp.
inline int DequantiseScaled(int level, int scaled_weight, bool intra) {
  const int sign = level >> 31;  // 0 or -1
  const int a = (level ^ sign) - sign;
  const int v = std::min(intra ? (a * scaled_weight) >> 4 : ((2 * a + 1) * scaled_weight) >> 5, 2047 - sign);
  return (v ^ sign) - sign;
}

// Mismatch control over a block's coefficient list (`n` entries, the last at scan position
// `last_pos`, values summing to `sum`): an even sum toggles the lowest bit of coefficient 63,
// adding it when absent. Returns the new count; the list has room for one more.
template <class Coef>
int MismatchControl(Coef* list, int n, int64_t sum, int last_pos) {
  if ((sum & 1) == 0) {
    if (n > 0 && list[n - 1].index == 63) {
      list[n - 1].value ^= 1;
    } else {
      list[n++] = Coef{62 - last_pos, 63, 1};
    }
  }
  return n;
}

// A reader of the same bits as a BitReader over `data` (peek and skip alike: bits past the end
// read as zeros, a skip past the end fails and leaves the place at the end), which keeps the
// bits from its place on in a register, most significant first, so that a code's lookup is a
// shift of that register and a skip shifts it on: the chain from one code to the next is the
// lookup and two shifts, with no load from memory or position arithmetic in it. For the
// coefficient loop, whose codes follow one another with nothing in between.
class CachedBits {
 public:
  CachedBits(std::span<const uint8_t> data, uint64_t bit)
      : p_(data.data()), size_(data.size()), bit_(std::min<uint64_t>(bit, uint64_t{data.size()} * 8)) {
    fill();
  }
  // The reader's place, and whether a skip ran past the end.
  uint64_t bit_pos() const { return bit_; }
  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  uint64_t bits_left() const { return uint64_t{size_} * 8 - bit_; }
  // Reads n bits (0..32) as BitReader::bits does: past the end zeros, the place at the end and
  // the reader failed.
  uint32_t bits(unsigned n) {
    if (n > 32) {
      skip(bits_left() + 1);
      return 0;
    }
    const uint32_t v = peek(n);
    return skip(n) ? v : 0;
  }
  bool bit() { return bits(1) != 0; }
  uint32_t peek(unsigned n) const {
    if (n == 0 || n > 32) return 0;
    return static_cast<uint32_t>(cache_ >> (64 - n));
  }
  bool skip(uint64_t n) {
    if (n > uint64_t{size_} * 8 - bit_) {
      bit_ = uint64_t{size_} * 8;
      failed_ = true;
      fill();
      return false;
    }
    bit_ += n;
    // At least 32 bits stay in hand for the next peek, or the register is loaded afresh.
    spare_ -= static_cast<int64_t>(n);
    if (spare_ < 0)
      fill();
    else
      cache_ <<= n;
    return true;
  }
  // Moves `r` (a reader of the same data) to this place; after a failed skip to the end, failed.
  void store(BitReader& r) const {
    r.seek_bits(bit_);
    if (failed_) r.fail();
  }

 private:
  // The bits from the place on: the 64 bits of the byte holding it and the seven after (zeros
  // past the end), less the bits of that byte before the place.
  void fill() {
    const size_t byte = static_cast<size_t>(bit_ >> 3);
    uint64_t w = 0;
    if (size_ - byte >= 8) {
      std::memcpy(&w, p_ + byte, 8);
      w = __builtin_bswap64(w);
    } else {
      for (size_t i = byte; i < size_; ++i) w |= uint64_t{p_[i]} << (56 - 8 * (i - byte));
    }
    const unsigned used = static_cast<unsigned>(bit_ & 7);
    cache_ = w << used;
    spare_ = 64 - 32 - static_cast<int64_t>(used);
  }

  const uint8_t* p_;
  size_t size_;
  uint64_t bit_, cache_ = 0;
  int64_t spare_ = 0;  // bits of cache_ beyond the 32 a peek may take (zeros past the data's end)
  bool failed_ = false;
};

namespace detail {

// A coefficient code the short-code table does not answer (the first coefficient's rule,
// escapes, long codes, no code), decoded from the window at the top of the reader: its kind,
// run, signed level and length. Kept out of the coefficient loop, which it would otherwise
// crowd out of the registers for the rare codes' sake.
struct SlowCode {
  Coefficient kind;
  int16_t run, level;
  int32_t length;
};
[[gnu::noinline]] inline SlowCode DecodeSlowCode(uint32_t window, const VlcTable& t, bool first) {
  int run = 0, level = 0, length = 0;
  const Coefficient c = DecodeCoefficient(window, t, first, run, level, length);
  return SlowCode{c, static_cast<int16_t>(run), static_cast<int16_t>(level), length};
}

// ReadBlockCoefficients for intra or non-intra blocks (Intra fixes the inverse quantisation).
template <bool Intra, class Coef, class Bits>
bool ReadBlockCoefficientsOf(Bits& r, const VlcTable& t, bool first_rule, const ScaledWeights& scaled,
                             bool strict_escape, int& pos, Coef* list, int& n, int64_t& sum) {
  // A local copy keeps the reader's place in registers across the loop; it goes back to the
  // caller's reader on every exit.
  Bits br = r;
  int p = pos;
  Coef* out = list + n;
  int total = 0;  // at most 64 values of at most 2048 in magnitude
  const RunLevelTable* known = RunLevelsOf(t);
  const RunLevelTable& short_codes = known ? *known : kRunLevelNone;
  // One coefficient at scan position p + run + 1: false past position 63.
  auto put = [&](int run, int level) {
    p += run + 1;
    if (p > 63) return false;
    const int value = DequantiseScaled(level, scaled.w[p], Intra);
    *out++ = Coef{run, scaled.raster[p], value};
    total += value;
    return true;
  };
  bool ok = false, go = true;
  // Under the first coefficient's rule "1s" is run 0, level 1; the codes that begin with 0
  // read as ever, in the loop.
  if (first_rule) {
    const uint32_t window = br.peek(32);
    if (window >> 31) go = br.skip(2) && put(0, (window >> 30) & 1 ? -1 : 1);
  }
  while (go) {
    const uint32_t window = br.peek(32);
    int run, level;
    unsigned length;
    // The short codes (nearly all) with their sign in one look-up.
    const RunLevelTable::Entry& e = short_codes.at(window);
    if (e.length) [[likely]] {
      run = e.run;
      level = e.level;
      length = e.length;
      if (level == 0) {  // end of block
        ok = br.skip(length);
        break;
      }
    } else {
      const SlowCode c = DecodeSlowCode(window, t, false);
      if (c.kind == Coefficient::kInvalid) break;
      length = static_cast<unsigned>(c.length);
      if (c.kind == Coefficient::kEndOfBlock) {
        ok = br.skip(length);
        break;
      }
      run = c.run;
      level = c.level;
      if (strict_escape && c.kind == Coefficient::kEscape && (level == 0 || level == -2048)) {
        br.skip(length);
        p += run + 1;
        break;
      }
    }
    if (!br.skip(length) || !put(run, level)) break;
  }
  r = br;
  pos = p;
  n = static_cast<int>(out - list);
  sum += total;
  return ok;
}

}  // namespace detail

// The coefficients of one block up to its end-of-block code, appended to `list` (from entry
// `n`, with room for 65) in raster order through the scan `scaled` was made with,
// inverse-quantised with `scaled` and summed into `sum`; `pos` is the scan position before the
// first (-1, or 0 after an intra DC) and ends at the last. `strict_escape` refuses the
// forbidden escape levels 0 and -2048. False on a code that matches nothing, data that ends
// inside the block or a position past 63; the reader's place and the outputs are then of no
// use.
//
// Runs once per coded block: one window read and one bounded skip per coefficient, the short
// codes (nearly all) through the table's RunLevelTable. `Bits` is a BitReader or a CachedBits.
template <class Coef, class Bits>
bool ReadBlockCoefficients(Bits& r, const VlcTable& t, bool first_rule, bool intra, const ScaledWeights& scaled,
                           bool strict_escape, int& pos, Coef* list, int& n, int64_t& sum) {
  return intra ? detail::ReadBlockCoefficientsOf<true>(r, t, first_rule, scaled, strict_escape, pos, list, n, sum)
               : detail::ReadBlockCoefficientsOf<false>(r, t, first_rule, scaled, strict_escape, pos, list, n, sum);
}
// The same with the matrix `weights` (raster order), the scan and `quantiser_scale` as they
// stand.
template <class Coef, class Weights, class Bits>
bool ReadBlockCoefficients(Bits& r, const VlcTable& t, bool first_rule, bool intra, const uint8_t* scan,
                           const Weights& weights, int quantiser_scale, bool strict_escape, int& pos, Coef* list,
                           int& n, int64_t& sum) {
  ScaledWeights scaled;
  ScaleWeights(scan, weights, quantiser_scale, scaled);
  return ReadBlockCoefficients(r, t, first_rule, intra, scaled, strict_escape, pos, list, n, sum);
}

}  // namespace vantra::mpeg2
