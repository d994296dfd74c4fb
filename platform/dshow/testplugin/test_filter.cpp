// Test filter plug-in: passes transport packets on as the stride subtype (same bytes).
#include <algorithm>
#include <cstring>

#include "com/factory.h"
#include "dshow/setup.h"
#include "dshow/transform.h"
#include "dshowtest/test_filter.h"

namespace {

// Copies stream data unchanged from input to output while relabelling its subtype, and publishes
// that one filter twice, under two class identifiers and two merits. The creation functions differ
// just in the identifier they pass to the constructor. The type checks fix which subtype goes in
// and which comes out; the buffer negotiation then asks for output samples as large as the
// upstream ones, so that the copy in Transform fits. The tables after the class tie both
// identifiers to their setup data for registration.
class StrideConverter final : public CTransformFilter {
 public:
  StrideConverter(IUnknown* outer, REFCLSID clsid) : CTransformFilter("Test stride converter", outer, clsid) {}
  DECLARE_IUNKNOWN

  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT*) { return new StrideConverter(outer, CLSID_VantraTestStride); }
  static CUnknown* CreateUnused(LPUNKNOWN outer, HRESULT*) {
    return new StrideConverter(outer, CLSID_VantraTestStrideUnused);
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT ? S_OK : S_FALSE;
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    return out->majortype == MEDIATYPE_Stream && out->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    mt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    ALLOCATOR_PROPERTIES in{};
    m_pInput->Allocator()->GetProperties(&in);
    // Takes the larger of the upstream allocator's size and the size downstream asked for: 4096
    // against 65536 gives 65536. At least 4 buffers are requested, with alignment 1 and no prefix.
    ALLOCATOR_PROPERTIES want{std::max<LONG>(4, props->cBuffers), std::max(in.cbBuffer, props->cbBuffer), 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant less than was asked, so the size it reports back
    // decides.
    return got.cbBuffer >= want.cbBuffer ? S_OK : E_INVALIDARG;
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *s = nullptr, *d = nullptr;
    in->GetPointer(&s);
    out->GetPointer(&d);
    LONG n = in->GetActualDataLength();
    // Tested before the copy, since memcpy would otherwise run past the end of the output buffer.
    if (n > out->GetSize()) return E_UNEXPECTED;
    std::memcpy(d, s, size_t(n));
    return out->SetActualDataLength(n);
  }
};

const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"XForm In", kIn),
    dshow::OutputPin(u"XForm Out", kOut),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_VantraTestStride, u"Vantra Test Stride Converter",
                                                     MERIT_NORMAL, kPins);
// The 2 is the number of entries in kPins and has to follow that array.
const AMOVIESETUP_FILTER kUnusedSetup{&CLSID_VantraTestStrideUnused, u"Vantra Test Stride Converter (unused)",
                                      MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

const CFactoryTemplate g_Templates[] = {
    {u"Vantra Test Stride Converter", &CLSID_VantraTestStride, StrideConverter::CreateInstance, nullptr, &kSetup},
    {u"Vantra Test Stride Converter (unused)", &CLSID_VantraTestStrideUnused, StrideConverter::CreateUnused, nullptr,
     &kUnusedSetup},
};
const int g_cTemplates = int(std::size(g_Templates));
