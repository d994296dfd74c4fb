// The fields of the MPEG-2 video headers before the slices (sequence header, sequence
// extension, picture header, picture coding and quant matrix extensions), read as they stand
// in the stream. Each decoder applies its own rules to them (defaults, checks, what it keeps);
// the readers only read, and a read past the data leaves zeros and clears the reader's ok().
#pragma once

#include <cstdint>

#include "vantra/bits.h"

namespace vantra::mpeg2 {

// A quantiser matrix in raster order, as its 64 bytes came (zig-zag order in the stream).
using Matrix = uint8_t[64];
// The intra matrix a sequence header does not load, raster order.
extern const Matrix kDefaultIntraMatrix;
void ReadMatrix(BitReader& r, Matrix& raster);

// Drops extra_bit_information: while the next bit is 1, it and 8 bits; then the 0 bit. Returns
// the bytes dropped.
int SkipExtraInformation(BitReader& r);

// From after the start code.
struct SequenceHeaderFields {
  int horizontal_size = 0, vertical_size = 0;
  int aspect_ratio_information = 0, frame_rate_code = 0;
  uint32_t bit_rate = 0;
  int vbv_buffer_size = 0, constrained_parameters_flag = 0;
  bool load_intra_quantiser_matrix = false, load_non_intra_quantiser_matrix = false;
  Matrix intra_quantiser_matrix{}, non_intra_quantiser_matrix{};  // when loaded
};
void ReadSequenceHeader(BitReader& r, SequenceHeaderFields& f);

// From after the 4-bit extension_start_code_identifier.
struct SequenceExtensionFields {
  int profile_and_level_indication = 0, progressive_sequence = 0, chroma_format = 0;
  int horizontal_size_extension = 0, vertical_size_extension = 0;
  uint32_t bit_rate_extension = 0;
  int vbv_buffer_size_extension = 0, low_delay = 0;
  int frame_rate_extension_n = 0, frame_rate_extension_d = 0;
};
void ReadSequenceExtension(BitReader& r, SequenceExtensionFields& f);

// From after the start code, up to extra_bit_information (not read: SkipExtraInformation).
// The vector fields are present in P and B pictures (forward) and B pictures (backward).
struct PictureHeaderFields {
  int temporal_reference = 0, picture_coding_type = 0, vbv_delay = 0;
  int full_pel_forward_vector = 0, forward_f_code = 0;
  int full_pel_backward_vector = 0, backward_f_code = 0;
};
void ReadPictureHeader(BitReader& r, PictureHeaderFields& f);

// From after the extension identifier; the composite display fields are read past.
struct PictureCodingExtensionFields {
  int f_code[2][2] = {};  // [forward/backward][horizontal/vertical]
  int intra_dc_precision = 0, picture_structure = 0, top_field_first = 0, frame_pred_frame_dct = 0,
      concealment_motion_vectors = 0, q_scale_type = 0, intra_vlc_format = 0, alternate_scan = 0,
      repeat_first_field = 0, chroma_420_type = 0, progressive_frame = 0, composite_display_flag = 0;
};
void ReadPictureCodingExtension(BitReader& r, PictureCodingExtensionFields& f);

// From after the extension identifier: intra, non-intra, chroma intra, chroma non-intra.
struct QuantMatrixExtensionFields {
  bool load[4] = {};
  Matrix matrix[4] = {};  // when loaded
};
void ReadQuantMatrixExtension(BitReader& r, QuantMatrixExtensionFields& f);

}  // namespace vantra::mpeg2
