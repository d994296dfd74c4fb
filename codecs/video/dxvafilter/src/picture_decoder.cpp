/*
 * Decodes one picture at a time into accelerator surfaces and queues the finished ones in display
 * order. Decode parses the headers, settles the references and picks a surface, then run_picture
 * sends the picture parameters and lets the parser drive the packer through Sink, which holds the
 * accelerator's buffers. B pictures are queued at once, while an anchor waits until the next
 * anchor or Drain. A surface can be reused only when it is neither held nor queued, so the caller
 * has to keep calling TakeShown or the pool runs dry.
 */
#include "dxvafilter/picture_decoder.h"

#include <algorithm>
#include <array>

#include "win/clock.h"

namespace vantra::dxvafilter {

namespace {

using dxva::BufferDescription;
using dxva::BufferInfo;
using dxva::DecodeConfig;

// How long a buffer the accelerator still reads may keep the decoder waiting.
constexpr int64_t kBufferWait = 500 * 10000;  // 100-ns units

// Retries only on E_PENDING, for up to 500 ms, and hands any other result straight back. The
// deadline is tested after the call, so there is always one attempt, and a timeout returns
// E_PENDING, which callers see as a failure. The first 16 waits only yield the thread; later ones
// sleep 1 ms.
HRESULT GetBufferWaiting(AcceleratorPort& port, uint32_t type, uint32_t index, std::span<uint8_t>* out) {
  const int64_t deadline = win::clock().now() + kBufferWait;
  for (int polls = 0;; ++polls) {
    HRESULT hr = port.GetBuffer(type, index, out);
    if (hr != E_PENDING || win::clock().now() >= deadline) return hr;
    Sleep(polls < 16 ? 0 : 1);
  }
}

}  // namespace

dxvakit::PackConfig PackConfigOfRow(int row) {
  const auto f = dxva::Mpeg2ConfigRow(row);
  dxvakit::PackConfig c;
  c.resid_diff_accelerator = f[DecodeConfig::ResidDiffAccelerator] != 0;
  c.host_inverse_scan = f[DecodeConfig::HostInverseScan] != 0;
  c.four_grouped = f[DecodeConfig::FourGroupedCoefs] != 0;
  c.spatial_resid8 = f[DecodeConfig::SpatialResid8] != 0;
  c.intra_resid_unsigned = f[DecodeConfig::IntraResidUnsigned] != 0;
  return c;
}

// The reply is parsed before the result code is looked at, since an alternative counts whatever
// the call returned. With rows 0, 1, 3, an alternative to row 0 whose flags equal row 3 locks row
// 3; one matching none of the three moves on to probing row 1. A refused lock also moves on to the
// next row.
int LockConfiguration(AcceleratorPort& port, std::span<const int> rows) {
  for (int row : rows) {
    DecodeConfig q;
    q.function = dxva::kProbeQuery;
    q.flags = dxva::Mpeg2ConfigRow(row);
    const auto in = q.serialize();
    std::array<uint8_t, DecodeConfig::kSize> out{};
    const HRESULT hr = port.Execute(dxva::kProbeQuery, in, out, {});
    DecodeConfig reply;
    if (!DecodeConfig::parse(out, reply)) continue;
    int take = -1;
    if (hr == S_OK && reply.function == dxva::kProbeAccepted) {
      take = row;
    } else if (reply.function == dxva::kProbeAlternative) {
      for (int r : rows)
        if (dxva::Mpeg2ConfigRow(r) == reply.flags) take = r;
    }
    if (take < 0) continue;
    q.function = dxva::kLockQuery;
    q.flags = dxva::Mpeg2ConfigRow(take);
    const auto lock = q.serialize();
    if (port.Execute(dxva::kLockQuery, lock, out, {}) == S_OK) return take;
  }
  return -1;
}

// The packer's view of the port: the control and residual buffers locked for one picture.
class PictureDecoder::Sink final : public dxvakit::BufferSink {
 public:
  explicit Sink(AcceleratorPort& port)
      : port_(port),
        control_(static_cast<size_t>(std::max(1, port.pairs()))),
        residual_(static_cast<size_t>(std::max(1, port.pairs()))) {}
  ~Sink() override { unlock(); }

