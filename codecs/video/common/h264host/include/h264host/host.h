// The host side of H.264 decoding through the accelerator: it reads the access units' parameter
// sets and slice headers, works out each picture's order counts (all three POC types), fills
// frame_num gaps, keeps the decoded picture buffer (sliding window and memory management
// operations), chooses the surface of each picture, builds the picture parameters, scaling
// lists and short slice entries the accelerator decodes from, and hands the pictures out in
// display order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "dxva/accelerator.h"
#include "dxva/h264.h"
#include "h264host/syntax.h"
#include "win/clock.h"
#include "win/types.h"

namespace vantra::h264host {

// One coded picture (a frame or a field) as the accelerator takes it.
struct CodedPicture {
  uint32_t surface = 0;
  dxva::PicParamsH264 params;
  dxva::QmatrixH264 qmatrix;
  std::vector<uint8_t> bitstream;         // the slices, each from its 00 00 01 start code
  std::vector<dxva::SliceShort> slices;   // exact lengths, no padding counted
};

struct OutputPicture {
  uint32_t surface = 0;
  bool has_time = false;
  int64_t time = 0;
  int32_t poc = 0;
  bool top_field_first = true;
  bool progressive = true;  // a frame picture, not a field pair
  int width = 0, height = 0;  // cropped size
  int crop_left = 0, crop_top = 0;
};

class Host {
 public:
  using Submit = std::function<HRESULT(const CodedPicture&)>;
  using Output = std::function<void(const OutputPicture&)>;

  // `surfaces`: how many the accelerator holds (at most 32). `output` is called as each picture
  // is due; the surface may be reused once it returns.
  Host(int surfaces, Submit submit, Output output);

  // Decodes one access unit in byte-stream form. S_FALSE when a picture was dropped (bad
  // syntax, no surface, waiting for an IDR, the accelerator refused it).
  HRESULT decode(std::span<const uint8_t> au, bool has_time = false, int64_t time = 0);
  // End of stream: every picture still held is output.
  void drain();
  // Seek or discontinuity: everything held is dropped; decoding resumes at the next IDR, recovery
  // point or intra reference picture; the leading pictures of the latter, shown before it and
  // predicted from pictures before it, are left out, and so are the later pictures that may be
  // predicted from pictures before it, until they can no longer be.
  void flush();
  // Fast forward: while on, slices other than I and SI are skipped before they touch any
  // state, as if they had not been sent; turning it off does not bring the skipped references
  // back (flush for that).
  void set_intra_only(bool on) { intra_only_ = on; }

  uint32_t pictures_submitted() const { return submitted_; }

  // Largest NAL unit taken; longer ones are refused.
  static constexpr size_t kMaxNalBytes = 1u << 20;

 private:
  // A frame (or field pair) in the decoded picture buffer.
  struct FrameStore {
    int surface = -1;          // -1 for frames a frame_num gap left out
    uint32_t frame_num = 0;
    int long_idx = -1;
    uint8_t fields = 0;        // decoded fields: bit 0 top, bit 1 bottom
    uint8_t ref_short = 0, ref_long = 0;  // per field
    int32_t poc[2] = {0, 0};
    bool output_needed = false;
    bool has_time = false;
    int64_t time = 0;
    bool field_coded = false;
    // Decoded from references that were never decoded here (or were themselves damaged): kept
    // as a reference, never shown.
    bool damaged = false;
    // Decoded while resuming towards a recovery point: shown only if it comes after that point
    // in display order, which is known once the point is decoded.
    bool held_for_recovery = false;
    int width = 0, height = 0, crop_left = 0, crop_top = 0;  // of the picture's sequence
    int32_t frame_poc() const;
  };
  HRESULT start_picture(const SliceHeader& h);
  HRESULT finish_picture();
  void compute_poc(const SliceHeader& h, const Sps& sps, int32_t poc[2]);
  void fill_gap(const SliceHeader& h, const Sps& sps);
  void sliding_window(const Sps& sps);
  void mark_current(const SliceHeader& h, const Sps& sps);
  // The store and field (3 both) of a short-term picture number or a long-term one as the
  // slice `h` counts them; none when no reference has it.
  FrameStore* find_ref(const SliceHeader& h, const Sps& sps, int64_t num, bool long_term, uint8_t& field);
  // Whether every picture the slice's active reference lists can reach is one decoded here
  // undamaged (see `checking_`).
  bool refs_known(const SliceHeader& h, const Sps& sps);
  int free_surface();
  void bump(bool all);
  bool output_one();
  void prune();
  dxva::PicParamsH264 picture_params(const Sps& sps, const Pps& pps, const SliceHeader& h) const;

