/*
 * Turns unescaped H.264 parameter sets, slice headers and recovery point messages into plain
 * structs. The parsers depend on each other in stream order: a PPS is read against a stored SPS,
 * and a slice header finds its PPS and through it the SPS, whose fields decide which bits are
 * present and how wide they are. Most fields have no fixed position, so a field nobody needs must
 * still be read to reach the next. Out-of-range values are refused where they are read, while
 * running out of data is mostly caught by a later check of the reader's ok().
 */
#include "h264host/syntax.h"

#include <algorithm>

#include "dxva/h264.h"
#include "dxva/idct.h"
#include "tarn264/h264_headers.h"
#include "vantra/bits.h"

namespace vantra::h264host {

namespace {

// Default lists in scan order.
constexpr uint8_t kDefault4x4[2][16] = {{6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42},
                                        {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34}};
// Row 0 serves list 6 and row 1 list 7; the 4x4 table above gives row 0 to lists 0 to 2 and row 1
// to lists 3 to 5, hence the index i / 3.
constexpr uint8_t kDefault8x8[2][64] = {
    {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
     25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
     31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42},
    {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
     22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
     27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35}};

// scan[k] is the raster index of the k-th coded value, so the scan table must name each of the N
// positions once or some entries stay unwritten.
template <size_t N>
void from_scan(const uint8_t* scan_values, const uint8_t* scan, std::array<uint8_t, N>& raster) {
  for (size_t k = 0; k < N; ++k) raster[scan[k]] = scan_values[k];
}

// Reads one list. Returns false when absent; `use_default` when the stream asks for the default.
bool read_list(BitReader& r, uint8_t* scan_values, int n, bool& use_default) {
  use_default = false;
  if (!r.bit()) return false;
  // Values are coded as differences from the one before, starting from 8: deltas -2 and 7 give 6
  // and then 13. The sum wraps modulo 256.
  int last = 8, next = 8;
  for (int j = 0; j < n; ++j) {
    if (next != 0) {
      const int32_t delta = r.se();
      if (delta < -128 || delta > 127) r.fail();
      next = (last + delta + 256) % 256;
      // A first value of 0 (delta -8) is the signal for the default list; scan_values is then not
      // filled in and must not be used.
      if (j == 0 && next == 0) {
        use_default = true;
        break;
      }
    }
    // A later 0 ends the coded part: no more deltas are read, and the remaining entries repeat the
    // last value.
    scan_values[j] = static_cast<uint8_t>(next == 0 ? last : next);
    last = scan_values[j];
  }
  return true;
}

// Reads `count` lists with the fall-back rules: a missing list takes the one before it of its
// kind (0 -> 1 -> 2, 3 -> 4 -> 5), or `fallback` for lists 0, 3, 6 and 7.
void read_lists(BitReader& r, int count, const ScalingLists& fallback, ScalingLists& out) {
  uint8_t v[64];
  for (int i = 0; i < count && r.ok(); ++i) {
    bool def = false;
    const bool small = i < 6;
    const bool present = read_list(r, v, small ? 16 : 64, def);
    if (small) {
      auto& dst = out.l4[static_cast<size_t>(i)];
      // The default signal still counts as present, so a missing list that follows copies the
      // default values. Because lists are resolved in order, out.l4[i - 1] is already final when
      // it is copied.
      if (present && def) from_scan(kDefault4x4[i / 3], vantra::dxva::kZigzag4x4, dst);
      else if (present) from_scan(v, vantra::dxva::kZigzag4x4, dst);
      else dst = (i == 0 || i == 3) ? fallback.l4[static_cast<size_t>(i)] : out.l4[static_cast<size_t>(i - 1)];
    } else {
      auto& dst = out.l8[static_cast<size_t>(i - 6)];
      if (present && def) from_scan(kDefault8x8[i - 6], vantra::dxva::kZigzagScan, dst);
      else if (present) from_scan(v, vantra::dxva::kZigzagScan, dst);
      else dst = fallback.l8[static_cast<size_t>(i - 6)];
    }
  }
}

ScalingLists Defaults() {
  ScalingLists s;
  for (size_t i = 0; i < 6; ++i) from_scan(kDefault4x4[i / 3], vantra::dxva::kZigzag4x4, s.l4[i]);
  for (size_t i = 0; i < 2; ++i) from_scan(kDefault8x8[i], vantra::dxva::kZigzagScan, s.l8[i]);
  return s;
}

// `d` must be the bytes `r` was built on, since both positions count from its start. With three
// bytes ending in 0xA0, five zero bits follow the stop bit, so it sits at 24 - 1 - 5 = 18: data
// remains at position 16 but not at 18.
bool more_rbsp_data(const BitReader& r, std::span<const uint8_t> d) {
  // The last 1 bit of the RBSP is the stop bit; data remains when it lies past the position.
  size_t last = d.size();
  while (last > 0 && d[last - 1] == 0) --last;
  // Empty or all-zero input has no stop bit; returning here also keeps the search below from
  // running on a zero byte, where it would never end.
  if (last == 0) return false;
  const uint8_t b = d[last - 1];
  int tz = 0;
  while (!((b >> tz) & 1)) ++tz;
  const uint64_t stop = static_cast<uint64_t>(last) * 8 - 1 - static_cast<uint64_t>(tz);
  return r.bit_pos() < stop;
}

// Nothing is kept from the HRD parameters; they are read only because the reorder depth lies
// behind them and their length depends on the count.
void skip_hrd(BitReader& r) {
  const uint32_t count = r.ue() + 1;
  if (count > 32) return r.fail();
  r.bits(8);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    r.ue();
    r.ue();
    r.bit();
  }
  r.bits(20);
}

}  // namespace

