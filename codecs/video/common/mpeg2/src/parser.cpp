#include "mpeg2/parser.h"

#include <algorithm>
#include <cstdlib>

#include "dxva/idct.h"
#include "mpeg2/vlc.h"

namespace vantra::mpeg2 {

namespace {

using namespace dxvakit;

constexpr uint8_t kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

constexpr int kNonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
                                     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

constexpr int64_t kDurations[16] = {0, 417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666,
                                    0, 0,      0,      0,      0,      0,      0};

void load_matrix(BitReader& r, std::array<uint8_t, 64>& m) {
  for (int i = 0; i < 64; ++i) {
    // A zero weight is forbidden; 1 keeps the arithmetic defined.
    m[dxva::kZigzagScan[i]] = static_cast<uint8_t>(std::max(1u, r.bits(8)));
  }
}

}  // namespace

int64_t Sequence::frame_duration() const { return kDurations[frame_rate_code & 15]; }

std::string Sequence::resolution_text() const {
  return std::to_string(height == 1088 ? 1080 : height) + (progressive_sequence ? "p" : "i");
}

bool Sequence::supported() const {
  return chroma_format == 1 && width >= 16 && height >= 16 && width <= kMaxWidth && height <= kMaxHeight;
}

Parser::Parser() { Reset(); }

void Parser::Reset() {
  seq_ = Sequence{};
  std::copy(std::begin(kDefaultIntra), std::end(kDefaultIntra), seq_.intra_matrix.begin());
  seq_.inter_matrix.fill(16);
  pic_ = Picture{};
  has_sequence_ = false;
}

bool Parser::next_start_code(int& code) {
  // Byte-aligned search for 00 00 01 xx within the data.
  size_t at = (r_.bit_pos() + 7) / 8;
  const size_t n = data_.size();
  while (at + 3 < n) {
    if (data_[at] == 0 && data_[at + 1] == 0 && data_[at + 2] == 1) {
      code = data_[at + 3];
      start_at_ = at;
      r_ = BitReader(data_);
      r_.skip((at + 4) * 8);
      return true;
    }
    ++at;
  }
  return false;
}

void Parser::parse_sequence_header() {
  Sequence s = seq_;
  s.width = static_cast<int>(r_.bits(12));
  s.height = static_cast<int>(r_.bits(12));
  s.aspect_ratio_information = static_cast<int>(r_.bits(4));
  s.frame_rate_code = static_cast<int>(r_.bits(4));
  s.bit_rate = r_.bits(18);
  r_.bits(1);   // marker
  r_.bits(10);  // vbv_buffer_size
  r_.bits(1);   // constrained_parameters_flag
  if (r_.bit())
    load_matrix(r_, s.intra_matrix);
  else
    std::copy(std::begin(kDefaultIntra), std::end(kDefaultIntra), s.intra_matrix.begin());
  if (r_.bit())
    load_matrix(r_, s.inter_matrix);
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
      r_.bits(8);  // profile and level
      const int progressive = static_cast<int>(r_.bits(1));
      const int chroma = static_cast<int>(r_.bits(2));
      const int hext = static_cast<int>(r_.bits(2)), vext = static_cast<int>(r_.bits(2));
      const uint32_t rate_ext = r_.bits(12);
      r_.bits(1);   // marker
      r_.bits(8);   // vbv extension
      r_.bits(1);   // low_delay
      const int fn = static_cast<int>(r_.bits(2)), fd = static_cast<int>(r_.bits(5));
      if (!r_.ok()) return;
      seq_.progressive_sequence = progressive;
      seq_.chroma_format = chroma;
      seq_.width = (seq_.width & 0xFFF) | hext << 12;
      seq_.height = (seq_.height & 0xFFF) | vext << 12;
      seq_.bit_rate = (seq_.bit_rate & 0x3FFFF) | rate_ext << 18;
      seq_.frame_rate_extension_n = fn;
      seq_.frame_rate_extension_d = fd;
      seq_.mpeg2 = true;
      break;
    }
    case 3: {  // quant matrix extension: chroma matrices are those of luma in 4:2:0
      std::array<uint8_t, 64> m;
      if (r_.bit()) {
        load_matrix(r_, m);
        if (r_.ok()) seq_.intra_matrix = m;
      }
      if (r_.bit()) {
        load_matrix(r_, m);
        if (r_.ok()) seq_.inter_matrix = m;
      }
      break;
    }
    case 8: {  // picture coding extension
      Picture p = pic_;
      for (auto& d : p.f_code)
        for (auto& c : d) c = static_cast<int>(r_.bits(4));
      p.intra_dc_precision = static_cast<int>(r_.bits(2));
      p.structure = static_cast<int>(r_.bits(2));
      p.top_field_first = static_cast<int>(r_.bits(1));
      p.frame_pred_frame_dct = static_cast<int>(r_.bits(1));
      p.concealment_motion_vectors = static_cast<int>(r_.bits(1));
      p.q_scale_type = static_cast<int>(r_.bits(1));
      p.intra_vlc_format = static_cast<int>(r_.bits(1));
      p.alternate_scan = static_cast<int>(r_.bits(1));
      p.repeat_first_field = static_cast<int>(r_.bits(1));
      r_.bits(1);  // chroma_420_type
      p.progressive_frame = static_cast<int>(r_.bits(1));
      if (!r_.ok()) return;
      if (p.structure == 0) p.structure = 3;  // reserved: read as a frame
      pic_ = p;
      break;
    }
    default: break;  // display, scalable and copyright extensions are read past
  }
}

void Parser::parse_picture_header() {
  Picture p;
  p.temporal_reference = static_cast<int>(r_.bits(10));
  p.coding_type = static_cast<int>(r_.bits(3));
  r_.bits(16);  // vbv_delay
  if (p.coding_type == kPictureP || p.coding_type == kPictureB) {
    const int full_pel = static_cast<int>(r_.bits(1)), code = static_cast<int>(r_.bits(3));
    p.f_code[0][0] = p.f_code[0][1] = full_pel ? 15 : code;  // MPEG-1 fields, replaced by the extension
  }
  if (p.coding_type == kPictureB) {
    r_.bits(1);
    p.f_code[1][0] = p.f_code[1][1] = static_cast<int>(r_.bits(3));
  }
  for (int guard = 0; r_.ok() && r_.bit() && guard < 1 << 20; ++guard) r_.bits(8);  // extra information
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
