// Pieces the accelerator-decoding filters share: the input pin that takes the demultiplexer's
// rate changes through IKsPropertySet, the output pin answering the renderer's accelerator
// handshake (IAMVideoAcceleratorNotify), the port from a decoder onto the renderer pin's
// IAMVideoAccelerator, and the filter's creation functions.
#pragma once

#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "dshow/transform.h"
#include "dshow/video_accelerator.h"
#include "dxva/accelerator.h"

namespace vantra::dxvapin {

inline constexpr GUID kTsRateChange = guid("A503C5C0-1D1D-11D1-AD80-444553540000");
inline constexpr GUID kDvdRateChange = guid("C830ACBD-AB07-492F-8852-45B6987C2979");
struct SimpleRateChange {
  REFERENCE_TIME StartTime;
  LONG Rate;
};

// Input pin with the transport-stream rate-change property set; AM_RATE_SimpleRateChange goes
// to Owner::SetRate(rate, start). A rate of zero or below has no speed factor and is refused.
template <typename Owner>
class RateInputPin final : public CTransformInputPin, public IKsPropertySet {
 public:
  RateInputPin(const char* object, Owner* f, HRESULT* phr, const char16_t* name)
      : CTransformInputPin(object, f, phr, name), f_(f) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CTransformInputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Set(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size) override {
    if (set != kTsRateChange) return E_PROP_SET_UNSUPPORTED;
    if (id != 1) return S_OK;
    if (!data || size < sizeof(SimpleRateChange)) return E_INVALIDARG;
    SimpleRateChange r;
    std::memcpy(&r, data, sizeof r);
    if (r.Rate <= 0) return E_INVALIDARG;
    f_->SetRate(r.Rate, r.StartTime);
    return S_OK;
  }
  HRESULT Get(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD* returned) override {
    if (set != kTsRateChange) return E_PROP_SET_UNSUPPORTED;
    if (returned) *returned = 0;
    return S_OK;
  }
  HRESULT QuerySupported(REFGUID set, DWORD, DWORD* support) override {
    if (set != kTsRateChange && set != kDvdRateChange) return E_PROP_SET_UNSUPPORTED;
    if (support) *support = 3;
    return S_OK;
  }

 private:
  Owner* f_;
};

// Output pin answering the renderer's accelerator handshake through the filter's
// UncompSurfacesInfo, SetUncompSurfaces and CreateVideoAcceleratorData.
template <typename Owner>
class AcceleratorOutputPin final : public CTransformOutputPin, public IAMVideoAcceleratorNotify {
 public:
  AcceleratorOutputPin(const char* object, Owner* f, HRESULT* phr, const char16_t* name)
      : CTransformOutputPin(object, f, phr, name), f_(f) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMVideoAcceleratorNotify) return GetInterface(static_cast<IAMVideoAcceleratorNotify*>(this), ppv);
    return CTransformOutputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetUncompSurfacesInfo(const GUID* mode, AMVAUncompBufferInfo* info) override {
    return f_->UncompSurfacesInfo(mode, info);
  }
  HRESULT SetUncompSurfacesInfo(DWORD count) override { return f_->SetUncompSurfaces(count); }
  HRESULT GetCreateVideoAcceleratorData(const GUID* mode, DWORD* size, void** data) override {
    return f_->CreateVideoAcceleratorData(mode, size, data);
  }

 private:
  Owner* f_;
};

// A DXVA_ConnectMode {mode, restricted} in CoTaskMem, as GetCreateVideoAcceleratorData hands out.
inline HRESULT ConnectModeData(const GUID& mode, WORD restricted, DWORD* size, void** data) {
  auto* cm = static_cast<DXVA_ConnectMode*>(CoTaskMemAlloc(sizeof(DXVA_ConnectMode)));
  if (!cm) return E_FAIL;
  cm->guidMode = mode;
  cm->wRestrictedMode = restricted;
  *data = cm;
  *size = sizeof(DXVA_ConnectMode);
  return S_OK;
}

// The decoder's port onto the renderer pin's IAMVideoAccelerator, with the buffer counts and
// sizes its GetCompBufferInfo reported (index = buffer type). `Base` is the decoder's port
// interface, if it has one.
struct NoPortBase {};
template <typename Base = NoPortBase>
class AcceleratorPinPort : public Base {
 public:
  AcceleratorPinPort(IAMVideoAccelerator* a, std::vector<AMVACompBufferInfo> info) : a_(a), info_(std::move(info)) {
    a_->AddRef();
  }
  ~AcceleratorPinPort() { a_->Release(); }
  AcceleratorPinPort(const AcceleratorPinPort&) = delete;
  AcceleratorPinPort& operator=(const AcceleratorPinPort&) = delete;

