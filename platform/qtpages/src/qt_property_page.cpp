/*
 * Gives a property page a Qt form in place of a platform window: ActivateForm builds it from the
 * connected objects and Deactivate destroys it.
 */
#include "qtpages/qt_property_page.h"

namespace qtpages {

CQtPropertyPage::CQtPropertyPage(const char* name, IUnknown* outer, const WCHAR* title, SIZE size)
    : CBasePropertyPage(name, outer, title, size) {}

// `form_` turns null when the parent widget has already deleted the form, so it is not deleted
// twice.
CQtPropertyPage::~CQtPropertyPage() { delete form_.data(); }

HRESULT CQtPropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IQtPropertyPage) return GetInterface(static_cast<IQtPropertyPage*>(this), ppv);
  return CBasePropertyPage::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CQtPropertyPage::ActivateForm(QWidget* parent, QWidget** form) {
  if (!form) return E_POINTER;
  *form = nullptr;
  // A page has either a form or a window, one at a time, and CreateForm needs the objects set
  // first.
  if (form_ || m_hwnd || !m_bObjectSet) return E_UNEXPECTED;
  QWidget* built = CreateForm(parent);
  if (!built) return E_FAIL;
  form_ = built;
  *form = built;
  return S_OK;
}

HRESULT CQtPropertyPage::Deactivate() {
  if (!form_ && m_hwnd) return CBasePropertyPage::Deactivate();
  if (!form_) return E_UNEXPECTED;
  HRESULT hr = OnDeactivate();
  delete form_.data();
  form_ = nullptr;
  return hr;
}

}  // namespace qtpages