  bool lock() {
    for (int i = 0; i < pairs(); ++i)
      if (!lock_pair(i)) return false;
    return true;
  }
  // An empty span marks a buffer that is not locked, so calling this again, as the destructor
  // does, releases nothing twice.
  void unlock() {
    for (int i = 0; i < pairs(); ++i) {
      if (!control_[static_cast<size_t>(i)].empty()) port_.ReleaseBuffer(dxva::kBufferMacroblockControl, static_cast<uint32_t>(i));
      if (!residual_[static_cast<size_t>(i)].empty()) port_.ReleaseBuffer(dxva::kBufferResidual, static_cast<uint32_t>(i));
      control_[static_cast<size_t>(i)] = {};
      residual_[static_cast<size_t>(i)] = {};
    }
  }

  int pairs() const override { return static_cast<int>(control_.size()); }
  std::span<uint8_t> buffer(uint32_t type, int index) override {
    if (index < 0 || index >= pairs()) return {};
    return type == dxva::kBufferMacroblockControl ? control_[static_cast<size_t>(index)]
                                                  : residual_[static_cast<size_t>(index)];
  }
  // Gives the pair back and waits for it again. The stored spans are replaced, so a span taken
  // from buffer() earlier must not be used afterwards.
  HRESULT relock(int index) override {
    port_.ReleaseBuffer(dxva::kBufferMacroblockControl, static_cast<uint32_t>(index));
    port_.ReleaseBuffer(dxva::kBufferResidual, static_cast<uint32_t>(index));
    return lock_pair(index) ? S_OK : E_FAIL;
  }
  HRESULT query_render_status(uint32_t type, int index) override {
    return port_.QueryRenderStatus(type, static_cast<uint32_t>(index));
  }
  HRESULT execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const BufferInfo> buffers) override {
    return port_.Execute(function, in, out, buffers);
  }

 private:
  bool lock_pair(int i) {
    const auto u = static_cast<uint32_t>(i);
    if (FAILED(GetBufferWaiting(port_, dxva::kBufferMacroblockControl, u, &control_[static_cast<size_t>(i)])) ||
        FAILED(GetBufferWaiting(port_, dxva::kBufferResidual, u, &residual_[static_cast<size_t>(i)]))) {
      control_[static_cast<size_t>(i)] = {};
      residual_[static_cast<size_t>(i)] = {};
      return false;
    }
    return true;
  }

  AcceleratorPort& port_;
  std::vector<std::span<uint8_t>> control_, residual_;
};

// The initialisers rely on the member order: queued_ takes its size from held_, which is declared
// before it. With no surfaces both are empty and free_surface gives -1.
PictureDecoder::PictureDecoder(AcceleratorPort& port, int row)
    : port_(port), row_(row), config_(PackConfigOfRow(row)), held_(static_cast<size_t>(std::max(0, port.surfaces()))),
      queued_(held_.size()) {}

void PictureDecoder::Reset() {
  parser_.Reset();
  std::fill(held_.begin(), held_.end(), false);
  std::fill(queued_.begin(), queued_.end(), false);
  forward_ = backward_ = -1;
  backward_shown_ = true;
  first_field_.reset();
  shown_.clear();
  b_counter_ = 0;
}

// Accepts -1 for an absent anchor. Only the hold is dropped; a surface still queued for showing
// stays out of free_surface until TakeShown.
void PictureDecoder::release(int surface) {
  if (surface >= 0 && surface < static_cast<int>(held_.size())) held_[static_cast<size_t>(surface)] = false;
}

int PictureDecoder::free_surface() const {
  for (size_t i = 0; i < held_.size(); ++i)
    if (!held_[i] && !queued_[i]) return static_cast<int>(i);
  return -1;
}

bool PictureDecoder::decide(int coding_type) {
  switch (decode_mode_) {
    case 1: return coding_type == mpeg2::kPictureI;
    case 2: return coding_type != mpeg2::kPictureB;
    // The counter starts at 0, so the first B picture is skipped and the second decoded. Each call
    // for a B picture advances it, so ask once per picture.
    case 3: return coding_type != mpeg2::kPictureB || (b_counter_++ & 1) != 0;
    case 4: return true;
    default: return false;
  }
}

