/*
 * Decodes MPEG-2 pictures through a decoder service into surfaces that travel downstream as
 * samples. A configuration is chosen first; committing the allocator then makes the render
 * targets, a sample for each surface and last the decoder, and freeing starts with the decoder.
 * The port forwards the picture decoder's calls to that decoder, translating buffer types on the
 * way. The allocator borrows the configuration through a plain pointer, even in its destructor, so
 * the configuration must outlive it.
 */
#include "vdf/dxva2.h"

#include <algorithm>

#include "com/com.h"

namespace vantra::vdf {

namespace {

// A render-target surface of a set of targets as a COM object; it keeps the set alive.
class SurfaceObject final : public IDxvaSurface {
 public:
  SurfaceObject(std::shared_ptr<dxva::RenderTargets> targets, uint32_t index)
      : targets_(std::move(targets)), index_(index) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDxvaSurface) return E_NOINTERFACE;
    *ppv = static_cast<IDxvaSurface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++ref_); }
  ULONG Release() override {
    // The count is copied first because the object may be gone by the return.
    const long n = --ref_;
    if (n == 0) delete this;
    return ULONG(n);
  }
  dxva::Surface* GetSurface() override { return &targets_->surfaces()[index_]; }
  uint32_t GetIndex() override { return index_; }

 private:
  // Starts at one, the creator's own reference, which the creator must release after handing the
  // object on.
  std::atomic<long> ref_{1};
  std::shared_ptr<dxva::RenderTargets> targets_;
  uint32_t index_;
};

}  // namespace

// ---- Dxva2Config ----
HRESULT Dxva2Config::Choose(std::shared_ptr<dxva::DecoderService> service, int width, int height,
                            dxva::SurfaceFormat format) {
  // Dropping the old choice first means that a failure below leaves found() false.
  ReleaseDevice();
  if (!service) return E_FAIL;
  dxva::VideoDesc desc{width, height, format};
  bool listed = false;
  for (const GUID& g : service->DecoderDeviceGuids()) listed |= g == dxva::kModeMpeg2Idct;
  if (!listed) return E_FAIL;
  std::vector<dxva::ConfigPictureDecode> configs;
  if (FAILED(service->GetDecoderConfigurations(dxva::kModeMpeg2Idct, desc, &configs))) return E_FAIL;
  for (const auto& c : configs) {
    for (int row : dxvafilter::kModeCRows) {
      // Flags must match a row exactly. The service's order decides: if it offers B before A and
      // both have rows, B is taken even when A's row comes first.
      if (dxva::Mpeg2ConfigRow(row) != c.flags) continue;
      service_ = std::move(service);
      desc_ = desc;
      config_ = c;
      row_ = row;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT Dxva2Config::CreateSurfaces(int count) {
  if (!found() || desc_.width <= 0 || desc_.height <= 0) return E_FAIL;
  std::shared_ptr<dxva::RenderTargets> t;
  const HRESULT hr = service_->CreateSurfaces(desc_, count, &t);
  if (FAILED(hr)) return hr;
  // The old decoder was made over the old targets, so it goes before they are replaced; a failed
  // creation above leaves both untouched.
  decoder_.reset();
  targets_ = std::move(t);
  return S_OK;
}

HRESULT Dxva2Config::CreateDecoder() {
  if (!found() || !targets_) return E_FAIL;
  decoder_.reset();
  return service_->CreateVideoDecoder(dxva::kModeMpeg2Idct, desc_, config_, targets_, &decoder_);
}

void Dxva2Config::ReleaseDevice() {
  decoder_.reset();
  targets_.reset();
  service_.reset();
  // With found() false, CreateSurfaces and CreateDecoder return before they would use the null
  // service.
  row_ = -1;
}

// ---- Dxva2Port ----
namespace {
// This front's buffer type for one of the first front's.
std::optional<uint32_t> SecondFrontType(uint32_t type) {
  switch (type) {
    case dxva::kBufferPictureParameters: return dxva::kDxva2PictureParameters;
    case dxva::kBufferMacroblockControl: return dxva::kDxva2MacroblockControl;
    case dxva::kBufferResidual: return dxva::kDxva2Residual;
    default: return std::nullopt;
  }
}
}  // namespace

HRESULT Dxva2Port::GetBuffer(uint32_t type, uint32_t index, std::span<uint8_t>* out) {
  const auto t = SecondFrontType(type);
  if (!t || index != 0) return E_INVALIDARG;
  return decoder_.GetBuffer(*t, out);
}

HRESULT Dxva2Port::ReleaseBuffer(uint32_t type, uint32_t index) {
  const auto t = SecondFrontType(type);
  if (!t || index != 0) return E_INVALIDARG;
  return decoder_.ReleaseBuffer(*t);
}

HRESULT Dxva2Port::QueryRenderStatus(uint32_t type, uint32_t index) {
  // The second front has no status query: a buffer that GetBuffer answers is free.
  std::span<uint8_t> b;
  const HRESULT hr = GetBuffer(type, index, &b);
  // The buffer was taken only as a test, so it is given back at once.
  if (SUCCEEDED(hr)) ReleaseBuffer(type, index);
  return hr;
}

HRESULT Dxva2Port::Execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t>,
                           std::span<const dxva::BufferInfo> buffers) {
  if (function != dxva::kExecutePictureDecoding) return E_INVALIDARG;
  // The descriptions are read from the input bytes; the buffer list only supplies their count, so
  // three buffers need exactly three descriptions' worth of bytes.
  if (buffers.size() * dxva::BufferDescription::kSize != in.size()) return E_INVALIDARG;
  std::vector<dxva::DecodeBufferDesc> descs;
  for (size_t i = 0; i < buffers.size(); ++i) {
    dxva::BufferDescription d;
    if (!dxva::BufferDescription::read(in.subspan(i * dxva::BufferDescription::kSize), d)) return E_INVALIDARG;
    const auto t = SecondFrontType(d.type);
    if (!t || d.index != 0) return E_INVALIDARG;
    descs.push_back(dxva::DecodeBufferDesc{*t, 0, d.offset, d.size, d.first_mb, d.mb_count});
  }
  return decoder_.Execute(descs);
}

// ---- CDxva2Sample ----
CDxva2Sample::CDxva2Sample(CDxva2SampleAllocator* allocator, HRESULT* phr)
    : CMediaSample("CDxva2Sample", allocator, phr, nullptr, 0) {}

CDxva2Sample::~CDxva2Sample() {
  if (surface_) surface_->Release();
}

HRESULT CDxva2Sample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMFGetService) {
    *ppv = static_cast<IMFGetService*>(this);
    AddRef();
    return S_OK;
  }
  return CMediaSample::QueryInterface(riid, ppv);
}

