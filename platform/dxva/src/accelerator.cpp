/*
 * Software decoder behind a DXVA-style interface: it owns the surfaces and the buffers a client
 * fills, and decodes into the surfaces on request. A configuration must be locked through Execute
 * before BeginFrame succeeds; pictures are then decoded between BeginFrame and EndFrame on the
 * same surface. MPEG-2 macroblock buffers run inside Execute or are queued for a worker thread,
 * while H.264 slices are only gathered there and decoded in EndFrame. The job queue, the stop flag
 * and the frame's result are shared with the worker under one mutex, and one condition variable
 * signals their changes.
 */
#include "dxva/accelerator.h"

#include <algorithm>
#include <cstring>

#include "h264_engine.h"
#include "vantra/bits.h"
#include "win/clock.h"

namespace vantra::dxva {

namespace {

// Little-endian whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each row is a complete set of configuration flags. Queries are compared with a row as a whole,
// so one differing byte is enough for no match.
constexpr uint8_t kRows[9][12] = {
    {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0},
    {0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1},
};

// Stands in when a picture comes without a matrix buffer. In H.264 a weight of 16 is the neutral
// one, so every coefficient is scaled alike.
QmatrixH264 FlatQmatrix() {
  QmatrixH264 q;
  for (auto& l : q.list4x4) l.fill(16);
  for (auto& l : q.list8x8) l.fill(16);
  return q;
}

}  // namespace

// The fields take the first 24 bytes in the order read() expects; the memset keeps whatever
// follows, up to kSize, at zero.
void BufferDescription::write(uint8_t* dst) const {
  std::memset(dst, 0, kSize);
  const uint32_t v[6] = {type, index, offset, size, first_mb, mb_count};
  for (int i = 0; i < 6; ++i) put32(dst + 4 * i, v[i]);
}

// Looks at the first kSize bytes only, so callers may pass the whole rest of a list. Short input
// leaves `out` untouched.
bool BufferDescription::read(std::span<const uint8_t> src, BufferDescription& out) {
  ByteReader r(src);
  if (!r.has(kSize)) return false;
  out.type = r.u32le();
  out.index = r.u32le();
  out.offset = r.u32le();
  out.size = r.u32le();
  out.first_mb = r.u32le();
  out.mb_count = r.u32le();
  return r.ok();
}

std::array<uint8_t, DecodeConfig::kSize> DecodeConfig::serialize() const {
  std::array<uint8_t, kSize> b{};
  put32(b.data(), function);
  std::copy(flags.begin(), flags.end(), b.begin() + 64);
  return b;
}

bool DecodeConfig::parse(std::span<const uint8_t> data, DecodeConfig& out) {
  ByteReader r(data);
  if (!r.has(kSize)) return false;
  out.function = r.u32le();
  // The function takes 4 bytes and 60 are skipped, which lands on offset 64, where serialize()
  // puts the flags.
  r.skip(60);
  return r.copy(out.flags.data(), out.flags.size());
}

// A row outside 0..8 is no error here: it yields all-zero flags, so callers that must not offer
// such a set have to check the number themselves.
std::array<uint8_t, 12> Mpeg2ConfigRow(int row) {
  std::array<uint8_t, 12> f{};
  if (row >= 0 && row < 9) std::copy(std::begin(kRows[row]), std::end(kRows[row]), f.begin());
  return f;
}

// The one flag set configure() accepts for H.264, and the one it proposes when a probe asks for
// something else.
std::array<uint8_t, 12> H264ConfigRow() {
  std::array<uint8_t, 12> f{};
  f[DecodeConfig::BitstreamRaw] = 2;
  f[DecodeConfig::ResidDiffAccelerator] = 1;
  f[DecodeConfig::HostInverseScan] = 1;
  f[DecodeConfig::SpecificIDCT] = 2;
  return f;
}

// Unusable settings are adjusted, not refused: an invalid size becomes 16x16, and 100 surfaces
// become 32. Callers that need to know what they got must read the settings back.
Accelerator::Accelerator(AcceleratorSettings settings) : settings_(std::move(settings)) {
  if (!Surface::valid_size(settings_.width, settings_.height)) settings_.width = settings_.height = 16;
  settings_.surfaces = std::clamp(settings_.surfaces, 1, 32);
  settings_.pairs = std::clamp(settings_.pairs, 1, 64);
  surfaces_.assign(static_cast<size_t>(settings_.surfaces), Surface(settings_.format, settings_.width, settings_.height));
  const bool h264 = settings_.codec == AcceleratorCodec::H264;
  picture_.assign(h264 ? PicParamsH264::kSize : PictureParameters::kSize, 0);
  if (h264) {
    qmatrix_.assign(QmatrixH264::kSize, 0);
    h264_ = std::make_unique<H264Engine>();
    settings_.worker = false;  // H.264 pictures are decoded at EndFrame
  }
  control_.assign(static_cast<size_t>(settings_.pairs), std::vector<uint8_t>(settings_.control_bytes));
  residual_.assign(static_cast<size_t>(settings_.pairs), std::vector<uint8_t>(settings_.residual_bytes));
  // Started last, because the thread uses the surfaces and buffers set up above.
  if (settings_.worker) worker_ = std::thread([this] { run_worker(); });
}

// A job already running is finished before the join returns; those still queued behind it are
// dropped. The join has to precede the destruction of the buffers the worker reads.
Accelerator::~Accelerator() {
  {
    // Setting the flag under the mutex keeps the worker from testing it, missing the notification
    // and then sleeping on.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Accelerator::run_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    win::clock().wait_for_ms(cv_, lock, INFINITE, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    // The job is copied but stays at the head of the queue while it runs, so busy() still reports
    // its buffers and EndFrame goes on waiting for it.
    Job job = jobs_.front();
    lock.unlock();
    // The buffers and the surfaces are left alone by the decoder while the job is queued.
    Executor ex(surfaces_, job.config);
    auto& c = control_[job.control.index];
    auto& r = residual_[job.residual.index];
    HRESULT hr = ex.execute(job.pp, std::span<const uint8_t>(c.data() + job.control.offset, job.control.size),
                            std::span<const uint8_t>(r.data() + job.residual.offset, job.residual.size),
                            job.control.mb_count);
    lock.lock();
    // The first failure of a frame is kept; later ones do not replace it.
    if (FAILED(hr) && frame_result_ == S_OK) frame_result_ = hr;
    jobs_.pop_front();
    cv_.notify_all();
  }
}

// A buffer counts as busy from the moment its job is queued until it has been executed. Without a
// worker the queue stays empty and nothing is busy.
bool Accelerator::busy(uint32_t type, uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& j : jobs_)
    if ((j.control.type == type && j.control.index == index) || (j.residual.type == type && j.residual.index == index))
      return true;
  return false;
}

