/*
 * Builds the decoder's option page and its Qt form, whose controls carry the ids that the page
 * logic turns into settings.
 */
#include "properties_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace dtv {

// Dialog 105: 272 x 102 dialog units, title "Decode Option".
CDtvProperties::CDtvProperties(IUnknown* outer)
    : CLogicPropertyPage("Oska DTV Video Decoder PropertyPage", outer, u"Decode Option", SIZE{544, 204}) {}

QWidget* CDtvProperties::CreateForm(QWidget* parent) { return new CDtvPropertiesWidget(logic_, parent); }

CDtvPropertiesWidget::CDtvPropertiesWidget(CDtvPageLogic& logic, QWidget* parent)
    : CLogicButtonForm(logic, "Decode Option", parent) {
  auto* layout = new QVBoxLayout(this);
  AddCheckBox(layout, kIdUseDxva, "use DXVA");
  auto* groups = new QHBoxLayout;
  layout->addLayout(groups);
  // Ids must run in the order of the setting's values, since the logic stores the id minus the
  // group's first: YV12 is kIdFourccAuto + 2, so it sets format 2.
  AddRadioGroup(groups, "Codec Type", kIdCodecGroup, {{kIdCodecAuto, "AUTO"}, {kIdCodecAuto + 1, "MPEG2"}, {kIdCodecH264, "H264"}});
  AddRadioGroup(groups, "FourCC Type", kIdFourccGroup,
                {{kIdFourccAuto, "AUTO"}, {kIdFourccAuto + 1, "YUY2"}, {kIdFourccAuto + 2, "YV12"}, {kIdFourccRgb, "RGB"}});
  AddRadioGroup(groups, "Display Mode", kIdDisplayGroup,
                {{kIdDisplayFull, "Full"}, {kIdDisplayFull + 1, "Half"}, {kIdDisplayQuarter, "QUATER"}});
  // Comes last, when the check box and all three groups have been added.
  Refresh();
}

}  // namespace dtv
