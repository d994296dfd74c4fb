/*
 * Takes stream samples in on the streaming thread and decodes them on a worker thread, with ring_
 * between the two. The pins hand their calls to the filter: Receive cuts samples into pieces for
 * the ring, and ReadRing takes them out again into work_ for decoding. Connecting the input starts
 * the worker and breaking the connection joins it. The flags state_, flushing_ and stop_request_
 * decide who may go on. A change that must end a wait is followed by WakeAll, since a sleeping
 * thread tests the flags only when woken.
 */
#include "overlaybase/filter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dshow/guids.h"
#include "vantra/bits.h"

namespace vantra::overlay {

// ---- COverlayInputPin ----

COverlayInputPin::COverlayInputPin(COverlayDecoderFilter* filter, HRESULT* phr)
    : CBaseInputPin("Overlay input", filter, filter->StateLock(), phr, u"In"), filter_(filter) {}

HRESULT COverlayInputPin::CheckMediaType(const CMediaType* mt) { return filter_->CheckInputType(mt); }

HRESULT COverlayInputPin::SetMediaType(const CMediaType* mt) {
  filter_->SetInputType(mt);
  return CBaseInputPin::SetMediaType(mt);
}

HRESULT COverlayInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (FAILED(hr)) return hr;
  // A decoder that could not be set up fails the connection instead of accepting a pin that
  // can never decode.
  return filter_->InitialiseDecoder();
}

// The worker is joined and the decoder destroyed before the base class undoes the connection.
HRESULT COverlayInputPin::BreakConnect() {
  filter_->Teardown();
  return CBaseInputPin::BreakConnect();
}

HRESULT COverlayInputPin::Receive(IMediaSample* pSample) { return filter_->PinReceive(pSample); }

HRESULT COverlayInputPin::EndOfStream() { return filter_->EndOfStreamIn(); }

HRESULT COverlayInputPin::BeginFlush() { return filter_->BeginFlushIn(); }

HRESULT COverlayInputPin::EndFlush() { return filter_->EndFlushIn(); }

HRESULT COverlayInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBaseInputPin::NewSegment(tStart, tStop, dRate);
  COverlayOutputPin* out = filter_->OutPin();
  if (out && out->IsConnected()) return out->DeliverNewSegment(tStart, tStop, dRate);
  return S_OK;
}

// ---- COverlayOutputPin ----

COverlayOutputPin::COverlayOutputPin(COverlayDecoderFilter* filter, HRESULT* phr)
    : CBaseOutputPin("Overlay output", filter, filter->StateLock(), phr, u"Out"), filter_(filter) {}

COverlayOutputPin::~COverlayOutputPin() { delete position_; }

HRESULT COverlayOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // The seeking object is made on the first request and kept; it passes position calls upstream by
  // way of the input pin.
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    if (!position_) {
      HRESULT hr = S_OK;
      position_ = new (std::nothrow) CPosPassThru("Overlay position", static_cast<IPin*>(this), &hr, filter_->InPin());
      if (!position_) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        // Clearing the pointer lets a later query try again instead of using an object that failed
        // to construct.
        delete position_;
        position_ = nullptr;
        return hr;
      }
    }
    return position_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT COverlayOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Video && mt->formattype == FORMAT_VideoInfo2 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT COverlayOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  COverlayInputPin* in = filter_->InPin();
  // Only position 0 has a type, and only while the input is connected.
  if (iPosition > 0 || !in || !in->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  return filter_->FillOutputType(pMediaType, filter_->OutputWidth(), filter_->OutputHeight());
}

HRESULT COverlayOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  if (!pAlloc || !pProps) return E_POINTER;
  LONG size = filter_->OutputBufferSize();
  // Without a size from the filter, the agreed media type's sample size is used.
  if (size <= 0) size = static_cast<LONG>(m_mt.GetSampleSize());
  ALLOCATOR_PROPERTIES want{1, size, 1, 0}, got{};
  HRESULT hr = pAlloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked, so the result is checked too.
  return got.cBuffers >= 1 && got.cbBuffer >= size ? S_OK : E_INVALIDARG;
}

// ---- COverlayDecoderFilter ----

COverlayDecoderFilter::COverlayDecoderFilter(const char* name, IUnknown* outer, REFCLSID clsid, const Config& config)
    : CBaseFilter(name, outer, &filter_lock_, clsid), config_(config) {
  width_ = config.width;
  height_ = config.height;
}

COverlayDecoderFilter::~COverlayDecoderFilter() {
  // The derived filter has torn its decoder down already (FinalRelease); a worker still
  // running here would call into a half-destroyed object.
  stop_request_ = true;
  WakeAll();
  if (worker_.joinable()) worker_.join();
}

COverlayInputPin* COverlayDecoderFilter::InPin() {
  GetPin(0);
  return in_.get();
}

