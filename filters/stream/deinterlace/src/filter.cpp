// The deinterlacer filter: "Video In" takes YUY2 frames (FORMAT_VideoInfo or VideoInfo2),
// "Video Out" gives the same type, each frame processed in the mode set through
// IVelmoDeinterlace. Frames shorter than their type's picture are dropped.
#include <atomic>
#include <cstdlib>
#include <new>

#include "deinterlace/deinterlace.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/transform.h"

namespace {

// The picture of a YUY2 type: width, height (rows) and the bytes of a row; false when the
// type is not YUY2 video or its size is out of range.
bool Picture(const CMediaType& mt, long* width, long* height) {
  if (mt.majortype != MEDIATYPE_Video || mt.subtype != MEDIASUBTYPE_YUY2 || !mt.pbFormat) return false;
  const BITMAPINFOHEADER* bmi = nullptr;
  if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
    bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  else if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
    bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  if (!bmi) return false;
  const long w = bmi->biWidth, h = std::labs(static_cast<long>(bmi->biHeight));
  if (w <= 0 || h <= 0 || w > deinterlace::kMaxWidth || h > deinterlace::kMaxHeight || (w & 1)) return false;
  *width = w;
  *height = h;
  return true;
}

class CDeinterlacer final : public CTransformFilter, public IVelmoDeinterlace {
 public:
  explicit CDeinterlacer(IUnknown* outer, HRESULT* phr)
      : CTransformFilter("Velmo NTSC Deinterlacer", outer, CLSID_VelmoDeinterlacer) {
    HRESULT hr = S_OK;
    // The pins under the names the player connects by.
    m_pInput = new (std::nothrow) CTransformInputPin("Deinterlacer input", this, &hr, u"Video In");
    m_pOutput = new (std::nothrow) CTransformOutputPin("Deinterlacer output", this, &hr, u"Video Out");
    if ((!m_pInput || !m_pOutput) && phr) *phr = E_OUTOFMEMORY;
  }
  DECLARE_IUNKNOWN

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == iid_of<IVelmoDeinterlace>) {
      *ppv = static_cast<IVelmoDeinterlace*>(this);
      AddRef();
      return S_OK;
    }
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT SetMode(int mode) override {
    if (mode < deinterlace::kWeave || mode > deinterlace::kBlend) return E_INVALIDARG;
    mode_ = mode;
    return S_OK;
  }
  HRESULT SetOption(int option) override {
    if (option != 0 && option != 1) return E_INVALIDARG;
    option_ = option;
    return S_OK;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    long w = 0, h = 0;
    return mt && Picture(*mt, &w, &h) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    long wi = 0, hi = 0, wo = 0, ho = 0;
    if (!in || !out || !Picture(*in, &wi, &hi) || !Picture(*out, &wo, &ho)) return VFW_E_TYPE_NOT_ACCEPTED;
    return wi == wo && hi == ho ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    if (!alloc || !props) return E_POINTER;
    long w = 0, h = 0;
    if (!Picture(m_pInput->CurrentMediaType(), &w, &h)) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want{props->cBuffers < 4 ? 4 : props->cBuffers, static_cast<LONG>(w * h * 2),
                              props->cbAlign > 0 ? props->cbAlign : 1, 0};
    ALLOCATOR_PROPERTIES got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= want.cbBuffer ? S_OK : E_INVALIDARG;
  }
  // A woven frame is the input frame as it stands: a whole frame with no type of its own
  // goes downstream itself rather than as a copy (the bytes, times and flags are the same).
  // Anything else takes the copying path, which also marks the frame after a dropped one.
  HRESULT Receive(IMediaSample* in) override {
    if (mode_.load() != deinterlace::kWeave || m_bSampleSkipped || !in) return CTransformFilter::Receive(in);
    long w = 0, h = 0;
    AM_MEDIA_TYPE* attached = nullptr;
    BYTE* s = nullptr;
    const bool typed = in->GetMediaType(&attached) == S_OK && attached;
    if (attached) DeleteMediaType(attached);
    if (typed || !Picture(m_pInput->CurrentMediaType(), &w, &h) || FAILED(in->GetPointer(&s)) || !s ||
        in->GetActualDataLength() != static_cast<LONG>(static_cast<size_t>(w) * 2 * static_cast<size_t>(h)))
      return CTransformFilter::Receive(in);
    return m_pOutput->Deliver(in);
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    long w = 0, h = 0;
    if (!Picture(m_pInput->CurrentMediaType(), &w, &h)) return S_FALSE;
    const size_t row = static_cast<size_t>(w) * 2, frame = row * static_cast<size_t>(h);
    BYTE *s = nullptr, *d = nullptr;
    const LONG length = in->GetActualDataLength();
    if (FAILED(in->GetPointer(&s)) || FAILED(out->GetPointer(&d)) || !s || !d || length < 0 ||
        static_cast<size_t>(length) < frame || out->GetSize() < 0 || static_cast<size_t>(out->GetSize()) < frame)
      return S_FALSE;
    deinterlace::Process(s, d, row, row, static_cast<size_t>(h), mode_.load(), option_.load());
    return out->SetActualDataLength(static_cast<LONG>(frame));
  }

 private:
  std::atomic<int> mode_{deinterlace::kWeave}, option_{0};
};

}  // namespace

CUnknown* CreateDeinterlacer(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDeinterlacer(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
