/*
 * Turns a decoder's picture, macroblock and block calls into frames and buffer executions on a
 * video accelerator, and hands surfaces out in display order. Connect takes over the
 * configuration, AllocBuffers builds the surfaces, buffer pairs and packer, and a picture then
 * runs from BeginPicture through its macroblock calls to EndPicture. Meanwhile the packer calls
 * back into this object to lock, execute and release pairs. Surfaces move between queues of
 * pointers: free_ holds the reusable ones, in_use_ those taken, reference_ the prediction sources,
 * output_ those awaiting pickup and release_ those reusable at the next picture.
 */
#include "dxva_api.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dxva/executor.h"
#include "host_idct.h"
#include "win/clock.h"

namespace vantra::mpeg2dxva {

using dxva::DecodeConfig;

namespace {

// The clock counts 100-ns units, so 10000 make a millisecond; 25000 units give 2, the fraction
// being dropped.
int64_t ElapsedMs(int64_t since) { return (win::clock().now() - since) / 10000; }

}  // namespace

// Gives 1 for the two MPEG-2 modes, 2 for the six H.264 modes and 0 for others. AllocBuffers
// selects the host transform just for class 1.
int ModeClass(const GUID& mode) {
  if (mode == dxvaconn::kModeMpeg2A || mode == dxvaconn::kModeMpeg2C) return 1;
  for (int k = 0; k < 6; ++k)
    if (mode == dxvaconn::ModeH264(k)) return 2;
  return 0;
}

CDxvaApi::CDxvaApi() = default;

CDxvaApi::~CDxvaApi() { FreeBuffers(); }

HRESULT CDxvaApi::Connect(IDxvaConnector* connector) {
  if (!connector) return E_FAIL;
  dxvaconn::DxvaConnectorInfo info;
  const HRESULT hr = connector->GetDxvaInfo(&info);
  if (FAILED(hr)) return hr;
  if (!info.accelerator || !info.config || !info.buffer_info || !info.mode) return E_FAIL;
  // Must come before accel_ changes, because locked pairs have to go back to the accelerator that
  // lent them.
  FreeBuffers();
  accel_ = info.accelerator;
  if (!DecodeConfig::parse(std::span<const uint8_t>(info.config, DecodeConfig::kSize), config_)) return E_FAIL;
  // The copied entries are indexed by buffer type later on.
  std::copy(info.buffer_info, info.buffer_info + 4, buffer_info_.begin());
  surface_count_ = info.surfaces;
  width_ = info.width;
  height_ = info.height;
  mode_class_ = ModeClass(*info.mode);
  const auto& f = config_.flags;
  pack_config_.resid_diff_accelerator = f[DecodeConfig::ResidDiffAccelerator] != 0;
  pack_config_.four_grouped = f[DecodeConfig::FourGroupedCoefs] != 0;
  pack_config_.host_inverse_scan = f[DecodeConfig::HostInverseScan] != 0;
  pack_config_.spatial_resid8 = f[DecodeConfig::SpatialResid8] != 0;
  pack_config_.intra_resid_unsigned = f[DecodeConfig::IntraResidUnsigned] != 0;
  packer_.reset();
  connected_ = true;
  return S_OK;
}

// Can be called again on the same connection, since it first drops what an earlier call built. A
// refused buffer layout leaves nothing allocated, and BeginPicture then fails on the zero counts.
HRESULT CDxvaApi::AllocBuffers() {
  if (!connected_) return E_FAIL;
  FreeBuffers();
  if (surface_count_ < 2) return E_FAIL;
  // The vector gets its final size before addresses are taken; the queues point into it, so it
  // must not grow while they are filled.
  surfaces_.assign(static_cast<size_t>(surface_count_), DxvaSurface{});
  for (int i = 0; i < surface_count_; ++i) {
    surfaces_[static_cast<size_t>(i)].index = i;
    free_.append(&surfaces_[static_cast<size_t>(i)]);
  }
  pp_count_ = static_cast<int>(buffer_info_[dxva::kBufferPictureParameters].num_buffers);
  // Pair i uses buffer i of both types: every control buffer needs its residual buffer.
  pair_count_ = static_cast<int>(buffer_info_[dxva::kBufferMacroblockControl].num_buffers);
  // Three control buffers with two residual buffers are refused, because pair 2 would have no
  // residual half.
  if (pp_count_ <= 0 || pair_count_ <= 0 ||
      buffer_info_[dxva::kBufferResidual].num_buffers < buffer_info_[dxva::kBufferMacroblockControl].num_buffers ||
      buffer_info_[dxva::kBufferPictureParameters].bytes_to_allocate < dxva::PictureParameters::kSize) {
    FreeBuffers();
    return E_FAIL;
  }
  pp_pos_ = 0;
  pairs_.assign(static_cast<size_t>(pair_count_), Pair{});
  packer_.reset(new dxvakit::Packer(static_cast<dxvakit::BufferSink&>(*this), pack_config_));
  // Without residual decoding on the accelerator, the inverse transform runs on the host.
  if (!pack_config_.resid_diff_accelerator && mode_class_ == 1) SelectHostIdct();
  return S_OK;
}

// The queues are emptied before surfaces_ because they point into it, and locked pairs are
// released before their records go. connected_ stays set, so AllocBuffers may follow directly.
HRESULT CDxvaApi::FreeBuffers() {
  current_ = nullptr;
  first_field_ = nullptr;
  for (auto* l : {&reference_, &unused_, &release_, &output_, &in_use_, &free_}) l->clear();
  surfaces_.clear();
  for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) release_pair(i);
  pairs_.clear();
  packer_.reset();
  pair_count_ = 0;
  pp_count_ = 0;
  pp_pos_ = 0;
  return S_OK;
}

