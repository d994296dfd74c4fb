/*
 * Passes stream samples through untouched while holding four 32-bit values that a client writes
 * and reads back by code. SetInfo and GetInfo share the values_ array, and Transform does not look
 * at it, so setting a value has no effect on the data.
 */
#include <array>
#include <atomic>
#include <new>

#include "descramble/descramble.h"
#include "dshow/guids.h"
#include "dshow/transform.h"

namespace descramble {
namespace {

class CDescramble final : public CTransInPlaceFilter, public IDescrambleControl {
 public:
  CDescramble(IUnknown* outer, HRESULT* phr)
      : CTransInPlaceFilter("Velmo Descramble Filter", outer, CLSID_VelmoDescramble, phr, false) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IDescrambleControl) return GetInterface(static_cast<IDescrambleControl*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckInputType(const CMediaType* mt) override {
    // Only the major type is compared, so a stream of any subtype is accepted.
    return mt && mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Transform(IMediaSample*) override { return S_OK; }  // the stream passes as it is

  HRESULT SetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    if (code >= values_.size()) return E_INVALIDARG;
    // The caller's pointer must lead to a full 32-bit value. Each store is atomic by itself, but
    // the four values are not updated as one set.
    values_[code] = *static_cast<const uint32_t*>(value);
    return S_OK;
  }
  HRESULT GetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    if (code >= values_.size()) return E_INVALIDARG;
    *static_cast<uint32_t*>(value) = values_[code];
    return S_OK;
  }

 private:
  // Starts as zeros, which GetInfo returns for a code that was never set.
  std::array<std::atomic<uint32_t>, 4> values_{};
};

}  // namespace

CUnknown* CreateDescrambleFilter(IUnknown* outer, HRESULT* phr) {
  return new (std::nothrow) CDescramble(outer, phr);
}

}  // namespace descramble
