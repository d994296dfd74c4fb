/*
 * Carries one coded picture from the parser to the accelerator interface. DecodePicture converts
 * the header values to the parser's form, opens the picture, and lets the parser call back into
 * this class for its blocks and macroblocks before closing it as kept or failed. The callbacks
 * share one description, mb_, which BeginMacroblock marks as stale and the first block or the
 * closing call refills. second_field outlives the call and pairs the two fields of a frame.
 */
#include "slice.h"

#include <algorithm>

#include "dxva_api.h"

namespace vantra::mpeg2dxva {

// The block callbacks hand on the parser's lists by reinterpret_cast, not by copying, so the two
// structs must also keep the same fields in the same order.
static_assert(sizeof(BlockCoef) == sizeof(dxvakit::BlockCoef) && alignof(BlockCoef) == alignof(dxvakit::BlockCoef));

SliceDecoder::SliceDecoder(const Mpeg2Headers& headers, IDxvaApi& api) : h_(headers), api_(api) {
  parser_.set_vectors_inside_picture(true);
}

int SliceDecoder::DecodePicture(std::span<const uint8_t> slices, int32_t time_valid, uint32_t time_low, uint32_t time_high) {
  // A frame picture ends an unfinished pair, so a first field left without its partner cannot turn
  // a later field into a second one.
  if (h_.picture_structure == 3) second_field = 0;
  // The header reader's values in the shared parser's form.
  seq_.width = h_.horizontal_size;
  seq_.height = h_.vertical_size;
  seq_.progressive_sequence = h_.progressive_sequence;
  seq_.chroma_format = h_.chroma_format;
  seq_.mpeg2 = true;
  for (int i = 0; i < 64; ++i) {
    // A zero weight is forbidden; 1 keeps the arithmetic defined.
    seq_.intra_matrix[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(h_.matrix[0][i], 1, 255));
    seq_.inter_matrix[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(h_.matrix[1][i], 1, 255));
  }
  pic_.temporal_reference = h_.temporal_reference;
  pic_.coding_type = h_.picture_coding_type;
  mpeg2::TakeCodingExtension(h_.coding, pic_);

  // The grid follows the size the sequence header gave.
  const int mb_width = seq_.mb_width(), mb_height = seq_.mb_height();
  Mpeg2PictureDesc desc{h_.picture_coding_type, mb_width,  mb_height,         h_.picture_structure, second_field,
                        h_.alternate_scan,      h_.repeat_first_field, h_.progressive_frame, h_.top_field_first};
  HRESULT hr = api_.BeginPicture(&desc, time_valid, time_low, time_high);
  if (hr == S_PICTURE_SKIPPED) {
    // A skipped field still takes its place in the pair, so the next field is announced as the
    // second.
    if (h_.picture_structure != 3) second_field ^= 1;
    return S_PICTURE_SKIPPED;
  }
  if (FAILED(hr)) return 0;

  bool ok = false;
  const bool field = h_.picture_structure != 3;
  // Two fields share the macroblock rows equally, so an odd row count cannot be a field picture. A
  // refused geometry leaves `ok` false, and the begun picture is still closed below.
  if (h_.picture_structure >= 1 && h_.picture_structure <= 3 && mb_width > 0 && mb_height > 0 &&
      (!field || mb_height % 2 == 0)) {
    mb_ = Mpeg2MbDesc{};
    hr = parser_.DecodeSlices(slices, seq_, pic_, *this, false);
    // Dropped slices are forgiven only when every one lay past the picture: 2 dropped and 2 past
    // it passes, 2 dropped and 1 past it fails.
    ok = SUCCEEDED(hr) && parser_.dropped_slices() == parser_.slices_past_picture();
  }
  hr = api_.EndPicture(ok ? 1 : 0);
  if (field) second_field ^= 1;
  if (FAILED(hr)) return 0;
  return ok ? 1 : 0;
}

const Mpeg2MbDesc& SliceDecoder::record(const dxvakit::MbState& s, bool skipped) {
  const bool field = pic_.field();
  mb_.address = s.address;
  mb_.intra = s.type & dxvakit::kTypeIntra ? 1 : 0;
  mb_.scan = pic_.alternate_scan;
  mb_.type = s.type;
  // Intra macroblocks get a fixed motion type by picture kind; the 2 of frame pictures also makes
  // frame_motion true below.
  mb_.motion_type = mb_.intra ? (field ? 1 : 2) : s.motion_type;
  mb_.cbp = s.cbp;
  mb_.dct_type = s.dct_type;
  mb_.frame_motion = !field && mb_.motion_type == 2;
  mb_.dual_prime = !mb_.intra && s.motion_type == 3;
  mb_.intra_picture = s.intra_picture ? 1 : 0;
  mb_.skipped = skipped ? 1 : 0;
  CopyMotion(s.field_select, s.vectors, s.dual_prime, mb_.field_select, mb_.mv, mb_.dmv);
  return mb_;
}

HRESULT SliceDecoder::BeginMacroblock() {
  block_recorded_ = false;
  return api_.BeginMacroblock();
}

const Mpeg2MbDesc& SliceDecoder::block_record(const dxvakit::MbState& s) {
  // The parser changes only the blocks' counts between the blocks of one macroblock, which the
  // description does not carry: it is made once, at the first block.
  if (!block_recorded_) record(s, false);
  block_recorded_ = true;
  return mb_;
}

void SliceDecoder::IntraBlock(const dxvakit::BlockCoef* list, int n, int block, const dxvakit::MbState& s) {
  api_.AddIntraBlock(reinterpret_cast<const BlockCoef*>(list), block, n, &block_record(s));
}

void SliceDecoder::InterBlock(const dxvakit::BlockCoef* list, int n, int block, const dxvakit::MbState& s) {
  api_.AddInterBlock(reinterpret_cast<const BlockCoef*>(list), block, n, &block_record(s));
}

// After the blocks the description made at the first block still holds (see block_record).
HRESULT SliceDecoder::IntraMacroblock(const dxvakit::MbState& s) {
  if (!block_recorded_) record(s, false);
  api_.AddIntraMacroblock(&mb_);
  return api_.EndMacroblock();
}

HRESULT SliceDecoder::InterMacroblock(dxvakit::MbState& s) {
  // Without coded blocks nothing has filled mb_ yet, so it is filled here.
  if (!block_recorded_) record(s, false);
  api_.AddInterMacroblock(&mb_);
  return api_.EndMacroblock();
}

HRESULT SliceDecoder::SkippedMacroblock(dxvakit::MbState& s) {
  // Recorded without asking block_recorded_, so a description left from an earlier macroblock is
  // never sent for a skipped one.
  record(s, true);
  api_.AddInterMacroblock(&mb_);
  return api_.EndMacroblock();
}

}  // namespace vantra::mpeg2dxva
