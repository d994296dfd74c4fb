// kx_dxvaapi: the older operation set over the accelerator layer's core. What it keeps of the
// older build: the 19-operation table, the caller choosing the packing form, the short output
// record, and missing references refused as failures instead of skips. The unbounded retries
// and the close that skipped the destructor are not kept: the core's bounded waits apply and
// CloseIDxvaApi destroys the object.
#include <new>

#include "dxva_api.h"
#include "mpeg2dxva/dxvaapi_legacy.h"

namespace vantra::mpeg2dxva {
namespace {

class CDxvaApiLegacy final : public IDxvaApiLegacy {
 public:
  HRESULT Connect(IDxvaConnector* connector) override { return core_.Connect(connector); }
  HRESULT AllocBuffers() override { return core_.AllocBuffers(); }
  HRESULT FreeBuffers() override { return core_.FreeBuffers(); }
  HRESULT Reset() override { return core_.Reset(); }
  HRESULT BeginPicture(const Mpeg2PictureDesc* pic, int32_t value0, int32_t value1, int32_t value2) override {
    // The three values ride where the newer layer keeps the time.
    const HRESULT hr = core_.BeginPicture(pic, value0, static_cast<uint32_t>(value1), static_cast<uint32_t>(value2));
    return hr == S_PICTURE_SKIPPED ? E_FAIL : hr;
  }
  HRESULT EndPicture(int32_t keep) override { return core_.EndPicture(keep); }
  int32_t ResidDiffAccelerator() override { return core_.config_flag(dxva::DecodeConfig::ResidDiffAccelerator); }
  int32_t FourGroupedCoefs() override { return core_.config_flag(dxva::DecodeConfig::FourGroupedCoefs); }
  HRESULT BeginMacroblock() override { return core_.BeginMacroblock(); }
  HRESULT AddBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) override {
    if (!mb) return E_FAIL;
    return mb->intra ? core_.AddIntraBlock(coefs, block, count, mb) : core_.AddInterBlock(coefs, block, count, mb);
  }
  HRESULT AddIntraBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) override {
    return core_.AddIntraBlock(coefs, block, count, mb);
  }
  HRESULT AddInterBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) override {
    return core_.AddInterBlock(coefs, block, count, mb);
  }
  // The caller's choice of coefficient form must be the one the accelerator locked: another
  // form would be read as garbage.
  HRESULT Add4GroupedBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) override {
    if (!ResidDiffAccelerator() || !FourGroupedCoefs()) return E_FAIL;
    return AddBlock(coefs, block, count, mb);
  }
  HRESULT AddSingleCoefBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) override {
    if (!ResidDiffAccelerator() || FourGroupedCoefs()) return E_FAIL;
    return AddBlock(coefs, block, count, mb);
  }
  HRESULT AddMacroblock(Mpeg2MbDesc* mb) override {
    if (!mb) return E_FAIL;
    return mb->intra ? core_.AddIntraMacroblock(mb) : core_.AddInterMacroblock(mb);
  }
  HRESULT AddInterMacroblockCounted(Mpeg2MbDesc* mb) override { return core_.AddInterMacroblock(mb); }
  HRESULT EndMacroblock() override { return core_.EndMacroblock(); }
  HRESULT GetOutputPicture(LegacyOutputPicture* out) override {
    if (!out) return E_FAIL;
    DecodedPicture p;
    const HRESULT hr = core_.GetOutputPicture(&p);
    if (FAILED(hr)) return hr;
    out->surface_index = p.surface_index;
    out->type = p.type;
    out->value0 = p.syncpoint;
    out->value1 = static_cast<int32_t>(static_cast<uint64_t>(p.timestamp) & 0xFFFFFFFF);
    out->value2 = static_cast<int32_t>(static_cast<uint64_t>(p.timestamp) >> 32);
    return S_OK;
  }
  HRESULT Nothing() override { return S_OK; }

 private:
  CDxvaApi core_;
};

}  // namespace
}  // namespace vantra::mpeg2dxva

extern "C" {
__attribute__((visibility("default"))) vantra::mpeg2dxva::IDxvaApiLegacy* CreateIDxvaApi() {
  return new (std::nothrow) vantra::mpeg2dxva::CDxvaApiLegacy();
}
__attribute__((visibility("default"))) void CloseIDxvaApi(vantra::mpeg2dxva::IDxvaApiLegacy* api) {
  delete static_cast<vantra::mpeg2dxva::CDxvaApiLegacy*>(api);
}
}