// Once BeginFrame succeeds, EndFrame is called on every path, and its failure fails the picture
// even if all slices were decoded.
bool PictureDecoder::run_picture(uint32_t surface, uint16_t forward, uint16_t backward, bool second_field) {
  const mpeg2::Sequence& seq = parser_.sequence();
  const mpeg2::Picture& pic = parser_.picture();
  if (FAILED(port_.BeginFrame(surface))) return false;
  bool ok = false;
  {
    // The enclosing block ends before EndFrame, so the sink's destructor releases its buffers
    // while the frame is still open.
    Sink sink(port_);
    std::span<uint8_t> ppbuf;
    if (sink.lock() && SUCCEEDED(GetBufferWaiting(port_, dxva::kBufferPictureParameters, 0, &ppbuf)) &&
        ppbuf.size() >= dxva::PictureParameters::kSize) {
      dxva::PictureParameters pp;
      pp.decoded = static_cast<uint16_t>(surface);
      pp.forward = forward;
      pp.backward = backward;
      pp.width_mb_minus1 = static_cast<uint16_t>(seq.mb_width() - 1);
      pp.height_mb_minus1 = static_cast<uint16_t>(seq.mb_height() - 1);
      pp.structure = static_cast<uint8_t>(pic.structure);
      pp.second_field = second_field ? 1 : 0;
      pp.intra = pic.coding_type == mpeg2::kPictureI ? 1 : 0;
      pp.backward_prediction = pic.coding_type == mpeg2::kPictureB ? 1 : 0;
      // The scan method and the argument to DecodeSlices below come from the same flag, so the
      // accelerator is told the coefficient order the parser really produces.
      pp.scan_method = config_.host_inverse_scan ? 3 : static_cast<uint8_t>(pic.alternate_scan);
      pp.spatial_resid8 = config_.spatial_resid8 ? 1 : 0;
      const auto bytes = pp.serialize();
      std::copy(bytes.begin(), bytes.end(), ppbuf.begin());
      port_.ReleaseBuffer(dxva::kBufferPictureParameters, 0);
      uint8_t desc[BufferDescription::kSize];
      BufferDescription{dxva::kBufferPictureParameters, 0, 0, dxva::PictureParameters::kSize, 0, 0}.write(desc);
      const BufferInfo info{dxva::kBufferPictureParameters, 0, 0, dxva::PictureParameters::kSize};
      uint8_t status[4] = {};
      if (port_.Execute(dxva::kExecutePictureDecoding, desc, status, std::span<const BufferInfo>(&info, 1)) == S_OK) {
        dxvakit::Packer packer(sink, config_);
        packer.ResetBufferRecords();
        ok = parser_.DecodeSlices(packer, config_.host_inverse_scan) == S_OK;
      }
    }
  }
  if (FAILED(port_.EndFrame(surface))) ok = false;
  return ok;
}

