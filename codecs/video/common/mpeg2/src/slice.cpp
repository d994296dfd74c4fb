// The slice and macroblock layers.
#include <algorithm>
#include <cstdlib>

#include "dxva/idct.h"
#include "mpeg2/macroblock.h"
#include "mpeg2/parser.h"
#include "mpeg2/vlc.h"

namespace vantra::mpeg2 {

namespace {

using namespace dxvakit;

// The coefficient range of 12 signed bits; the value is clamped while still 64 bits wide, before
// it is narrowed.
int saturate(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -2048, 2047)); }

// The DXVA kit's packer as a sink.
class PackerSink final : public MacroblockSink {
 public:
  explicit PackerSink(Packer& p) : p_(p) {}
  // Space is asked for before the first block is packed; a failure makes slice_macroblocks drop
  // the rest of the slice.
  HRESULT BeginMacroblock() override { return p_.ReserveMbSpace(Packer::kControlReserve, p_.residual_reserve()); }
  void IntraBlock(const BlockCoef* list, int n, int, const MbState& s) override { p_.PackIntraBlock(list, n, s); }
  void InterBlock(const BlockCoef* list, int n, int, const MbState& s) override { p_.PackInterBlock(list, n, s); }
  HRESULT IntraMacroblock(const MbState& s) override {
    p_.WriteIntraMbControl(s);
    return S_OK;
  }
  HRESULT InterMacroblock(MbState& s) override {
    p_.WriteInterMbControl(s);
    return S_OK;
  }
  HRESULT SkippedMacroblock(MbState& s) override {
    p_.WriteSkippedMbControl(s);
    return S_OK;
  }

 private:
  Packer& p_;
};

}  // namespace

HRESULT Parser::DecodeSlices(Packer& packer, bool host_inverse_scan) {
  PackerSink sink(packer);
  const HRESULT hr = DecodeSlices(sink, host_inverse_scan);
  // Dropped slices still give S_OK, so what was decoded of a damaged picture is flushed; a refused
  // sequence leaves without a flush.
  return FAILED(hr) ? hr : packer.FlushBufferPairs();
}

HRESULT Parser::DecodeSlices(std::span<const uint8_t> slices, const Sequence& seq, const Picture& pic,
                             MacroblockSink& sink, bool host_inverse_scan) {
  // These assignments replace whatever ParseHeaders had stored, and the given values stay in the
  // parser after the call.
  data_ = slices;
  r_ = BitReader(slices);
  start_at_ = 0;
  seq_ = seq;
  pic_ = pic;
  has_sequence_ = true;
  return DecodeSlices(sink, host_inverse_scan);
}

HRESULT Parser::DecodeSlices(MacroblockSink& sink, bool host_inverse_scan) {
  // Cleared ahead of the sequence test, so a refused call reports zeros and not the previous
  // picture's counts.
  macroblocks_ = dropped_slices_ = slices_past_picture_ = 0;
  scan_method_ = host_inverse_scan ? 3 : pic_.alternate_scan;
  // The matrices and the scan may have changed with the headers.
  scaled_[0].scale = scaled_[1].scale = 0;
  if (!has_sequence_ || !seq_.supported()) return E_FAIL;
  int code;
  while (next_start_code(code)) {
    if (code < 0x01 || code > 0xAF) break;
    // A dropped slice doesn't end the picture: the search resumes where its reading stopped, and
    // the macroblocks it had already delivered stay with the sink.
    if (!decode_slice(sink, code)) ++dropped_slices_;
  }
  return S_OK;
}

bool Parser::decode_slice(MacroblockSink& sink, int code) {
  // The slice is read through a cached reader, which goes back to r_ at its end.
  CachedBits bits(data_, r_.bit_pos());
  // b_ points at a local reader, so the methods that read through it may run only inside this
  // call. The position is stored back for a failed slice too, since next_start_code goes on from
  // r_.
  b_ = &bits;
  const bool whole = slice_macroblocks(sink, code);
  bits.store(r_);
  b_ = nullptr;
  return whole;
}

