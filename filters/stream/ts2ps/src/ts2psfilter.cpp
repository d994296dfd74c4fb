#include "ts2ps/ts2psfilter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "com/persist.h"
#include "dshow/guids.h"
#include "win/debug.h"
#include "dshow/transform.h"
#include "ts2ps/ts2ps_core.h"
#include "ts2ps/velmots2ps.h"

namespace ts2ps {

namespace {

constexpr size_t kChunk = 25'600;
constexpr LONG kOutputBuffer = 1'048'576;
// Transport stream kept while recording before the programme's PIDs are known: many seconds
// of a broadcast, a bound on memory should they never come.
constexpr size_t kMaxHeld = 32 * 1'048'576;

// Transform filter "XForm In" -> "XForm Out": transport stream in, program stream out, each
// 25,600-byte chunk of input delivered as the packs it made. Flushes reach downstream and
// drop what was buffered; end of stream first sends what the buffers still hold. What comes
// while recording before the player has found the programme's PIDs (it learns them from the
// stream, later when its threads are starved) is kept and converted once they arrive, so that
// the recording starts where the stream did.
class CTs2Ps final : public CTransformFilter, public ITs2Ps, public IPersistStream {
 public:
  CTs2Ps(IUnknown* outer, HRESULT*) : CTransformFilter("Velmo Ts2Ps Filter", outer, CLSID_VelmoTs2Ps) {
    out_.reserve(2 * kOutputBuffer);
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITs2Ps) return GetInterface(static_cast<ITs2Ps*>(this), ppv);
    if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT SetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    CAutoLock lock(&m_csReceive);
    if (code == ITS2PS_PIDS) {
      std::memcpy(pids_, value, sizeof pids_);
      core_.SetPids(pids_[0], pids_[1], pids_[2]);
      configured_ = true;
    } else if (code == ITS2PS_RUN) {
      std::memcpy(&run_, value, sizeof run_);
      if (!run_) held_.clear();
    }
    return S_OK;
  }
  HRESULT GetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    CAutoLock lock(&m_csReceive);
    if (code == ITS2PS_PIDS) std::memcpy(value, pids_, sizeof pids_);
    if (code == ITS2PS_RUN) std::memcpy(value, &run_, sizeof run_);
    return S_OK;
  }

  // IPersistStream: the class identifier; there is no state to keep.
  HRESULT GetClassID(CLSID* clsid) override { return CTransformFilter::GetClassID(clsid); }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream*) override { return S_OK; }
  HRESULT Save(IStream*, BOOL) override { return S_OK; }
  HRESULT GetSizeMax(ULONGLONG* size) override {
    if (!size) return E_POINTER;
    *size = 0;
    return S_OK;
  }

  HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    return out->majortype == MEDIATYPE_Stream && out->subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK
                                                                                             : VFW_E_INVALIDMEDIATYPE;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
    mt->SetFormatType(&GUID_NULL);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    ALLOCATOR_PROPERTIES want{1, kOutputBuffer, props && props->cbAlign ? props->cbAlign : 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= kOutputBuffer ? S_OK : E_FAIL;
  }
  HRESULT StartStreaming() override {
    core_.Reset();
    held_.clear();
    stopped_ = false;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    stopped_ = true;
    return S_OK;
  }

  HRESULT Receive(IMediaSample* sample) override {
    if (stopped_) return S_FALSE;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return S_FALSE;
    if (!run_) return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT th = sample->GetTime(&start, &stop);
    // The sample's time travels with what it made (its stop time, or the start when it has none).
    time_ = th == VFW_S_NO_STOP_TIME ? start : stop;
    size_t len = static_cast<size_t>(std::max<LONG>(sample->GetActualDataLength(), 0));
    if (!PidsKnown()) {
      Hold(data, len);
      return S_OK;
    }
    OutputDebugString("ts2ps] processing...\n\n");
    HRESULT hr = ConvertHeld();
    if (hr != S_OK) return hr;
    return ConvertAndDeliver(data, len);
  }
  HRESULT EndOfStream() override {
    if (run_ && PidsKnown()) {
      ConvertHeld();
      core_.Flush(out_);
      DeliverOutput();
    }
    held_.clear();
    stopped_ = true;
    return CTransformFilter::EndOfStream();
  }
  HRESULT EndFlush() override {
    {
      CAutoLock lock(&m_csReceive);
      core_.Reset();
      out_.clear();
      held_.clear();
    }
    return CTransformFilter::EndFlush();
  }

 private:
  // The player sets the PIDs it has (none yet) when recording starts and again once it knows them.
  bool PidsKnown() const { return configured_ && (pids_[1] || pids_[2]); }

  void Hold(const uint8_t* data, size_t len) {
    if (len > kMaxHeld) {
      data += len - kMaxHeld;
      len = kMaxHeld;
    }
    if (held_.size() + len > kMaxHeld) {
      // Whole packets go from the front (the held stream stays packet aligned).
      size_t over = held_.size() + len - kMaxHeld;
      over = std::min(held_.size(), (over + 187) / 188 * 188);
      OutputDebugString("! ts2ps] programme PIDs still unknown: the oldest held stream is dropped\n");
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(over));
    }
    held_.insert(held_.end(), data, data + len);
  }

  // Converts what was kept before the PIDs were known, ahead of the new sample.
  HRESULT ConvertHeld() {
    if (held_.empty()) return S_OK;
    std::vector<uint8_t> held;
    held.swap(held_);
    return ConvertAndDeliver(held.data(), held.size());
  }

  HRESULT ConvertAndDeliver(const uint8_t* data, size_t len) {
    try {
      for (size_t pos = 0; pos < len; pos += kChunk) {
        if (stopped_) return S_FALSE;
        core_.Convert(data + pos, std::min(kChunk, len - pos), out_);
        HRESULT hr = DeliverOutput();
        if (FAILED(hr)) return hr;
      }
    } catch (const std::exception&) {
      // Out of memory while converting: start again from a clean state, keep streaming.
      OutputDebugString("! Exception occurred\n");
      core_.Reset();
      out_.clear();
    }
    return S_OK;
  }

  // Sends what the core made, in samples of at most one output buffer.
  HRESULT DeliverOutput() {
    size_t pos = 0;
    HRESULT hr = S_OK;
    while (pos < out_.size() && SUCCEEDED(hr)) {
      IMediaSample* s = nullptr;
      hr = m_pOutput->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
      if (FAILED(hr) || !s) break;
      BYTE* dst = nullptr;
      s->GetPointer(&dst);
      size_t n = std::min(out_.size() - pos, static_cast<size_t>(s->GetSize()));
      std::memcpy(dst, out_.data() + pos, n);
      s->SetActualDataLength(static_cast<LONG>(n));
      s->SetSyncPoint(TRUE);
      REFERENCE_TIME m0 = 0, m1 = 0;
      s->SetMediaTime(&m0, &m1);
      REFERENCE_TIME t0 = time_, t1 = time_;
      s->SetTime(&t0, &t1);
      hr = m_pOutput->Deliver(s);
      s->Release();
      pos += n;
    }
    out_.clear();
    return hr;
  }

  CTs2PsCore core_;
  std::vector<uint8_t> out_;
  uint32_t pids_[3] = {0, 0, 0};
  std::atomic<bool> configured_{false};
  uint32_t run_ = 0;
  std::atomic<bool> stopped_{true};
  REFERENCE_TIME time_ = 0;
  std::vector<uint8_t> held_;
};

}  // namespace

CUnknown* CreateTs2PsFilter(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CTs2Ps(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace ts2ps
