// "Velmo PSI Parser2": a sink on the demultiplexer's section pin that parses every section
// it receives, maps the tuned programme's PIDs on the demultiplexer and answers IPsiParser2.
#include <memory>
#include <new>

#include "dshow/base.h"
#include "dshow/filter.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "psi/demux_control.h"
#include "psi/psi_tables.h"
#include "psiparser/psifilter.h"
#include "psiparser/tablesift2.h"

namespace psiparser {

namespace {

using vantra::psi::CPsiTables;

class CPsiFilter;

// Works with two locks: the filter's lock goes to the base class for state changes, while
// `receiveLock_` serialises the streaming calls. Parsing therefore runs without this pin holding
// the filter lock.
class CPsiInputPin final : public CBaseInputPin {
 public:
  CPsiInputPin(CPsiFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    // Only the major type counts, so any subtype is accepted; a null type is refused like a wrong
    // one.
    return pmt && pmt->majortype == MEDIATYPE_MPEG2_SECTIONS ? S_OK : E_INVALIDARG;
  }
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) override {
    // Taking the receive lock keeps a new segment from resetting the times in the middle of a
    // sample.
    CAutoLock lock(&receiveLock_);
    sampleStart_ = sampleStop_ = 0;
    return CBaseInputPin::NewSegment(tStart, tStop, rate);
  }

 private:
  CPsiFilter* owner_;
  CCritSec receiveLock_;
  REFERENCE_TIME sampleStart_ = 0, sampleStop_ = 0;
};

class CPsiFilter final : public CBaseFilter, public IPsiParser2 {
 public:
  CPsiFilter(IUnknown* outer, HRESULT* phr)
      : CBaseFilter("Velmo PSI Parser2", outer, &filterLock_, CLSID_VelmoPsiParser2),
        tables_(CPsiTables::Host::kParserFilter),
        pin_(this, &filterLock_, phr) {
    // Codes raised by the tables become graph events with both parameters 0.
    tables_.SetGraphEventSink([this](long code) { NotifyEvent(code, 0, 0); });
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == iid_of<IPsiParser2>) return GetInterface(static_cast<IPsiParser2*>(this), ppv);
    // Seeking is handed upstream through the input pin by a helper made on first request. The
    // helper is aggregated with this filter as its outer object, so `position_` must hold its
    // inner IUnknown, fetched with the non-delegating query; a delegating one would make the
    // filter hold a reference to itself.
    if (riid == iid_of<IMediaSeeking> || riid == IID_IMediaPosition) {
      CAutoLock lock(&filterLock_);
      if (!position_) {
        HRESULT hr = S_OK;
        auto* pos = new (std::nothrow) CPosPassThru("PSI parser position", static_cast<IBaseFilter*>(this), &hr, &pin_);
        if (!pos) return E_OUTOFMEMORY;
        pos->NonDelegatingQueryInterface(iid_of<IUnknown>, position_.put_void());
      }
      return position_->QueryInterface(riid, ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

  HRESULT Run(REFERENCE_TIME tStart) override {
    // The demultiplexer is looked up before this filter's lock is taken: its pins take the
    // demultiplexer's own lock, which a connection holds while it asks for ours.
    std::unique_ptr<vantra::psi::CDemuxControl> demux;
    if (!tables_.HasDemuxControl() && GetFilterGraph())
      demux = std::make_unique<vantra::psi::CDemuxControl>(GetFilterGraph());
    CAutoLock lock(&filterLock_);
    tables_.PrepareForRun();
    // Checked again under the lock, since the first check ran without it; a control set in the
    // meantime stays and the new one is discarded.
    if (demux && !tables_.HasDemuxControl()) tables_.SetDemuxControl(std::move(demux));
    tables_.SetRunState(1);
    return CBaseFilter::Run(tStart);
  }
  HRESULT Pause() override {
    CAutoLock lock(&filterLock_);
    tables_.SetRunState(2);
    return CBaseFilter::Pause();
  }
  HRESULT Stop() override {
    CAutoLock lock(&filterLock_);
    tables_.ClearOnStop();
    return CBaseFilter::Stop();
  }

  // IPsiParser2: answered at any time from the engine's thread; the tables lock themselves.
  HRESULT GetInfo(DWORD code, void* p) override { return tables_.GetInfo(code, p); }
  HRESULT SetInfo(DWORD code, void* p) override { return tables_.SetInfo(code, p); }

  void Parse(const BYTE* data, LONG length) {
    // A sample holds one section or several back to back; stuffing (0xFF) ends them.
    LONG pos = 0;
    while (pos + 3 <= length && data[pos] != 0xFF) {
      // The length field has 12 bits and does not count its own three header bytes: B0 0D gives 3
      // + 13 = 16 bytes.
      LONG size = 3 + (((data[pos + 1] & 0x0F) << 8) | data[pos + 2]);
      // A section that runs past the sample is dropped and not continued in the next one; the loop
      // ends because no later section start can be located.
      if (pos + size > length) break;
      tables_.Parse(data + pos, static_cast<size_t>(size));
      pos += size;
    }
  }

 private:
  CCritSec filterLock_;
  CPsiTables tables_;
  CPsiInputPin pin_;
  ComPtr<IUnknown> position_;
};

CPsiInputPin::CPsiInputPin(CPsiFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("PSI parser input", filter, lock, phr, u"Input"), owner_(filter) {}

HRESULT CPsiInputPin::Receive(IMediaSample* sample) {
  CAutoLock lock(&receiveLock_);
  HRESULT hr = CBaseInputPin::Receive(sample);
  // The base class answers something other than S_OK when the pin is flushing, for example; that
  // answer goes back upstream and the sample is not parsed.
  if (hr != S_OK) return hr;
  sample->GetTime(&sampleStart_, &sampleStop_);
  BYTE* data = nullptr;
  // A sample without readable data is skipped with S_OK, so the source keeps delivering.
  if (FAILED(sample->GetPointer(&data)) || !data) return S_OK;
  owner_->Parse(data, sample->GetActualDataLength());
  return S_OK;
}

}  // namespace

// Returns the object without a reference, so the caller must take the first one through
// NonDelegatingQueryInterface. On failed allocation the result is null and `phr`, if given,
// receives E_OUTOFMEMORY.
CUnknown* CreatePsiParserFilter(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CPsiFilter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace psiparser
