// The connector over the platform's accelerator: Connect probes the MPEG-2 configuration rows
// in their order, locks the first the accelerator accepts and learns its buffer sizes.
#include "dxvaconn/dxvaconn.h"

#include <array>
#include <new>

#include "dxva/accelerator.h"

namespace vantra::dxvaconn {
namespace {

// Negotiates an MPEG-2 decoding setup with an accelerator and keeps the result for the codec to
// read. The family and surface counts are stored by the setters and used later: the family by
// Connect, the wanted count when the renderer asks for its limits, the agreed count when the
// result is reported. Connect fills the configuration, buffer table and mode, which GetDxvaInfo
// then exposes as pointers into this object. The accelerator pointer is borrowed and doubles as
// the connected flag.
class DxvaConnector final : public IDxvaConnector {
 public:
  HRESULT SetDxvaConfig(int32_t family, int32_t surfaces) override {
    family_ = family;
    wanted_surfaces_ = surfaces;
    return S_OK;
  }

  HRESULT GetUncompSurfacesInfo(dxva::Accelerator* accelerator, const GUID* mode, UncompSurfacesInfo* info) override {
    if (!mode || !info) return E_POINTER;
    if (!mpeg2_mode(*mode)) return E_FAIL;
    // Two references and the picture being decoded at the least. A renderer asks before it
    // has made its accelerator (no accelerator yet): the configured count, in NV12.
    info->min_surfaces = 3;
    if (!accelerator) {
      // Without an accelerator the configured count is the sole source for the maximum, so a count
      // of zero or less fails.
      if (wanted_surfaces_ <= 0) return E_POINTER;
      info->max_surfaces = static_cast<uint32_t>(wanted_surfaces_);
      info->fourcc = dxva::kFourccNv12;
      return S_OK;
    }
    const auto& s = accelerator->settings();
    // A configured count takes precedence over the accelerator's own: 7 configured gives 7, 0
    // gives the accelerator's number.
    info->max_surfaces = static_cast<uint32_t>(wanted_surfaces_ > 0 ? wanted_surfaces_ : s.surfaces);
    info->fourcc = s.format == dxva::SurfaceFormat::NV12 ? dxva::kFourccNv12 : dxva::kFourccYuy2;
    return S_OK;
  }

  HRESULT SetUncompSurfacesInfo(uint32_t count) override {
    // A refused count leaves the previously agreed one in force.
    if (count < 2) return E_FAIL;
    agreed_surfaces_ = count;
    return S_OK;
  }

  HRESULT GetCreateVideoAcceleratorData(const GUID* mode, uint32_t* size, void** data) override {
    if (!mode || !size || !data) return E_POINTER;
    if (!mpeg2_mode(*mode)) return E_FAIL;
    // Kept in a member because the caller receives a pointer to it: the record lasts as long as
    // the connector, the next successful call overwrites it, and the caller must not free it.
    connect_mode_ = ConnectModeData{*mode, 0};
    *size = sizeof connect_mode_;
    *data = &connect_mode_;
    return S_OK;
  }

  HRESULT Connect(dxva::Accelerator* accelerator, int32_t width, int32_t height) override {
    if (!accelerator || width <= 0 || height <= 0) return E_POINTER;
    // No H.264 DXVA codec is delivered: such a connection would leave the picture blank, so the
    // filter falls back to software decoding here.
    if (family_ == kFamilyH264) return E_FAIL;
    // From here on a failure leaves the connector disconnected, whereas the early returns above
    // keep an existing connection.
    Disconnect();
    for (int row = 0; row < 9; ++row) {
      dxva::DecodeConfig q;
      q.function = dxva::kProbeQuery;
      q.flags = dxva::Mpeg2ConfigRow(row);
      std::array<uint8_t, dxva::DecodeConfig::kSize> reply{};
      // A refused probe or a refused lock both move on to the next row.
      if (accelerator->Execute(dxva::kProbeQuery, q.serialize(), reply, {}) != S_OK) continue;
      q.function = dxva::kLockQuery;
      if (accelerator->Execute(dxva::kLockQuery, q.serialize(), reply, {}) != S_OK) continue;
      // Serialized after the lock, so the stored bytes carry the lock function and not the probe.
      config_ = q.serialize();
      const auto& s = accelerator->settings();
      // Entry 0 stays zero, as buffer types start at 1.
      buffers_ = {};
      buffers_[dxva::kBufferPictureParameters] = {1, static_cast<uint32_t>(dxva::PictureParameters::kSize)};
      buffers_[dxva::kBufferMacroblockControl] = {static_cast<uint32_t>(s.pairs), static_cast<uint32_t>(s.control_bytes)};
      buffers_[dxva::kBufferResidual] = {static_cast<uint32_t>(s.pairs), static_cast<uint32_t>(s.residual_bytes)};
      mode_ = q.flags[dxva::DecodeConfig::ResidDiffAccelerator] ? kModeMpeg2C : kModeMpeg2A;
      // Set last, so the connector counts as connected once the configuration, buffers and mode
      // are all in place.
      accelerator_ = accelerator;
      return S_OK;
    }
    return E_FAIL;
  }

  HRESULT Disconnect() override {
    // The agreed surface count survives and applies to the next connection too.
    accelerator_ = nullptr;
    return S_OK;
  }

  BOOL IsConnected() override { return accelerator_ ? TRUE : FALSE; }

  HRESULT GetDxvaInfo(DxvaConnectorInfo* info) override {
    if (!info) return E_POINTER;
    if (!accelerator_) return E_FAIL;
    const auto& s = accelerator_->settings();
    info->accelerator = accelerator_;
    // These pointers refer to members, so a later Connect changes what they show.
    info->mode = &mode_;
    info->config = config_.data();
    info->buffer_info = buffers_.data();
    info->reserved = 0;
    const int surfaces = static_cast<int>(accelerator_->surfaces().size());
    // The smaller of the agreed and the allocated count, or the allocated one if nothing was
    // agreed: with 8 allocated, 5 agreed gives 5, while 10 or 0 gives 8.
    info->surfaces = agreed_surfaces_ > 0 && static_cast<int>(agreed_surfaces_) < surfaces
                         ? static_cast<int32_t>(agreed_surfaces_)
                         : surfaces;
    info->width = s.width;
    info->height = s.height;
    return S_OK;
  }

 private:
  static bool mpeg2_mode(const GUID& g) { return g == kModeMpeg2A || g == kModeMpeg2C; }

  int32_t family_ = kFamilyMpeg2;
  int32_t wanted_surfaces_ = 0;
  uint32_t agreed_surfaces_ = 0;
  dxva::Accelerator* accelerator_ = nullptr;
  GUID mode_{};
  std::array<uint8_t, dxva::DecodeConfig::kSize> config_{};
  std::array<CompBufferInfo, 4> buffers_{};
  ConnectModeData connect_mode_{};
};

}  // namespace
}  // namespace vantra::dxvaconn

extern "C" {
__attribute__((visibility("default"))) vantra::dxvaconn::IDxvaConnector* CreateIDxvaConnector() {
  // Running out of memory gives null instead of an exception crossing the C interface.
  return new (std::nothrow) vantra::dxvaconn::DxvaConnector();
}
__attribute__((visibility("default"))) void CloseIDxvaConnector(vantra::dxvaconn::IDxvaConnector* connector) {
  // The interface's destructor is protected and not virtual, so deletion goes through the concrete
  // class; the pointer must come from CreateIDxvaConnector, and null does nothing.
  delete static_cast<vantra::dxvaconn::DxvaConnector*>(connector);
}
}