COverlayOutputPin* COverlayDecoderFilter::OutPin() {
  GetPin(1);
  return out_.get();
}

// Pins are created on first use, both or neither: if the output pin fails, the input pin is
// dropped as well. So a set in_ means that out_ is set, and a failed call can be repeated.
CBasePin* COverlayDecoderFilter::GetPin(int n) {
  CAutoLock l(&filter_lock_);
  if (!in_) {
    HRESULT hr = S_OK;
    in_.reset(new (std::nothrow) COverlayInputPin(this, &hr));
    if (!in_ || FAILED(hr)) {
      in_.reset();
      return nullptr;
    }
    out_.reset(new (std::nothrow) COverlayOutputPin(this, &hr));
    if (!out_ || FAILED(hr)) {
      out_.reset();
      in_.reset();
      return nullptr;
    }
  }
  if (n == 0) return in_.get();
  if (n == 1) return out_.get();
  return nullptr;
}

HRESULT COverlayDecoderFilter::CheckInputType(const CMediaType* mt) const {
  if (!mt) return E_POINTER;
  if (mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO) {
    // A subtitle filter takes this stream type only without a format block; other configurations
    // take it with whatever format. A refusal here falls through to the tests below.
    if (!config_.subtitle || mt->formattype == FORMAT_None) return S_OK;
  }
  if (mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO &&
      mt->formattype == FORMAT_MPEG2Video)
    return S_OK;
  if (mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT &&
      mt->formattype == FORMAT_None)
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT COverlayDecoderFilter::SetInputType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO && mt->formattype == FORMAT_MPEG2Video) {
    ts_mode_ = false;
    constexpr size_t kHeader = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
    // The fixed part must be present in full; the sequence header after it has variable length and
    // is read separately, bounded by the bytes really there.
    if (!mt->Format() || mt->FormatLength() < kHeader) return E_INVALIDARG;
    MPEG2VIDEOINFO info{};
    std::memcpy(&info, mt->Format(), kHeader);
    const VIDEOINFOHEADER2& v = info.hdr;
    if (info.cbSequenceHeader != 0) {
      size_t avail = mt->FormatLength() - kHeader;
      ByteReader r(mt->Format() + kHeader, std::min<size_t>(info.cbSequenceHeader, avail));
      uint32_t code = r.u32be();
      uint32_t sizes = r.u24be();
      r.skip(2);
      uint8_t b10 = r.u8();
      if (r.ok() && code == 0x000001B3 && (b10 & 0x20)) {
        // Width and height are 12 bits each in the 24 read: 0x2D0240 gives 0x2D0 = 720 and 0x240 =
        // 576.
        width_ = static_cast<int>(sizes >> 12);
        height_ = static_cast<int>(sizes & 0xFFF);
        avg_time_ = 100000;
      }
    } else {
      width_ = v.bmiHeader.biWidth;
      height_ = v.bmiHeader.biHeight;
      bit_rate_ = v.dwBitRate;
      avg_time_ = v.AvgTimePerFrame;
      interlace_ = v.dwInterlaceFlags;
    }
    aspect_x_ = v.dwPictAspectRatioX;
    aspect_y_ = v.dwPictAspectRatioY;
    return S_OK;
  }
  // Without a format block nothing describes the picture, so fixed values replace what an earlier
  // connection may have left.
  if (mt->formattype == FORMAT_None) {
    width_ = config_.width;
    height_ = 576;
    avg_time_ = 100000;
    aspect_x_ = 4;
    aspect_y_ = 3;
    bit_rate_ = 0;
    interlace_ = 0;
  }
  ts_mode_ = mt->subtype != MEDIASUBTYPE_MPEG2_VIDEO;
  return S_OK;
}

HRESULT COverlayDecoderFilter::FillOutputType(CMediaType* mt, int width, int height) const {
  if (!mt) return E_POINTER;
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_RGB32);
  mt->SetFormatType(&FORMAT_VideoInfo2);
  mt->SetTemporalCompression(FALSE);
  auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  if (!v) return E_OUTOFMEMORY;
  std::memset(v, 0, sizeof *v);
  v->rcSource = {0, 0, width, height};
  v->rcTarget = {0, 0, width, height};
  v->AvgTimePerFrame = avg_time_;
  v->dwInterlaceFlags = interlace_;
  v->dwPictAspectRatioX = aspect_x_;
  v->dwPictAspectRatioY = aspect_y_;
  v->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v->bmiHeader.biWidth = width;
  v->bmiHeader.biHeight = height;
  v->bmiHeader.biPlanes = 1;
  v->bmiHeader.biBitCount = 32;
  v->bmiHeader.biCompression = BI_RGB;
  // Pixels of 4 bytes keep rows aligned without padding: 720 x 576 gives 1658880 bytes.
  v->bmiHeader.biSizeImage = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 4;
  mt->SetSampleSize(v->bmiHeader.biSizeImage);
  return S_OK;
}

