/*
 * Keeps local copies of the decoder's two settings between the page's buttons and the filter.
 * Connecting fills the copies, button commands change them, and Apply or Disconnect writes them
 * back through one interface pointer, whose reference is held from Connect until Disconnect or
 * destruction.
 */
#include "h264filter/page_logic.h"

#include "tarn264/decoder_settings.h"

namespace tarn264 {

// Only drops the reference; the copies are written back in Disconnect, not here.
C264PageLogic::~C264PageLogic() {
  if (prop_) prop_->Release();
}

HRESULT C264PageLogic::Connect(IUnknown* filter) {
  if (!filter) return E_POINTER;
  IProp* p = nullptr;
  HRESULT hr = filter->QueryInterface(IID_IProp, reinterpret_cast<void**>(&p));
  if (FAILED(hr)) return E_NOINTERFACE;
  if (!p) return E_FAIL;
  // The new interface is already held, so a failed query keeps the old connection and reconnecting
  // to the same filter cannot free it midway.
  if (prop_) prop_->Release();
  prop_ = p;
  ReadFromFilter();
  decoding_ = NormaliseDecodingMode(decoding_);
  deblock_ = NormaliseDeblockMode(deblock_);
  dirty_ = true;
  return S_OK;
}

HRESULT C264PageLogic::Disconnect() {
  if (!prop_) return E_UNEXPECTED;
  // Closing the page keeps the choices, whether or not Apply was pressed.
  WriteToFilter();
  prop_->Release();
  prop_ = nullptr;
  return S_OK;
}

HRESULT C264PageLogic::Deactivate() { return prop_ ? ReadFromFilter() : S_OK; }

HRESULT C264PageLogic::Apply() {
  if (!prop_) return E_UNEXPECTED;
  if (!dirty_) return S_OK;
  HRESULT hr = WriteToFilter();
  if (SUCCEEDED(hr)) dirty_ = false;
  return hr;
}

int C264PageLogic::DecodingButton() {
  decoding_ = NormaliseDecodingMode(decoding_);
  return decoding_ == kDecodingSinglecore ? kIdSinglecore : kIdMulticore;
}

int C264PageLogic::DeblockButton() {
  deblock_ = NormaliseDeblockMode(deblock_);
  return deblock_ == kDeblockNone ? kIdDeblockNone : deblock_ == kDeblockFull ? kIdDeblockFull : kIdDeblockSlight;
}

bool C264PageLogic::Command(int id) {
  switch (id) {
    case kIdMulticore: decoding_ = kDecodingMulticore; break;
    case kIdSinglecore: decoding_ = kDecodingSinglecore; break;
    case kIdDeblockFull:
    case kIdDeblockSlight:
    case kIdDeblockNone:
      deblock_ = id == kIdDeblockFull ? kDeblockFull : id == kIdDeblockSlight ? kDeblockSlight : kDeblockNone;
      dirty_ = true;
      if (notify_) notify_();
      break;
    default: break;
  }
  return true;
}

HRESULT C264PageLogic::ReadFromFilter() {
  // Locals take both values first, so a failure of the second getter leaves neither copy changed.
  DWORD a = decoding_, b = deblock_;
  HRESULT hr = prop_->GetDecodingMode(&a);
  if (SUCCEEDED(hr)) hr = prop_->GetDeblockMode(&b);
  if (FAILED(hr)) return hr;
  decoding_ = a;
  deblock_ = b;
  return S_OK;
}

// Tries the second setter even when the first fails and returns the first failure, on which Apply
// leaves the page dirty.
HRESULT C264PageLogic::WriteToFilter() {
  HRESULT hr = prop_->SetDecodingMode(decoding_);
  HRESULT hr2 = prop_->SetDeblockMode(deblock_);
  return FAILED(hr) ? hr : hr2;
}

}  // namespace tarn264