// 16 is the neutral weight in H.264 scaling, so these lists leave the dequantisation the same for
// each coefficient.
ScalingLists ScalingLists::Flat() {
  ScalingLists s;
  for (auto& l : s.l4) l.fill(16);
  for (auto& l : s.l8) l.fill(16);
  return s;
}

// `limit` counts bytes before unescaping, so a small limit yields a cut payload that suits header
// parsing only.
std::vector<uint8_t> Unescape(std::span<const uint8_t> nal, size_t limit) {
  return tarn264::Unescape(nal.data(), std::min(nal.size(), limit));
}

// `d` starts at profile_idc, after the NAL header byte. `s` is reset first and filled on the way,
// so after a false return it holds a partial result and must not be stored.
bool ParseSps(std::span<const uint8_t> d, Sps& s) {
  s = Sps{};
  BitReader r(d);
  s.profile_idc = static_cast<int>(r.bits(8));
  r.bits(8);
  s.level_idc = static_cast<int>(r.bits(8));
  const uint32_t id = r.ue();
  if (id > 31) return false;
  s.id = static_cast<int>(id);
  // Only these profiles carry the chroma format, bit depth and scaling fields. For another profile
  // the next bit already belongs to the frame_num width, and reading them would shift everything
  // after it.
  switch (s.profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      const uint32_t cf = r.ue();
      if (cf > 3) return false;
      s.chroma_format_idc = static_cast<int>(cf);
      if (cf == 3 && r.bit()) return false;  // separate colour planes are not decoded
      const uint32_t bl = r.ue(), bc = r.ue();
      if (bl > 6 || bc > 6) return false;
      s.bit_depth_luma = static_cast<int>(bl) + 8;
      s.bit_depth_chroma = static_cast<int>(bc) + 8;
      r.bit();
      if (r.bit()) {
        s.scaling_present = true;
        read_lists(r, 8, Defaults(), s.scaling);
      }
      break;
    }
    default:
      break;
  }
  const uint32_t log2fn = r.ue();
  if (log2fn > 12) return false;
  // Coded less 4, so the width is 4 to 16 bits; ParseSliceHeader reads frame_num with exactly this
  // width.
  s.log2_max_frame_num = static_cast<int>(log2fn) + 4;
  const uint32_t poc_type = r.ue();
  if (poc_type > 2) return false;
  s.poc_type = static_cast<int>(poc_type);
  if (poc_type == 0) {
    const uint32_t l = r.ue();
    if (l > 12) return false;
    s.log2_max_poc_lsb = static_cast<int>(l) + 4;
  } else if (poc_type == 1) {
    s.delta_pic_order_always_zero = r.bit();
    s.offset_for_non_ref_pic = r.se();
    s.offset_for_top_to_bottom_field = r.se();
    const uint32_t n = r.ue();
    if (n > 255) return false;
    // The ok() test stops the list from growing on data that has already run out.
    for (uint32_t i = 0; i < n && r.ok(); ++i) s.offset_for_ref_frame.push_back(r.se());
  }
  const uint32_t refs = r.ue();
  if (refs > 16) return false;
  s.max_num_ref_frames = static_cast<int>(refs);
  s.gaps_allowed = r.bit();
  const uint32_t wmbs = r.ue() + 1, hmap = r.ue() + 1;
  if (wmbs > 512 || hmap > 512) return false;
  s.width_mbs = static_cast<int>(wmbs);
  s.height_map_units = static_cast<int>(hmap);
  s.frame_mbs_only = r.bit();
  if (!s.frame_mbs_only) s.mb_adaptive = r.bit();
  s.direct_8x8_inference = r.bit();
  if (r.bit()) {
    // Crop offsets are coded in chroma-sized units, and vertical ones double when fields are
    // possible. For 4:2:0 with frames only, cx and cy are 2: 68 macroblock rows give 1088 lines,
    // and a bottom offset of 4 removes 8 to leave 1080.
    const int cx = s.chroma_format_idc == 0 || s.chroma_format_idc == 3 ? 1 : 2;
    const int cy = (s.chroma_format_idc == 1 ? 2 : 1) * (s.frame_mbs_only ? 1 : 2);
    const uint32_t c[4] = {r.ue(), r.ue(), r.ue(), r.ue()};
    if (c[0] + c[1] >= wmbs * 16 || c[2] + c[3] >= hmap * 16) return false;
    s.crop_left = static_cast<int>(c[0]) * cx;
    s.crop_right = static_cast<int>(c[1]) * cx;
    s.crop_top = static_cast<int>(c[2]) * cy;
    s.crop_bottom = static_cast<int>(c[3]) * cy;
    if (s.crop_left + s.crop_right >= s.width_mbs * 16 || s.crop_top + s.crop_bottom >= s.frame_height_mbs() * 16)
      return false;
  }
  // Checked before the VUI, so that a cut in the fields above refuses the SPS while a cut in the
  // VUI does not.
  if (!r.ok()) return false;
  if (r.bit()) {  // VUI: read only as far as the reorder depth; a cut VUI loses nothing else
    // A copy of the reader: its failure stays in `v` and does not reach the result.
    BitReader v = r;
    // Aspect ratio code 255 means an explicit ratio follows, as two 16-bit numbers.
    if (v.bit() && v.bits(8) == 255) v.bits(32);
    if (v.bit()) v.bit();
    if (v.bit()) {
      v.bits(4);
      if (v.bit()) v.bits(24);
    }
    if (v.bit()) {
      v.ue();
      v.ue();
    }
    if (v.bit()) {
      v.bits(32);
      v.bits(32);
      v.bit();
    }
    const bool nal_hrd = v.bit();
    if (nal_hrd) skip_hrd(v);
    const bool vcl_hrd = v.bit();
    if (vcl_hrd) skip_hrd(v);
    // The low delay flag is present once if either HRD block was, not once for each.
    if (nal_hrd || vcl_hrd) v.bit();
    v.bit();  // pic_struct_present_flag
    if (v.bit()) {
      v.bit();
      v.ue();
      v.ue();
      v.ue();
      v.ue();
      const uint32_t reorder = v.ue();
      v.ue();
      // A cut or out-of-range value leaves the field as Sps{} set it, so the depth counts as not
      // given.
      if (v.ok() && reorder <= 16) s.max_num_reorder_frames = static_cast<int>(reorder);
    }
  }
  return true;
}