bool Parser::slice_macroblocks(MacroblockSink& sink, int code) {
  const int mbw = seq_.mb_width();
  // A field has half the frame's rows: an interlaced height of 1080 gives 2 * (1111 / 32) = 68
  // macroblock rows, 34 for each field.
  const int rows = pic_.field() ? seq_.mb_height() / 2 : seq_.mb_height();
  const int count = mbw * rows;
  auto past_picture = [this] {
    ++slices_past_picture_;
    return false;
  };
  int row = code - 1;
  // Tall pictures have more rows than slice codes, so three more bits extend the row: code 5 with
  // extension 1 is row 4 + 128 = 132.
  if (seq_.height > 2800) row += static_cast<int>(b_->bits(3)) << 7;
  if (row >= rows) return past_picture();
  const int qcode = static_cast<int>(b_->bits(5));
  if (qcode == 0) return false;
  // Holds for the following macroblocks until one carries a scale of its own.
  quantiser_scale_ = QuantiserScale(qcode, pic_.q_scale_type);
  // A 0 bit here closes the slice header. After a 1 the loop below reads that closing 0 itself.
  if (b_->bit()) {
    b_->bits(8);  // intra_slice_flag, intra_slice, reserved bits
    while (b_->ok() && b_->bit()) b_->bits(8);
  }
  if (!b_->ok()) return false;
  // Neither DC values nor vectors are predicted across slices, so a lost slice doesn't disturb the
  // next one.
  std::fill(std::begin(dc_pred_), std::end(dc_pred_), 0);
  std::fill(&pmv_[0][0][0], &pmv_[0][0][0] + 8, 0);

  // Lives through the whole slice, because a skipped macroblock in a B picture reuses the
  // prediction directions of the one before it.
  MbState s;
  s.scan_method = scan_method_;
  const int parity = pic_.structure == 2 ? 1 : 0;
  int address = -1;
  for (bool first = true;; first = false) {
    int inc = 0;
    for (;;) {
      int v;
      if (!kMbAddressIncrement.read(*b_, v)) return false;
      if (v == kMbStuffing) continue;
      if (v == kMbEscape) {
        // Increments above 33 are sent as escapes plus a rest: one escape and then 5 make 38.
        // Stuffing adds nothing.
        inc += 33;
        continue;
      }
      inc += v;
      break;
    }
    if (first) {
      // The first increment gives the column and skips nothing: row 2 of a picture 45 macroblocks
      // wide with increment 1 starts at address 90.
      address = row * mbw + inc - 1;
    } else {
      // Skipped macroblocks: predicted as the rules of the picture type say, no residual. An I
      // picture has nothing to predict from.
      if (inc > 1 && pic_.coding_type == kPictureI) return false;
      // With address 10 and increment 3, this loop delivers 11 and 12 as skipped, and the step
      // after it leads to the coded macroblock 13.
      for (int k = 1; k < inc; ++k) {
        if (++address >= count) return past_picture();
        if (FAILED(sink.BeginMacroblock())) return false;
        std::fill(std::begin(dc_pred_), std::end(dc_pred_), 0);
        s.address = address;
        s.intra_picture = false;
        s.dct_type = 0;
        std::fill(std::begin(s.coef_count), std::end(s.coef_count), 0);
        if (pic_.coding_type == kPictureP) {
          // A skipped macroblock of a P picture has a zero vector and also clears the predictors.
          // In a B picture the predictors stay and serve as its vectors.
          std::fill(&pmv_[0][0][0], &pmv_[0][0][0] + 8, 0);
          s.type = kTypeForward;
        } else {
          s.type &= kTypeForward | kTypeBackward;
          if (!s.type) s.type = kTypeForward;
        }
        // Prediction by the picture's own kind: 1 is field prediction in a field picture, 2 is
        // frame prediction in a frame picture.
        s.motion_type = pic_.field() ? 1 : 2;
        for (int d = 0; d < 2; ++d)
          for (int c = 0; c < 2; ++c) s.vectors[d][c] = s.vectors[d + 2][c] = pmv_[0][d][c];
        // The reference field has the parity of the current one, 0 for top and 1 for bottom.
        for (auto& f : s.field_select) f = parity;
        if (FAILED(sink.SkippedMacroblock(s))) return false;
        ++macroblocks_;
      }
      ++address;
    }
    if (address < 0) return false;
    if (address >= count) return past_picture();
    if (FAILED(sink.BeginMacroblock())) return false;
    s.address = address;
    if (!decode_macroblock(sink, s)) return false;
    ++macroblocks_;
    // The slice ends where a start code (23 zero bits) or the data's end (read as zeros) follows.
    if (b_->peek(23) == 0) return true;
  }
}