// Forgets pictures and references, including output not yet fetched, but keeps the allocation so
// that decoding can restart at once.
HRESULT CDxvaApi::Reset() {
  reference_.clear();
  unused_.clear();
  release_.clear();
  output_.clear();
  while (DxvaSurface* s = in_use_.take()) free_.append(s);
  // If the queues do not add up after the move, free_ is rebuilt with each surface in it once.
  if (!invariant()) {
    free_.clear();
    in_use_.clear();
    for (auto& s : surfaces_) free_.append(&s);
  }
  for (auto& s : surfaces_) s.queued = 0;
  current_ = nullptr;
  first_field_ = nullptr;
  for (int i = 0; i < static_cast<int>(pairs_.size()); ++i) release_pair(i);
  if (packer_) packer_->ResetBufferRecords();
  pp_pos_ = 0;
  return S_OK;
}

// Retries on every result but S_OK, failures included, until kBeginFrameMs has passed. Sleep(0)
// yields the processor between tries.
HRESULT CDxvaApi::begin_frame(DxvaSurface* s) {
  const int64_t start = win::clock().now();
  while (accel_->BeginFrame(static_cast<uint32_t>(s->index)) != S_OK) {
    if (ElapsedMs(start) > kBeginFrameMs) return E_FAIL;
    Sleep(0);
  }
  return S_OK;
}

// Takes the surface out of the queues it may be in before freeing it; otherwise it could be handed
// out again while still serving as a reference or waiting for output.
void CDxvaApi::give_back(DxvaSurface* s) {
  if (!s) return;
  reference_.remove(s);
  release_.remove(s);
  output_.remove(s);
  in_use_.remove(s);
  s->queued = 0;
  free_.append(s);
}

// Waits only while the status is E_PENDING; another failure code ends the wait and is left for the
// next accelerator call to report. The first 16 polls just yield, later ones sleep 1 ms.
bool CDxvaApi::wait_idle(uint32_t type, uint32_t index) {
  const int64_t start = win::clock().now();
  for (int polls = 0; accel_->QueryRenderStatus(type, index) == E_PENDING; ++polls) {
    if (ElapsedMs(start) > kBusyBufferMs) return false;
    Sleep(polls < 16 ? 0 : 1);
  }
  return true;
}

