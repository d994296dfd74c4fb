// The logic of the "H.264 Property" page, apart from any window: it connects to a filter's
// IProp, keeps a copy of both settings, follows the radio-button commands, and writes the
// copies back on Apply and when the page is closed. The Qt form only shows it.
#pragma once

#include <functional>

#include "h264filter/h264dec.h"

namespace tarn264 {

// Radio-button identifiers of the page.
enum PageControl : int {
  kIdMulticore = 1007,
  kIdSinglecore = 1008,
  kIdDeblockFull = 1009,
  kIdDeblockSlight = 1010,
  kIdDeblockNone = 1011,
};

class C264PageLogic {
 public:
  ~C264PageLogic();

  // Called when a command marks the page dirty (the page site's status change).
  void SetDirtyNotify(std::function<void()> fn) { notify_ = std::move(fn); }

  // Takes the filter's IProp (E_POINTER, E_NOINTERFACE, E_FAIL), copies both settings
  // (normalised) and marks the page dirty.
  HRESULT Connect(IUnknown* filter);
  // Writes both settings to the filter and lets it go (E_UNEXPECTED when not connected).
  HRESULT Disconnect();
  HRESULT Activate() { return S_OK; }
  // Reads both settings from the filter again.
  HRESULT Deactivate();
  // Writes both settings to the filter when the page is dirty, then clears the flag.
  HRESULT Apply();
  // S_OK while dirty, S_FALSE otherwise.
  HRESULT IsPageDirty() const { return dirty_ ? S_OK : S_FALSE; }

  // Which buttons the dialog checks at start (normalising the copies).
  int DecodingButton();
  int DeblockButton();
  // A command from a control; every command is handled (true).
  bool Command(int id);

  DWORD DecodingMode() const { return decoding_; }
  DWORD DeblockMode() const { return deblock_; }
  bool Connected() const { return prop_ != nullptr; }

 private:
  HRESULT ReadFromFilter();
  HRESULT WriteToFilter();

  IProp* prop_ = nullptr;  // carries a reference while connected
  DWORD decoding_ = 0x2000000;
  DWORD deblock_ = 2;
  bool dirty_ = false;
  std::function<void()> notify_;
};

}  // namespace tarn264