  int surfaces_;
  Submit submit_;
  Output output_;
  ParameterSets sets_;
  std::vector<FrameStore> dpb_;
  int current_ = -1;  // index in dpb_ of the picture being decoded, -1 none
  bool have_slices_ = false;
  SliceHeader first_;  // first slice of the current picture
  CodedPicture coded_;
  bool waiting_idr_ = true;
  // Resumed at a non-IDR intra picture of this order count: the pictures shown before it that
  // follow it in decoding are left out, until a later reference picture comes.
  bool leading_ = false;
  int32_t resume_poc_ = 0;
  // A recovery-point message came with the picture now starting (its recovery_frame_cnt, -1
  // none). Resumed at such a point, pictures are correct from the reference picture of
  // `recovery_frame_num_` on in display order (gradual refresh: those before it still show what
  // was never decoded): pictures decoded before it are held until it comes, then shown if
  // they follow it; pictures decoded after it that show before it (order count below
  // `recovery_poc_`) are not shown, until an IDR or a memory reset restarts the order counts.
  int32_t recovery_cnt_ = -1;
  bool recovering_ = false;
  uint32_t recovery_frame_num_ = 0;
  bool hide_below_recovery_ = false;
  int32_t recovery_poc_ = 0;
  // Resumed at an intra picture that no recovery point vouches for: later pictures may still
  // be predicted from pictures before it. Until an IDR, a memory reset or a recovery point, a
  // picture whose slices may reach a reference not decoded here is decoded but not shown.
  bool checking_ = false;
  bool trusted_ = true;  // the picture being decoded reaches only known references
  bool drop_picture_ = false;
  bool intra_only_ = false;
  uint32_t submitted_ = 0;
  int max_long_idx_ = -1;  // MaxLongTermFrameIdx, -1 none
  bool au_time_pending_ = false;
  int64_t au_time_ = 0;