int PictureDecoder::Decode(std::span<const uint8_t> data, std::optional<int64_t> time) {
  const mpeg2::Headers h = parser_.ParseHeaders(data);
  if (!h.picture || !parser_.has_sequence() || !parser_.sequence().supported()) return -1;
  const mpeg2::Sequence& seq = parser_.sequence();
  const mpeg2::Picture& pic = parser_.picture();
  if (h.sequence && (seq.mb_width() * 16 > 8192 || seq.mb_height() * 16 > 8192)) return -1;
  const int type = pic.coding_type;

  // The second field of a frame goes to its first field's surface.
  if (first_field_ && pic.field() && pic.structure != first_field_->structure) {
    // Copied before the reset, so the waiting field is cleared whether or not this one decodes.
    Pending f = *first_field_;
    first_field_.reset();
    uint16_t fwd = f.forward, bwd = f.backward;
    if (type == mpeg2::kPictureP && f.coding_type == mpeg2::kPictureI)
      fwd = backward_ >= 0 ? static_cast<uint16_t>(backward_) : dxva::kNoPicture;
    if (type == mpeg2::kPictureB) bwd = f.backward;
    const bool ok = run_picture(static_cast<uint32_t>(f.surface), fwd, type == mpeg2::kPictureB ? bwd : dxva::kNoPicture, true);
    ++decoded_;
    if (!ok) {
      ++failed_;
      release(f.surface);
      return 1;
    }
    // The frame is complete.
    ShownPicture s{static_cast<uint32_t>(f.surface), f.time, f.coding_type, false, f.structure == 1,
                   f.complete && complete()};
    if (f.coding_type == mpeg2::kPictureB) {
      show(s);
    } else {
      show_backward();
      if (forward_ >= 0) release(forward_);
      forward_ = backward_;
      backward_ = f.surface;
      backward_shown_ = false;
      backward_info_ = s;
    }
    return 1;
  }
  if (first_field_) {
    // A first field whose second never came: its surface is given up.
    release(first_field_->surface);
    first_field_.reset();
  }

  // References: P needs an anchor, B two.
  if (type == mpeg2::kPictureP && backward_ < 0) return 0;
  if (type == mpeg2::kPictureB && (forward_ < 0 || backward_ < 0)) return 0;
  if (!decide(type)) return 0;
  const int surface = free_surface();
  if (surface < 0) return 0;
  // Held before decoding starts; a failure releases it and leaves both anchors as they were.
  held_[static_cast<size_t>(surface)] = true;
  uint16_t fwd = dxva::kNoPicture, bwd = dxva::kNoPicture;
  if (type == mpeg2::kPictureP) fwd = static_cast<uint16_t>(backward_);
  if (type == mpeg2::kPictureB) {
    fwd = static_cast<uint16_t>(forward_);
    bwd = static_cast<uint16_t>(backward_);
  }
  const bool ok = run_picture(static_cast<uint32_t>(surface), fwd, bwd, false);
  ++decoded_;
  if (!ok) {
    ++failed_;
    release(surface);
    return 1;
  }
  const bool progressive = seq.progressive_sequence || pic.progressive_frame;
  if (pic.field()) {
    // Completeness is taken now, because parsing the second field replaces the parser's counts.
    // The anchors do not move until that field is decoded.
    first_field_ = Pending{surface, pic.structure, type, fwd, bwd, time, complete()};
    return 1;
  }
  ShownPicture s{static_cast<uint32_t>(surface), time, type, progressive, pic.top_field_first != 0, complete()};
  if (type == mpeg2::kPictureB) {
    show(s);
    return 1;
  }
  // The previous anchor is queued before its role and stored details are overwritten. For decode
  // order I0 P3 B1 B2 P6, decoding P3 queues I0, the B pictures queue themselves, and P6 queues
  // P3, giving I0 B1 B2 P3.
  show_backward();
  if (forward_ >= 0) release(forward_);
  forward_ = backward_;
  backward_ = surface;
  backward_shown_ = false;
  backward_info_ = s;
  return 1;
}

// A field covers half the macroblock rows: at 45 by 36 macroblocks a frame needs 1620 and a field
// 810.
bool PictureDecoder::complete() const {
  const mpeg2::Sequence& seq = parser_.sequence();
  const int rows = parser_.picture().field() ? seq.mb_height() / 2 : seq.mb_height();
  return parser_.dropped_slices() == 0 && parser_.macroblocks() == seq.mb_width() * rows;
}

// Anchors stay held through their role, but a B surface becomes free here, so the caller must use
// it before the next Decode, which may write into it.
std::optional<ShownPicture> PictureDecoder::TakeShown() {
  if (shown_.empty()) return std::nullopt;
  ShownPicture s = shown_.front();
  shown_.pop_front();
  if (s.surface < queued_.size()) queued_[s.surface] = false;
  if (s.coding_type == mpeg2::kPictureB) release(static_cast<int>(s.surface));
  return s;
}

void PictureDecoder::show(const ShownPicture& s) {
  if (s.surface < queued_.size()) queued_[s.surface] = true;
  shown_.push_back(s);
}

// The flag makes each anchor appear once, even when Drain is followed by another anchor.
void PictureDecoder::show_backward() {
  if (backward_ >= 0 && !backward_shown_) show(backward_info_);
  backward_shown_ = true;
}

void PictureDecoder::Drain() { show_backward(); }

}  // namespace vantra::dxvafilter
