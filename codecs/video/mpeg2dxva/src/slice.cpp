#include "slice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mpeg2/macroblock.h"
#include "mpeg2/vlc.h"

namespace vantra::mpeg2dxva {
void SliceDecoder::SetLimits(int mb_width, int mb_height) {
  mb_width_ = std::max(0, mb_width);
  mb_height_ = std::max(0, mb_height);
  max_x_ = std::max(0, mb_width_ - 1) * 16;
  max_y_ = std::max(0, mb_height_ - 1) * 16;
}

int SliceDecoder::DecodePicture(BitReader r, int32_t time_valid, uint32_t time_low, uint32_t time_high) {
  if (h_.picture_structure == 3) second_field = 0;
  Mpeg2PictureDesc pic{h_.picture_coding_type, mb_width_,  mb_height_,         h_.picture_structure, second_field,
                       h_.alternate_scan,      h_.repeat_first_field, h_.progressive_frame, h_.top_field_first};
  HRESULT hr = api_.BeginPicture(&pic, time_valid, time_low, time_high);
  if (hr == S_PICTURE_SKIPPED) {
    if (h_.picture_structure != 3) second_field ^= 1;
    return S_PICTURE_SKIPPED;
  }
  if (FAILED(hr)) return 0;

  int result = kError;
  const bool field = h_.picture_structure != 3;
  if (h_.picture_structure >= 1 && mb_width_ > 0 && mb_height_ > 0 && (!field || mb_height_ % 2 == 0)) {
    error_ = false;
    while (slice(r) >= 0) {
    }
    result = error_ ? kError : kNormalEnd;
  }
  hr = api_.EndPicture(result == kNormalEnd ? 1 : 0);
  if (h_.picture_structure != 3) second_field ^= 1;
  if (FAILED(hr)) return 0;
  return result == kNormalEnd ? 1 : 0;
}

int SliceDecoder::read_quantiser(BitReader& r) {
  const int code = static_cast<int>(r.bits(5));
  if (code == 0) error_ = true;
  return mpeg2::QuantiserScale(code, h_.q_scale_type);
}

int SliceDecoder::slice(BitReader& r) {
  const uint32_t code = NextStartCode(r);
  if (code < 0x101 || code > kSliceLast) return kNormalEnd;
  r.skip(32);
  int vertical = static_cast<int>(code & 0xFF);
  int extension = 0;
  if (h_.init_height > 2800) extension = static_cast<int>(r.bits(3));
  quantiser_scale_ = read_quantiser(r);
  if (r.bits(1)) {
    r.skip(8);
    SkipExtraInformation(r);
  }
  if (error_) return kError;
  auto increment = [&](int& out) {
    out = 0;
    for (;;) {
      int v;
      if (!mpeg2::kMbAddressIncrement.read(r, v)) return false;
      if (v == mpeg2::kMbEscape) {
        out += 33;
      } else if (v != mpeg2::kMbStuffing) {
        out += v;
        return r.ok();
      }
    }
  };
  int inc;
  if (!increment(inc)) {
    error_ = true;
    return kError;
  }
  const int64_t first = (static_cast<int64_t>(extension) * 128 + vertical - 1) * mb_width_ + inc - 1;
  const bool field = h_.picture_structure != 3;
  const int total = mb_width_ * (field ? mb_height_ / 2 : mb_height_);
  // Rows past the picture end it, as the picture would end at its last row.
  if (first < 0) {
    error_ = true;
    return kError;
  }
  mb_ = Mpeg2MbDesc{};
  mb_.scan = h_.alternate_scan;
  mb_.intra_picture = h_.picture_coding_type == 1;
  mb_.motion_type = 2;
  std::memset(pmv_, 0, sizeof pmv_);
  dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 0;
  int remaining = 1;
  for (int64_t a = first;; ++a) {
    if (a >= total) return kNormalEnd;
    if (remaining == 0) {
      if (r.peek(23) == 0) return 0;
      if (!increment(remaining)) {
        error_ = true;
        return kError;
      }
    }
    const int address = static_cast<int>(a);
    int rc;
    if (remaining == 1) {
      rc = macroblock(r, address);
    } else if (h_.picture_coding_type == 1) {
      error_ = true;
      return kError;
    } else {
      rc = skipped(address);
    }
    if (rc < 0 || error_) {
      error_ = true;
      return kError;
    }
    if (FAILED(api_.EndMacroblock())) {
      error_ = true;
      return kError;
    }
    --remaining;
  }
}

int SliceDecoder::skipped(int address) {
  dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 0;
  mb_.address = address;
  mb_.type &= ~1;
  mb_.intra = 0;
  mb_.skipped = 1;
  mb_.cbp = 0;
  mb_.dct_type = 0;
  if (h_.picture_coding_type == 2) {
    zero_prediction();
  } else {
    // B pictures repeat the previous macroblock's directions and vectors (the predictors), but
    // always by frame prediction in frame pictures and from the same parity in field pictures
    // (ISO/IEC 13818-2 7.6.6.4): a field-predicted macroblock before it passes on neither its
    // motion type nor its field selects.
    const bool field = h_.picture_structure != 3;
    mb_.type &= 4 | 8;
    if (!mb_.type) mb_.type = 8;
    mb_.motion_type = field ? 1 : 2;
    mb_.frame_motion = !field;
    mb_.dual_prime = 0;
    for (int d = 0; d < 2; ++d)
      for (int c = 0; c < 2; ++c) mb_.mv[d][c] = mb_.mv[d + 2][c] = pmv_[0][d][c];
    const int parity = h_.picture_structure == 2 ? 1 : 0;
    for (int& f : mb_.field_select) f = parity;
  }
  if (FAILED(api_.BeginMacroblock())) return kError;
  api_.AddInterMacroblock(&mb_);
  return 0;
}

int SliceDecoder::vector_component(BitReader& r, int f_code, int pred, bool& ok) {
  int v = 0;
  if (!mpeg2::ReadMotionComponent(r, f_code, pred, v)) ok = false;
  return v;
}

// A P macroblock without motion compensation: a zero forward vector from the same place (in a
// field picture, the field of the same parity).
void SliceDecoder::zero_prediction() {
  const bool field = h_.picture_structure != 3;
  mb_.type |= 8;
  mb_.motion_type = field ? 1 : 2;
  mb_.dual_prime = 0;
  std::memset(mb_.mv, 0, sizeof mb_.mv);
  std::memset(mb_.field_select, 0, sizeof mb_.field_select);
  if (field) mb_.field_select[0] = mb_.field_select[2] = h_.picture_structure == 2 ? 1 : 0;
  std::memset(pmv_, 0, sizeof pmv_);
}

// Reads the vectors of direction s (0 forward, 1 backward) into the predictors and the record.
bool SliceDecoder::motion_vectors(BitReader& r, int s, int address) {
  const int fh = h_.f_code[s][0], fv = h_.f_code[s][1];
  // f_code 0 is forbidden and 15 means unused: either makes the vectors undecodable.
  if (fh < 1 || fh > 9 || fv < 1 || fv > 9) return false;
  const int mx = (address % std::max(1, mb_width_)) * 16, my = (address / std::max(1, mb_width_)) * 16;
  bool ok = true;
  if (h_.picture_structure != 3) return field_vectors(r, s, mx, my);
  // A vector whose prediction would start outside the picture is set to 0.
  auto check = [&](int v, int pos, int max) { return pos + v / 2 < 0 || pos + v / 2 > max ? 0 : v; };
  const int mt = mb_.motion_type;
  if (mt == 1) {
    for (int k = 0; k < 2; ++k) {
      mb_.field_select[s + 2 * k] = static_cast<int>(r.bits(1));
      int x = vector_component(r, fh, pmv_[k][s][0], ok);
      int y = vector_component(r, fv, pmv_[k][s][1] >> 1, ok);
      x = check(x, mx, max_x_);
      y = check(y, my / 2, max_y_ / 2);
      pmv_[k][s][0] = x;
      pmv_[k][s][1] = y * 2;
      mb_.mv[s + 2 * k][0] = x;
      mb_.mv[s + 2 * k][1] = y;
    }
    return ok && r.ok();
  }
  if (mt == 3) {
    int x = vector_component(r, fh, pmv_[0][s][0], ok);
    auto dmvector = [&]() {
      if (r.bits(1) == 0) return 0;
      return r.bits(1) ? -1 : 1;
    };
    dmvector_[0] = dmvector();
    int y = vector_component(r, fv, pmv_[0][s][1] >> 1, ok);
    dmvector_[1] = dmvector();
    x = check(x, mx, max_x_);
    y = check(y, my / 2, max_y_ / 2);
    pmv_[0][s][0] = pmv_[1][s][0] = x;
    pmv_[0][s][1] = pmv_[1][s][1] = y * 2;
    mb_.mv[0][0] = mb_.mv[2][0] = x;
    mb_.mv[0][1] = mb_.mv[2][1] = y;
    mpeg2::DualPrimeVectors(x, y, dmvector_[0], dmvector_[1], true, h_.top_field_first, h_.picture_structure, mb_.dmv);
    return ok && r.ok();
  }
  int x = vector_component(r, fh, pmv_[0][s][0], ok);
  int y = vector_component(r, fv, pmv_[0][s][1], ok);
  x = check(x, mx, max_x_);
  y = check(y, my, max_y_);
  pmv_[0][s][0] = pmv_[1][s][0] = x;
  pmv_[0][s][1] = pmv_[1][s][1] = y;
  mb_.mv[s][0] = mb_.mv[s + 2][0] = x;
  mb_.mv[s][1] = mb_.mv[s + 2][1] = y;
  return ok && r.ok();
}

// Vectors of a field picture, in field units: one field vector, two 16x8 vectors, or dual prime.
bool SliceDecoder::field_vectors(BitReader& r, int s, int mx, int my) {
  const int fh = h_.f_code[s][0], fv = h_.f_code[s][1];
  const int max_y = std::max(0, mb_height_ / 2 - 1) * 16;
  auto check = [&](int v, int pos, int max) { return pos + v / 2 < 0 || pos + v / 2 > max ? 0 : v; };
  bool ok = true;
  const int mt = mb_.motion_type;
  if (mt == 3) {
    int x = vector_component(r, fh, pmv_[0][s][0], ok);
    dmvector_[0] = r.bits(1) ? (r.bits(1) ? -1 : 1) : 0;
    int y = vector_component(r, fv, pmv_[0][s][1], ok);
    dmvector_[1] = r.bits(1) ? (r.bits(1) ? -1 : 1) : 0;
    x = check(x, mx, max_x_);
    y = check(y, my, max_y);
    pmv_[0][s][0] = pmv_[1][s][0] = x;
    pmv_[0][s][1] = pmv_[1][s][1] = y;
    mb_.mv[0][0] = mb_.mv[2][0] = x;
    mb_.mv[0][1] = mb_.mv[2][1] = y;
    mpeg2::DualPrimeVectors(x, y, dmvector_[0], dmvector_[1], false, h_.top_field_first, h_.picture_structure, mb_.dmv);
    return ok && r.ok();
  }
  const int n = mt == 2 ? 2 : 1;  // 16x8: one vector for each half
  for (int k = 0; k < n; ++k) {
    const int sel = static_cast<int>(r.bits(1));
    int x = vector_component(r, fh, pmv_[k][s][0], ok);
    int y = vector_component(r, fv, pmv_[k][s][1], ok);
    x = check(x, mx, max_x_);
    y = check(y, my + 8 * k, max_y + 8 * k);
    pmv_[k][s][0] = x;
    pmv_[k][s][1] = y;
    mb_.field_select[s + 2 * k] = sel;
    mb_.mv[s + 2 * k][0] = x;
    mb_.mv[s + 2 * k][1] = y;
  }
  if (n == 1) {
    pmv_[1][s][0] = pmv_[0][s][0];
    pmv_[1][s][1] = pmv_[0][s][1];
    mb_.field_select[s + 2] = mb_.field_select[s];
    mb_.mv[s + 2][0] = mb_.mv[s][0];
    mb_.mv[s + 2][1] = mb_.mv[s][1];
  }
  return ok && r.ok();
}

int SliceDecoder::macroblock(BitReader& r, int address) {
  const int pct = h_.picture_coding_type;
  static const mpeg2::VlcTable* const kTypes[3] = {&mpeg2::kMbTypeI, &mpeg2::kMbTypeP, &mpeg2::kMbTypeB};
  int type;
  if (!kTypes[pct - 1]->read(r, type) || type == 0) return kError;
  const bool intra = type & 1;
  const bool motion = type & (4 | 8);
  mb_.address = address;
  mb_.type = type;
  mb_.intra = intra;
  mb_.skipped = 0;
  mb_.dual_prime = 0;
  const bool field = h_.picture_structure != 3;
  if (motion) {
    mb_.motion_type = h_.frame_pred_frame_dct && !field ? 2 : static_cast<int>(r.bits(2));
    if (mb_.motion_type == 0) return kError;  // reserved
    if (mb_.motion_type == 3 && pct != 2) return kError;  // dual prime only in P pictures
  } else if (intra) {
    mb_.motion_type = field ? 1 : 2;
  }
  mb_.frame_motion = !field && mb_.motion_type == 2;
  mb_.dct_type =
      !field && !h_.frame_pred_frame_dct && (intra || (type & 2)) ? static_cast<int>(r.bits(1)) : 0;
  if (type & 16) {
    quantiser_scale_ = read_quantiser(r);
    if (error_) return kError;
  }
  const bool concealment = intra && h_.concealment_motion_vectors;
  if ((type & 8) || concealment) {
    if (concealment) mb_.motion_type = field ? 1 : 2;
    if (!motion_vectors(r, 0, address)) return kError;
  }
  if ((type & 4) && pct == 3 && !motion_vectors(r, 1, address)) return kError;
  if (concealment) r.skip(1);
  int cbp = intra ? 63 : 0;
  if (type & 2) {
    if (!mpeg2::kCodedBlockPattern.read(r, cbp)) return kError;
  }
  mb_.cbp = cbp;
  if (intra) {
    // Intra macroblocks reset the vector predictors, unless they carried concealment vectors
    // (which update the predictors and are not used otherwise).
    if (!concealment) std::memset(pmv_, 0, sizeof pmv_);
    std::memset(mb_.mv, 0, sizeof mb_.mv);
    std::memset(mb_.field_select, 0, sizeof mb_.field_select);
  } else if (pct == 2 && !(type & 8)) {
    zero_prediction();
  }
  mb_.dual_prime = mb_.motion_type == 3 && !intra;
  if (FAILED(api_.BeginMacroblock())) return kError;
  if (intra) {
    for (int b = 0; b < 6; ++b) {
      const int n = intra_block(r, b);
      if (error_) return kError;
      api_.AddIntraBlock(coefs_, b, n, &mb_);
    }
    api_.AddIntraMacroblock(&mb_);
  } else {
    for (int b = 0; b < 6; ++b) {
      if (!((cbp >> (5 - b)) & 1)) continue;
      const int n = inter_block(r);
      if (error_) return kError;
      api_.AddInterBlock(coefs_, b, n, &mb_);
    }
    api_.AddInterMacroblock(&mb_);
    dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 0;
  }
  return r.ok() ? 0 : kError;
}

bool SliceDecoder::coefficients(BitReader& r, int table, int pos, int n, bool intra, int first_sum) {
  const uint8_t* scan = kScan[h_.alternate_scan ? 1 : 0];
  const int* w = h_.matrix[intra ? 0 : 1];
  const mpeg2::VlcTable& t = table ? mpeg2::kDctTableOne : mpeg2::kDctTableZero;
  int64_t sum = first_sum;
  if (!mpeg2::ReadBlockCoefficients(r, t, !intra, intra, scan, w, quantiser_scale_, false, pos, coefs_, n, sum)) {
    error_ = true;
    return false;
  }
  coef_count_ = mpeg2::MismatchControl(coefs_, n, sum, pos);
  return true;
}

int SliceDecoder::intra_block(BitReader& r, int b) {
  const int comp = b < 4 ? 0 : b - 3;
  int diff;
  if (!mpeg2::ReadDcDifferential(r, comp, diff)) {
    error_ = true;
    return 0;
  }
  dc_pred_[comp] += diff;
  const int dc = std::clamp(dc_pred_[comp] * (1 << (3 - h_.intra_dc_precision)), -2048, 2047);
  coefs_[0] = BlockCoef{0, 0, dc};
  if (!coefficients(r, h_.intra_vlc_format ? 1 : 0, 0, 1, true, dc)) return 0;
  return coef_count_;
}

int SliceDecoder::inter_block(BitReader& r) {
  if (!coefficients(r, 0, -1, 0, false, 0)) return 0;
  return coef_count_;
}

}  // namespace vantra::mpeg2dxva
