#include "properties_page.h"

#include <new>

namespace tarn264 {

C264Properties::C264Properties(IUnknown* outer) : CBasePropertyPage("H.264 Property", outer, u"H.264 Property") {
  // A choice that changes the page tells the page site.
  logic_.SetDirtyNotify([this] { SetDirty(); });
}

CUnknown* C264Properties::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* p = new (std::nothrow) C264Properties(outer);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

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

}  // namespace tarn264