// Leaves current_ null unless the picture really starts, so macroblock calls after a failed or
// skipped start return E_FAIL. S_PICTURE_SKIPPED is a success code, so FAILED() does not detect
// it.
HRESULT CDxvaApi::BeginPicture(const Mpeg2PictureDesc* pic, int32_t time_valid, uint32_t time_low, uint32_t time_high) {
  current_ = nullptr;
  if (!pic || !accel_ || pp_count_ <= 0 || pair_count_ <= 0 || !packer_) return E_FAIL;
  const int t = pic->picture_coding_type;
  if (t < 1 || t > 3) return E_FAIL;
  const bool field = pic->picture_structure != 3;
  if (field && pic->second_field && first_field_) return begin_second_field(pic);
  // A first field whose second never came is dropped.
  if (first_field_) {
    give_back(first_field_);
    first_field_ = nullptr;
  }
  // Type 3 (B) predicts from two references and type 2 (P) from one.
  if ((t == 3 && reference_.count() < 2) || (t == 2 && reference_.count() < 1)) return S_PICTURE_SKIPPED;
  // Makes room before a new reference is decoded. A type 3 picture adds none, so it evicts none.
  if (t != 3 && reference_.count() >= kMaxReferences) {
    DxvaSurface* old = reference_.take();
    output_.remove(old);
    in_use_.remove(old);
    old->queued = 0;
    free_.append(old);
  }
  // Finished B surfaces become reusable here even if still in output_, so the caller has to fetch
  // pictures before beginning the next one.
  while (DxvaSurface* s = release_.take()) {
    in_use_.remove(s);
    output_.remove(s);
    free_.append(s);
  }
  if (!invariant()) return E_FAIL;
  DxvaSurface* s = free_.take();
  if (!s) return E_FAIL;

  if (FAILED(begin_frame(s))) {
    // The surface is not in in_use_ yet, so appending it to free_ is enough.
    free_.append(s);
    return E_FAIL;
  }
  s->type = t;
  s->time_valid = time_valid;
  s->time_low = time_low;
  s->time_high = time_high;
  s->progressive_frame = pic->progressive_frame;
  s->top_field_first = pic->top_field_first;
  s->repeat_first_field = pic->repeat_first_field;
  s->queued = 0;

  // From here on the accelerator has an open frame, which must be ended before the surface is
  // freed.
  auto fail = [&] {
    accel_->EndFrame(static_cast<uint32_t>(s->index));
    free_.append(s);
    return E_FAIL;
  };
  const HRESULT hr = picture_parameters(s, pic);
  if (FAILED(hr)) return fail();
  in_use_.append(s);
  current_ = s;
  current_first_field_ = field;
  current_second_field_ = false;
  return hr;
}

// The second field of a frame goes on the first field's surface with the frame's references.
HRESULT CDxvaApi::begin_second_field(const Mpeg2PictureDesc* pic) {
  // Cleared first, so that no failure path leaves first_field_ pointing at a freed surface.
  DxvaSurface* s = first_field_;
  first_field_ = nullptr;
  // Type 2 is not checked: it may follow a type 1 first field while reference_ is empty, as a
  // frame enters reference_ only after both fields.
  if (pic->picture_coding_type == 3 && reference_.count() < 2) {
    give_back(s);
    return S_PICTURE_SKIPPED;
  }
  if (FAILED(begin_frame(s))) {
    // Unlike a fresh surface, this one is already in in_use_, so it needs give_back.
    give_back(s);
    return E_FAIL;
  }
  const HRESULT hr = picture_parameters(s, pic);
  if (FAILED(hr)) {
    accel_->EndFrame(static_cast<uint32_t>(s->index));
    give_back(s);
    return E_FAIL;
  }
  current_ = s;
  current_first_field_ = false;
  current_second_field_ = true;
  return hr;
}

