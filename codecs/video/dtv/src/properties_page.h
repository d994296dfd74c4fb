// CDtvProperties, the DTV decoder's "Decode Option" page: the property page base's hooks over
// the page logic, the dialog's commands, and its Qt form (the DXVA check box and the codec,
// FourCC and display-size radio groups) in the property frame.
#pragma once

#include "dtv/page_logic.h"
#include "qtpages/logic_page.h"

namespace dtv {

class CDtvProperties final : public qtpages::CLogicPropertyPage<CDtvPageLogic> {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) { return Create<CDtvProperties>(outer, phr); }
  explicit CDtvProperties(IUnknown* outer);

 protected:
  QWidget* CreateForm(QWidget* parent) override;
};

// The form: the DXVA check box and the codec, FourCC and display-size radio groups.
class CDtvPropertiesWidget final : public qtpages::CLogicButtonForm<CDtvPageLogic> {
 public:
  explicit CDtvPropertiesWidget(CDtvPageLogic& logic, QWidget* parent = nullptr);
};

}  // namespace dtv
