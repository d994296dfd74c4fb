// The vdfprobe build's side of the second-generation accelerator front: the configuration it
// chooses on a decoder service, the port that lets the MPEG-2 picture decoder run over the
// service's video decoder, and the allocator of buffer-less samples that each stand for one
// render-target surface.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "dshow/allocator.h"
#include "dshow/video_renderers.h"
#include "dxva/dxva2.h"
#include "dxvafilter/picture_decoder.h"

namespace vantra::vdf {

// What the decoder writes into a sample about the picture it holds.
struct DecodedPictureInfo {
  int32_t surface = -1;
  int coding_type = 0;
  bool progressive = false, top_field_first = false, repeat_first_field = false;
  std::optional<int64_t> time;
};

// The bound configuration of the second front: mode and configuration chosen on a service for
// MPEG-2 of one size, then render targets and decoder made on commit.
class Dxva2Config {
 public:
  static constexpr int kMinSurfaces = 3, kMaxSurfaces = 8;

  // Picks the off-host IDCT mode and the first offered configuration with coefficients the
  // packers can write. Sizes outside the surfaces' range, or no such configuration: E_FAIL.
  HRESULT Choose(std::shared_ptr<dxva::DecoderService> service, int width, int height, dxva::SurfaceFormat format);
  int GetMaxSurfaces() const { return kMaxSurfaces; }
  HRESULT CreateSurfaces(int count);
  HRESULT CreateDecoder();
  void ReleaseDecoderObject() { decoder_.reset(); }
  void ReleaseSurfaces() { targets_.reset(); }
  // Forgets the service, the choice and every device object.
  void ReleaseDevice();

  bool found() const { return row_ >= 0; }
  int row() const { return row_; }
  dxva::VideoDecoder* GetDecoder() { return decoder_.get(); }
  const std::shared_ptr<dxva::RenderTargets>& targets() const { return targets_; }

 private:
  std::shared_ptr<dxva::DecoderService> service_;
  dxva::VideoDesc desc_;
  dxva::ConfigPictureDecode config_;
  int row_ = -1;
  std::shared_ptr<dxva::RenderTargets> targets_;
  std::unique_ptr<dxva::VideoDecoder> decoder_;
};

// The MPEG-2 picture decoder's accelerator calls carried out on a video decoder of the second
// front: one buffer of each type, Execute's descriptions passed on as buffer descriptions.
class Dxva2Port final : public dxvafilter::AcceleratorPort {
 public:
  explicit Dxva2Port(dxva::VideoDecoder& decoder) : decoder_(decoder) {}
  int surfaces() const override { return decoder_.surface_count(); }
  int pairs() const override { return 1; }
  HRESULT BeginFrame(uint32_t surface) override { return decoder_.BeginFrame(surface); }
  HRESULT EndFrame(uint32_t) override { return decoder_.EndFrame(); }
  HRESULT GetBuffer(uint32_t type, uint32_t index, std::span<uint8_t>* out) override;
  HRESULT ReleaseBuffer(uint32_t type, uint32_t index) override;
  HRESULT QueryRenderStatus(uint32_t type, uint32_t index) override;
  HRESULT Execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const dxva::BufferInfo> buffers) override;

 private:
  dxva::VideoDecoder& decoder_;
};

class CDxva2SampleAllocator;

// A sample without memory of its own: it stands for one render-target surface, which the
// renderer reaches through IMFGetService.
class CDxva2Sample final : public CMediaSample, public IMFGetService {
 public:
  CDxva2Sample(CDxva2SampleAllocator* allocator, HRESULT* phr);
  ~CDxva2Sample() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return CMediaSample::AddRef(); }
  ULONG Release() override { return CMediaSample::Release(); }
  HRESULT GetPointer(BYTE** ppBuffer) override;
  HRESULT GetService(REFGUID service, REFIID riid, void** ppv) override;

  HRESULT SetSurface(int32_t index, IDxvaSurface* surface);
  DecodedPictureInfo& info() { return info_; }
  void SetTypeSpecificFlags(DWORD flags) { typeSpecificFlags_ = flags; }

 private:
  IDxvaSurface* surface_ = nullptr;
  DecodedPictureInfo info_;
};

// The output pin's allocator with the second front: on commit the configuration makes its
// render targets and decoder and every surface is wrapped in a sample; samples go out last in,
// first out.
class CDxva2SampleAllocator final : public CBaseAllocator {
 public:
  // A null configuration reports E_UNEXPECTED.
  CDxva2SampleAllocator(Dxva2Config* config, HRESULT* phr);
  ~CDxva2SampleAllocator() override;

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  Dxva2Config* config_;
};

}  // namespace vantra::vdf
