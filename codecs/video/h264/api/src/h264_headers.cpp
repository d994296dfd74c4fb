/*
 * Turns unescaped H.264 parameter sets and slice starts into plain structs. Each parser moves one
 * bit reader through the payload in syntax order, so fields no caller wants are still read to
 * reach the later ones. An early return leaves `valid` false with the fields read so far filled
 * in. Slice starts depend on the parameter sets: InspectUnit parses a slice once without an SPS to
 * learn its pps_id, then again with the SPS which that PPS names.
 */
#include "tarn264/h264_headers.h"

#include "vantra/bits.h"

namespace tarn264 {

std::vector<uint8_t> Unescape(const uint8_t* data, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(len);
  int zeros = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = data[i];
    // 00 00 03 01 comes out as 00 00 01. The count restarts after a dropped 3, so in 00 00 03 00
    // 00 03 both 3s go.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

namespace {

void SkipScalingList(vantra::BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    // A next value of 0 ends the coded deltas, and the remaining entries take no bits. With last =
    // 8, a delta of -8 gives (8 - 8 + 256) % 256 = 0, so the loop reads nothing more.
    if (next != 0) {
      int delta = r.se();
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// Sample aspect ratios of aspect_ratio_idc 1..16.
constexpr int kSar[17][2] = {{0, 1},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
                             {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

}  // namespace

Sps ParseSps(const std::vector<uint8_t>& d) {
  Sps s;
  vantra::BitReader r(d.data(), d.size());
  s.profile_idc = static_cast<int>(r.bits(8));
  r.bits(8);  // constraint flags
  s.level_idc = static_cast<int>(r.bits(8));
  s.sps_id = static_cast<int>(r.ue());
  if (s.sps_id > 31) return s;
  // Only these profiles code the chroma format, bit depths and scaling lists here. Reading them
  // for another profile would shift every later field; the others keep the default of 1 (4:2:0).
  switch (s.profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      s.chroma_format_idc = static_cast<int>(r.ue());
      if (s.chroma_format_idc > 3) return s;
      if (s.chroma_format_idc == 3) r.bit();
      r.ue();  // bit_depth_luma_minus8
      r.ue();  // bit_depth_chroma_minus8
      r.bit();
      if (r.bit()) {  // seq_scaling_matrix_present_flag
        int lists = s.chroma_format_idc != 3 ? 8 : 12;
        for (int i = 0; i < lists; ++i)
          if (r.bit()) SkipScalingList(r, i < 6 ? 16 : 64);
      }
      break;
    }
    default:
      break;
  }
  uint32_t log2fn = r.ue();
  // Keeps log2_max_frame_num within 4..16, the bit count ParseSliceStart later reads for
  // frame_num.
  if (log2fn > 12) return s;
  s.log2_max_frame_num = static_cast<int>(log2fn) + 4;
  uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.bit();
    r.se();
    r.se();
    uint32_t n = r.ue();
    if (n > 255) return s;
    for (uint32_t i = 0; i < n; ++i) r.se();
  } else if (poc_type > 2) {
    return s;
  }
  s.max_num_ref_frames = static_cast<int>(r.ue());
  r.bit();
  uint32_t wmbs = r.ue() + 1, hmap = r.ue() + 1;
  s.frame_mbs_only = r.bit();
  if (!s.frame_mbs_only) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                          // direct_8x8_inference_flag
  if (wmbs > 1024 || hmap > 1024) return s;
  int w = static_cast<int>(wmbs) * 16;
  int h = static_cast<int>(hmap) * 16 * (s.frame_mbs_only ? 1 : 2);
  if (r.bit()) {  // frame_cropping_flag
    int cx = s.chroma_format_idc == 0 || s.chroma_format_idc == 3 ? 1 : 2;
    // Crop offsets are coded in chroma-sized units, doubled vertically when fields are allowed.
    // Interlaced 4:2:0 with hmap 34 gives h = 34 * 16 * 2 = 1088; a coded bottom crop of 2 times
    // cy = 4 removes 8 lines, leaving 1080.
    int cy = (s.chroma_format_idc == 1 ? 2 : 1) * (s.frame_mbs_only ? 1 : 2);
    s.crop_left = static_cast<int>(r.ue()) * cx;
    s.crop_right = static_cast<int>(r.ue()) * cx;
    s.crop_top = static_cast<int>(r.ue()) * cy;
    s.crop_bottom = static_cast<int>(r.ue()) * cy;
  }
  s.width = w - s.crop_left - s.crop_right;
  s.height = h - s.crop_top - s.crop_bottom;
  if (s.width <= 0 || s.height <= 0) return s;
  if (r.bit()) {    // vui_parameters_present_flag
    if (r.bit()) {  // aspect_ratio_info_present_flag
      uint32_t idc = r.bits(8);
      // 255 means an explicit ratio follows; values 17..254 leave the ratio at 0:0.
      if (idc == 255) {
        s.sar_w = static_cast<int>(r.bits(16));
        s.sar_h = static_cast<int>(r.bits(16));
      } else if (idc <= 16) {
        s.sar_w = kSar[idc][0];
        s.sar_h = kSar[idc][1];
      }
    }
    if (r.bit()) r.bit();  // overscan
    if (r.bit()) {         // video_signal_type_present_flag
      r.bits(4);
      if (r.bit()) r.bits(24);
    }
    if (r.bit()) {  // chroma_loc_info_present_flag
      r.ue();
      r.ue();
    }
    if (r.bit()) {  // timing_info_present_flag
      s.num_units_in_tick = r.bits(32);
      s.time_scale = r.bits(32);
    }
  }
  s.valid = r.ok() || s.width > 0;  // trailing VUI fields may be cut; the size stands
  return s;
}

Pps ParsePps(const std::vector<uint8_t>& d) {
  Pps p;
  vantra::BitReader r(d.data(), d.size());
  p.pps_id = static_cast<int>(r.ue());
  p.sps_id = static_cast<int>(r.ue());
  p.cabac = r.bit();
  r.bit();  // bottom_field_pic_order_in_frame_present_flag
  uint32_t groups = r.ue() + 1;
  if (groups > 1) return p;  // slice groups are not used by the streams this serves
  p.num_ref_idx_l0 = static_cast<int>(r.ue()) + 1;
  p.num_ref_idx_l1 = static_cast<int>(r.ue()) + 1;
  p.valid = r.ok() && p.pps_id < 256 && p.sps_id < 32;
  return p;
}

SliceStart ParseSliceStart(const std::vector<uint8_t>& d, const Sps* sps) {
  SliceStart s;
  vantra::BitReader r(d.data(), d.size());
  s.first_mb = r.ue();
  // Types 5..9 repeat 0..4 with the promise that the whole picture uses that type, so 7 becomes 2
  // (I).
  s.slice_type = r.ue() % 5;
  s.pps_id = r.ue();
  if (!r.ok()) return s;
  s.valid = true;
  if (sps && sps->valid) {
    s.frame_num = r.bits(static_cast<unsigned>(sps->log2_max_frame_num));
    // The second bit, which picks bottom or top, exists only when the first marks a field picture;
    // otherwise structure stays 3.
    if (!sps->frame_mbs_only && r.bit()) s.structure = r.bit() ? 2 : 1;
  }
  return s;
}

}  // namespace tarn264
