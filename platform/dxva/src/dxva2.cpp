/*
 * A second, DXVA2-style front over the same accelerator. The service reports modes and
 * configurations, creates render targets that hold an accelerator, and builds a decoder on them,
 * which locks the configuration. The decoder then translates buffer types and descriptions into
 * the first front's form and forwards each call, with buffer index 0 throughout.
 */
#include "dxva/dxva2.h"

#include <algorithm>

namespace vantra::dxva {

namespace {

// The first front's type for a buffer type of this one; 0 for none.
uint32_t FirstFrontType(uint32_t type) {
  switch (type) {
    case kDxva2PictureParameters: return kBufferPictureParameters;
    case kDxva2MacroblockControl: return kBufferMacroblockControl;
    case kDxva2Residual: return kBufferResidual;
    default: return 0;
  }
}

bool FitsSurfaces(const VideoDesc& d) { return Surface::valid_size(d.width, d.height); }

// Equal to the accelerator's own upper limit; a larger count would be clamped there without an
// error.
constexpr int kMaxRenderTargets = 32;

}  // namespace

// One bracket at a time: a second BeginFrame is refused until EndFrame. The surface is remembered
// only if the accelerator took it.
HRESULT VideoDecoder::BeginFrame(uint32_t surface) {
  if (frame_) return E_UNEXPECTED;
  const HRESULT hr = targets_->accelerator().BeginFrame(surface);
  if (SUCCEEDED(hr)) frame_ = surface;
  return hr;
}

HRESULT VideoDecoder::GetBuffer(uint32_t type, std::span<uint8_t>* out) {
  if (!out) return E_POINTER;
  *out = {};
  const uint32_t t = FirstFrontType(type);
  if (!t) return E_INVALIDARG;
  return targets_->accelerator().GetBuffer(t, 0, out);
}

HRESULT VideoDecoder::ReleaseBuffer(uint32_t type) {
  const uint32_t t = FirstFrontType(type);
  return t ? targets_->accelerator().ReleaseBuffer(t, 0) : E_INVALIDARG;
}

// Builds the description bytes and the buffer list from the same entries, so their sizes agree as
// the accelerator demands. An unknown type or a nonzero index rejects the whole call before
// anything is decoded.
HRESULT VideoDecoder::Execute(std::span<const DecodeBufferDesc> buffers) {
  if (!frame_) return E_UNEXPECTED;
  if (buffers.empty() || buffers.size() > 8) return E_INVALIDARG;
  std::vector<uint8_t> in(buffers.size() * BufferDescription::kSize);
  std::vector<BufferInfo> info;
  info.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const DecodeBufferDesc& b = buffers[i];
    const uint32_t t = FirstFrontType(b.type);
    if (!t || b.index != 0) return E_INVALIDARG;
    BufferDescription{t, 0, b.offset, b.size, b.first_mb, b.mb_count}.write(in.data() + i * BufferDescription::kSize);
    info.push_back(BufferInfo{t, 0, b.offset, b.size});
  }
  uint8_t status[4] = {};
  return targets_->accelerator().Execute(kExecutePictureDecoding, in, status, info);
}

HRESULT VideoDecoder::EndFrame() {
  if (!frame_) return E_UNEXPECTED;
  const uint32_t s = *frame_;
  // Cleared before the accelerator is asked, so a failed picture still closes the bracket and the
  // next BeginFrame can proceed.
  frame_.reset();
  return targets_->accelerator().EndFrame(s);
}

std::vector<GUID> DecoderService::DecoderDeviceGuids() const {
  if (settings_.codec != AcceleratorCodec::Mpeg2) return {};
  return {kModeMpeg2Idct};
}

HRESULT DecoderService::GetDecoderConfigurations(const GUID& mode, const VideoDesc& desc,
                                                 std::vector<ConfigPictureDecode>* out) const {
  if (!out) return E_POINTER;
  out->clear();
  if (mode != kModeMpeg2Idct || settings_.codec != AcceleratorCodec::Mpeg2 || !FitsSurfaces(desc)) return E_INVALIDARG;
  for (int row : settings_.accepted_rows) {
    // Mpeg2ConfigRow would turn such a number into all-zero flags, which would then be offered as
    // a configuration.
    if (row < 0 || row > 8) continue;
    out->push_back(ConfigPictureDecode{Mpeg2ConfigRow(row), 3});
  }
  return S_OK;
}

HRESULT DecoderService::CreateSurfaces(const VideoDesc& desc, int count, std::shared_ptr<RenderTargets>* out) const {
  if (!out) return E_POINTER;
  out->reset();
  if (!FitsSurfaces(desc) || count < 1 || count > kMaxRenderTargets) return E_INVALIDARG;
  // The service's settings serve as a template: codec and accepted rows are kept, while format,
  // size and surface count come from the request.
  AcceleratorSettings s = settings_;
  s.format = desc.format;
  s.width = desc.width;
  s.height = desc.height;
  s.surfaces = count;
  s.pairs = 1;  // one buffer of each type
  *out = std::make_shared<RenderTargets>(std::move(s));
  return S_OK;
}

HRESULT DecoderService::CreateVideoDecoder(const GUID& mode, const VideoDesc& desc, const ConfigPictureDecode& config,
                                           std::shared_ptr<RenderTargets> targets,
                                           std::unique_ptr<VideoDecoder>* out) const {
  if (!out) return E_POINTER;
  out->reset();
  if (!targets || mode != kModeMpeg2Idct || !FitsSurfaces(desc)) return E_INVALIDARG;
  const auto& set = targets->accelerator().settings();
  // The targets must have been created for this very description; a larger surface is not accepted
  // in place of an exact match.
  if (set.width != desc.width || set.height != desc.height || set.format != desc.format) return E_INVALIDARG;
  // A minimum of 0 is treated as 1.
  if (int(targets->surfaces().size()) < int(std::max<uint32_t>(config.min_render_targets, 1))) return E_INVALIDARG;
  DecodeConfig q;
  q.function = kLockQuery;
  q.flags = config.flags;
  std::array<uint8_t, DecodeConfig::kSize> reply{};
  // Locks the configuration in the accelerator the targets hold, without which its BeginFrame
  // would fail. Flags that match no accepted row end here, with `out` left empty.
  if (targets->accelerator().Execute(kLockQuery, q.serialize(), reply, {}) != S_OK) return E_FAIL;
  *out = std::make_unique<VideoDecoder>(std::move(targets), config);
  return S_OK;
}

}  // namespace vantra::dxva