HRESULT COverlayDecoderFilter::InitialiseDecoder() {
  // A repeated call must not start a second worker: assigning over a joinable std::thread ends the
  // process.
  if (initialised_) return S_OK;
  try {
    work_.assign(kWorkSize, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  carry_len_ = 0;
  if (!CreateDecoder()) return E_OUTOFMEMORY;
  splitter_.Reset();
  assembler_.Reset();
  ring_.Reset();
  // Cleared before the thread starts, or WorkerLoop could see the old request and return at once.
  stop_request_ = false;
  reset_request_ = false;
  try {
    worker_ = std::thread([this] { WorkerLoop(); });
  } catch (...) {
    // No thread came up, and Teardown skips the decoder while initialised_ is false, so it is
    // destroyed here.
    DestroyDecoder();
    return E_FAIL;
  }
  initialised_ = true;
  return S_OK;
}

void COverlayDecoderFilter::Teardown() {
  // The order matters: request, wake, join, and only then destroy. The worker may be inside
  // DecodeStep until the join returns, and after it the parsers and the ring can be reset without
  // racing it.
  stop_request_ = true;
  WakeAll();
  if (worker_.joinable()) worker_.join();
  if (initialised_) DestroyDecoder();
  splitter_.Reset();
  assembler_.Reset();
  ring_.Reset();
  carry_len_ = 0;
  initialised_ = false;
  stop_request_ = false;
}

void COverlayDecoderFilter::WakeAll() {
  {
    // Holding the mutex closes the gap between a waiter's test of the flags and its sleep; without
    // it a notification could fall in between and be lost.
    std::lock_guard<std::mutex> g(sleep_m_);
    sleep_cv_.notify_all();
  }
  ring_.Wake();
}

void COverlayDecoderFilter::WorkerLoop() {
  while (!stop_request_) {
    std::unique_lock<std::mutex> wl(worker_lock_);
    // Stop only asks for this reset. The worker carries it out between two decode steps, so the
    // parsers do not change under a running DecodeStep.
    if (reset_request_.exchange(false)) {
      splitter_.Reset();
      assembler_.Reset();
    }
    if (state_ == kStopped || flushing_) {
      // The lock is given up before sleeping, so that the worker does not hold it for as long as
      // the filter is stopped or flushing.
      wl.unlock();
      std::unique_lock<std::mutex> lk(sleep_m_);
      sleep_cv_.wait(lk, [this] { return stop_request_ || (state_ != kStopped && !flushing_); });
      continue;
    }
    DecodeStep();
    // Reported only after the step, so that Drain waits for the decoding of the last bytes and not
    // just for their removal from the ring.
    ring_.Done();
  }
}

// Returns true when the time passed undisturbed and false when interrupted. The factor turns
// milliseconds into units of 100 ns: 40 becomes 400000.
bool COverlayDecoderFilter::SleepMs(int64_t ms) {
  if (ms <= 0) return !Interrupted();
  std::unique_lock<std::mutex> lk(sleep_m_);
  dshow::Time().WaitUntil(sleep_cv_, lk, dshow::Time().Now() + ms * 10000, [this] { return Interrupted(); });
  return !Interrupted();
}

size_t COverlayDecoderFilter::ReadRing(int64_t* time) {
  // Bytes carried from before a reset belong to the old stream. A full buffer is dropped too,
  // since a read with no room returns 0 each time.
  if (ring_reset_.exchange(false) || carry_len_ >= kWorkSize) carry_len_ = 0;
  size_t carried = carry_len_;
  size_t n = ring_.Read(work_.data() + carried, kWorkSize - carried, time, [this] { return Interrupted(); });
  if (n == 0) return 0;
  // The reset may also come while Read waits. With 100 bytes carried and 500 read, the 500 move to
  // the front and 500 is returned, not 600.
  if (ring_reset_.exchange(false) && carried) {
    std::memmove(work_.data(), work_.data() + carried, n);
    carried = 0;
  }
  // The carry is used up here; a tail to be kept for the next read has to be recorded in
  // carry_len_ again.
  carry_len_ = 0;
  return carried + n;
}

void COverlayDecoderFilter::ResetRing() {
  ring_.Reset();
  ring_reset_ = true;
  OnRingReset();
}

HRESULT COverlayDecoderFilter::PinReceive(IMediaSample* sample) {
  HRESULT hr = in_->BaseReceive(sample);
  // Anything but S_OK, S_FALSE included, keeps the sample out of the ring.
  if (hr != S_OK) return hr;
  return Receive(sample);
}

HRESULT COverlayDecoderFilter::Receive(IMediaSample* sample) {
  CAutoLock l(&receive_lock_);
  if (flushing_) return S_OK;
  // What came before the gap is decoded first, so old and new data are not joined.
  if (sample->IsDiscontinuity() == S_OK) Drain();
  BYTE* p = nullptr;
  HRESULT hr = sample->GetPointer(&p);
  if (FAILED(hr)) return hr;
  if (!p) return S_OK;
  LONG n = sample->GetActualDataLength();
  if (n <= 0) return S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  int64_t time = 0;
  if (sample->IsSyncPoint() == S_OK && SUCCEEDED(sample->GetTime(&start, &stop))) time = start;
  auto abort = [this] { return state_ == kStopped || flushing_ || stop_request_; };
  // Stored in pieces that each fit the worker's read buffer.
  for (size_t off = 0, len = static_cast<size_t>(n); off < len;) {
    size_t piece = std::min(kMaxPiece, len - off);
    if (!ring_.WaitEntryRoom(abort)) break;
    // Only the first piece carries the time: a sample of two and a half pieces makes three
    // entries, the last two with time 0.
    ring_.PutEntry(off == 0 ? time : 0, static_cast<uint32_t>(piece));
    // A short write means an abort. The rest of the sample is dropped, and S_OK is still returned.
    if (ring_.Write(p + off, piece, abort) < piece) break;
    off += piece;
  }
  return S_OK;
}

void COverlayDecoderFilter::Drain() {
  CAutoLock rl(&receive_lock_);
  std::lock_guard<std::mutex> g(drain_mutex_);
  // Before initialisation there is no worker to empty the ring, so the wait must not start. After
  // an interruption the unread rest is discarded below.
  ring_.WaitEmpty([this] { return Interrupted() || !initialised_; });
  ResetRing();
}

HRESULT COverlayDecoderFilter::EndOfStreamIn() {
  // Draining first lets the last data be decoded before the end of stream goes downstream.
  if (initialised_) Drain();
  COverlayOutputPin* out = OutPin();
  if (out && out->IsConnected()) return out->DeliverEndOfStream();
  return S_OK;
}

HRESULT COverlayDecoderFilter::BeginFlushIn() {
  CAutoLock l(&filter_lock_);
  // The qualified call is needed: the pin's own override would lead straight back here.
  // receive_lock_ is not taken, because a Receive waiting for ring room holds it until flushing_
  // is set.
  in_->CBaseInputPin::BeginFlush();
  flushing_ = true;
  OnBeginFlush();
  WakeAll();
  if (out_ && out_->IsConnected()) out_->DeliverBeginFlush();
  return S_OK;
}

HRESULT COverlayDecoderFilter::EndFlushIn() {
  CAutoLock l(&filter_lock_);
  if (out_ && out_->IsConnected()) out_->DeliverEndFlush();
  {
    // Waits for a Receive still on its way out. flushing_ stays set until the ring is empty, so no
    // old bytes are decoded as new.
    CAutoLock rl(&receive_lock_);
    ResetRing();
    OnEndFlush();
  }
  flushing_ = false;
  WakeAll();
  return in_->CBaseInputPin::EndFlush();
}

HRESULT COverlayDecoderFilter::Stop() {
  CAutoLock l(&filter_lock_);
  // The state goes first, so that a receive waiting for ring room gives up.
  state_ = kStopped;
  WakeAll();
  HRESULT hr = CBaseFilter::Stop();
  reset_request_ = true;
  OnStop();
  WakeAll();
  return hr;
}

HRESULT COverlayDecoderFilter::Pause() {
  CAutoLock l(&filter_lock_);
  int previous = state_;
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  // Only a start from stopped clears the ring; pausing a running filter keeps its unread data.
  if (previous == kStopped && initialised_) ResetRing();
  state_ = kPaused;
  WakeAll();
  return hr;
}

HRESULT COverlayDecoderFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock l(&filter_lock_);
  HRESULT hr = CBaseFilter::Run(tStart);
  if (FAILED(hr)) return hr;
  state_ = kRunning;
  WakeAll();
  return hr;
}

// Does nothing when the output is unconnected or its peer lacks the interface.
void COverlayDecoderFilter::OverlayKind(BYTE kind) {
  IPin* peer = out_ ? out_->GetConnected() : nullptr;
  if (!peer) return;
  ComPtr<IOverlayControl> c;
  if (SUCCEEDED(peer->QueryInterface(IID_IOverlayControl, c.put_void())) && c) c->SetOverlayKind(kind);
}

void COverlayDecoderFilter::OverlayAlpha(DWORD alpha) {
  IPin* peer = out_ ? out_->GetConnected() : nullptr;
  if (!peer) return;
  ComPtr<IOverlayControl> c;
  if (SUCCEEDED(peer->QueryInterface(IID_IOverlayControl, c.put_void())) && c) c->SetAlpha(0, alpha);
}

}  // namespace vantra::overlay