// Maps a type and index to storage, or null for a pair that names none. H.264 reuses the two
// macroblock sets: slice control lives in control_, the bitstream in residual_.
std::vector<uint8_t>* Accelerator::buffer(uint32_t type, uint32_t index) {
  if (type == kBufferPictureParameters) return index == 0 ? &picture_ : nullptr;
  uint32_t control = kBufferMacroblockControl, data = kBufferResidual;
  if (settings_.codec == AcceleratorCodec::H264) {
    if (type == kBufferQmatrix) return index == 0 ? &qmatrix_ : nullptr;
    control = kBufferSliceControl;
    data = kBufferBitstream;
  }
  auto& set = type == control ? control_ : residual_;
  // Any type other than control has selected residual_ above, so unknown types must be turned away
  // here.
  if ((type != control && type != data) || index >= set.size()) return nullptr;
  return &set[index];
}

// Parameters, matrices and slices do not carry over from one picture to the next; each bracket has
// to send its own.
HRESULT Accelerator::BeginFrame(uint32_t surface) {
  if (surface >= surfaces_.size() || !locked_) return E_INVALIDARG;
  frame_ = surface;
  params_.reset();
  h264_params_.reset();
  h264_qmatrix_.reset();
  pending_slices_.clear();
  h264_slices_.clear();
  return S_OK;
}

