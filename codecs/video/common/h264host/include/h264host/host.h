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
  // Seek or discontinuity: everything held is dropped; decoding resumes at the next IDR or
  // recovery point.
  void flush();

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
    int32_t frame_poc() const;
  };
  HRESULT start_picture(const SliceHeader& h);
  HRESULT finish_picture();
  void compute_poc(const SliceHeader& h, const Sps& sps, int32_t poc[2]);
  void fill_gap(const SliceHeader& h, const Sps& sps);
  void sliding_window(const Sps& sps);
  void mark_current(const SliceHeader& h, const Sps& sps);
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
  bool drop_picture_ = false;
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

// Sends one picture to the accelerator: one BeginFrame..EndFrame with two Execute calls
// (picture parameters and scaling lists; slice control and bitstream). Waits a bounded time
// for a surface the accelerator is still busy with.
HRESULT SubmitToAccelerator(dxva::Accelerator& acc, const CodedPicture& picture);

}  // namespace vantra::h264host
