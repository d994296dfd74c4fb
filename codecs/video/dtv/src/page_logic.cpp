/*
 * Keeps the option page's working copy of four decoder settings. Connect reads them from the
 * decoder, Command edits the copies by control id, and only Apply writes them back. Checked and
 * Enabled answer from the same copies, so the form shows edits not yet applied.
 */
#include "dtv/page_logic.h"

namespace dtv {

CDtvPageLogic::~CDtvPageLogic() {
  if (dec_) dec_->Release();
}

HRESULT CDtvPageLogic::Connect(IUnknown* filter) {
  if (!filter) return E_POINTER;
  // The old decoder is released before the new one is queried, so a failed Connect leaves the page
  // disconnected.
  if (dec_) {
    dec_->Release();
    dec_ = nullptr;
  }
  IVideoDec* d = nullptr;
  const HRESULT hr = filter->QueryInterface(IID_IVideoDec, reinterpret_cast<void**>(&d));
  if (FAILED(hr)) return hr;
  if (!d) return E_FAIL;
  // Keeps the reference QueryInterface added; Disconnect, the next Connect or the destructor
  // releases it.
  dec_ = d;
  dec_->GetValue(kVideoDecCodecType, &codec_);
  dec_->GetValue(kVideoDecUseDxva, &dxva_);
  dec_->GetValue(kVideoDecOutputFormat, &format_);
  dec_->GetValue(kVideoDecDisplaySize, &display_);
  return S_OK;
}

HRESULT CDtvPageLogic::Disconnect() {
  if (!dec_) return E_UNEXPECTED;
  dec_->Release();
  dec_ = nullptr;
  return S_OK;
}

HRESULT CDtvPageLogic::Apply() {
  if (!dec_) return E_UNEXPECTED;
  dec_->SetValue(kVideoDecCodecType, &codec_);
  dec_->SetValue(kVideoDecUseDxva, &dxva_);
  dec_->SetValue(kVideoDecOutputFormat, &format_);
  dec_->SetValue(kVideoDecDisplaySize, &display_);
  dirty_ = false;
  return S_OK;
}

void CDtvPageLogic::MarkDirty() {
  dirty_ = true;
  if (notify_) notify_();
}

bool CDtvPageLogic::Command(int id) {
  if (id == kIdUseDxva) {
    dxva_ = dxva_ == 1 ? 0 : 1;
  } else if (id >= kIdCodecAuto && id <= kIdCodecH264) {
    // Stores the offset within the group: kIdCodecAuto + 1 gives codec 1.
    codec_ = id - kIdCodecAuto;
    // Picking any codec, even AUTO, enables the DXVA box through Enabled.
    check_enabled_ = true;
  } else if (id >= kIdFourccAuto && id <= kIdFourccRgb) {
    format_ = id - kIdFourccAuto;
  } else if (id >= kIdDisplayFull && id <= kIdDisplayQuarter) {
    display_ = id - kIdDisplayFull;
  } else {
    return false;
  }
  // Reached for every known id, even when the value stays the same.
  MarkDirty();
  return true;
}

bool CDtvPageLogic::Checked(int id) const {
  if (id == kIdUseDxva) return dxva_ != 0;
  if (id >= kIdCodecAuto && id <= kIdCodecH264) return codec_ == id - kIdCodecAuto;
  if (id >= kIdFourccAuto && id <= kIdFourccRgb) return format_ == id - kIdFourccAuto;
  if (id >= kIdDisplayFull && id <= kIdDisplayQuarter) return display_ == id - kIdDisplayFull;
  return false;
}

bool CDtvPageLogic::Enabled(int id) const {
  if (id == kIdUseDxva) return check_enabled_;
  // The output form and size only matter when decoding in software.
  if ((id >= kIdFourccAuto && id <= kIdFourccRgb) || (id >= kIdDisplayFull && id <= kIdDisplayQuarter)) return dxva_ == 0;
  return true;
}

}  // namespace dtv
