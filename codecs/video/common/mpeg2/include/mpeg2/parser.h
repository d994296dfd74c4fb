// MPEG-2 video syntax for decoders that feed a video accelerator: the headers from sequence to
// slice and the macroblock layer of main-profile 4:2:0 streams (ISO/IEC 13818-2), which turns
// each macroblock into a dxvakit::MbState and inverse-quantised coefficient lists (saturated,
// with mismatch control) and hands them to a dxvakit::Packer.
//
// Frame pictures follow the frame rules, field pictures the field rules (field and 16x8
// prediction, field dual prime, no dct_type). Intra DC values come relative to 128 (the DC
// predictors start at 0), as the accelerator adds 128 to intra samples.
//
// Every read is bounded by the data handed over; a code that matches nothing, a coefficient
// past the 64th, an address past the picture, a slice row past the height, a zero quantiser
// scale, a vector of an unusable f_code or a skipped macroblock in an I picture drops the rest
// of its slice.
//
// The macroblocks go to a MacroblockSink: the DXVA kit's packer (the decoder filter), or a
// decoder's own accelerator layer (the codec library, whose layer packs them in turn).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "dxvakit/packer.h"
#include "mpeg2/headers.h"
#include "mpeg2/macroblock.h"
#include "vantra/bits.h"

namespace vantra::mpeg2 {

constexpr int kPictureI = 1, kPictureP = 2, kPictureB = 3;
// The largest size a stream may declare; larger ones are refused.
constexpr int kMaxWidth = 4096, kMaxHeight = 4096;

struct Sequence {
  int width = 0, height = 0;  // horizontal_size and vertical_size with their extensions
  int aspect_ratio_information = 0;
  int frame_rate_code = 0;
  int frame_rate_extension_n = 0, frame_rate_extension_d = 0;
  int progressive_sequence = 0;
  int chroma_format = 1;
  uint32_t bit_rate = 0;  // units of 400 bit/s
  bool mpeg2 = false;     // a sequence extension followed the header
  std::array<uint8_t, 64> intra_matrix{}, inter_matrix{};  // raster order
  // Width and (frame) height in macroblocks.
  int mb_width() const { return (width + 15) / 16; }
  int mb_height() const { return progressive_sequence ? (height + 15) / 16 : 2 * ((height + 31) / 32); }
  // 100-ns units; 0 for reserved rate codes.
  int64_t frame_duration() const;
  // "1080i", "576i", "720p", ...
  std::string resolution_text() const;
  // A size and format the decoders take: 4:2:0, within the limits, not zero.
  bool supported() const;
};

struct Picture {
  int temporal_reference = 0;
  int coding_type = 0;
  int f_code[2][2] = {{15, 15}, {15, 15}};  // [forward/backward][horizontal/vertical]
  int intra_dc_precision = 0;
  int structure = 3;  // 1 top field, 2 bottom field, 3 frame
  int top_field_first = 0;
  int frame_pred_frame_dct = 1;
  int concealment_motion_vectors = 0;
  int q_scale_type = 0;
  int intra_vlc_format = 0;
  int alternate_scan = 0;
  int repeat_first_field = 0;
  int progressive_frame = 1;
  bool field() const { return structure != 3; }
};

// The values a picture coding extension gives the picture (a reserved structure 0 as it came).
void TakeCodingExtension(const PictureCodingExtensionFields& f, Picture& p);

// What ParseHeaders met.
struct Headers {
  bool picture = false;        // a picture header: its slices follow
  bool sequence = false;       // a sequence header came before it
  bool sequence_end = false;
  bool gop = false;
};

// Receives the macroblock layer's output, macroblock by macroblock in address order.
class MacroblockSink {
 public:
  virtual ~MacroblockSink() = default;
  // Before every macroblock address, skipped ones included; a failure drops the rest of the slice.
  virtual HRESULT BeginMacroblock() = 0;
  // One coded block (`block` 0-3 luma, 4 Cb, 5 Cr), its `n` coefficients in scan order.
  virtual void IntraBlock(const dxvakit::BlockCoef* list, int n, int block, const dxvakit::MbState& s) = 0;
  virtual void InterBlock(const dxvakit::BlockCoef* list, int n, int block, const dxvakit::MbState& s) = 0;
  // After the blocks: the macroblock itself. A failure drops the rest of the slice.
  virtual HRESULT IntraMacroblock(const dxvakit::MbState& s) = 0;
  virtual HRESULT InterMacroblock(dxvakit::MbState& s) = 0;
  virtual HRESULT SkippedMacroblock(dxvakit::MbState& s) = 0;
};

class Parser {
 public:
  Parser();