  HRESULT BeginFrame(uint32_t s) {
    uint8_t in[2] = {uint8_t(s), uint8_t(s >> 8)};
    AMVABeginFrameInfo b{s, in, 2, nullptr, 0};
    return a_->BeginFrame(&b);
  }
  HRESULT EndFrame(uint32_t s) {
    uint8_t misc[2] = {uint8_t(s), uint8_t(s >> 8)};
    AMVAEndFrameInfo e{2, misc};
    return a_->EndFrame(&e);
  }
  HRESULT GetBuffer(uint32_t type, uint32_t index, std::span<uint8_t>* out) {
    if (type >= info_.size() || index >= info_[type].dwNumCompBuffers) return E_INVALIDARG;
    void* p = nullptr;
    LONG stride = 0;
    HRESULT hr = a_->GetBuffer(type, index, FALSE, &p, &stride);
    if (FAILED(hr)) return hr;
    if (!p) return E_FAIL;
    *out = std::span<uint8_t>(static_cast<uint8_t*>(p), info_[type].dwBytesToAllocate);
    return hr;
  }
  HRESULT ReleaseBuffer(uint32_t type, uint32_t index) { return a_->ReleaseBuffer(type, index); }
  HRESULT QueryRenderStatus(uint32_t type, uint32_t index) { return a_->QueryRenderStatus(type, index, 0); }
  HRESULT Execute(uint32_t f, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const dxva::BufferInfo> buffers) {
    std::vector<AMVABUFFERINFO> b(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) b[i] = {buffers[i].type, buffers[i].index, buffers[i].offset, buffers[i].size};
    return a_->Execute(f, const_cast<uint8_t*>(in.data()), DWORD(in.size()), out.data(), DWORD(out.size()),
                       DWORD(b.size()), b.data());
  }
  IAMVideoAccelerator* accelerator() const { return a_; }
  const std::vector<AMVACompBufferInfo>& info() const { return info_; }

 private:
  IAMVideoAccelerator* a_;
  std::vector<AMVACompBufferInfo> info_;
};

// Output types a renderer takes from these filters: video with a VideoInfo or VideoInfo2 block.
inline HRESULT CheckVideoOutput(const CMediaType* out) {
  if (!out || out->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  return out->formattype == FORMAT_VideoInfo || out->formattype == FORMAT_VideoInfo2 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The delivery samples carry only times and flags (the pictures stay in the accelerator's
// surfaces): one small buffer.
inline HRESULT TimeOnlyBuffers(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) {
  if (!alloc || !prop) return E_POINTER;
  prop->cBuffers = 1;
  prop->cbBuffer = 32;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = alloc->SetProperties(prop, &actual);
  if (FAILED(hr)) return hr;
  return actual.cBuffers < 1 || actual.cbBuffer < 32 ? E_INVALIDARG : S_OK;
}

// An output type with a VIDEOINFOHEADER2 (interlaced, bob or weave) for a picture of w x h,
// `bits` per pixel in `compression`; the source rectangle is left empty unless `source`.
// Returns the header to finish, or none when out of memory.
struct OutputShape {
  int width, height;
  REFERENCE_TIME duration;
  int aspect_x, aspect_y;
};
inline VIDEOINFOHEADER2* VideoInfo2Type(CMediaType* mt, const GUID& subtype, const OutputShape& s, WORD bits,
                                        DWORD compression, bool source) {
  auto* vih = reinterpret_cast<VIDEOINFOHEADER2*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  if (!vih) return nullptr;
  std::memset(vih, 0, sizeof *vih);
  vih->rcTarget = RECT{0, 0, s.width, s.height};
  if (source) vih->rcSource = vih->rcTarget;
  vih->AvgTimePerFrame = s.duration;
  vih->dwInterlaceFlags = 0x81;
  vih->dwPictAspectRatioX = DWORD(s.aspect_x);
  vih->dwPictAspectRatioY = DWORD(s.aspect_y);
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = s.width;
  vih->bmiHeader.biHeight = s.height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = bits;
  vih->bmiHeader.biCompression = compression;
  vih->bmiHeader.biSizeImage = DWORD(int64_t(s.width) * s.height * bits / 8);
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&subtype);
  mt->SetFormatType(&FORMAT_VideoInfo2);
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(vih->bmiHeader.biSizeImage);
  return vih;
}

// The filter's pins, made together on first use; n = 0 input, 1 output.
template <typename In, typename Out, typename Owner>
CBasePin* TransformPins(Owner* f, CTransformInputPin*& in, CTransformOutputPin*& out, const char16_t* inName,
                        const char16_t* outName, int n) {
  if (!in) {
    HRESULT hr = S_OK;
    in = new (std::nothrow) In("decoder input", f, &hr, inName);
    out = new (std::nothrow) Out("decoder output", f, &hr, outName);
    if (!in || !out || FAILED(hr)) {
      delete in;
      delete out;
      in = nullptr;
      out = nullptr;
      return nullptr;
    }
  }
  return n == 0 ? static_cast<CBasePin*>(in) : n == 1 ? static_cast<CBasePin*>(out) : nullptr;
}

// Class-factory entry and direct creation of a filter taking an outer unknown.
template <typename Owner>
CUnknown* NewFilter(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) Owner(outer);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
template <typename Owner>
HRESULT CreateFilter(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto* f = new (std::nothrow) Owner(outer);
  if (!f) return E_OUTOFMEMORY;
  f->NonDelegatingAddRef();
  HRESULT hr = f->NonDelegatingQueryInterface(riid, ppv);
  f->NonDelegatingRelease();
  return hr;
}

}  // namespace vantra::dxvapin
