// The VDF filters' "Decode Option" page (both builds, each under its own class id): the
// accelerator check box, shown and not changeable here, and the "Deinterlace mode" radio group
// ("HW", "SW"), usable only while the accelerator is off. The logic apart from any window, the
// page object over it, and its Qt form.
#pragma once

#include <functional>

#include "qtpages/logic_page.h"
#include "vdf/vdf.h"

namespace vantra::vdf {

// Control identifiers of the page's dialog.
enum VdfPageControl : int { kIdVdfUseDxva = 1000, kIdDeinterlaceHw = 1026, kIdDeinterlaceSw = 1027 };

class CVdfPageLogic {
 public:
  ~CVdfPageLogic();
  void SetDirtyNotify(std::function<void()> fn) { notify_ = std::move(fn); }

  // Takes the filter's IVDF (a failed query is returned as it came; a null interface gives
  // E_FAIL) and reads parameters 0 and 1 (the deinterlace mode reads 0 when the filter keeps
  // none).
  HRESULT Connect(IUnknown* filter);
  HRESULT Disconnect();  // E_UNEXPECTED when not connected
  HRESULT Apply();       // writes parameters 0 and 1
  // A command from a control; false for an id the page does not know.
  bool Command(int id);
  bool Checked(int id) const;
  bool Enabled(int id) const;
  bool Dirty() const { return dirty_; }
  int use_dxva() const { return dxva_; }
  int deinterlace() const { return deinterlace_; }

 private:
  void MarkDirty();
  IVDF* vdf_ = nullptr;  // carries a reference while connected
  int dxva_ = 0, deinterlace_ = 0;
  bool radios_enabled_ = false;
  bool dirty_ = false;
  std::function<void()> notify_;
};

class CVdfProperties final : public qtpages::CLogicPropertyPage<CVdfPageLogic> {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) { return Create<CVdfProperties>(outer, phr); }
  explicit CVdfProperties(IUnknown* outer);

 protected:
  QWidget* CreateForm(QWidget* parent) override;
};

// The form: the "use DXVA" check box and the deinterlace radio group.
class CVdfPropertiesWidget final : public qtpages::CLogicButtonForm<CVdfPageLogic> {
 public:
  explicit CVdfPropertiesWidget(CVdfPageLogic& logic, QWidget* parent = nullptr);
};

}  // namespace vantra::vdf
