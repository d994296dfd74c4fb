// The accelerator cycle of the DXVA MPEG-2 decoder: configuration probe and lock, the surface
// pool with its anchor roles, and one picture at a time through parser, packer and the
// accelerator's frame bracket, giving the surfaces to show in display order.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "dxva/accelerator.h"
#include "dxvakit/packer.h"
#include "mpeg2/parser.h"
#include "win/types.h"

namespace vantra::dxvafilter {

// What the decoder calls of its accelerator connection (the renderer pin's accelerator).
class AcceleratorPort {
 public:
  virtual ~AcceleratorPort() = default;
  virtual int surfaces() const = 0;
  virtual int pairs() const = 0;
  virtual HRESULT BeginFrame(uint32_t surface) = 0;
  virtual HRESULT EndFrame(uint32_t surface) = 0;
  virtual HRESULT GetBuffer(uint32_t type, uint32_t index, std::span<uint8_t>* out) = 0;
  virtual HRESULT ReleaseBuffer(uint32_t type, uint32_t index) = 0;
  virtual HRESULT QueryRenderStatus(uint32_t type, uint32_t index) = 0;
  virtual HRESULT Execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                          std::span<const dxva::BufferInfo> buffers) = 0;
};

// The port over an accelerator object in the same process.
class DirectPort final : public AcceleratorPort {
 public:
  explicit DirectPort(dxva::Accelerator& a) : a_(a) {}
  int surfaces() const override { return a_.settings().surfaces; }
  int pairs() const override { return a_.settings().pairs; }
  HRESULT BeginFrame(uint32_t s) override { return a_.BeginFrame(s); }
  HRESULT EndFrame(uint32_t s) override { return a_.EndFrame(s); }
  HRESULT GetBuffer(uint32_t t, uint32_t i, std::span<uint8_t>* out) override { return a_.GetBuffer(t, i, out); }
  HRESULT ReleaseBuffer(uint32_t t, uint32_t i) override { return a_.ReleaseBuffer(t, i); }
  HRESULT QueryRenderStatus(uint32_t t, uint32_t i) override { return a_.QueryRenderStatus(t, i); }
  HRESULT Execute(uint32_t f, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const dxva::BufferInfo> b) override {
    return a_.Execute(f, in, out, b);
  }

 private:
  dxva::Accelerator& a_;
};

// The configuration rows probed under each connection mode, in order: host residuals (mode A)
// and off-host coefficients (mode C). Rows 2, 4 and 5 cut non-intra residuals to 8 bits or
// interleave them, which these packers do not do.
inline constexpr int kModeARows[] = {0, 1, 3};
inline constexpr int kModeCRows[] = {6, 7, 8};

// Probes the rows in order and locks the first the accelerator accepts (an alternative it
// offers is locked when it is one of `rows`). The locked row, or -1.
int LockConfiguration(AcceleratorPort& port, std::span<const int> rows);
// How the packers pack for a configuration row.
dxvakit::PackConfig PackConfigOfRow(int row);

// A decoded picture ready to show.
struct ShownPicture {
  uint32_t surface = 0;
  std::optional<int64_t> time;  // the presentation time its data carried
  int coding_type = 0;
  bool progressive = false;
  bool top_field_first = false;
  bool complete = true;  // every macroblock of the picture was decoded
};

class PictureDecoder {
 public:
  // Decode modes: 1 I pictures, 2 I and P, 3 I, P and every second B, 4 all; others none.
  PictureDecoder(AcceleratorPort& port, int row);

  // Decodes one cut picture (with the headers before it). -1: no picture header in the data (or
  // a sequence the decoder cannot take); 0: not decoded (by decision, or its references are
  // missing); 1: decoded, or failed in the accelerator.
  int Decode(std::span<const uint8_t> data, std::optional<int64_t> time);
  // The next picture to show, if any; a B picture's surface is free again once taken.
  std::optional<ShownPicture> TakeShown();
  // End of stream: the newest anchor picture is shown as well.
  void Drain();
  // Forgets every reference, the sequence and the pictures not yet taken.
  void Reset();

  void set_decode_mode(int mode) { decode_mode_ = mode; }
  int decode_mode() const { return decode_mode_; }
  const mpeg2::Parser& parser() const { return parser_; }
  int row() const { return row_; }
  // Pictures decoded, and failed in the accelerator, since construction.
  int decoded() const { return decoded_; }
  int failed() const { return failed_; }

 private:
  class Sink;
  bool decide(int coding_type);
  int free_surface() const;
  bool run_picture(uint32_t surface, uint16_t forward, uint16_t backward, bool second_field);
  bool complete() const;
  void release(int surface);
  void show(const ShownPicture& s);
  void show_backward();

  AcceleratorPort& port_;
  int row_;
  dxvakit::PackConfig config_;
  mpeg2::Parser parser_;
  int decode_mode_ = 4;
  int b_counter_ = 0;
  std::vector<bool> held_;    // a reference or being decoded
  std::vector<bool> queued_;  // waiting to be taken for showing
  int forward_ = -1, backward_ = -1;  // older and newer anchor
  bool backward_shown_ = true;
  ShownPicture backward_info_;
  // A first field waiting for its second field.
  struct Pending {
    int surface, structure, coding_type;
    uint16_t forward, backward;
    std::optional<int64_t> time;
    bool complete;
  };
  std::optional<Pending> first_field_;
  std::deque<ShownPicture> shown_;
  int decoded_ = 0, failed_ = 0;
};

}  // namespace vantra::dxvafilter
