// The front end of the MPEG-2 decoder: start-code search and the headers before the slices
// (sequence, extensions, group of pictures, picture), read from one Decode call's data and
// never past its end. The end of the data reads as a start code that is neither a slice nor a
// header, so it ends whatever is being read.
#pragma once

#include <cstdint>

#include "dxva/idct.h"
#include "mpeg2/headers.h"
#include "mpeg2dxva/mpeg2dxva.h"
#include "vantra/bits.h"

namespace vantra::mpeg2dxva {

// Zig-zag and alternate: raster position at each scan position.
inline const uint8_t* const kScan[2] = {dxva::kZigzagScan, dxva::kAlternateScan};
using mpeg2::kDefaultIntraMatrix;
using mpeg2::SkipExtraInformation;

constexpr uint32_t kPictureStart = 0x100, kSliceLast = 0x1AF, kUserData = 0x1B2, kSequenceHeader = 0x1B3,
                   kExtension = 0x1B5, kSequenceEnd = 0x1B7, kGroupStart = 0x1B8;
// What next_start_code reports at the end of the data.
constexpr uint32_t kEndOfData = 0;

// Moves to the next byte-aligned 00 00 01 and returns the 32-bit code there without reading
// it; kEndOfData at the end.
uint32_t NextStartCode(BitReader& r);

struct Mpeg2Headers {
  // sequence header
  int horizontal_size = 0, vertical_size = 0;
  int aspect_ratio_information = 0, frame_rate_code = 0, bit_rate = 0, vbv_buffer_size = 0;
  int constrained_parameters_flag = 0;
  // sequence extension
  int profile = 0, level = 0, progressive_sequence = 0, chroma_format = 0, low_delay = 0;
  int frame_rate_extension_n = 0, frame_rate_extension_d = 0;
  // sequence display extension
  int video_format = 0, colour_description = 0, colour_primaries = 0, transfer_characteristics = 0,
      matrix_coefficients = 0, display_horizontal_size = 0, display_vertical_size = 0;
  // group of pictures
  int time_code = 0, closed_gop = 0, broken_link = 0;
  // picture header
  int temporal_reference = 0, picture_coding_type = 0, vbv_delay = 0;
  int full_pel_forward = 0, full_pel_backward = 0;
  // picture coding extension
  int f_code[2][2] = {};
  int intra_dc_precision = 0, picture_structure = 0, top_field_first = 0, frame_pred_frame_dct = 0,
      concealment_motion_vectors = 0, q_scale_type = 0, intra_vlc_format = 0, alternate_scan = 0,
      repeat_first_field = 0, chroma_420_type = 0, progressive_frame = 0, composite_display_flag = 0;
  mpeg2::PictureCodingExtensionFields coding{};  // the same, as read (for the slice layer)
  // quantiser matrices in raster order: intra, non-intra, chroma intra, chroma non-intra
  int matrix[4][64] = {};

  bool sequence_seen = false;
  bool sequence_changed = false;
  int width = 0, height = 0;  // current coded size (multiples of 16, or 32 for interlaced height)
  int init_width = 0, init_height = 0;  // as Init gave them (the slice rows' extension test)
  StreamInfo info{};

  // Reads headers until a picture header with its extensions: 1; 0 at a sequence end, at the
  // end of the data, or when a sequence header changed the size. The reader is left at the
  // start code after the picture's headers.
  int GetHeader(BitReader& r);

 private:
  void sequence_header(BitReader& r);
  void extensions_and_user_data(BitReader& r);
  void picture_header(BitReader& r);
  void sequence_extension(BitReader& r);
  void picture_coding_extension(BitReader& r);
  void quant_matrix_extension(BitReader& r);
  void picture_display_extension(BitReader& r);
  static void take_matrix(const mpeg2::Matrix& read, int* dst);
};

}  // namespace vantra::mpeg2dxva