// The SPS named here must already be in `sets`. Its scaling lists are copied into `p`, so a later
// SPS with the same id does not change a PPS parsed before it.
bool ParsePps(std::span<const uint8_t> d, const ParameterSets& sets, Pps& p) {
  p = Pps{};
  BitReader r(d);
  const uint32_t id = r.ue(), sps_id = r.ue();
  // The range tests come first because the ids index the array; an empty slot means that the SPS
  // has not been received.
  if (id > 255 || sps_id > 31 || sets.sps[sps_id].empty()) return false;
  const Sps& sps = sets.sps[sps_id].front();
  p.id = static_cast<int>(id);
  p.sps_id = static_cast<int>(sps_id);
  p.cabac = r.bit();
  p.bottom_field_pic_order_present = r.bit();
  if (r.ue() != 0) return false;  // slice groups are not decoded
  const uint32_t l0 = r.ue() + 1, l1 = r.ue() + 1;
  if (l0 > 32 || l1 > 32) return false;
  p.num_ref_idx_default[0] = static_cast<int>(l0);
  p.num_ref_idx_default[1] = static_cast<int>(l1);
  p.weighted_pred = r.bit();
  p.weighted_bipred_idc = static_cast<int>(r.bits(2));
  const int32_t qp = r.se(), qs = r.se(), cqp = r.se();
  if (qp < -26 || qp > 25 || qs < -26 || qs > 25 || cqp < -12 || cqp > 12 || p.weighted_bipred_idc > 2) return false;
  p.pic_init_qp_minus26 = qp;
  p.pic_init_qs_minus26 = qs;
  // Both chroma offsets start equal; the second differs only when the optional tail below carries
  // its own.
  p.chroma_qp_index_offset = p.second_chroma_qp_index_offset = cqp;
  p.deblocking_filter_control_present = r.bit();
  p.constrained_intra_pred = r.bit();
  p.redundant_pic_cnt_present = r.bit();
  p.scaling = sps.scaling;
  // The tail has no presence flag of its own; only the distance to the stop bit tells whether it
  // exists. Without the test, the stop bit would be read as transform_8x8.
  if (r.ok() && more_rbsp_data(r, d)) {
    p.transform_8x8 = r.bit();
    if (r.bit()) {
      // Missing lists fall back to the sequence's lists, or to the defaults when it has none.
      const ScalingLists fallback = sps.scaling_present ? sps.scaling : Defaults();
      // Lists 6 and 7 are coded only with the 8x8 transform on; otherwise they keep the values
      // copied from the SPS above.
      read_lists(r, 6 + (p.transform_8x8 ? 2 : 0), fallback, p.scaling);
    }
    const int32_t c2 = r.se();
    if (c2 < -12 || c2 > 12) return false;
    p.second_chroma_qp_index_offset = c2;
  }
  return r.ok();
}