// Writes and executes the picture parameters of `s`; the pairs start empty.
HRESULT CDxvaApi::picture_parameters(DxvaSurface* s, const Mpeg2PictureDesc* pic) {
  const int t = pic->picture_coding_type;
  auto fail = [] { return E_FAIL; };
  dxva::PictureParameters pp;
  pp.decoded = static_cast<uint16_t>(s->index);
  const DxvaSurface* newest = reference_.back();
  const DxvaSurface* older = reference_.count() >= 2 ? reference_.at(reference_.count() - 2) : nullptr;
  // With surface 3 as the older reference and 5 as the newest, a P picture predicts forward from
  // 5; a B picture uses 3 forward and 5 backward.
  if (t == 2 && newest) pp.forward = static_cast<uint16_t>(newest->index);
  if (t == 3 && older && newest) {
    pp.forward = static_cast<uint16_t>(older->index);
    pp.backward = static_cast<uint16_t>(newest->index);
  }
  // Sizes are stored less one: 1920 pixels are 120 macroblocks, written as 119.
  pp.width_mb_minus1 = static_cast<uint16_t>(pic->width_mb - 1);
  pp.height_mb_minus1 = static_cast<uint16_t>(pic->height_mb - 1);
  pp.structure = static_cast<uint8_t>(pic->picture_structure);
  pp.second_field = pic->second_field ? 1 : 0;
  pp.intra = t == 1;
  pp.backward_prediction = t == 3;
  pp.chroma_format = 1;
  pp.scan_fixed = 1;
  // state() makes the same choice for each macroblock, so picture and macroblock records agree on
  // the scan.
  pp.scan_method = pack_config_.host_inverse_scan ? 3 : static_cast<uint8_t>(pic->scan & 1);
  pp.spatial_resid8 = (t == 1 && config_.flags[DecodeConfig::ResidDiffHost] == 1) || pack_config_.spatial_resid8;
  pp.bitstream_fcodes = 0xFFFF;
  auto bytes = pp.serialize();
  bytes[2] = bytes[3] = 0;  // no deblocked picture

  const auto index = static_cast<uint32_t>(pp_pos_);
  // The accelerator may still be reading this buffer from an earlier round.
  if (!wait_idle(dxva::kBufferPictureParameters, index)) return fail();
  std::span<uint8_t> mem;
  if (accel_->GetBuffer(dxva::kBufferPictureParameters, index, &mem) != S_OK || mem.size() < bytes.size())
    return fail();
  std::copy(bytes.begin(), bytes.end(), mem.begin());
  // The buffer is handed back before Execute refers to it.
  if (FAILED(accel_->ReleaseBuffer(dxva::kBufferPictureParameters, index))) return fail();
  uint8_t desc[dxva::BufferDescription::kSize];
  dxva::BufferDescription{dxva::kBufferPictureParameters, index, 0, static_cast<uint32_t>(bytes.size()), 0, 0}.write(desc);
  const dxva::BufferInfo info{dxva::kBufferPictureParameters, index, 0, static_cast<uint32_t>(bytes.size())};
  uint8_t status[4] = {};
  HRESULT hr;
  // An exception becomes a failure code, so the callers still end the frame and recover the
  // surface.
  try {
    hr = accel_->Execute(dxva::kExecutePictureDecoding, desc, status, std::span<const dxva::BufferInfo>(&info, 1));
  } catch (...) {
    hr = E_FAIL;
  }
  if (FAILED(hr)) return fail();
  // Drops pairs still locked and the packer's records of them, so nothing from an earlier picture
  // is executed with this one.
  for (int i = 0; i < pair_count_; ++i) release_pair(i);
  packer_->ResetBufferRecords();
  return hr;
}

// The picture is kept only if keep is exactly 1 and both the flush and EndFrame succeed. Otherwise
// the surface is freed and the result is E_FAIL, even when the caller asked for the drop.
HRESULT CDxvaApi::EndPicture(int32_t keep) {
  if (!current_ || !packer_) return E_FAIL;
  DxvaSurface* s = current_;
  current_ = nullptr;
  // A failed flush does not return early, because the open frame must still be ended.
  if (keep && FAILED(packer_->FlushBufferPairs())) keep = 0;
  for (int i = 0; i < pair_count_; ++i) release_pair(i);
  packer_->ResetBufferRecords();
  // Rotates the parameter buffers, 0, 1, 2, 0 with three of them, so the next picture need not
  // wait for the one just used.
  pp_pos_ = (pp_pos_ + 1) % pp_count_;
  const int64_t start = win::clock().now();
  HRESULT hr;
  while ((hr = accel_->EndFrame(static_cast<uint32_t>(s->index))) != S_OK) {
    // The frame was never begun on the accelerator's side (or it gave up): no retry helps.
    if (hr == E_INVALIDARG || ElapsedMs(start) > kEndFrameMs) break;
    Sleep(0);
  }
  if (hr != S_OK || keep != 1) {
    give_back(s);
    return E_FAIL;
  }
  // A first field waits for its second; the frame is queued once both are decoded.
  if (current_first_field_) {
    first_field_ = s;
    return S_OK;
  }
  if (s->type == 3) {
    // A B picture is shown at once and predicts nothing, so it is also marked for reuse at the
    // next BeginPicture.
    output_.append(s);
    release_.append(s);
    s->queued = 1;
    return S_OK;
  }
  // A reference picture goes out when the next one has been decoded; the first one after a
  // reset goes out at once, and only once.
  DxvaSurface* previous = reference_.back();
  reference_.append(s);
  // For the decoding order I0 P3 B1 B2 P6, I0 goes out at its own end, B1 and B2 at theirs, and P3
  // when P6 ends, which gives I0 B1 B2 P3.
  if (previous && !previous->queued) {
    output_.append(previous);
    previous->queued = 1;
  }
  if (!previous) {
    output_.append(s);
    s->queued = 1;
  }
  return S_OK;
}

