// Small H.264 header readers: NAL unit payloads without emulation prevention, the sequence
// and picture parameter set fields the decoder interface reports and dumps, and the first
// slice-header fields that decide drops.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tarn264 {

// Removes emulation-prevention bytes (00 00 03) from a NAL unit payload.
std::vector<uint8_t> Unescape(const uint8_t* data, size_t len);

struct Sps {
  bool valid = false;
  int profile_idc = 0, level_idc = 0, sps_id = 0;
  int chroma_format_idc = 1;
  int log2_max_frame_num = 4;
  int max_num_ref_frames = 0;
  int width = 0, height = 0;  // cropped, in luma samples
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  bool frame_mbs_only = true;
  int sar_w = 0, sar_h = 0;
  uint32_t num_units_in_tick = 0, time_scale = 0;
};

struct Pps {
  bool valid = false;
  int pps_id = 0, sps_id = 0;
  bool cabac = false;
  int num_ref_idx_l0 = 1, num_ref_idx_l1 = 1;
};

struct SliceStart {
  bool valid = false;
  uint32_t first_mb = 0;
  uint32_t slice_type = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI (mod 5)
  uint32_t pps_id = 0;
  uint32_t frame_num = 0;
  int structure = 3;  // 1 top field, 2 bottom field, 3 frame
};

// `rbsp` is the NAL unit after its one-byte header, unescaped.
Sps ParseSps(const std::vector<uint8_t>& rbsp);
Pps ParsePps(const std::vector<uint8_t>& rbsp);
// Needs the parameter sets for frame_num and the field flags; without them only the first
// three fields are read.
SliceStart ParseSliceStart(const std::vector<uint8_t>& rbsp, const Sps* sps);

}  // namespace tarn264
