// The records an H.264 host decoder hands the accelerator in short-slice form: picture
// parameters (1,040 bytes), the inverse-quantisation matrices (224 bytes) and one 10-byte
// slice-control entry per slice, each naming a run of the bitstream buffer that starts with
// a 00 00 01 start code. All little-endian, packed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantra::dxva {

// Compressed buffer types of the H.264 mode.
constexpr uint32_t kBufferQmatrix = 5, kBufferSliceControl = 6, kBufferBitstream = 7;

// An unused reference entry.
constexpr uint8_t kNoReference = 0xFF;

struct PicParamsH264 {
  static constexpr size_t kSize = 1040;

  uint16_t width_mbs_minus1 = 0, height_mbs_minus1 = 0;  // frame size in macroblocks - 1
  uint8_t curr_pic = 0;                                   // bits 0-6 surface, bit 7 bottom field
  uint8_t num_ref_frames = 0;
  uint16_t bit_fields = 0;  // see the kPp* bits
  uint8_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
  uint16_t reserved16 = 2;
  uint32_t status_feedback = 0;
  std::array<uint8_t, 16> ref_frame_list{};  // bits 0-6 surface, bit 7 long-term; 0xFF unused
  std::array<int32_t, 2> curr_field_order_cnt{};
  std::array<std::array<int32_t, 2>, 16> field_order_cnt_list{};
  int8_t pic_init_qs_minus26 = 0, chroma_qp_index_offset = 0, second_chroma_qp_index_offset = 0;
  uint8_t continuation = 1;
  int8_t pic_init_qp_minus26 = 0;
  uint8_t num_ref_idx_l0_active_minus1 = 0, num_ref_idx_l1_active_minus1 = 0;
  std::array<uint16_t, 16> frame_num_list{};  // frame_num, or LongTermFrameIdx for long-term entries
  uint32_t used_for_reference = 0;            // bit 2i top field of entry i, 2i + 1 bottom field
  uint16_t non_existing = 0;
  uint16_t frame_num = 0;
  uint8_t log2_max_frame_num_minus4 = 0, pic_order_cnt_type = 0, log2_max_poc_lsb_minus4 = 0;
  uint8_t delta_pic_order_always_zero = 0, direct_8x8_inference = 0;
  uint8_t entropy_coding_mode = 0, pic_order_present = 0, num_slice_groups_minus1 = 0, slice_group_map_type = 0;
  uint8_t deblocking_filter_control_present = 0, redundant_pic_cnt_present = 0;

  std::array<uint8_t, kSize> serialize() const;
  static bool parse(std::span<const uint8_t> data, PicParamsH264& out);
};

// bit_fields.
constexpr uint16_t kPpFieldPic = 1 << 0, kPpMbaff = 1 << 1, kPpSpForSwitch = 1 << 3, kPpRefPic = 1 << 6,
                   kPpConstrainedIntra = 1 << 7, kPpWeightedPred = 1 << 8, kPpFrameMbsOnly = 1 << 12,
                   kPpTransform8x8 = 1 << 13;
constexpr int kPpChromaShift = 4, kPpBipredShift = 9;

// Scaling lists in raster order: six 4x4 (intra Y, Cb, Cr, inter Y, Cb, Cr), then 8x8 intra Y
// and inter Y.
struct QmatrixH264 {
  static constexpr size_t kSize = 224;
  std::array<std::array<uint8_t, 16>, 6> list4x4{};
  std::array<std::array<uint8_t, 64>, 2> list8x8{};

  std::array<uint8_t, kSize> serialize() const;
  static bool parse(std::span<const uint8_t> data, QmatrixH264& out);
};

struct SliceShort {
  static constexpr size_t kSize = 10;
  uint32_t location = 0;  // offset of the slice's start code in the bitstream buffer
  uint32_t bytes = 0;     // the slice's exact length from its start code
  uint16_t bad_slice_chopping = 0;

  void write(uint8_t* dst) const;
  static bool read(std::span<const uint8_t> src, SliceShort& out);
};

// Scan orders of the scaling lists (raster index at each scan position).
inline constexpr uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

}  // namespace vantra::dxva