// Locks the pair on first use. An empty span means a bad index or a failed lock.
std::span<uint8_t> CDxvaApi::buffer(uint32_t type, int index) {
  if (index < 0 || index >= pair_count_) return {};
  Pair& p = pairs_[static_cast<size_t>(index)];
  if (!p.locked && FAILED(lock_pair(index))) return {};
  return type == dxva::kBufferMacroblockControl ? p.control : p.residual;
}

// Locks both halves or neither: if the residual half fails, the control half is given back and
// locked stays false.
HRESULT CDxvaApi::lock_pair(int index) {
  Pair& p = pairs_[static_cast<size_t>(index)];
  const auto i = static_cast<uint32_t>(index);
  if (!wait_idle(dxva::kBufferMacroblockControl, i)) return E_FAIL;
  HRESULT hr = accel_->GetBuffer(dxva::kBufferMacroblockControl, i, &p.control);
  if (hr != S_OK || p.control.empty()) return FAILED(hr) ? hr : E_FAIL;
  if (!wait_idle(dxva::kBufferResidual, i)) {
    accel_->ReleaseBuffer(dxva::kBufferMacroblockControl, i);
    return E_FAIL;
  }
  hr = accel_->GetBuffer(dxva::kBufferResidual, i, &p.residual);
  if (hr != S_OK || p.residual.empty()) {
    accel_->ReleaseBuffer(dxva::kBufferMacroblockControl, i);
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The room the configuration says these buffers have, not more.
  p.control = p.control.first(std::min<size_t>(p.control.size(), buffer_info_[dxva::kBufferMacroblockControl].bytes_to_allocate));
  p.residual = p.residual.first(std::min<size_t>(p.residual.size(), buffer_info_[dxva::kBufferResidual].bytes_to_allocate));
  p.locked = true;
  return S_OK;
}

// Does nothing for an unlocked pair or a bad index, so callers can loop over the pairs freely.
// Clearing the record also drops the spans, whose memory is no longer ours.
void CDxvaApi::release_pair(int index) {
  if (index < 0 || index >= static_cast<int>(pairs_.size())) return;
  Pair& p = pairs_[static_cast<size_t>(index)];
  if (!p.locked) return;
  accel_->ReleaseBuffer(dxva::kBufferMacroblockControl, static_cast<uint32_t>(index));
  accel_->ReleaseBuffer(dxva::kBufferResidual, static_cast<uint32_t>(index));
  p = Pair{};
}

// Spans obtained before this call are stale afterwards.
HRESULT CDxvaApi::relock(int index) {
  release_pair(index);
  return lock_pair(index);
}

HRESULT CDxvaApi::query_render_status(uint32_t type, int index) {
  return accel_->QueryRenderStatus(type, static_cast<uint32_t>(index));
}

// A control entry releases its whole pair, so residual entries need no handling of their own.
HRESULT CDxvaApi::execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                          std::span<const dxva::BufferInfo> buffers) {
  // The buffers go back to the accelerator before it reads them.
  for (const auto& b : buffers)
    if (b.type == dxva::kBufferMacroblockControl) release_pair(static_cast<int>(b.index));
  return accel_->Execute(function, in, out, buffers);
}

HRESULT CDxvaApi::BeginMacroblock() {
  if (!packer_ || !current_) return E_FAIL;
  // Blocks that are not added for this macroblock must count as zero in state().
  std::memset(counts_, 0, sizeof counts_);
  return packer_->ReserveMbSpace(dxvakit::Packer::kControlReserve, packer_->residual_reserve());
}

