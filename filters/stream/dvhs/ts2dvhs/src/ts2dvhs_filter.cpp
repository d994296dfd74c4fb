#include <mutex>
#include <new>

#include "dshow/setup.h"
#include "dshow/transform.h"
#include "dvhs/dvhs.h"
#include "dvhs/ts2dvhs.h"

namespace {

// Adds a cycle-time stamp to every transport packet for recording to tape. Samples may start
// and end anywhere in a packet: the partial packet at the end waits for the next sample, and
// data that does not continue it is resynchronised on the sync byte.
class CTs2Dvhs final : public CTransformFilter {
 public:
  CTs2Dvhs(IUnknown* outer, HRESULT*) : CTransformFilter(kTs2DvhsFilterName, outer, CLSID_Ts2Dvhs) {}

  HRESULT CheckInputType(const CMediaType*) override { return S_OK; }

  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    return *out->Type() == MEDIATYPE_Stream && *out->Subtype() == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position != 0) return E_INVALIDARG;
    {
      std::lock_guard g(wrapLock_);
      wrapper_.Reset();  // the stamps start at 0 with each proposal
    }
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    mt->SetFormatType(&FORMAT_None);
    const MPEG2_TRANSPORT_STRIDE stride{4, 188, 192};
    mt->SetFormat(reinterpret_cast<const BYTE*>(&stride), sizeof stride);
    mt->SetSampleSize(kTs2DvhsSampleSize);
    mt->SetVariableSize();
    return S_OK;
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override {
    ALLOCATOR_PROPERTIES in{};
    if (IMemAllocator* a = m_pInput->Allocator()) a->GetProperties(&in);
    prop->cBuffers = kTs2DvhsBuffers;
    prop->cbBuffer = kTs2DvhsBufferBytes;
    prop->cbAlign = in.cbAlign > 0 ? in.cbAlign : 1;
    prop->cbPrefix = in.cbPrefix;
    ALLOCATOR_PROPERTIES got{};
    HRESULT hr = alloc->SetProperties(prop, &got);
    if (FAILED(hr)) return hr;
    if (got.cBuffers < prop->cBuffers || got.cbBuffer < prop->cbBuffer) return E_INVALIDARG;
    return S_OK;
  }

  HRESULT StartStreaming() override {
    std::lock_guard g(wrapLock_);
    wrapper_.Reset();  // nothing carried over from an earlier run
    return S_OK;
  }

  HRESULT Receive(IMediaSample* sample) override {
    CAutoLock lock(&m_csFilter);
    BYTE* in = nullptr;
    if (FAILED(sample->GetPointer(&in)) || !in) return E_POINTER;
    size_t len = static_cast<size_t>(std::max<LONG>(sample->GetActualDataLength(), 0));
    bool first = true;
    // An input sample larger than an output buffer goes out in several buffers.
    do {
      IMediaSample* out = nullptr;
      HRESULT hr = first ? InitializeOutputSample(sample, &out) : m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
      if (FAILED(hr) || !out) return E_POINTER;
      BYTE* dst = nullptr;
      out->GetPointer(&dst);
      size_t consumed = 0, written = 0;
      {
        std::lock_guard g(wrapLock_);
        written = wrapper_.Convert(in, len, dst, static_cast<size_t>(out->GetSize()), &consumed);
      }
      out->SetActualDataLength(static_cast<LONG>(written));
      hr = written > 0 ? m_pOutput->Deliver(out) : S_OK;
      out->Release();
      if (FAILED(hr)) return hr;
      if (consumed == 0 && written == 0) break;  // no room for even one packet
      in += consumed;
      len -= consumed;
      first = false;
    } while (len > 0);
    return S_OK;
  }

 private:
  std::mutex wrapLock_;
  dvhs::Wrapper wrapper_;
};

}  // namespace

CUnknown* CreateTs2Dvhs(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CTs2Dvhs(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
