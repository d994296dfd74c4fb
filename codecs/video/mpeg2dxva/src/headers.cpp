/*
 * Walks an MPEG-2 stream from start code to start code and keeps the latest header values as
 * decoder state. GetHeader drives the walk and stops after a picture header, while sequence, group
 * and picture headers each read the extensions that follow them before returning. Extensions
 * overwrite or widen what the header stored, so derived values such as the coded size are computed
 * only after them. Fields a header doesn't carry keep their earlier values.
 */
#include "headers.h"

#include <cstdio>
#include <cstring>

namespace vantra::mpeg2dxva {

namespace {

// Frame rates by frame_rate_code; 0 gives 0, the reserved codes 9-15 give -1.
float FrameRate(int code) {
  // Code 4, for example, gives 30000/1001, about 29.97.
  static const float kRates[9] = {0.0f, 24000.0f / 1001, 24.0f, 25.0f, 30000.0f / 1001, 30.0f, 50.0f, 60000.0f / 1001, 60.0f};
  return code >= 0 && code <= 8 ? kRates[code] : -1.0f;
}

}  // namespace

uint32_t NextStartCode(BitReader& r) {
  r.align();
  for (;;) {
    // Fewer than 32 bits can't hold a start code. Moving to the end makes later calls report the
    // end of data too.
    if (r.bits_left() < 32) {
      r.seek_bits(r.bits_total());
      return kEndOfData;
    }
    const uint32_t w = r.peek(32);
    // The code is only peeked, so the caller must skip its 32 bits to get past it.
    if ((w >> 8) == 1) return w;
    // A third byte above 1 rules out a prefix at any of the first three bytes.
    r.skip(((w >> 8) & 0xFF) > 1 ? 24 : 8);
  }
}

void Mpeg2Headers::take_matrix(const mpeg2::Matrix& read, int* dst) {
  for (int i = 0; i < 64; ++i) dst[i] = read[i];
}

// Returns 1 once a picture header and its extensions are read, and 0 at the end of data, at a
// sequence end code or after a sequence header with sequence_changed set. Other start codes,
// slices included, are passed over.
int Mpeg2Headers::GetHeader(BitReader& r) {
  for (;;) {
    const uint32_t code = NextStartCode(r);
    if (code == kEndOfData) return 0;
    r.skip(32);
    switch (code) {
      case kPictureStart:
        picture_header(r);
        return 1;
      case kSequenceHeader:
        sequence_header(r);
        // This code only ever raises the flag, so until it is cleared elsewhere every later
        // sequence header ends the call as well.
        if (sequence_changed) return 0;
        break;
      case kSequenceEnd:
        return 0;
      case kGroupStart:
        time_code = static_cast<int>(r.bits(25));
        closed_gop = static_cast<int>(r.bits(1));
        broken_link = static_cast<int>(r.bits(1));
        extensions_and_user_data(r);
        break;
      default:
        break;
    }
  }
}

void Mpeg2Headers::sequence_header(BitReader& r) {
  mpeg2::SequenceHeaderFields f;
  mpeg2::ReadSequenceHeader(r, f);
  horizontal_size = f.horizontal_size;
  vertical_size = f.vertical_size;
  aspect_ratio_information = f.aspect_ratio_information;
  frame_rate_code = f.frame_rate_code;
  bit_rate = static_cast<int>(f.bit_rate);
  vbv_buffer_size = f.vbv_buffer_size;
  constrained_parameters_flag = f.constrained_parameters_flag;
  // Each sequence header resets all four matrices, so none loaded earlier survives it. Without a
  // loaded matrix, intra falls back to the default table and non-intra to a flat 16.
  take_matrix(f.load_intra_quantiser_matrix ? f.intra_quantiser_matrix : kDefaultIntraMatrix, matrix[0]);
  if (f.load_non_intra_quantiser_matrix) {
    take_matrix(f.non_intra_quantiser_matrix, matrix[1]);
  } else {
    for (int i = 0; i < 64; ++i) matrix[1][i] = 16;
  }
  // Entries 2 and 3 are the chroma copies of 0 and 1. They are made before the extensions are
  // read, so that a quant matrix extension can still replace them.
  std::memcpy(matrix[2], matrix[0], sizeof matrix[0]);
  std::memcpy(matrix[3], matrix[1], sizeof matrix[1]);
  extensions_and_user_data(r);

  // Needs the extensions read above, which supply the upper size bits and progressive_sequence.
  // Interlaced heights round to 32 so that each field has whole macroblock rows: 720 lines stay
  // 720 when progressive but become 736 when interlaced.
  const int w = (horizontal_size + 15) / 16 * 16;
  const int h = progressive_sequence ? (vertical_size + 15) / 16 * 16 : (vertical_size + 31) / 32 * 32;
  if (w != width || h != height) sequence_changed = true;
  width = w;
  height = h;
  info.width = w;
  info.height = h;
  info.progressive = progressive_sequence;
  info.frame_rate = FrameRate(frame_rate_code);
  // Code 1 means square samples, while 3 and 4 are display ratios, 2.21:1 being held as 221:100.
  // Everything else, code 2 included, becomes 4:3.
  switch (aspect_ratio_information) {
    case 1: info.aspect_x = 1, info.aspect_y = 1; break;
    case 3: info.aspect_x = 16, info.aspect_y = 9; break;
    case 4: info.aspect_x = 221, info.aspect_y = 100; break;
    default: info.aspect_x = 4, info.aspect_y = 3; break;
  }
  sequence_seen = true;
}

// Stops with the reader still in front of the first start code that is neither user data nor an
// extension, so the caller's next search finds it. Payload left unread is passed over by
// NextStartCode.
void Mpeg2Headers::extensions_and_user_data(BitReader& r) {
  for (;;) {
    const uint32_t code = NextStartCode(r);
    if (code == kUserData) {
      r.skip(32);
      continue;
    }
    if (code != kExtension) return;
    r.skip(32);
    const int id = static_cast<int>(r.bits(4));
    switch (id) {
      case 1: sequence_extension(r); break;
      case 2:
        video_format = static_cast<int>(r.bits(3));
        colour_description = static_cast<int>(r.bits(1));
        if (colour_description) {
          colour_primaries = static_cast<int>(r.bits(8));
          transfer_characteristics = static_cast<int>(r.bits(8));
          matrix_coefficients = static_cast<int>(r.bits(8));
        }
        display_horizontal_size = static_cast<int>(r.bits(14));
        // Marker bit between the two sizes.
        r.skip(1);
        display_vertical_size = static_cast<int>(r.bits(14));
        break;
      case 3: quant_matrix_extension(r); break;
      case 4:  // copyright: read, not used
        r.skip(1 + 8 + 1 + 7 + 1 + 20 + 1 + 22 + 1 + 22);
        break;
      case 7: picture_display_extension(r); break;
      case 8: picture_coding_extension(r); break;
      case 5: case 9: case 10: break;
      default: std::fprintf(stderr, "reserved extension start code ID %d\n", id); break;
    }
  }
}

void Mpeg2Headers::sequence_extension(BitReader& r) {
  mpeg2::SequenceExtensionFields f;
  mpeg2::ReadSequenceExtension(r, f);
  const int pli = f.profile_and_level_indication;
  // With the top bit clear, 0x48 gives profile 4 and level 8. With it set, only a low nibble of 5
  // assigns values; otherwise the previous profile and level stay.
  if ((pli & 0x80) == 0) {
    profile = (pli >> 4) & 7;
    level = pli & 15;
  } else if ((pli & 15) == 5) {
    profile = 133;
    level = 8;
  }
  progressive_sequence = f.progressive_sequence;
  chroma_format = f.chroma_format;
  // The header holds the low 12 bits and the extension the bits above: 64 with extension 1 gives
  // 4160. Masking first drops upper bits left by an earlier extension.
  horizontal_size = (horizontal_size & 0xFFF) | f.horizontal_size_extension << 12;
  vertical_size = (vertical_size & 0xFFF) | f.vertical_size_extension << 12;
  init_height = (init_height & 0xFFF) | f.vertical_size_extension << 12;
  bit_rate = (bit_rate & 0x3FFFF) | static_cast<int>(f.bit_rate_extension) << 18;
  vbv_buffer_size = (vbv_buffer_size & 0x3FF) | f.vbv_buffer_size_extension << 10;
  low_delay = f.low_delay;
  frame_rate_extension_n = f.frame_rate_extension_n;
  frame_rate_extension_d = f.frame_rate_extension_d;
}

void Mpeg2Headers::picture_header(BitReader& r) {
  mpeg2::PictureHeaderFields f;
  mpeg2::ReadPictureHeader(r, f);
  temporal_reference = f.temporal_reference;
  picture_coding_type = f.picture_coding_type;
  vbv_delay = f.vbv_delay;
  // Only types 2 (P) and 3 (B) carry the forward flag, and only B the backward one; for other
  // types the old values remain.
  if (picture_coding_type == 2 || picture_coding_type == 3) full_pel_forward = f.full_pel_forward_vector;
  if (picture_coding_type == 3) full_pel_backward = f.full_pel_backward_vector;
  SkipExtraInformation(r);
  extensions_and_user_data(r);
}

void Mpeg2Headers::picture_coding_extension(BitReader& r) {
  mpeg2::PictureCodingExtensionFields f;
  mpeg2::ReadPictureCodingExtension(r, f);
  // The whole record is kept beside the separate members, so both must be updated together.
  coding = f;
  for (int d = 0; d < 2; ++d)
    for (int c = 0; c < 2; ++c) f_code[d][c] = f.f_code[d][c];
  intra_dc_precision = f.intra_dc_precision;
  picture_structure = f.picture_structure;
  top_field_first = f.top_field_first;
  frame_pred_frame_dct = f.frame_pred_frame_dct;
  concealment_motion_vectors = f.concealment_motion_vectors;
  q_scale_type = f.q_scale_type;
  intra_vlc_format = f.intra_vlc_format;
  alternate_scan = f.alternate_scan;
  repeat_first_field = f.repeat_first_field;
  chroma_420_type = f.chroma_420_type;
  progressive_frame = f.progressive_frame;
  composite_display_flag = f.composite_display_flag;
}

void Mpeg2Headers::quant_matrix_extension(BitReader& r) {
  mpeg2::QuantMatrixExtensionFields f;
  mpeg2::ReadQuantMatrixExtension(r, f);
  // A luma matrix stands for its chroma one too, unless that comes as well.
  for (int i = 0; i < 4; ++i) {
    if (f.load[i]) take_matrix(f.matrix[i], matrix[i]);
    if (i < 2 && f.load[i]) std::memcpy(matrix[i + 2], matrix[i], sizeof matrix[i]);
  }
}

// Skips the frame centre offsets without storing them. Their number depends on picture_structure
// and the repeat flags, so the picture coding extension must have been read first.
void Mpeg2Headers::picture_display_extension(BitReader& r) {
  int n;
  if (progressive_sequence)
    n = repeat_first_field ? (top_field_first ? 3 : 2) : 1;
  else
    n = picture_structure != 3 ? 1 : (repeat_first_field ? 3 : 2);
  // Each offset pair takes 34 bits, two 16-bit values each followed by a marker. An interlaced
  // frame picture with repeat_first_field has three, so 102 bits are skipped.
  r.skip(static_cast<uint64_t>(n) * 34);
}

}  // namespace vantra::mpeg2dxva
