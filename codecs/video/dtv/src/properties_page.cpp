#include "properties_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>
#include <new>

namespace dtv {

namespace {
constexpr UINT kWmInitDialog = 0x0110;
}  // namespace

// Dialog 105: 272 x 102 dialog units, title "Decode Option".
CDtvProperties::CDtvProperties(IUnknown* outer)
    : qtpages::CQtPropertyPage("Oska DTV Video Decoder PropertyPage", outer, u"Decode Option", SIZE{544, 204}) {
  logic_.SetDirtyNotify([this] { SetDirty(); });
}

CUnknown* CDtvProperties::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* p = new (std::nothrow) CDtvProperties(outer);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

LRESULT CDtvProperties::OnReceiveMessage(HWND, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == kWmInitDialog) return TRUE;
  if (msg == WM_COMMAND) {
    logic_.Command(static_cast<int>(wParam & 0xFFFF));
    return TRUE;
  }
  return FALSE;
}

QWidget* CDtvProperties::CreateForm(QWidget* parent) { return new CDtvPropertiesWidget(logic_, parent); }

namespace {
struct ButtonText {
  int id;
  const char* text;
};
}  // namespace

CDtvPropertiesWidget::CDtvPropertiesWidget(CDtvPageLogic& logic, QWidget* parent) : QWidget(parent), logic_(logic) {
  setWindowTitle("Decode Option");
  auto* layout = new QVBoxLayout(this);
  auto* dxva = new QCheckBox("use DXVA", this);
  dxva->setObjectName(QString::number(kIdUseDxva));
  controls_[kIdUseDxva] = dxva;
  QObject::connect(dxva, &QCheckBox::clicked, this, [this] {
    logic_.Command(kIdUseDxva);
    Refresh();
  });
  layout->addWidget(dxva);
  auto* groups = new QHBoxLayout;
  layout->addLayout(groups);
  auto group = [&](const char* title, int group_id, std::initializer_list<ButtonText> items) {
    auto* box = new QGroupBox(title, this);
    box->setObjectName(QString::number(group_id));
    auto* inner = new QVBoxLayout(box);
    auto* buttons = new QButtonGroup(box);
    for (const ButtonText& b : items) {
      auto* r = new QRadioButton(b.text, box);
      r->setObjectName(QString::number(b.id));
      buttons->addButton(r, b.id);
      inner->addWidget(r);
      controls_[b.id] = r;
    }
    QObject::connect(buttons, &QButtonGroup::idClicked, this, [this](int id) {
      logic_.Command(id);
      Refresh();
    });
    groups->addWidget(box);
  };
  group("Codec Type", kIdCodecGroup, {{kIdCodecAuto, "AUTO"}, {kIdCodecAuto + 1, "MPEG2"}, {kIdCodecH264, "H264"}});
  group("FourCC Type", kIdFourccGroup,
        {{kIdFourccAuto, "AUTO"}, {kIdFourccAuto + 1, "YUY2"}, {kIdFourccAuto + 2, "YV12"}, {kIdFourccRgb, "RGB"}});
  group("Display Mode", kIdDisplayGroup, {{kIdDisplayFull, "Full"}, {kIdDisplayFull + 1, "Half"}, {kIdDisplayQuarter, "QUATER"}});
  Refresh();
}

void CDtvPropertiesWidget::Refresh() {
  for (auto& [id, control] : controls_) {
    control->setChecked(logic_.Checked(id));
    control->setEnabled(logic_.Enabled(id));
  }
}

QAbstractButton* CDtvPropertiesWidget::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

}  // namespace dtv
