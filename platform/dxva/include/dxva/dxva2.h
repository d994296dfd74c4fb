// The second-generation decoding front of the software accelerator: a decoder service that
// lists its modes and configurations, makes render-target surfaces and video decoders on
// them, and the video decoder itself (frame bracket, one buffer of each type, Execute with
// buffer descriptions). Underneath it is the same accelerator and executor the first front
// uses, so a picture decodes to the same samples through either.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dxva/accelerator.h"
#include "win/types.h"

namespace vantra::dxva {

// Buffer types of this front.
constexpr uint32_t kDxva2PictureParameters = 0, kDxva2MacroblockControl = 1, kDxva2Residual = 2;

// Decoder modes.
inline constexpr GUID kModeMpeg2Idct = {0xBF22AD00, 0x03EA, 0x4690, {0x80, 0x77, 0x47, 0x33, 0x46, 0x20, 0x9B, 0x7E}};
inline constexpr GUID kModeMpeg2MoComp = {0xE6A9F44B, 0x61B0, 0x4563, {0x9E, 0xA4, 0x63, 0xD2, 0xA3, 0xC6, 0xFE, 0x66}};
inline constexpr GUID kModeMpeg2Vld = {0xEE27417F, 0x5E28, 0x4E65, {0xBE, 0xEA, 0x1D, 0x26, 0xB5, 0x08, 0xAD, 0xC9}};

// What the decoder is asked to decode.
struct VideoDesc {
  int width = 0, height = 0;
  SurfaceFormat format = SurfaceFormat::NV12;
};

// One picture-decoding configuration: the twelve flags in DecodeConfig's order and the
// fewest render targets it needs.
struct ConfigPictureDecode {
  std::array<uint8_t, 12> flags{};
  uint32_t min_render_targets = 0;
  bool operator==(const ConfigPictureDecode&) const = default;
};

// One buffer named to Execute.
struct DecodeBufferDesc {
  uint32_t type = 0, index = 0, offset = 0, size = 0, first_mb = 0, mb_count = 0;
};

// The render targets: the surfaces one accelerator decodes into.
class RenderTargets {
 public:
  explicit RenderTargets(AcceleratorSettings settings) : accelerator_(std::move(settings)) {}
  Accelerator& accelerator() { return accelerator_; }
  std::span<Surface> surfaces() { return accelerator_.surfaces(); }

 private:
  Accelerator accelerator_;
};

class VideoDecoder {
 public:
  // `targets` must have been locked to `config` (DecoderService::CreateVideoDecoder does).
  VideoDecoder(std::shared_ptr<RenderTargets> targets, ConfigPictureDecode config)
      : targets_(std::move(targets)), config_(config) {}

  const ConfigPictureDecode& config() const { return config_; }
  int surface_count() const { return int(targets_->surfaces().size()); }
  std::span<Surface> surfaces() { return targets_->surfaces(); }

  HRESULT BeginFrame(uint32_t surface);
  // The writable memory of the buffer of `type` (E_INVALIDARG for other types, E_PENDING
  // while queued work still reads it).
  HRESULT GetBuffer(uint32_t type, std::span<uint8_t>* out);
  HRESULT ReleaseBuffer(uint32_t type);
  // Decodes the buffers described; descriptions naming unknown types or data past their
  // buffer are refused whole with E_INVALIDARG.
  HRESULT Execute(std::span<const DecodeBufferDesc> buffers);
  HRESULT EndFrame();

 private:
  std::shared_ptr<RenderTargets> targets_;
  ConfigPictureDecode config_;
  std::optional<uint32_t> frame_;
};

// The service a renderer hands out. `settings` gives what its accelerator supports (accepted
// configuration rows, worker, buffer sizes); sizes and surface counts come with each request.
class DecoderService {
 public:
  explicit DecoderService(AcceleratorSettings settings = {}) : settings_(std::move(settings)) {}

  // The decoder modes in the order the service lists them.
  std::vector<GUID> DecoderDeviceGuids() const;
  // The configurations offered for a mode and description (the accepted MPEG-2 rows, in
  // order); E_INVALIDARG for an unknown mode or a size no surface can have.
  HRESULT GetDecoderConfigurations(const GUID& mode, const VideoDesc& desc, std::vector<ConfigPictureDecode>* out) const;
  // `count` render targets of the description's size (1 to 32; sizes even, 2 to 8192).
  HRESULT CreateSurfaces(const VideoDesc& desc, int count, std::shared_ptr<RenderTargets>* out) const;
  // A decoder on those targets, with the configuration locked in their accelerator. E_FAIL when
  // the accelerator refuses the configuration; E_INVALIDARG for a mode or description that does
  // not fit the targets.
  HRESULT CreateVideoDecoder(const GUID& mode, const VideoDesc& desc, const ConfigPictureDecode& config,
                             std::shared_ptr<RenderTargets> targets, std::unique_ptr<VideoDecoder>* out) const;

 private:
  AcceleratorSettings settings_;
};

}  // namespace vantra::dxva
