// Property pages with a Qt form. A page object that answers IQtPropertyPage builds its form
// inside the property frame's tab; the frame (OleCreatePropertyFrame) drives it otherwise
// through IPropertyPage as usual (site, objects, dirty state, Apply, Deactivate).
//
// A page class derives from CQtPropertyPage, overrides OnConnect/OnDisconnect/OnApplyChanges
// as with CBasePropertyPage, and CreateForm; a control change that Apply is to write calls
// SetDirty, which tells the frame to enable its Apply button. Controls carry their dialog
// control identifiers as object names ("1000"), so callers and tests find them by id.
#pragma once

#include <QPointer>
#include <QWidget>

#include "dshow/proppage.h"

// Qt counterpart of IPropertyPage::Activate: builds the page's form as a child of `parent`
// and fills it from the connected object. The page destroys the form at Deactivate.
struct IQtPropertyPage : IUnknown {
  virtual HRESULT ActivateForm(QWidget* parent, QWidget** form) = 0;
};
VANTRA_DEFINE_IID(IQtPropertyPage, "448B1B1D-00C7-46C1-827D-13E9D6261B71");

namespace qtpages {

class CQtPropertyPage : public CBasePropertyPage, public IQtPropertyPage {
 public:
  CQtPropertyPage(const char* name, IUnknown* outer, const WCHAR* title, SIZE size);
  ~CQtPropertyPage() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT ActivateForm(QWidget* parent, QWidget** form) override;
  // Destroys the form (when the page has one) after OnDeactivate; a page activated through
  // a platform window is deactivated by the base class.
  HRESULT Deactivate() override;

  bool IsDirty() const { return m_bDirty; }

 protected:
  // Builds the form inside `parent` from the connected object; null on failure.
  virtual QWidget* CreateForm(QWidget* parent) = 0;
  // A helper for forms: gives `w` its control identifier.
  template <class W>
  static W* WithId(W* w, int id) {
    w->setObjectName(QString::number(id));
    return w;
  }

 private:
  QPointer<QWidget> form_;
};

// The control with identifier `id` inside `form`, or null.
template <class W = QWidget>
W* FindControl(QWidget* form, int id) {
  return form ? form->findChild<W*>(QString::number(id)) : nullptr;
}

}  // namespace qtpages