  // Reads start codes of `data` from its beginning up to and including the next picture header
  // and its extensions. The data must stay alive until DecodeSlices has run.
  Headers ParseHeaders(std::span<const uint8_t> data);

  // Decodes the slices of the picture ParseHeaders found into `packer` (whose records the
  // caller reset), until a start code other than a slice's or the end of the data; then
  // flushes its buffer pairs. `host_inverse_scan` makes the scan method raster (3).
  // S_OK, or the flush's failure.
  HRESULT DecodeSlices(dxvakit::Packer& packer, bool host_inverse_scan);
  // The same into any sink, without a flush (the sink's owner ends the picture). S_OK, or
  // E_FAIL without a sequence the parser can take.
  HRESULT DecodeSlices(MacroblockSink& sink, bool host_inverse_scan);
  // The slices of a picture whose headers another reader parsed: `slices` from the first
  // slice's start code on, with that reader's sequence and picture values.
  HRESULT DecodeSlices(std::span<const uint8_t> slices, const Sequence& seq, const Picture& pic, MacroblockSink& sink,
                       bool host_inverse_scan);

  // When on, a vector component whose prediction block would read outside its reference (the
  // frame, or the field) becomes 0, and so does its predictor; a stream that keeps to the rule
  // that vectors stay inside (ISO/IEC 13818-2) never meets it. Concealment vectors form no
  // prediction here and are left as coded.
  void set_vectors_inside_picture(bool on) { vectors_inside_ = on; }

  // Forgets the sequence: matrices to their defaults, nothing parsed.
  void Reset();

  bool has_sequence() const { return has_sequence_; }
  const Sequence& sequence() const { return seq_; }
  const Picture& picture() const { return pic_; }
  // Macroblocks the last DecodeSlices wrote (skipped ones included) and slices it dropped.
  int macroblocks() const { return macroblocks_; }
  int dropped_slices() const { return dropped_slices_; }
  // Of the dropped slices, those that started below the picture or ran past its last
  // macroblock (the rest of the picture may still be whole).
  int slices_past_picture() const { return slices_past_picture_; }

 private:
  bool next_start_code(int& code);
  void parse_sequence_header();
  void parse_extension();
  void parse_picture_header();
  bool decode_slice(MacroblockSink& sink, int code);
  bool slice_macroblocks(MacroblockSink& sink, int code);
  bool decode_macroblock(MacroblockSink& sink, dxvakit::MbState& s);
  int inside(int v, int pos, int size, int plane) const;
  bool decode_vectors(dxvakit::MbState& s, int d);
  bool decode_motion(int d, int component, int predictor, int& out);
  bool intra_block(int block, dxvakit::BlockCoef* list, int& n);
  bool inter_block(dxvakit::BlockCoef* list, int& n);
  bool coefficients(bool intra, bool first_rule, int pos, dxvakit::BlockCoef* list, int& n, int64_t sum);
  const ScaledWeights& scaled_weights(bool intra);

  std::span<const uint8_t> data_;
  size_t start_at_ = 0;  // offset of the start code last found
  BitReader r_;
  CachedBits* b_ = nullptr;  // the slice being decoded: its macroblocks are read through this
  Sequence seq_;
  Picture pic_;
  bool has_sequence_ = false;
  int quantiser_scale_ = 2;
  // The intra and non-intra weights in the picture's scan order times the scale they were made
  // for (0: to be made); made again when the scale changes and at each picture's start.
  struct Scaled {
    int scale = 0;
    ScaledWeights weights;
  } scaled_[2];
  int dc_pred_[3] = {};
  int pmv_[2][2][2] = {};  // [first/second][forward/backward][horizontal/vertical]
  int scan_method_ = 0;
  int macroblocks_ = 0, dropped_slices_ = 0, slices_past_picture_ = 0;
  bool vectors_inside_ = false;
};

}  // namespace vantra::mpeg2