HRESULT Accelerator::EndFrame(uint32_t surface) {
  if (!frame_ || *frame_ != surface) return E_INVALIDARG;
  frame_.reset();
  params_.reset();
  if (h264_) {
    // A bracket without slices leaves the surface as it was.
    if (h264_slices_.empty()) return S_OK;
    if (!h264_params_) return E_INVALIDARG;
    const HRESULT hr = h264_->decode(surfaces_, *h264_params_, h264_qmatrix_.value_or(FlatQmatrix()), h264_slices_);
    h264_slices_.clear();
    return hr;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!win::clock().wait_for_ms(cv_, lock, kEndFrameWaitMs, [&] { return jobs_.empty(); })) return E_FAIL;
  const HRESULT hr = frame_result_;
  // Reset once reported, so that one frame's failure does not show up in the next.
  frame_result_ = S_OK;
  return hr;
}

// Hands out a view of the accelerator's own storage, not a copy. E_PENDING keeps the client from
// overwriting data a queued job has yet to read.
HRESULT Accelerator::GetBuffer(uint32_t type, uint32_t index, std::span<uint8_t>* out) {
  auto* b = buffer(type, index);
  if (!b || !out) return E_INVALIDARG;
  if (busy(type, index)) return E_PENDING;
  *out = *b;
  return S_OK;
}

HRESULT Accelerator::ReleaseBuffer(uint32_t type, uint32_t index) { return buffer(type, index) ? S_OK : E_INVALIDARG; }

HRESULT Accelerator::QueryRenderStatus(uint32_t type, uint32_t index) {
  if (!buffer(type, index)) return E_INVALIDARG;
  return busy(type, index) ? E_PENDING : S_OK;
}

HRESULT Accelerator::Execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                             std::span<const BufferInfo> buffers) {
  if (function == kProbeQuery || function == kLockQuery) return configure(function, in, out);
  if (function != kExecutePictureDecoding) return E_INVALIDARG;
  // The buffer list must agree with the descriptions it accompanies.
  if (buffers.size() * BufferDescription::kSize != in.size()) return E_INVALIDARG;
  HRESULT hr = decode(in);
  // The status word is 0 for success and 1 for failure, written only if there is room for it; the
  // HRESULT is returned either way.
  if (out.size() >= 4) put32(out.data(), SUCCEEDED(hr) ? 0 : 1);
  return hr;
}

// Answers a probe or locks a configuration. Only an accepted lock changes locked_. A refused probe
// returns E_FAIL yet still fills `out` with a proposal, the first accepted row for MPEG-2, unless
// there are no rows to propose.
HRESULT Accelerator::configure(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out) {
  DecodeConfig q;
  if (!DecodeConfig::parse(in, q) || out.size() < DecodeConfig::kSize) return E_INVALIDARG;
  const auto& rows = settings_.accepted_rows;
  const bool h264 = settings_.codec == AcceleratorCodec::H264;
  const bool accepted = h264 ? q.flags == H264ConfigRow()
                             : std::any_of(rows.begin(), rows.end(), [&](int r) { return Mpeg2ConfigRow(r) == q.flags; });
  if (function == kLockQuery) {
    if (!accepted) return E_FAIL;
    locked_ = q;
    auto reply = q.serialize();
    std::copy(reply.begin(), reply.end(), out.begin());
    return S_OK;
  }
  DecodeConfig reply = q;
  reply.function = kProbeAccepted;
  if (!accepted) {
    if (!h264 && rows.empty()) return E_FAIL;
    reply.function = kProbeAlternative;
    reply.flags = h264 ? H264ConfigRow() : Mpeg2ConfigRow(rows.front());
  }
  auto bytes = reply.serialize();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return accepted ? S_OK : E_FAIL;
}

ExecutorConfig Accelerator::ex_config() const {
  const auto& f = locked_->flags;
  return ExecutorConfig{f[DecodeConfig::IntraResidUnsigned] != 0, f[DecodeConfig::FourGroupedCoefs] != 0};
}

bool Accelerator::described(std::span<const uint8_t> in, size_t i, BufferDescription& d, std::span<const uint8_t>& data) {
  if (!BufferDescription::read(in.subspan(i * BufferDescription::kSize), d)) return false;
  auto* b = buffer(d.type, d.index);
  // Testing the offset first keeps the subtraction from wrapping. In a buffer of 100 bytes, offset
  // 90 with size 20 fails because 20 > 10.
  if (!b || d.offset > b->size() || d.size > b->size() - d.offset) return false;
  data = std::span<const uint8_t>(b->data() + d.offset, d.size);
  return true;
}

