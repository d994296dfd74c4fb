// The VDF filters' "Decode Option" page (both builds, each under its own class id): the
// accelerator check box, shown and not changeable here, and the "Deinterlace mode" radio group
// ("HW", "SW"), usable only while the accelerator is off. The logic apart from any window, the
// page object over it, and its Qt form.
#pragma once

#include <QWidget>
#include <functional>
#include <map>

#include "qtpages/qt_property_page.h"
#include "vdf/vdf.h"

class QAbstractButton;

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

class CVdfProperties final : public qtpages::CQtPropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  CVdfPageLogic& Logic() { return logic_; }

  HRESULT OnConnect(IUnknown* unknown) override { return logic_.Connect(unknown); }
  HRESULT OnDisconnect() override { return logic_.Disconnect(); }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return logic_.Apply(); }
  LRESULT OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  QWidget* CreateForm(QWidget* parent) override;

 private:
  explicit CVdfProperties(IUnknown* outer);
  CVdfPageLogic logic_;
};

// The form: shows the logic's values and enabled controls, and passes clicks on as commands.
class CVdfPropertiesWidget final : public QWidget {
 public:
  // `logic` must be connected to a filter and outlive the form.
  explicit CVdfPropertiesWidget(CVdfPageLogic& logic, QWidget* parent = nullptr);
  QAbstractButton* Control(int id) const;

 private:
  void Refresh();
  CVdfPageLogic& logic_;
  std::map<int, QAbstractButton*> controls_;
};

}  // namespace vantra::vdf