// Reads the header up to the reference picture marking and stops there, leaving the later fields
// unread. As in the other parsers, `h` is only meaningful after a true return.
bool ParseSliceHeader(std::span<const uint8_t> d, int nal_type, int nal_ref_idc, const ParameterSets& sets,
                      SliceHeader& h) {
  h = SliceHeader{};
  h.nal_type = nal_type;
  h.nal_ref_idc = nal_ref_idc;
  BitReader r(d);
  h.first_mb = r.ue();
  const uint32_t type = r.ue();
  const uint32_t pps_id = r.ue();
  if (type > 9 || pps_id > 255 || sets.pps[pps_id].empty()) return false;
  h.slice_type = type % 5;
  h.pps_id = static_cast<int>(pps_id);
  const Pps& pps = sets.pps[pps_id].front();
  if (sets.sps[static_cast<size_t>(pps.sps_id)].empty()) return false;
  const Sps& sps = sets.sps[static_cast<size_t>(pps.sps_id)].front();
  // An IDR picture may not refer to other pictures, so only I (2) and SI (4) slices are accepted.
  if (nal_type == 5 && h.slice_type != 2 && h.slice_type != 4) return false;
  h.frame_num = r.bits(static_cast<unsigned>(sps.log2_max_frame_num));
  if (!sps.frame_mbs_only) {
    h.field = r.bit();
    if (h.field) h.bottom = r.bit();
  }
  if (h.idr()) h.idr_pic_id = r.ue();
  if (sps.poc_type == 0) {
    h.poc_lsb = r.bits(static_cast<unsigned>(sps.log2_max_poc_lsb));
    if (pps.bottom_field_pic_order_present && !h.field) h.delta_poc_bottom = r.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    h.delta_poc[0] = r.se();
    if (pps.bottom_field_pic_order_present && !h.field) h.delta_poc[1] = r.se();
  }
  if (pps.redundant_pic_cnt_present) h.redundant_pic_cnt = r.ue();
  const bool b = h.slice_type == 1, p = h.slice_type == 0 || h.slice_type == 3;
  if (b) r.bit();  // direct_spatial_mv_pred_flag
  h.num_ref_idx[0] = p || b ? pps.num_ref_idx_default[0] : 0;
  h.num_ref_idx[1] = b ? pps.num_ref_idx_default[1] : 0;
  if (p || b) {
    if (r.bit()) {
      // Clamping before the cast keeps a huge value from wrapping: anything from 64 up becomes 65,
      // which the limit below refuses.
      h.num_ref_idx[0] = static_cast<int>(std::min<uint32_t>(r.ue(), 64)) + 1;
      if (b) h.num_ref_idx[1] = static_cast<int>(std::min<uint32_t>(r.ue(), 64)) + 1;
    }
    // A field can address each reference frame as two fields, which doubles the limit.
    const int limit = h.field ? 32 : 16;
    if (h.num_ref_idx[0] > limit || h.num_ref_idx[1] > limit) return false;
  }
  // Reference list modifications: kept, so that the pictures they name can be looked up.
  for (int list = 0; list < (b ? 2 : p ? 1 : 0) && r.ok(); ++list) {
    if (!r.bit()) continue;
    for (int n = 0;; ++n) {
      const uint32_t idc = r.ue();
      if (idc == 3) break;
      // The bound on n ends the loop on damaged data that never yields the closing 3.
      if (idc > 5 || n > 66 || !r.ok()) return false;
      h.list_changes[list].push_back({idc, r.ue()});
    }
  }
  // The weights are read and dropped, only to reach the marking commands behind them. Mode 2 for B
  // slices derives its weights from picture distances and has no table in the stream.
  if ((pps.weighted_pred && p) || (pps.weighted_bipred_idc == 1 && b)) {
    if (r.ue() > 7) return false;
    const bool chroma = sps.chroma_format_idc != 0;
    if (chroma && r.ue() > 7) return false;
    for (int list = 0; list < (b ? 2 : 1) && r.ok(); ++list)
      for (int i = 0; i < h.num_ref_idx[list] && r.ok(); ++i) {
        if (r.bit()) {
          r.se();
          r.se();
        }
        // Four values: a weight and an offset for each of the two chroma planes.
        if (chroma && r.bit())
          for (int j = 0; j < 4; ++j) r.se();
      }
  }
  if (nal_ref_idc != 0) {
    if (h.idr()) {
      h.no_output_of_prior_pics = r.bit();
      h.long_term_reference = r.bit();
    } else if ((h.adaptive_marking = r.bit())) {
      for (;;) {
        Mmco m;
        m.op = r.ue();
        if (m.op == 0) break;
        if (m.op > 6 || h.mmcos.size() >= 66 || !r.ok()) return false;
        // Each command carries only its own operands, and op 5 has none. Op 3 takes two, and the
        // picture number difference comes first in the stream.
        if (m.op == 1 || m.op == 3) m.diff_pic_nums_minus1 = r.ue();
        if (m.op == 2) m.long_term_pic_num = r.ue();
        if (m.op == 3 || m.op == 6) m.long_term_frame_idx = r.ue();
        if (m.op == 4) m.max_long_plus1 = r.ue();
        if (m.long_term_frame_idx > 16 || m.max_long_plus1 > 17) return false;
        h.mmcos.push_back(m);
      }
    }
  }
  return r.ok();
}

