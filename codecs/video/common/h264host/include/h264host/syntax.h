// H.264 syntax the host side of an accelerated decoder reads: full sequence and picture
// parameter sets (POC fields, scaling lists with their fall-back rules, reorder depth) and
// slice headers up to the reference picture marking. Inputs are RBSP bytes (after the NAL
// header byte, emulation prevention removed); every reader checks its bounds and refuses
// values out of the standard's ranges.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vantra::h264host {

// Scaling lists in raster order: six 4x4, then 8x8 intra Y and inter Y.
struct ScalingLists {
  std::array<std::array<uint8_t, 16>, 6> l4{};
  std::array<std::array<uint8_t, 64>, 2> l8{};
  static ScalingLists Flat();
};

struct Sps {
  int profile_idc = 0, level_idc = 0, id = 0;
  int chroma_format_idc = 1, bit_depth_luma = 8, bit_depth_chroma = 8;
  bool scaling_present = false;
  ScalingLists scaling = ScalingLists::Flat();
  int log2_max_frame_num = 4;
  int poc_type = 0, log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  int32_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
  std::vector<int32_t> offset_for_ref_frame;
  int max_num_ref_frames = 0;
  bool gaps_allowed = false;
  int width_mbs = 0, height_map_units = 0;
  bool frame_mbs_only = true, mb_adaptive = false, direct_8x8_inference = false;
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;  // in luma samples
  int max_num_reorder_frames = -1;  // -1: not given
  int frame_height_mbs() const { return height_map_units * (frame_mbs_only ? 1 : 2); }
};

struct Pps {
  int id = 0, sps_id = 0;
  bool cabac = false, bottom_field_pic_order_present = false;
  int num_ref_idx_default[2] = {1, 1};
  bool weighted_pred = false;
  int weighted_bipred_idc = 0;
  int pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0, chroma_qp_index_offset = 0, second_chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present = false, constrained_intra_pred = false, redundant_pic_cnt_present = false;
  bool transform_8x8 = false;
  ScalingLists scaling = ScalingLists::Flat();  // effective lists for pictures using this set
};

struct Mmco {
  uint32_t op = 0, diff_pic_nums_minus1 = 0, long_term_pic_num = 0, long_term_frame_idx = 0, max_long_plus1 = 0;
};

// One reference list modification: modification_of_pic_nums_idc and its number.
struct ListChange {
  uint32_t idc = 0, value = 0;
};

struct SliceHeader {
  int nal_type = 1, nal_ref_idc = 0;
  uint32_t first_mb = 0, slice_type = 0;  // slice type mod 5: 0 P, 1 B, 2 I, 3 SP, 4 SI
  int pps_id = 0;
  uint32_t frame_num = 0;
  bool field = false, bottom = false;
  uint32_t idr_pic_id = 0;
  uint32_t poc_lsb = 0;
  int32_t delta_poc_bottom = 0, delta_poc[2] = {0, 0};
  uint32_t redundant_pic_cnt = 0;
  bool sp_for_switch = false;
  int num_ref_idx[2] = {0, 0};
  std::vector<ListChange> list_changes[2];
  bool no_output_of_prior_pics = false, long_term_reference = false, adaptive_marking = false;
  std::vector<Mmco> mmcos;
  bool idr() const { return nal_type == 5; }
};

// Sets are indexed by id; ParseSliceHeader finds its PPS and SPS there.
struct ParameterSets {
  std::array<std::vector<Sps>, 32> sps;   // empty or one entry
  std::array<std::vector<Pps>, 256> pps;
};

bool ParseSps(std::span<const uint8_t> rbsp, Sps& out);
bool ParsePps(std::span<const uint8_t> rbsp, const ParameterSets& sets, Pps& out);
bool ParseSliceHeader(std::span<const uint8_t> rbsp, int nal_type, int nal_ref_idc, const ParameterSets& sets,
                      SliceHeader& out);

// recovery_frame_cnt of the first recovery-point message in an SEI RBSP; -1 when it has none
// or the messages do not fit the data.
int32_t ParseRecoveryPoint(std::span<const uint8_t> rbsp);

// Removes emulation-prevention bytes from at most the first `limit` bytes (headers need no more).
std::vector<uint8_t> Unescape(std::span<const uint8_t> nal, size_t limit = SIZE_MAX);

}  // namespace vantra::h264host
