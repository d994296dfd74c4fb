// CDtvProperties, the DTV decoder's "Decode Option" page: the property page base's hooks over
// the page logic, the dialog's commands, and its Qt form (the DXVA check box and the codec,
// FourCC and display-size radio groups) in the property frame.
#pragma once

#include <QWidget>
#include <map>

#include "dtv/page_logic.h"
#include "qtpages/qt_property_page.h"

class QAbstractButton;

namespace dtv {

class CDtvProperties final : public qtpages::CQtPropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  CDtvPageLogic& Logic() { return logic_; }

  HRESULT OnConnect(IUnknown* unknown) override { return logic_.Connect(unknown); }
  HRESULT OnDisconnect() override { return logic_.Disconnect(); }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return logic_.Apply(); }
  LRESULT OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  QWidget* CreateForm(QWidget* parent) override;

 private:
  explicit CDtvProperties(IUnknown* outer);
  CDtvPageLogic logic_;
};

// The form: shows the logic's settings and which controls are enabled, and passes every click
// on as the dialog's command.
class CDtvPropertiesWidget final : public QWidget {
 public:
  // `logic` must be connected to a filter and outlive the form.
  explicit CDtvPropertiesWidget(CDtvPageLogic& logic, QWidget* parent = nullptr);
  QAbstractButton* Control(int id) const;

 private:
  void Refresh();
  CDtvPageLogic& logic_;
  std::map<int, QAbstractButton*> controls_;
};

}  // namespace dtv