HRESULT Accelerator::decode_h264(std::span<const uint8_t> in) {
  const size_t n = in.size() / BufferDescription::kSize;
  for (size_t i = 0; i < n; ++i) {
    BufferDescription d;
    std::span<const uint8_t> data;
    if (!described(in, i, d, data)) return E_INVALIDARG;
    if (d.type == kBufferPictureParameters) {
      PicParamsH264 pp;
      // Only the low seven bits name the surface: 0x83 matches surface 3.
      if (!PicParamsH264::parse(data, pp) || (pp.curr_pic & 0x7Fu) != *frame_) return E_INVALIDARG;
      h264_params_ = pp;
    } else if (d.type == kBufferQmatrix) {
      QmatrixH264 qm;
      if (!QmatrixH264::parse(data, qm)) return E_INVALIDARG;
      h264_qmatrix_ = qm;
    } else if (d.type == kBufferSliceControl) {
      // Whole entries only, so that every read in the loop below has its full size.
      if (d.size == 0 || d.size % SliceShort::kSize != 0) return E_INVALIDARG;
      pending_slices_.clear();
      for (size_t o = 0; o < d.size; o += SliceShort::kSize) {
        SliceShort sc;
        SliceShort::read(data.subspan(o), sc);
        pending_slices_.push_back(sc);
      }
    } else {
      // Bitstream: each slice of the control entries before it must lie inside and start
      // with a start code.
      if (pending_slices_.empty()) return E_INVALIDARG;
      for (const auto& sc : pending_slices_) {
        // The bounds come before the start code bytes on purpose: short-circuiting keeps those
        // reads inside the data.
        if (sc.location > data.size() || sc.bytes > data.size() - sc.location || sc.bytes < 4 ||
            data[sc.location] != 0 || data[sc.location + 1] != 0 || data[sc.location + 2] != 1 ||
            h264_slices_.size() + sc.bytes > kMaxPictureBytes)
          return E_INVALIDARG;
      }
      // Appended only after all pending slices have passed. Slices of several Execute calls end up
      // back to back, ready for EndFrame.
      for (const auto& sc : pending_slices_)
        h264_slices_.insert(h264_slices_.end(), data.begin() + sc.location, data.begin() + sc.location + sc.bytes);
      pending_slices_.clear();
    }
  }
  return S_OK;
}

HRESULT Accelerator::decode(std::span<const uint8_t> in) {
  if (!frame_ || !locked_) return E_UNEXPECTED;
  if (h264_) return decode_h264(in);
  Executor ex(surfaces_, ex_config());
  const size_t n = in.size() / BufferDescription::kSize;
  for (size_t i = 0; i < n; ++i) {
    BufferDescription d;
    std::span<const uint8_t> data;
    if (!described(in, i, d, data)) return E_INVALIDARG;
    if (d.type == kBufferPictureParameters) {
      PictureParameters pp;
      if (!PictureParameters::parse(data, pp) || pp.decoded != *frame_) return E_INVALIDARG;
      params_ = pp;
      continue;
    }
    // Control buffers come with their residual buffer next.
    BufferDescription r;
    // The test for a following description must precede the read of it. Parameters have to come
    // earlier in the same bracket, though not necessarily in the same call.
    if (d.type != kBufferMacroblockControl || !params_ || i + 1 >= n ||
        !BufferDescription::read(in.subspan((i + 1) * BufferDescription::kSize), r) || r.type != kBufferResidual)
      return E_INVALIDARG;
    auto* rb = buffer(r.type, r.index);
    if (!rb || r.offset > rb->size() || r.size > rb->size() - r.offset) return E_INVALIDARG;
    if (worker_.joinable()) {
      if (busy(d.type, d.index) || busy(r.type, r.index)) return E_PENDING;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The job carries its own copy of the parameters, so a later parameter buffer does not
        // affect work already queued.
        jobs_.push_back(Job{*params_, ex_config(), d, r});
      }
      cv_.notify_all();
      // Steps over the residual description, which was consumed together with its control buffer.
      ++i;
      continue;
    }
    HRESULT hr = ex.execute(*params_, data, std::span<const uint8_t>(rb->data() + r.offset, r.size), d.mb_count);
    if (FAILED(hr)) return hr;
    ++i;
  }
  return S_OK;
}

}  // namespace vantra::dxva
