/*
 * Reads the header fields of the video syntax from a BitReader into plain field structs, in the
 * order the stream sends them. The caller has already consumed the start code, and for an
 * extension its 4-bit identifier as well. No value is judged here and most readers return nothing,
 * so the caller tests the reader's ok() before it uses a struct. A field whose presence flag or
 * picture type rules it out is not written and keeps what the struct held.
 */
#include "mpeg2/headers.h"

#include "dxva/idct.h"

namespace vantra::mpeg2 {

const Matrix kDefaultIntraMatrix = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Weights arrive in zigzag order whatever scan the pictures use: the third one read goes to raster
// position 8, the start of the second row.
void ReadMatrix(BitReader& r, Matrix& raster) {
  for (int i = 0; i < 64; ++i) raster[dxva::kZigzagScan[i]] = static_cast<uint8_t>(r.bits(8));
}

int SkipExtraInformation(BitReader& r) {
  int bytes = 0;
  // A 1 bit announces one more byte and a 0 bit ends the list; the ok() test stops the loop when
  // the reader has failed.
  while (r.ok() && r.bits(1)) {
    r.skip(8);
    ++bytes;
  }
  return bytes;
}

void ReadSequenceHeader(BitReader& r, SequenceHeaderFields& f) {
  f.horizontal_size = static_cast<int>(r.bits(12));
  f.vertical_size = static_cast<int>(r.bits(12));
  f.aspect_ratio_information = static_cast<int>(r.bits(4));
  f.frame_rate_code = static_cast<int>(r.bits(4));
  f.bit_rate = r.bits(18);
  r.skip(1);  // marker
  f.vbv_buffer_size = static_cast<int>(r.bits(10));
  f.constrained_parameters_flag = static_cast<int>(r.bits(1));
  f.load_intra_quantiser_matrix = r.bits(1) != 0;
  if (f.load_intra_quantiser_matrix) ReadMatrix(r, f.intra_quantiser_matrix);
  // This flag sits behind the 64 bytes of the first matrix when that one is sent, so the two flags
  // can't be read together.
  f.load_non_intra_quantiser_matrix = r.bits(1) != 0;
  if (f.load_non_intra_quantiser_matrix) ReadMatrix(r, f.non_intra_quantiser_matrix);
}

void ReadSequenceExtension(BitReader& r, SequenceExtensionFields& f) {
  f.profile_and_level_indication = static_cast<int>(r.bits(8));
  f.progressive_sequence = static_cast<int>(r.bits(1));
  f.chroma_format = static_cast<int>(r.bits(2));
  f.horizontal_size_extension = static_cast<int>(r.bits(2));
  f.vertical_size_extension = static_cast<int>(r.bits(2));
  f.bit_rate_extension = r.bits(12);
  r.skip(1);  // marker
  f.vbv_buffer_size_extension = static_cast<int>(r.bits(8));
  f.low_delay = static_cast<int>(r.bits(1));
  f.frame_rate_extension_n = static_cast<int>(r.bits(2));
  f.frame_rate_extension_d = static_cast<int>(r.bits(5));
}

void ReadPictureHeader(BitReader& r, PictureHeaderFields& f) {
  f.temporal_reference = static_cast<int>(r.bits(10));
  f.picture_coding_type = static_cast<int>(r.bits(3));
  f.vbv_delay = static_cast<int>(r.bits(16));
  if (f.picture_coding_type == 2 || f.picture_coding_type == 3) {
    f.full_pel_forward_vector = static_cast<int>(r.bits(1));
    f.forward_f_code = static_cast<int>(r.bits(3));
  }
  if (f.picture_coding_type == 3) {
    f.full_pel_backward_vector = static_cast<int>(r.bits(1));
    f.backward_f_code = static_cast<int>(r.bits(3));
  }
}

void ReadPictureCodingExtension(BitReader& r, PictureCodingExtensionFields& f) {
  // Order in the stream: forward horizontal, forward vertical, backward horizontal, backward
  // vertical.
  for (auto& d : f.f_code)
    for (int& c : d) c = static_cast<int>(r.bits(4));
  f.intra_dc_precision = static_cast<int>(r.bits(2));
  f.picture_structure = static_cast<int>(r.bits(2));
  f.top_field_first = static_cast<int>(r.bits(1));
  f.frame_pred_frame_dct = static_cast<int>(r.bits(1));
  f.concealment_motion_vectors = static_cast<int>(r.bits(1));
  f.q_scale_type = static_cast<int>(r.bits(1));
  f.intra_vlc_format = static_cast<int>(r.bits(1));
  f.alternate_scan = static_cast<int>(r.bits(1));
  f.repeat_first_field = static_cast<int>(r.bits(1));
  f.chroma_420_type = static_cast<int>(r.bits(1));
  f.progressive_frame = static_cast<int>(r.bits(1));
  f.composite_display_flag = static_cast<int>(r.bits(1));
  if (f.composite_display_flag) r.skip(1 + 3 + 1 + 7 + 8);
}

void ReadQuantMatrixExtension(BitReader& r, QuantMatrixExtensionFields& f) {
  // Every flagged matrix has to be read, even one the caller ignores, as the next flag comes after
  // it.
  for (int i = 0; i < 4; ++i) {
    f.load[i] = r.bits(1) != 0;
    if (f.load[i]) ReadMatrix(r, f.matrix[i]);
  }
}

}  // namespace vantra::mpeg2