// Reads counts_, so it must run after the macroblock's blocks have been added.
dxvakit::MbState CDxvaApi::state(const Mpeg2MbDesc& mb) const {
  dxvakit::MbState s;
  s.address = mb.address;
  s.type = mb.type;
  s.motion_type = mb.motion_type;
  s.dct_type = mb.dct_type;
  CopyMotion(mb.field_select, mb.mv, mb.dmv, s.field_select, s.vectors, s.dual_prime);
  // A skipped macroblock has no coded blocks, whatever cbp still holds.
  s.cbp = mb.skipped ? 0 : mb.cbp;
  std::copy(std::begin(counts_), std::end(counts_), s.coef_count);
  s.scan_method = pack_config_.host_inverse_scan ? 3 : (mb.scan & 1);
  s.intra_picture = mb.intra_picture != 0;
  return s;
}

// Refreshes just intra_picture in a shared record instead of building a full state per block; the
// next call overwrites it.
const dxvakit::MbState& CDxvaApi::block_state(const Mpeg2MbDesc& mb) {
  block_state_.intra_picture = mb.intra_picture != 0;
  return block_state_;
}

HRESULT CDxvaApi::AddIntraBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) {
  if (!packer_ || !current_ || !mb || !coefs || block < 0 || block > 5 || count < 1 || count > 64) return E_FAIL;
  // Remembered until the macroblock's control record is written.
  counts_[block] = count;
  // The cast relies on both BlockCoef types having the same layout.
  packer_->PackIntraBlock(reinterpret_cast<const dxvakit::BlockCoef*>(coefs), count, block_state(*mb));
  return S_OK;
}

HRESULT CDxvaApi::AddInterBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) {
  if (!packer_ || !current_ || !mb || !coefs || block < 0 || block > 5 || count < 1 || count > 64) return E_FAIL;
  counts_[block] = count;
  packer_->PackInterBlock(reinterpret_cast<const dxvakit::BlockCoef*>(coefs), count, block_state(*mb));
  return S_OK;
}

// Call it after the macroblock's AddIntraBlock calls, whose counts go into the control record.
HRESULT CDxvaApi::AddIntraMacroblock(Mpeg2MbDesc* mb) {
  if (!packer_ || !current_ || !mb) return E_FAIL;
  packer_->WriteIntraMbControl(state(*mb));
  return S_OK;
}

HRESULT CDxvaApi::AddInterMacroblock(Mpeg2MbDesc* mb) {
  if (!packer_ || !current_ || !mb) return E_FAIL;
  dxvakit::MbState s = state(*mb);
  if (mb->skipped)
    packer_->WriteSkippedMbControl(s);
  else
    packer_->WriteInterMbControl(s);
  return S_OK;
}

// Nothing is left to write, as the Add...Macroblock call has already written the control record.
HRESULT CDxvaApi::EndMacroblock() { return current_ ? S_OK : E_FAIL; }

// At the end of the stream no later reference pushes the last one out, so it is queued here. The
// queued flag makes a second call return false.
bool CDxvaApi::QueueLastReference() {
  DxvaSurface* last = reference_.back();
  if (!last || last->queued) return false;
  output_.append(last);
  last->queued = 1;
  return true;
}

// An empty queue gives E_FAIL, which ends a caller's fetch loop. The surface leaves output_ alone
// and stays in in_use_, so its content lasts until a later BeginPicture or Reset frees it.
HRESULT CDxvaApi::GetOutputPicture(DecodedPicture* out) {
  if (!out || output_.empty()) return E_FAIL;
  DxvaSurface* s = output_.take();
  out->type = s->type;
  out->progressive = s->progressive_frame;
  out->field_flag = s->top_field_first;
  out->repeat_first_field = s->repeat_first_field;
  out->surface_index = s->index;
  out->syncpoint = s->time_valid;
  // Joined as unsigned halves: high 1 and low 2 give 4294967298.
  out->timestamp = static_cast<int64_t>(static_cast<uint64_t>(s->time_high) << 32 | s->time_low);
  return S_OK;
}

HRESULT CDxvaApi::Control(int32_t) { return S_OK; }

}  // namespace vantra::mpeg2dxva
