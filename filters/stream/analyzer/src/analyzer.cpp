/*
 * Counts the payload bytes of samples that pass through unchanged and reports the sum in whole
 * MiB. Transform adds each sample's length to total_, GetInfo reads it and Stop clears it, so a
 * client must ask before it stops the graph. The counter is atomic because samples and queries can
 * come on different threads. The two type checks tie each pin to the type of the other once that
 * one is connected.
 */
#include <atomic>
#include <new>

#include "analyzer/oskastreamanalyzer.h"
#include "com/factory.h"
#include "dshow/transform.h"

namespace {

// In-place pass-through "Input" -> "Output": samples go on untouched, their lengths are
// added up. Each side takes any type until the other is connected, then only that one's.
class CStreamAnalyzer final : public CTransInPlaceFilter, public IStreamAnalyzer {
 public:
  CStreamAnalyzer(IUnknown* outer, HRESULT* phr)
      : CTransInPlaceFilter("Oska Stream Analyzer", outer, CLSID_OskaStreamAnalyzer, phr, false) {}

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IStreamAnalyzer) return GetInterface(static_cast<IStreamAnalyzer*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT GetInfo(DWORD code, DWORD* result) override {
    // The division is done in 64 bits and drops the remainder: 3,145,727 bytes give 2, one byte
    // more gives 3.
    if (code == 0 && result) *result = static_cast<DWORD>(total_ / 1'048'576);
    return S_OK;
  }
  HRESULT SetInfo(DWORD, DWORD) override { return S_OK; }

  HRESULT CheckInputType(const CMediaType* mt) override {
    // The DirectShow base classes create the pins on the first GetPin, so this call must come
    // before m_pOutput is used.
    GetPin(0);
    if (m_pOutput->IsConnected() && !(*mt == m_pOutput->CurrentMediaType())) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    if (m_pInput->IsConnected() && !(*out == m_pInput->CurrentMediaType())) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT Transform(IMediaSample* sample) override {
    LONG n = sample->GetActualDataLength();
    // The length is signed; a negative one cast to 64 bits unsigned would add a huge number.
    if (n > 0) total_ += static_cast<uint64_t>(n);
    return S_OK;
  }
  HRESULT Stop() override {
    total_ = 0;
    return CTransInPlaceFilter::Stop();
  }

 private:
  std::atomic<uint64_t> total_{0};
};

}  // namespace

CUnknown* CreateStreamAnalyzer(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CStreamAnalyzer(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
