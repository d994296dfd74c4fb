/*
 * Keeps a local copy of the filter's two settings and builds the form over it. Connect loads the
 * copy, Command changes only the copy and marks it dirty, and Apply writes it back. Checked and
 * Enabled answer from the copy without asking the filter, so edits left unapplied are overwritten
 * by the next successful Connect.
 */
#include "page.h"

#include <QVBoxLayout>
#include <new>

namespace vantra::vdf {

CVdfPageLogic::~CVdfPageLogic() {
  if (vdf_) vdf_->Release();
}

HRESULT CVdfPageLogic::Connect(IUnknown* filter) {
  if (!filter) return E_POINTER;
  // The old reference goes before the new query, so a failed reconnect leaves the page
  // disconnected.
  if (vdf_) {
    vdf_->Release();
    vdf_ = nullptr;
  }
  IVDF* v = nullptr;
  const HRESULT hr = filter->QueryInterface(IID_IVDF, reinterpret_cast<void**>(&v));
  if (FAILED(hr)) return hr;
  if (!v) return E_FAIL;
  vdf_ = v;
  // GetParameter results are not checked; zeroing first gives a defined value if the filter writes
  // nothing.
  dxva_ = 0;
  deinterlace_ = 0;
  vdf_->GetParameter(0, &dxva_);
  vdf_->GetParameter(1, &deinterlace_);
  radios_enabled_ = dxva_ == 0;
  dirty_ = false;
  return S_OK;
}

HRESULT CVdfPageLogic::Disconnect() {
  if (!vdf_) return E_UNEXPECTED;
  vdf_->Release();
  vdf_ = nullptr;
  return S_OK;
}

HRESULT CVdfPageLogic::Apply() {
  if (!vdf_) return E_UNEXPECTED;
  vdf_->SetParameter(0, &dxva_);
  vdf_->SetParameter(1, &deinterlace_);
  dirty_ = false;
  return S_OK;
}

void CVdfPageLogic::MarkDirty() {
  dirty_ = true;
  // Runs after dirty_ is set, so a callback that reads Dirty() sees true.
  if (notify_) notify_();
}

bool CVdfPageLogic::Command(int id) {
  if (id == kIdVdfUseDxva) {
    dxva_ = dxva_ ? 0 : 1;
    if (dxva_ == 0) radios_enabled_ = true;
  } else if (id == kIdDeinterlaceHw || id == kIdDeinterlaceSw) {
    // Relies on consecutive ids: 1026 (HW) gives 0, 1027 (SW) gives 1.
    deinterlace_ = id - kIdDeinterlaceHw;
  } else {
    return false;
  }
  MarkDirty();
  return true;
}

bool CVdfPageLogic::Checked(int id) const {
  if (id == kIdVdfUseDxva) return dxva_ != 0;
  if (id == kIdDeinterlaceHw || id == kIdDeinterlaceSw) return deinterlace_ == id - kIdDeinterlaceHw;
  return false;
}

bool CVdfPageLogic::Enabled(int id) const {
  if (id == kIdDeinterlaceHw || id == kIdDeinterlaceSw) return radios_enabled_;
  return false;  // the check box only shows the filter's choice
}

// Dialog 105, title "Decode Option".
CVdfProperties::CVdfProperties(IUnknown* outer) : CLogicPropertyPage("CVDFProp", outer, u"Decode Option", SIZE{400, 160}) {}

QWidget* CVdfProperties::CreateForm(QWidget* parent) { return new CVdfPropertiesWidget(logic_, parent); }

CVdfPropertiesWidget::CVdfPropertiesWidget(CVdfPageLogic& logic, QWidget* parent)
    : CLogicButtonForm(logic, "Decode Option", parent) {
  auto* layout = new QVBoxLayout(this);
  AddCheckBox(layout, kIdVdfUseDxva, "use DXVA");
  AddRadioGroup(layout, "Deinterlace mode", 0, {{kIdDeinterlaceHw, "HW"}, {kIdDeinterlaceSw, "SW"}});
  Refresh();
}

}  // namespace vantra::vdf
