// "MPEG-2 Video Stream Analyzer": passes a video elementary stream on unchanged and marks the
// samples the stream buffer may begin playback at: those holding an MPEG-2 sequence header or
// intra-coded picture, or an H.264 IDR picture.
#include <cstring>

#include "com/factory.h"
#include "dshow/sbe/sbe.h"
#include "dshow/transform.h"

namespace dshow::sbe {
namespace {
// H.264 as the platform's decoders and the demultiplexer name it.
constexpr GUID kSubtypeH264 = guid("34363248-0000-0010-8000-00AA00389B71");
constexpr GUID kSubtypeH264Demux = guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B");
}  // namespace

// Looks for the prefix 00 00 01 and judges the byte after it. A four-byte start code 00 00 00 01
// is found one position later, at its second zero.
bool IsVideoSyncPoint(const uint8_t* p, size_t n, bool h264) {
  if (!p) return false;
  // Written as i + 3 < n because n - 3 would wrap for fewer than three bytes.
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t code = p[i + 3];
    if (h264) {
      // The top bit must be clear and the low five bits give the unit's type: 0x65 & 0x1F is 5 and
      // matches, 0x41 gives 1 and does not.
      if ((code & 0x80) == 0 && (code & 0x1F) == 5) return true;  // IDR slice
      continue;
    }
    if (code == 0xB3) return true;  // sequence header
    // Picture header: picture_coding_type (bits 3..5 of its second byte) 1 is intra.
    if (code == 0x00 && i + 5 < n && ((p[i + 5] >> 3) & 7) == 1) return true;
  }
  return false;
}

namespace {

// Connecting the input settles h264_ through SetMediaType; Transform then copies each sample and
// uses h264_ to choose how it is scanned.
class CVideoAnalyzer final : public CTransformFilter {
 public:
  explicit CVideoAnalyzer(IUnknown* outer) : CTransformFilter("MPEG-2 Video Stream Analyzer", outer, CLSID_VideoAnalyzer) {}

  // Both pins are made on first use, and either both exist or neither: if the output cannot be
  // made, the input is deleted and the next call tries again.
  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new (std::nothrow) CTransformInputPin("Analyzer input", this, &hr, u"in");
      m_pOutput = m_pInput ? new (std::nothrow) CTransformOutputPin("Analyzer output", this, &hr, u"out") : nullptr;
      if (!m_pOutput) {
        delete m_pInput;
        m_pInput = nullptr;
        return nullptr;
      }
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? static_cast<CBasePin*>(m_pOutput) : nullptr;
  }
  // The names must match exactly, in lower case. The pin returned carries a reference that the
  // caller releases; for an unknown name *pin is null.
  HRESULT FindPin(LPCWSTR id, IPin** pin) override {
    if (!id || !pin) return E_POINTER;
    const std::u16string_view name(id, std::char_traits<char16_t>::length(id));
    CBasePin* p = name == u"in" ? GetPin(0) : name == u"out" ? GetPin(1) : nullptr;
    *pin = p;
    if (!p) return VFW_E_NOT_FOUND;
    p->AddRef();
    return S_OK;
  }
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt && mt->majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override {
    // The output's type is ignored. A video subtype other than these two is scanned as MPEG-2.
    if (dir == PINDIR_INPUT && mt) h264_ = mt->subtype == kSubtypeH264 || mt->subtype == kSubtypeH264Demux;
    return S_OK;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return in && out && in->majortype == out->majortype && in->subtype == out->subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0 || !m_pInput->IsConnected()) return VFW_S_NO_MORE_ITEMS;
    return m_pInput->ConnectionMediaType(mt);
  }
  // Asks for at least 8 buffers of 1 << 20 = 1,048,576 bytes, and never smaller ones than the
  // input's allocator reports, because Transform fails on a sample that does not fit the output
  // buffer.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    ALLOCATOR_PROPERTIES in{};
    if (m_pInput->Allocator()) m_pInput->Allocator()->GetProperties(&in);
    props->cBuffers = std::max<LONG>({props->cBuffers, in.cBuffers, 8});
    props->cbBuffer = std::max<LONG>({props->cbBuffer, in.cbBuffer, 1 << 20});
    ALLOCATOR_PROPERTIES actual{};
    // The allocator may grant other values than those asked for; smaller buffers are refused.
    const HRESULT hr = alloc->SetProperties(props, &actual);
    return FAILED(hr) ? hr : actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *src = nullptr, *dst = nullptr;
    const LONG n = in->GetActualDataLength();
    if (FAILED(in->GetPointer(&src)) || FAILED(out->GetPointer(&dst)) || n < 0 || n > out->GetSize()) return E_FAIL;
    std::memcpy(dst, src, size_t(n));
    out->SetActualDataLength(n);
    // Set either way, so the flag on the output comes from the bytes and not from the input
    // sample's own flag.
    out->SetSyncPoint(IsVideoSyncPoint(src, size_t(n), h264_) ? TRUE : FALSE);
    return S_OK;
  }

 private:
  bool h264_ = false;
};

CUnknown* NewAnalyzer(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CVideoAnalyzer(outer); }

const CFactoryTemplate kClass[] = {
    {u"MPEG-2 Video Stream Analyzer", &CLSID_VideoAnalyzer, NewAnalyzer, nullptr, nullptr},
};

// The constructor runs during static initialization, which registers the class without a call from
// elsewhere.
struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClass, 1); }
} g_autoRegister;

}  // namespace
}  // namespace dshow::sbe

// Does nothing when called. A reference to it makes the linker take this object out of a static
// library, and with it g_autoRegister.
extern "C" void vantra_dshow_video_analyzer_class() {}