  // Order count and frame_num state of the previous (reference) picture.
  int32_t prev_poc_msb_ = 0, prev_poc_lsb_ = 0;
  uint32_t prev_frame_num_ = 0, prev_ref_frame_num_ = 0;
  int64_t prev_frame_num_offset_ = 0;
  bool prev_mmco5_ = false;
};

// Sends one picture to an accelerator (the accelerator object itself or a port onto a
// renderer's): one BeginFrame..EndFrame with two Execute calls (picture parameters and scaling
// lists; slice control and bitstream). Waits a bounded time for a surface still busy.
template <typename Port>
HRESULT SubmitToAccelerator(Port& acc, const CodedPicture& pic) {
  using namespace dxva;
  HRESULT hr = acc.BeginFrame(pic.surface);
  for (int tries = 0; hr == E_PENDING && tries < 1000; ++tries) {
    win::clock().sleep_ms(1);
    hr = acc.BeginFrame(pic.surface);
  }
  if (FAILED(hr)) return hr;
  auto fail = [&](HRESULT e) {
    acc.EndFrame(pic.surface);
    return e;
  };
  std::span<uint8_t> pb, qb, cb, bb;
  const size_t control_bytes = pic.slices.size() * SliceShort::kSize;
  if (FAILED(acc.GetBuffer(kBufferPictureParameters, 0, &pb)) || FAILED(acc.GetBuffer(kBufferQmatrix, 0, &qb)) ||
      pb.size() < PicParamsH264::kSize || qb.size() < QmatrixH264::kSize)
    return fail(E_FAIL);
  const auto p = pic.params.serialize();
  const auto q = pic.qmatrix.serialize();
  std::copy(p.begin(), p.end(), pb.begin());
  std::copy(q.begin(), q.end(), qb.begin());
  acc.ReleaseBuffer(kBufferQmatrix, 0);
  acc.ReleaseBuffer(kBufferPictureParameters, 0);
  auto execute = [&](BufferDescription a, BufferDescription b) {
    uint8_t in[2 * BufferDescription::kSize];
    a.write(in);
    b.write(in + BufferDescription::kSize);
    const BufferInfo info[2] = {{a.type, a.index, a.offset, a.size}, {b.type, b.index, b.offset, b.size}};
    uint8_t status[4] = {};
    return acc.Execute(kExecutePictureDecoding, in, status, info);
  };
  hr = execute({kBufferPictureParameters, 0, 0, PicParamsH264::kSize, 0, 0},
               {kBufferQmatrix, 0, 0, QmatrixH264::kSize, 0, 0});
  if (FAILED(hr)) return fail(hr);
  if (FAILED(acc.GetBuffer(kBufferSliceControl, 0, &cb)) || FAILED(acc.GetBuffer(kBufferBitstream, 0, &bb)) ||
      cb.size() < control_bytes || bb.size() < pic.bitstream.size())
    return fail(E_FAIL);
  for (size_t i = 0; i < pic.slices.size(); ++i) pic.slices[i].write(cb.data() + i * SliceShort::kSize);
  std::copy(pic.bitstream.begin(), pic.bitstream.end(), bb.begin());
  // What follows the slices in the buffer is zeroed up to the next 128 bytes.
  const size_t padded = std::min(bb.size(), (pic.bitstream.size() + 127) / 128 * 128);
  std::fill(bb.begin() + static_cast<ptrdiff_t>(pic.bitstream.size()), bb.begin() + static_cast<ptrdiff_t>(padded), 0);
  acc.ReleaseBuffer(kBufferBitstream, 0);
  acc.ReleaseBuffer(kBufferSliceControl, 0);
  hr = execute({kBufferSliceControl, 0, 0, static_cast<uint32_t>(control_bytes), 0, 0},
               {kBufferBitstream, 0, 0, static_cast<uint32_t>(padded), 0, 0});
  if (FAILED(hr)) return fail(hr);
  return acc.EndFrame(pic.surface);
}

// Cuts a byte stream arriving in pieces into access units: a unit ends where a delimiter, a
// parameter set or SEI follows a slice, or a slice starting at macroblock 0 follows one. Each
// unit carries the time of the piece its first byte came in. A unit over kMaxUnitBytes is
// dropped whole.
class AccessUnitSplitter {
 public:
  static constexpr size_t kMaxUnitBytes = 1u << 20;
  struct Unit {
    std::vector<uint8_t> data;
    bool has_time = false;
    int64_t time = 0;
  };
  void write(std::span<const uint8_t> data, bool has_time, int64_t time);
  // The next complete unit; false when none is complete yet.
  bool next(Unit& out);
  // End of stream: what is held becomes the last unit.
  bool finish(Unit& out);
  void reset();
  uint32_t dropped() const { return dropped_; }

 private:
  std::vector<uint8_t> buf_;
  size_t scan_ = 0;          // where the search for the next start code goes on
  bool had_slice_ = false;   // the unit so far holds a slice
  struct Time {
    uint64_t at;
    int64_t time;
  };
  std::vector<Time> times_;  // by stream offset
  uint64_t base_ = 0;        // stream offset of buf_[0]
  bool skipping_ = false;    // dropping an oversized unit until the next unit starts
  uint32_t dropped_ = 0;
  bool take(size_t end, Unit& out);
};

}  // namespace vantra::h264host
