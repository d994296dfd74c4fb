// C264Properties, the "H.264 Property" page the module's class factory makes: the property
// page base's hooks over the page logic, and the page window's messages (commands from the
// radio buttons) or its Qt form in the property frame.
#pragma once

#include "h264filter/page_logic.h"
#include "qtpages/logic_page.h"

namespace tarn264 {

class C264Properties final : public qtpages::CLogicPropertyPage<C264PageLogic> {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) { return Create<C264Properties>(outer, phr); }
  explicit C264Properties(IUnknown* outer);

  HRESULT OnConnect(IUnknown* unknown) override;
  HRESULT OnDeactivate() override { return logic_.Deactivate(); }
  LRESULT OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  // The two radio groups, in the property frame's tab.
  QWidget* CreateForm(QWidget* parent) override;
};

}  // namespace tarn264