// Reads one macroblock in stream order: type, motion type, dct_type, quantiser scale, vectors,
// block pattern, blocks. The presence of most parts depends on those before them. s.address has to
// be set by the caller, as decode_vectors takes the position from it. On false the sink may
// already hold some blocks without the macroblock call that would follow them.
bool Parser::decode_macroblock(MacroblockSink& sink, MbState& s) {
  const VlcTable& types = pic_.coding_type == kPictureI ? kMbTypeI : pic_.coding_type == kPictureP ? kMbTypeP : kMbTypeB;
  int type;
  if (!types.read(*b_, type)) return false;
  const bool intra = type & kTypeIntra, frame = !pic_.field();
  const int parity = pic_.structure == 2 ? 1 : 0;
  s.type = type;
  s.intra_picture = intra && pic_.coding_type == kPictureI;
  s.motion_type = 0;
  if (type & (kTypeForward | kTypeBackward)) {
    // With frame_pred_frame_dct set, a frame picture sends no motion type and frame prediction is
    // implied. Field pictures send the two bits each time there is motion.
    s.motion_type = frame && pic_.frame_pred_frame_dct ? 2 : static_cast<int>(b_->bits(2));
    if (s.motion_type == 0) return false;
    if (s.motion_type == 3 && (type & kTypeBackward)) return false;  // dual prime is forward only
  }
  s.dct_type = 0;
  // The bit is sent only where a frame picture may choose and there are blocks to transform;
  // otherwise 0 stands.
  if (frame && !pic_.frame_pred_frame_dct && (intra || (type & kTypePattern))) s.dct_type = static_cast<int>(b_->bits(1));
  if (type & kTypeQuant) {
    const int q = static_cast<int>(b_->bits(5));
    if (q == 0) return false;
    quantiser_scale_ = QuantiserScale(q, pic_.q_scale_type);
  }
  const bool concealment = intra && pic_.concealment_motion_vectors;
  if (concealment) {
    // One forward vector (after a field select in field pictures), kept as the predictor only.
    if (!frame) b_->bits(1);
    int x, y;
    if (!decode_motion(0, 0, pmv_[0][0][0], x) || !decode_motion(0, 1, pmv_[0][0][1], y)) return false;
    // Both predictor slots take the vector, so a following macroblock with two vectors predicts
    // either from it.
    pmv_[0][0][0] = pmv_[1][0][0] = x;
    pmv_[0][0][1] = pmv_[1][0][1] = y;
    b_->bits(1);  // marker
  } else if (!intra) {
    for (int d = 0; d < 2; ++d)
      if (type & (d == 0 ? kTypeForward : kTypeBackward))
        if (!decode_vectors(s, d)) return false;
  }
  if (!b_->ok()) return false;
  s.cbp = 0;
  if (type & kTypePattern) {
    if (!kCodedBlockPattern.read(*b_, s.cbp)) return false;
  } else if (intra) {
    // An intra macroblock without a pattern codes all six blocks.
    s.cbp = 63;
  }

  BlockCoef list[65];
  if (intra) {
    // Intra macroblocks end motion prediction unless they carry a concealment vector, which then
    // stays as the predictor.
    if (!concealment) std::fill(&pmv_[0][0][0], &pmv_[0][0][0] + 8, 0);
    for (int b = 0; b < 6; ++b) {
      int n = 0;
      if (!intra_block(b, list, n)) return false;
      s.coef_count[b] = n;
      // The next block overwrites the list, so the sink has to take its entries before it returns.
      sink.IntraBlock(list, n, b, s);
    }
    return SUCCEEDED(sink.IntraMacroblock(s));
  }
  // Such a type carries only a pattern. s.type gains the forward flag so that the sink still gets
  // a complete prediction.
  if (pic_.coding_type == kPictureP && !(type & kTypeForward)) {
    // Coded without motion: a zero forward vector from the same parity.
    std::fill(&pmv_[0][0][0], &pmv_[0][0][0] + 8, 0);
    s.type |= kTypeForward;
    s.motion_type = frame ? 2 : 1;
    for (auto& v : s.vectors) v[0] = v[1] = 0;
    for (auto& f : s.field_select) f = parity;
  }
  // An intra macroblock after this one starts its DC prediction anew.
  std::fill(std::begin(dc_pred_), std::end(dc_pred_), 0);
  for (int b = 0; b < 6; ++b) {
    s.coef_count[b] = 0;
    // The highest of the six bits belongs to block 0: a pattern of 32 codes the first luma block
    // alone, 3 codes Cb and Cr.
    if (!((s.cbp >> (5 - b)) & 1)) continue;
    int n = 0;
    if (!inter_block(list, n)) return false;
    s.coef_count[b] = n;
    sink.InterBlock(list, n, b, s);
  }
  return SUCCEEDED(sink.InterMacroblock(s));
}

