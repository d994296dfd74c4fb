#include <new>

#include "dshow/setup.h"
#include "dshow/transform.h"
#include "dvhs/dvhs.h"
#include "dvhs/dvhsunwrap.h"

namespace {

// Strips the 4-byte cycle-time stamps of tape packets in place: each 192-byte source packet
// whose TS part starts with the sync byte gives its 188 bytes; the others are dropped.
class CDvhsUnwrap final : public CTransInPlaceFilter {
 public:
  CDvhsUnwrap(IUnknown* outer, HRESULT* phr) : CTransInPlaceFilter(kDvhsUnwrapFilterName, outer, CLSID_DvhsUnwrap, phr) {}

  HRESULT CheckInputType(const CMediaType*) override { return S_OK; }

  HRESULT Transform(IMediaSample* sample) override {
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
    const LONG len = sample->GetActualDataLength();
    if (len <= 0) return S_OK;
    sample->SetActualDataLength(static_cast<LONG>(dvhs::Unwrap(data, static_cast<size_t>(len))));
    return S_OK;
  }
};

}  // namespace

CUnknown* CreateDvhsUnwrap(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDvhsUnwrap(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
