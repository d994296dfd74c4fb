#include "page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>
#include <new>

namespace vantra::vdf {

CVdfPageLogic::~CVdfPageLogic() {
  if (vdf_) vdf_->Release();
}

HRESULT CVdfPageLogic::Connect(IUnknown* filter) {
  if (!filter) return E_POINTER;
  if (vdf_) {
    vdf_->Release();
    vdf_ = nullptr;
  }
  IVDF* v = nullptr;
  const HRESULT hr = filter->QueryInterface(IID_IVDF, reinterpret_cast<void**>(&v));
  if (FAILED(hr)) return hr;
  if (!v) return E_FAIL;
  vdf_ = v;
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
  if (notify_) notify_();
}

bool CVdfPageLogic::Command(int id) {
  if (id == kIdVdfUseDxva) {
    dxva_ = dxva_ ? 0 : 1;
    if (dxva_ == 0) radios_enabled_ = true;
  } else if (id == kIdDeinterlaceHw || id == kIdDeinterlaceSw) {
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

namespace {
constexpr UINT kWmInitDialog = 0x0110;
}  // namespace

// Dialog 105, title "Decode Option".
CVdfProperties::CVdfProperties(IUnknown* outer)
    : qtpages::CQtPropertyPage("CVDFProp", outer, u"Decode Option", SIZE{400, 160}) {
  logic_.SetDirtyNotify([this] { SetDirty(); });
}

CUnknown* CVdfProperties::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* p = new (std::nothrow) CVdfProperties(outer);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

LRESULT CVdfProperties::OnReceiveMessage(HWND, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == kWmInitDialog) return TRUE;
  if (msg == WM_COMMAND) {
    logic_.Command(static_cast<int>(wParam & 0xFFFF));
    return TRUE;
  }
  return FALSE;
}

QWidget* CVdfProperties::CreateForm(QWidget* parent) { return new CVdfPropertiesWidget(logic_, parent); }

CVdfPropertiesWidget::CVdfPropertiesWidget(CVdfPageLogic& logic, QWidget* parent) : QWidget(parent), logic_(logic) {
  setWindowTitle("Decode Option");
  auto* layout = new QVBoxLayout(this);
  auto* dxva = new QCheckBox("use DXVA", this);
  dxva->setObjectName(QString::number(kIdVdfUseDxva));
  controls_[kIdVdfUseDxva] = dxva;
  QObject::connect(dxva, &QCheckBox::clicked, this, [this] {
    logic_.Command(kIdVdfUseDxva);
    Refresh();
  });
  layout->addWidget(dxva);
  auto* box = new QGroupBox("Deinterlace mode", this);
  auto* inner = new QVBoxLayout(box);
  auto* buttons = new QButtonGroup(box);
  for (auto [id, text] : {std::pair{int(kIdDeinterlaceHw), "HW"}, std::pair{int(kIdDeinterlaceSw), "SW"}}) {
    auto* r = new QRadioButton(text, box);
    r->setObjectName(QString::number(id));
    buttons->addButton(r, id);
    inner->addWidget(r);
    controls_[id] = r;
  }
  QObject::connect(buttons, &QButtonGroup::idClicked, this, [this](int id) {
    logic_.Command(id);
    Refresh();
  });
  layout->addWidget(box);
  Refresh();
}

void CVdfPropertiesWidget::Refresh() {
  for (auto& [id, control] : controls_) {
    control->setChecked(logic_.Checked(id));
    control->setEnabled(logic_.Enabled(id));
  }
}

QAbstractButton* CVdfPropertiesWidget::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

}  // namespace vantra::vdf
