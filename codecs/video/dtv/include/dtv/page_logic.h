// The logic of the DTV decoder's "Decode Option" page, apart from any window: it connects to
// the filter's IVideoDec, keeps a copy of the four settings, follows the dialog's commands
// (which radio groups are enabled depends on DXVA use) and writes the copies back on Apply.
#pragma once

#include <functional>

#include "dtv/ivideodec.h"

namespace dtv {

// Control identifiers of the page's dialog.
enum PageControl : int {
  kIdUseDxva = 1000,
  kIdDisplayGroup = 1001,
  kIdDisplayFull = 1002,  // .. 1004 quarter
  kIdDisplayQuarter = 1004,
  kIdCodecAuto = 1006,  // 1007 MPEG-2, 1008 H.264
  kIdCodecH264 = 1008,
  kIdFourccGroup = 1009,
  kIdFourccAuto = 1010,  // .. 1013 RGB
  kIdFourccRgb = 1013,
  kIdCodecGroup = 1015,
};

class CDtvPageLogic {
 public:
  ~CDtvPageLogic();

  // Called when a command marks the page dirty (the page site's status change).
  void SetDirtyNotify(std::function<void()> fn) { notify_ = std::move(fn); }

  // Takes the filter's IVideoDec (a failed query is returned as it came; a null interface
  // gives E_FAIL) and reads the four settings.
  HRESULT Connect(IUnknown* filter);
  // Lets the interface go; E_UNEXPECTED when not connected.
  HRESULT Disconnect();
  // Writes the four settings with SetValue 0..3.
  HRESULT Apply();
  bool Dirty() const { return dirty_; }
  bool Connected() const { return dec_ != nullptr; }

  // A command from a control; false for an id the page does not know.
  bool Command(int id);

  // What the dialog shows: whether a control is checked and whether it is enabled.
  bool Checked(int id) const;
  bool Enabled(int id) const;

  int32_t codec_type() const { return codec_; }
  int32_t use_dxva() const { return dxva_; }
  int32_t output_format() const { return format_; }
  int32_t display_size() const { return display_; }

 private:
  void MarkDirty();

  IVideoDec* dec_ = nullptr;  // carries a reference while connected
  int32_t codec_ = 0, dxva_ = 0, format_ = 0, display_ = 0;
  bool check_enabled_ = true;
  bool dirty_ = false;
  std::function<void()> notify_;
};

}  // namespace dtv