bool Parser::decode_motion(int d, int component, int predictor, int& out) {
  const int fcode = pic_.f_code[d][component];
  // The 15 of an unused direction fails here, which drops the slice.
  if (fcode < 1 || fcode > 9) return false;
  return ReadMotionComponent(*b_, fcode, predictor, out);
}

// The rule of set_vectors_inside_picture for component v (half samples) of a block of `size`
// samples at `pos` in a reference plane of `plane` samples: a half-sample position reads one
// sample further.
int Parser::inside(int v, int pos, int size, int plane) const {
  // With pos 16, size 16 and plane 64, v = 64 just fits (32 + 64 + 32 = 128). v = 65 needs 130
  // half samples and v = -33 starts at -1, so both become 0.
  if (!vectors_inside_) return v;
  const int start = 2 * pos + v;
  return start < 0 || start + 2 * size + (v & 1) > 2 * plane ? 0 : v;
}

bool Parser::decode_vectors(MbState& s, int d) {
  const bool frame = !pic_.field();
  // The macroblock's sample position and the reference planes, for set_vectors_inside_picture:
  // the frame (or, in a field picture, the field), and a field of a frame picture.
  const int mbw = seq_.mb_width();
  // In a picture 45 macroblocks wide, address 50 lies at column 5 and row 1, so mx is 80 and my is
  // 16.
  const int mx = s.address % mbw * 16, my = s.address / mbw * 16, width = mbw * 16;
  const int height = (frame ? seq_.mb_height() : seq_.mb_height() / 2) * 16;
  // Slots 0 and 1 are the first forward and backward vector, 2 and 3 the second ones. A single
  // vector fills both slots of its direction.
  auto vec = [&](int slot, int x, int y) {
    s.vectors[slot][0] = x;
    s.vectors[slot][1] = y;
  };
  int x, y;
  if (frame && s.motion_type == 2) {
    if (!decode_motion(d, 0, pmv_[0][d][0], x) || !decode_motion(d, 1, pmv_[0][d][1], y)) return false;
    // Corrected before it is stored, so that later vectors are predicted from the corrected value.
    x = inside(x, mx, 16, width);
    y = inside(y, my, 16, height);
    pmv_[0][d][0] = pmv_[1][d][0] = x;
    pmv_[0][d][1] = pmv_[1][d][1] = y;
    vec(d, x, y);
    vec(d + 2, x, y);
    return true;
  }
  if (s.motion_type == 1 && frame) {
    // Two field vectors, the vertical predictor in field units.
    for (int k = 0; k < 2; ++k) {
      s.field_select[d + 2 * k] = static_cast<int>(b_->bits(1));
      // Predictors are kept in frame lines in a frame picture: a stored 12 predicts 6 in field
      // lines, and the decoded y is doubled again when it is stored.
      if (!decode_motion(d, 0, pmv_[k][d][0], x) || !decode_motion(d, 1, pmv_[k][d][1] >> 1, y)) return false;
      x = inside(x, mx, 16, width);
      y = inside(y, my / 2, 8, height / 2);
      pmv_[k][d][0] = x;
      pmv_[k][d][1] = y * 2;
      vec(d + 2 * k, x, y);
    }
    return true;
  }
  if (!frame && s.motion_type != 3) {
    // Field pictures: one vector (field prediction) or two (16x8).
    const int n = s.motion_type == 1 ? 1 : 2;
    for (int k = 0; k < n; ++k) {
      s.field_select[d + 2 * k] = static_cast<int>(b_->bits(1));
      if (!decode_motion(d, 0, pmv_[k][d][0], x) || !decode_motion(d, 1, pmv_[k][d][1], y)) return false;
      // 16x8: the halves' own 8 rows; field prediction: all 16.
      x = inside(x, mx, 16, width);
      y = n == 2 ? inside(y, my + 8 * k, 8, height) : inside(y, my, 16, height);
      pmv_[k][d][0] = x;
      pmv_[k][d][1] = y;
      vec(d + 2 * k, x, y);
    }
    // One vector stands for both halves, so a following 16x8 macroblock predicts either of its
    // vectors from it.
    if (n == 1) {
      pmv_[1][d][0] = x;
      pmv_[1][d][1] = y;
      vec(d + 2, x, y);
      s.field_select[d + 2] = s.field_select[d];
    }
    return true;
  }
  // Dual prime: one same-parity vector and a small differential for the opposite parity.
  int dmx, dmy;
  // Each differential follows its own component in the stream. Only forward prediction gets here,
  // as decode_macroblock refuses type 3 with a backward vector, hence the fixed slots 0 and 2.
  if (!decode_motion(d, 0, pmv_[0][d][0], x) || !kDmVector.read(*b_, dmx)) return false;
  if (!decode_motion(d, 1, frame ? pmv_[0][d][1] >> 1 : pmv_[0][d][1], y) || !kDmVector.read(*b_, dmy)) return false;
  x = inside(x, mx, 16, width);
  y = frame ? inside(y, my / 2, 8, height / 2) : inside(y, my, 16, height);
  pmv_[0][d][0] = pmv_[1][d][0] = x;
  pmv_[0][d][1] = pmv_[1][d][1] = frame ? y * 2 : y;
  vec(0, x, y);
  vec(2, x, y);
  DualPrimeVectors(x, y, dmx, dmy, frame, pic_.top_field_first, pic_.structure, s.dual_prime);
  return true;
}

