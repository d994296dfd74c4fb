// C264Properties, the "H.264 Property" page the module's class factory makes: the property
// page base's hooks over the page logic, and the page window's messages (commands from the
// radio buttons) or its Qt form in the property frame.
#pragma once

#include "qtpages/qt_property_page.h"
#include "h264filter/page_logic.h"

namespace tarn264 {

class C264Properties final : public qtpages::CQtPropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  C264PageLogic& Logic() { return logic_; }

  HRESULT OnConnect(IUnknown* unknown) override;
  HRESULT OnDisconnect() override { return logic_.Disconnect(); }
  HRESULT OnDeactivate() override { return logic_.Deactivate(); }
  HRESULT OnApplyChanges() override { return logic_.Apply(); }
  LRESULT OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  // The two radio groups, in the property frame's tab.
  QWidget* CreateForm(QWidget* parent) override;

 private:
  explicit C264Properties(IUnknown* outer);
  C264PageLogic logic_;
};

}  // namespace tarn264