// Returns the recovery frame count of the first message of type 6, or -1 when there is none or the
// data is damaged. Later messages are not looked at once one is found.
int32_t ParseRecoveryPoint(std::span<const uint8_t> rbsp) {
  size_t at = 0;
  // Each message: its type and size as runs of 0xFF plus a last byte, then the payload.
  auto coded = [&](uint32_t& v) {
    // Adds up the run: the bytes 0xFF 0x05 give 255 + 5 = 260. Data that ends before the last byte
    // of a run makes it fail.
    v = 0;
    while (at < rbsp.size() && rbsp[at] == 0xFF && v < (1u << 20)) v += rbsp[at++];
    if (at >= rbsp.size()) return false;
    v += rbsp[at++];
    return true;
  };
  while (at < rbsp.size() && rbsp[at] != 0x80) {  // the trailing bits end the messages
    uint32_t type = 0, size = 0;
    // Comparing with the bytes left, rather than adding size to `at`, cannot overflow and ensures
    // that the payload and the skip below stay inside the buffer.
    if (!coded(type) || !coded(size) || size > rbsp.size() - at) return -1;
    if (type == 6) {
      // The reader covers this payload alone, so a short message cannot take its count from the
      // next one.
      BitReader r(rbsp.data() + at, size);
      const uint32_t count = r.ue();
      return r.ok() && count < 65536 ? static_cast<int32_t>(count) : -1;
    }
    at += size;
  }
  return -1;
}

}  // namespace vantra::h264host