HRESULT CDxva2Sample::GetPointer(BYTE** ppBuffer) {
  if (ppBuffer) *ppBuffer = nullptr;
  return E_NOTIMPL;
}

HRESULT CDxva2Sample::GetService(REFGUID service, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (service != MR_BUFFER_SERVICE) return MF_E_UNSUPPORTED_SERVICE;
  // A sample whose surface was taken away by SetSurface(-1, nullptr) ends here.
  if (!surface_) return E_NOINTERFACE;
  return surface_->QueryInterface(riid, ppv);
}

HRESULT CDxva2Sample::SetSurface(int32_t index, IDxvaSurface* surface) {
  // Taking the new reference before dropping the old one keeps the surface alive when both are the
  // same object.
  if (surface) surface->AddRef();
  if (surface_) surface_->Release();
  surface_ = surface;
  info_ = DecodedPictureInfo{};
  info_.surface = index;
  return S_OK;
}

// ---- CDxva2SampleAllocator ----
CDxva2SampleAllocator::CDxva2SampleAllocator(Dxva2Config* config, HRESULT* phr)
    : CBaseAllocator("CDxva2SampleAllocator", nullptr, phr), config_(config) {
  if (!config && phr) *phr = E_UNEXPECTED;
}

CDxva2SampleAllocator::~CDxva2SampleAllocator() {
  // Free must run here, since the base destructor can no longer reach this class's override.
  std::lock_guard<std::mutex> g(m_lock);
  Free();
}

HRESULT CDxva2SampleAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  if (!config_) return E_UNEXPECTED;
  // Clears what an earlier commit left, so that samples of two surface sets never mix in the
  // lists.
  Free();
  const int n = config_->GetMaxSurfaces();
  hr = config_->CreateSurfaces(n);
  if (FAILED(hr)) return hr;
  const auto& targets = config_->targets();
  for (int i = 0; i < n; ++i) {
    HRESULT shr = S_OK;
    auto* s = new (std::nothrow) CDxva2Sample(this, &shr);
    if (!s) shr = E_OUTOFMEMORY;
    if (FAILED(shr)) {
      // This sample is not in the list yet, so it is deleted on its own; a failure at index 3
      // leaves samples 0 to 2 for Free.
      delete s;
      Free();
      return shr;
    }
    auto* surface = new SurfaceObject(targets, uint32_t(i));
    s->SetSurface(i, surface);
    // The sample took its own reference in SetSurface, so the creator's goes and the sample is
    // left as sole owner.
    surface->Release();
    m_all.push_back(s);
    m_free.push_back(s);
    ++m_lAllocated;
  }
  // The decoder belongs with the surfaces: without it nothing could be decoded into them, so a
  // failure fails the commit.
  hr = config_->CreateDecoder();
  if (FAILED(hr)) {
    Free();
    return hr;
  }
  return S_OK;
}

// The order matters: the decoder goes before its targets, and the samples give up their surfaces
// before they are freed. A surface object still referenced elsewhere keeps the target set alive
// after the configuration lets go. The cast holds because Alloc puts only CDxva2Sample objects in
// the list.
void CDxva2SampleAllocator::Free() {
  if (config_) config_->ReleaseDecoderObject();
  for (CMediaSample* s : m_all) static_cast<CDxva2Sample*>(s)->SetSurface(-1, nullptr);
  FreeAllSamples();
  if (config_) config_->ReleaseSurfaces();
}

}  // namespace vantra::vdf
