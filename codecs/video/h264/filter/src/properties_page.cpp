#include "properties_page.h"

#include "page_widget.h"

namespace tarn264 {

// 125 x 122 dialog units.
C264Properties::C264Properties(IUnknown* outer)
    : CLogicPropertyPage("H.264 Property", outer, u"H.264 Property", SIZE{250, 244}) {}

HRESULT C264Properties::OnConnect(IUnknown* unknown) {
  HRESULT hr = logic_.Connect(unknown);
  if (SUCCEEDED(hr)) m_bDirty = true;  // as the logic: dirty from the start, the site not told
  return hr;
}

LRESULT C264Properties::OnReceiveMessage(HWND, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_COMMAND) return logic_.Command(static_cast<int>(wParam & 0xFFFF)) ? TRUE : FALSE;
  if (msg == WM_DESTROY) return TRUE;
  return FALSE;
}

QWidget* C264Properties::CreateForm(QWidget* parent) { return new C264PropertiesWidget(logic_, parent); }

}  // namespace tarn264