bool Parser::intra_block(int block, BlockCoef* list, int& n) {
  // Luma blocks share predictor 0; Cb has 1 and Cr has 2.
  const int cc = block < 4 ? 0 : block - 3;
  int diff;
  if (!ReadDcDifferential(*b_, cc, diff)) return false;
  // The predictor stays in units of the DC precision and unsaturated. At precision 0 the factor is
  // 8: a predictor of 10 gives 80, while 200 gives 1600 + 1024 = 2624, which is clamped to 2047
  // and leaves 1023.
  dc_pred_[cc] += diff;
  // Relative to 128 (1024 in DC units) and saturated as the absolute value would be.
  const int dc = saturate(int64_t{dc_pred_[cc]} * (1 << (3 - pic_.intra_dc_precision)) + 1024) - 1024;
  list[0] = BlockCoef{0, 0, dc};
  n = 1;
  // The DC already fills position 0, and the sum for mismatch control starts with its absolute
  // value.
  return coefficients(true, false, 0, list, n, dc + 1024);
}

bool Parser::inter_block(BlockCoef* list, int& n) {
  n = 0;
  // Position -1 means nothing is placed yet, so a first run of 0 lands on coefficient 0. The first
  // code of a non-intra block has a shorter form for run 0 and level 1, which first_rule turns on.
  return coefficients(false, true, -1, list, n, 0);
}

const ScaledWeights& Parser::scaled_weights(bool intra) {
  Scaled& s = scaled_[intra ? 1 : 0];
  // Weights are rebuilt only when the scale differs from the one they were made for. DecodeSlices
  // sets that to 0, which no accepted quantiser code produces, to force a rebuild for each
  // picture.
  if (s.scale != quantiser_scale_) {
    ScaleWeights(pic_.alternate_scan ? dxva::kAlternateScan : dxva::kZigzagScan,
                 intra ? seq_.intra_matrix : seq_.inter_matrix, quantiser_scale_, s.weights);
    s.scale = quantiser_scale_;
  }
  return s.weights;
}

bool Parser::coefficients(bool intra, bool first_rule, int pos, BlockCoef* list, int& n, int64_t sum) {
  // Table one serves only intra blocks, and only when the picture asks for it.
  const VlcTable& table = intra && pic_.intra_vlc_format ? kDctTableOne : kDctTableZero;
  const ScaledWeights& w = scaled_weights(intra);
  if (!ReadBlockCoefficients(*b_, table, first_rule, intra, w, true, pos, list, n, sum)) return false;
  if (!b_->ok()) return false;
  // Mismatch control comes last because it depends on the sum of all the block's coefficients; it
  // may change the entry count, so n is taken from it.
  n = MismatchControl(list, n, sum, pos);
  return true;
}

}  // namespace vantra::mpeg2
