#include "headers.h"

#include <cstdio>
#include <cstring>

namespace vantra::mpeg2dxva {

const uint8_t kScan[2][64] = {
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
     4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
     52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63},
};

const uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

namespace {

// Frame rates by frame_rate_code; 0 gives 0, the reserved codes 9-15 give -1.
float FrameRate(int code) {
  static const float kRates[9] = {0.0f, 24000.0f / 1001, 24.0f, 25.0f, 30000.0f / 1001, 30.0f, 50.0f, 60000.0f / 1001, 60.0f};
  return code >= 0 && code <= 8 ? kRates[code] : -1.0f;
}

}  // namespace

uint32_t NextStartCode(BitReader& r) {
  r.align();
  for (;;) {
    if (r.bits_left() < 32) {
      r.seek_bits(r.bits_total());
      return kEndOfData;
    }
    const uint32_t w = r.peek(32);
    if ((w >> 8) == 1) return w;
    // A third byte above 1 rules out a prefix at any of the first three bytes.
    r.skip(((w >> 8) & 0xFF) > 1 ? 24 : 8);
  }
}

int SkipExtraInformation(BitReader& r) {
  int bytes = 0;
  while (r.ok() && r.bits(1)) {
    r.skip(8);
    ++bytes;
  }
  return bytes;
}

void Mpeg2Headers::load_matrix(BitReader& r, int* dst) {
  for (int i = 0; i < 64; ++i) dst[kScan[0][i]] = static_cast<int>(r.bits(8));
}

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
  horizontal_size = static_cast<int>(r.bits(12));
  vertical_size = static_cast<int>(r.bits(12));
  aspect_ratio_information = static_cast<int>(r.bits(4));
  frame_rate_code = static_cast<int>(r.bits(4));
  bit_rate = static_cast<int>(r.bits(18));
  r.skip(1);
  vbv_buffer_size = static_cast<int>(r.bits(10));
  constrained_parameters_flag = static_cast<int>(r.bits(1));
  if (r.bits(1)) {
    load_matrix(r, matrix[0]);
  } else {
    for (int i = 0; i < 64; ++i) matrix[0][i] = kDefaultIntraMatrix[i];
  }
  if (r.bits(1)) {
    load_matrix(r, matrix[1]);
  } else {
    for (int i = 0; i < 64; ++i) matrix[1][i] = 16;
  }
  std::memcpy(matrix[2], matrix[0], sizeof matrix[0]);
  std::memcpy(matrix[3], matrix[1], sizeof matrix[1]);
  extensions_and_user_data(r);

  const int w = (horizontal_size + 15) / 16 * 16;
  const int h = progressive_sequence ? (vertical_size + 15) / 16 * 16 : (vertical_size + 31) / 32 * 32;
  if (w != width || h != height) sequence_changed = true;
  width = w;
  height = h;
  info.width = w;
  info.height = h;
  info.progressive = progressive_sequence;
  info.frame_rate = FrameRate(frame_rate_code);
  switch (aspect_ratio_information) {
    case 1: info.aspect_x = 1, info.aspect_y = 1; break;
    case 3: info.aspect_x = 16, info.aspect_y = 9; break;
    case 4: info.aspect_x = 221, info.aspect_y = 100; break;
    default: info.aspect_x = 4, info.aspect_y = 3; break;
  }
  sequence_seen = true;
}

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
  const int pli = static_cast<int>(r.bits(8));
  if ((pli & 0x80) == 0) {
    profile = (pli >> 4) & 7;
    level = pli & 15;
  } else if ((pli & 15) == 5) {
    profile = 133;
    level = 8;
  }
  progressive_sequence = static_cast<int>(r.bits(1));
  chroma_format = static_cast<int>(r.bits(2));
  const int hext = static_cast<int>(r.bits(2)), vext = static_cast<int>(r.bits(2));
  horizontal_size = (horizontal_size & 0xFFF) | hext << 12;
  vertical_size = (vertical_size & 0xFFF) | vext << 12;
  init_height = (init_height & 0xFFF) | vext << 12;
  bit_rate = (bit_rate & 0x3FFFF) | static_cast<int>(r.bits(12)) << 18;
  r.skip(1);
  vbv_buffer_size = (vbv_buffer_size & 0x3FF) | static_cast<int>(r.bits(8)) << 10;
  low_delay = static_cast<int>(r.bits(1));
  frame_rate_extension_n = static_cast<int>(r.bits(2));
  frame_rate_extension_d = static_cast<int>(r.bits(5));
}

void Mpeg2Headers::picture_header(BitReader& r) {
  temporal_reference = static_cast<int>(r.bits(10));
  picture_coding_type = static_cast<int>(r.bits(3));
  vbv_delay = static_cast<int>(r.bits(16));
  if (picture_coding_type == 2 || picture_coding_type == 3) {
    full_pel_forward = static_cast<int>(r.bits(1));
    r.skip(3);
  }
  if (picture_coding_type == 3) {
    full_pel_backward = static_cast<int>(r.bits(1));
    r.skip(3);
  }
  SkipExtraInformation(r);
  extensions_and_user_data(r);
}

void Mpeg2Headers::picture_coding_extension(BitReader& r) {
  for (auto& f : f_code)
    for (int& v : f) v = static_cast<int>(r.bits(4));
  intra_dc_precision = static_cast<int>(r.bits(2));
  picture_structure = static_cast<int>(r.bits(2));
  top_field_first = static_cast<int>(r.bits(1));
  frame_pred_frame_dct = static_cast<int>(r.bits(1));
  concealment_motion_vectors = static_cast<int>(r.bits(1));
  q_scale_type = static_cast<int>(r.bits(1));
  intra_vlc_format = static_cast<int>(r.bits(1));
  alternate_scan = static_cast<int>(r.bits(1));
  repeat_first_field = static_cast<int>(r.bits(1));
  chroma_420_type = static_cast<int>(r.bits(1));
  progressive_frame = static_cast<int>(r.bits(1));
  composite_display_flag = static_cast<int>(r.bits(1));
  if (composite_display_flag) r.skip(1 + 3 + 1 + 7 + 8);
}

void Mpeg2Headers::quant_matrix_extension(BitReader& r) {
  if (r.bits(1)) {
    load_matrix(r, matrix[0]);
    std::memcpy(matrix[2], matrix[0], sizeof matrix[0]);
  }
  if (r.bits(1)) {
    load_matrix(r, matrix[1]);
    std::memcpy(matrix[3], matrix[1], sizeof matrix[1]);
  }
  if (r.bits(1)) load_matrix(r, matrix[2]);
  if (r.bits(1)) load_matrix(r, matrix[3]);
}

void Mpeg2Headers::picture_display_extension(BitReader& r) {
  int n;
  if (progressive_sequence)
    n = repeat_first_field ? (top_field_first ? 3 : 2) : 1;
  else
    n = picture_structure != 3 ? 1 : (repeat_first_field ? 3 : 2);
  r.skip(static_cast<uint64_t>(n) * 34);
}

}  // namespace vantra::mpeg2dxva
