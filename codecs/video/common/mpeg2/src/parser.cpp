/*
 * Walks the start codes of a buffer and gathers the headers into seq_ and pic_, stopping at the
 * first slice of a usable picture. Extensions amend what the sequence or picture header before
 * them stored, so they are applied in stream order. ParseHeaders leaves r_ on the slice's start
 * code, where DecodeSlices takes up the search with the same data_. The sequence header and the
 * extensions reach the members only if the reader is still ok after them, so a truncated one
 * changes nothing.
 */
#include "mpeg2/parser.h"

#include <algorithm>
#include <cstdlib>

#include "mpeg2/headers.h"
#include "mpeg2/vlc.h"

namespace vantra::mpeg2 {

namespace {

using namespace dxvakit;

constexpr int kNonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
                                     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

// 100-ns units by frame_rate_code: code 3 is 25 frames a second, 10,000,000 / 25 = 400000. The
// frame rate extension isn't applied.
constexpr int64_t kDurations[16] = {0, 417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666,
                                    0, 0,      0,      0,      0,      0,      0};

void take_matrix(const Matrix& read, std::array<uint8_t, 64>& m) {
  // A zero weight is forbidden; 1 keeps the arithmetic defined.
  for (int i = 0; i < 64; ++i) m[i] = std::max<uint8_t>(1, read[i]);
}

}  // namespace

int64_t Sequence::frame_duration() const { return kDurations[frame_rate_code & 15]; }

std::string Sequence::resolution_text() const {
  return std::to_string(height == 1088 ? 1080 : height) + (progressive_sequence ? "p" : "i");
}

// The lower limit of 16 also keeps mb_width() above zero, by which decode_vectors divides.
bool Sequence::supported() const {
  return chroma_format == 1 && width >= 16 && height >= 16 && width <= kMaxWidth && height <= kMaxHeight;
}

void TakeCodingExtension(const PictureCodingExtensionFields& f, Picture& p) {
  for (int d = 0; d < 2; ++d)
    for (int c = 0; c < 2; ++c) p.f_code[d][c] = f.f_code[d][c];
  p.intra_dc_precision = f.intra_dc_precision;
  p.structure = f.picture_structure;
  p.top_field_first = f.top_field_first;
  p.frame_pred_frame_dct = f.frame_pred_frame_dct;
  p.concealment_motion_vectors = f.concealment_motion_vectors;
  p.q_scale_type = f.q_scale_type;
  p.intra_vlc_format = f.intra_vlc_format;
  p.alternate_scan = f.alternate_scan;
  p.repeat_first_field = f.repeat_first_field;
  p.progressive_frame = f.progressive_frame;
}

Parser::Parser() { Reset(); }

// The setting of set_vectors_inside_picture and the counters of the last picture survive a reset.
void Parser::Reset() {
  seq_ = Sequence{};
  std::copy(std::begin(kDefaultIntraMatrix), std::end(kDefaultIntraMatrix), seq_.intra_matrix.begin());
  seq_.inter_matrix.fill(16);
  pic_ = Picture{};
  has_sequence_ = false;
}

// Starts at the next whole byte, so bit position 33 searches from byte 5. On success r_ stands
// behind the four code bytes and start_at_ on the first of them; on failure neither changes.
bool Parser::next_start_code(int& code) {
  // Byte-aligned search for 00 00 01 xx within the data.
  size_t at = (r_.bit_pos() + 7) / 8;
  const size_t n = data_.size();
  while (at + 3 < n) {
    if (data_[at] == 0 && data_[at + 1] == 0 && data_[at + 2] == 1) {
      code = data_[at + 3];
      start_at_ = at;
      // A fresh reader, so that a header which ran out of bits doesn't spoil the reading of the
      // next one.
      r_ = BitReader(data_);
      r_.skip((at + 4) * 8);
      return true;
    }
    ++at;
  }
  return false;
}

void Parser::parse_sequence_header() {
  SequenceHeaderFields f;
  ReadSequenceHeader(r_, f);
  Sequence s = seq_;
  s.width = f.horizontal_size;
  s.height = f.vertical_size;
  s.aspect_ratio_information = f.aspect_ratio_information;
  s.frame_rate_code = f.frame_rate_code;
  s.bit_rate = f.bit_rate;
  // A header without a matrix brings the default back; a matrix loaded by an earlier sequence
  // header or extension doesn't carry over.
  if (f.load_intra_quantiser_matrix)
    take_matrix(f.intra_quantiser_matrix, s.intra_matrix);
  else
    std::copy(std::begin(kDefaultIntraMatrix), std::end(kDefaultIntraMatrix), s.intra_matrix.begin());
  if (f.load_non_intra_quantiser_matrix)
    take_matrix(f.non_intra_quantiser_matrix, s.inter_matrix);
  else
    s.inter_matrix.fill(16);
  s.progressive_sequence = 1;  // MPEG-1 streams, until an extension says otherwise
  s.chroma_format = 1;
  s.mpeg2 = false;
  if (!r_.ok()) return;
  seq_ = s;
  has_sequence_ = true;
}

void Parser::parse_extension() {
  const int id = static_cast<int>(r_.bits(4));
  switch (id) {
    case 1: {  // sequence extension
      SequenceExtensionFields f;
      ReadSequenceExtension(r_, f);
      if (!r_.ok()) return;
      seq_.progressive_sequence = f.progressive_sequence;
      seq_.chroma_format = f.chroma_format;
      // The extension holds the bits above the header's 12: a width of 4096 comes as 0 in the
      // header and 1 here. The mask lets a repeated extension replace those bits instead of mixing
      // with the old ones.
      seq_.width = (seq_.width & 0xFFF) | f.horizontal_size_extension << 12;
      seq_.height = (seq_.height & 0xFFF) | f.vertical_size_extension << 12;
      seq_.bit_rate = (seq_.bit_rate & 0x3FFFF) | f.bit_rate_extension << 18;
      seq_.frame_rate_extension_n = f.frame_rate_extension_n;
      seq_.frame_rate_extension_d = f.frame_rate_extension_d;
      seq_.mpeg2 = true;
      break;
    }
    case 3: {  // quant matrix extension: chroma matrices are those of luma in 4:2:0
      QuantMatrixExtensionFields f;
      ReadQuantMatrixExtension(r_, f);
      if (!r_.ok()) return;
      // Loaded matrices stay in force for later pictures, until another extension or a sequence
      // header replaces them.
      if (f.load[0]) take_matrix(f.matrix[0], seq_.intra_matrix);
      if (f.load[1]) take_matrix(f.matrix[1], seq_.inter_matrix);
      break;
    }
    case 8: {  // picture coding extension
      PictureCodingExtensionFields f;
      ReadPictureCodingExtension(r_, f);
      if (!r_.ok()) return;
      // The copy keeps the temporal reference and coding type, which came with the picture header.
      Picture p = pic_;
      TakeCodingExtension(f, p);
      if (p.structure == 0) p.structure = 3;  // reserved: read as a frame
      pic_ = p;
      break;
    }
    default: break;  // display, scalable and copyright extensions are read past
  }
}

void Parser::parse_picture_header() {
  PictureHeaderFields f;
  ReadPictureHeader(r_, f);
  // Starts from the defaults, so nothing of the previous picture's extension leaks in. Unset
  // f_codes stay 15, which decode_motion refuses.
  Picture p;
  p.temporal_reference = f.temporal_reference;
  p.coding_type = f.picture_coding_type;
  if (p.coding_type == kPictureP || p.coding_type == kPictureB) {
    // MPEG-1 fields, replaced by the extension
    p.f_code[0][0] = p.f_code[0][1] = f.full_pel_forward_vector ? 15 : f.forward_f_code;
  }
  if (p.coding_type == kPictureB) p.f_code[1][0] = p.f_code[1][1] = f.backward_f_code;
  SkipExtraInformation(r_);
  if (!seq_.mpeg2) p.frame_pred_frame_dct = 1, p.progressive_frame = 1;
  pic_ = p;
}

Headers Parser::ParseHeaders(std::span<const uint8_t> data) {
  data_ = data;
  r_ = BitReader(data);
  Headers h;
  int code;
  while (next_start_code(code)) {
    if (code == 0x00) {
      parse_picture_header();
      // With a truncated header or an unknown coding type the slices that follow are passed over,
      // and the search goes on to the next picture header.
      h.picture = r_.ok() && pic_.coding_type >= kPictureI && pic_.coding_type <= kPictureB;
    } else if (code == 0xB3) {
      parse_sequence_header();
      h.sequence = true;
    } else if (code == 0xB7) {
      // A sequence end: a picture may still follow with a new sequence (streams joined).
      h.sequence_end = true;
      h.picture = false;
    } else if (code == 0xB8) {
      h.gop = true;
    } else if (code == 0xB5) {
      parse_extension();
    } else if (code >= 0x01 && code <= 0xAF) {
      // The first slice: the picture's headers are complete; DecodeSlices starts here.
      if (h.picture) {
        // Back to the start code itself, because DecodeSlices finds the first slice by searching
        // for it again.
        r_ = BitReader(data_);
        r_.skip(start_at_ * 8);
        return h;
      }
    }
  }
  r_ = BitReader(data_);
  r_.skip(data_.size() * 8);  // a picture without slices: nothing to decode
  return h;
}

}  // namespace vantra::mpeg2
