/*
 * Provides the base behaviour for filters that save their state to a stream and for property pages
 * that edit an object. Saved state starts with a version number written as fixed-width text,
 * followed by whatever the derived class writes, and loading reads the two in the same order. A
 * property page needs an object from SetObjects before Activate will create its window, and Apply
 * needs both an object and a site. SetDirty marks pending edits, which Apply passes to the derived
 * class.
 */
#include <cstdio>
#include <cstdlib>

#include "dshow/base.h"
#include "dshow/persist.h"
#include "dshow/proppage.h"

// ---- CPersistStream ----
CPersistStream::CPersistStream(IUnknown*, HRESULT*) {}

HRESULT CPersistStream::Load(IStream* pStm) {
  if (!pStm) return E_POINTER;
  HRESULT hr = S_OK;
  // The version is stored before ReadFromStream runs, so a derived class can choose its layout by
  // it.
  mPS_dwFileVersion = DWORD(ReadInt(pStm, hr));
  if (FAILED(hr)) return hr;
  hr = ReadFromStream(pStm);
  if (SUCCEEDED(hr)) m_fDirty = false;
  return hr;
}

HRESULT CPersistStream::Save(IStream* pStm, BOOL fClearDirty) {
  if (!pStm) return E_POINTER;
  HRESULT hr = WriteInt(pStm, int(GetSoftwareVersion()));
  if (FAILED(hr)) return hr;
  hr = WriteToStream(pStm);
  // Without fClearDirty the state still counts as unsaved after a successful write.
  if (SUCCEEDED(hr) && fClearDirty) m_fDirty = false;
  return hr;
}

// Adds the 12 characters that WriteInt puts ahead of the body, so SizeMax needs to cover only the
// derived class's own data.
HRESULT CPersistStream::GetSizeMax(ULONGLONG* pcbSize) {
  if (!pcbSize) return E_POINTER;
  *pcbSize = ULONGLONG(SizeMax()) + 12 * sizeof(WCHAR);
  return S_OK;
}

HRESULT WriteInt(IStream* pIStream, int n) {
  // Eleven characters hold any 32-bit int, sign included; the space and the terminator make 13.
  // For example, -7 becomes "-0000000007 ", and the terminator is not written to the stream.
  char text[13];
  std::snprintf(text, sizeof text, "%011d ", n);  // zero-padded, as saved graphs hold it
  WCHAR wide[12];
  for (int i = 0; i < 12; ++i) wide[i] = WCHAR(text[i]);
  ULONG written = 0;
  HRESULT hr = pIStream->Write(wide, sizeof wide, &written);
  return FAILED(hr) ? hr : written == sizeof wide ? S_OK : STG_E_MEDIUMFULL;
}

// Returns 0 on failure as well as for a stored zero, so callers must check hr.
int ReadInt(IStream* pIStream, HRESULT& hr) {
  WCHAR wide[12];
  ULONG got = 0;
  hr = pIStream->Read(wide, sizeof wide, &got);
  if (FAILED(hr)) return 0;
  if (got != sizeof wide) {
    hr = STG_E_READFAULT;
    return 0;
  }
  // Leading spaces, an optional sign, digits, one space: anything else is a damaged stream.
  long long v = 0;
  int i = 0, sign = 1;
  while (i < 11 && wide[i] == u' ') ++i;
  if (i < 11 && wide[i] == u'-') {
    sign = -1;
    ++i;
  }
  // Rejects a field with no room left for a digit, such as all blanks or a sign in the last place.
  if (i >= 11 || wide[11] != u' ') {
    hr = E_FAIL;
    return 0;
  }
  for (; i < 11; ++i) {
    if (wide[i] < u'0' || wide[i] > u'9') {
      hr = E_FAIL;
      return 0;
    }
    v = v * 10 + (wide[i] - u'0');
  }
  v *= sign;
  // Checked after the sign is applied, because 2147483648 is valid only as a negative. Eleven
  // digits cannot overflow long long.
  if (v < INT32_MIN || v > INT32_MAX) {
    hr = E_FAIL;
    return 0;
  }
  hr = S_OK;
  return int(v);
}

// ---- CBasePropertyPage ----
CBasePropertyPage::CBasePropertyPage(const char* name, IUnknown* outer, const WCHAR* title, SIZE size)
    : CUnknown(name, outer), m_title(title ? title : u""), m_size(size) {}

CBasePropertyPage::~CBasePropertyPage() {
  // The window's callback captures this page, so the window must not outlive it.
  if (m_hwnd) DestroyWindow(m_hwnd);
  if (m_pPageSite) m_pPageSite->Release();
}

HRESULT CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBasePropertyPage::SetPageSite(IPropertyPageSite* site) {
  // A new site is refused until the current one has been cleared with null, which releases its
  // reference.
  if (site && m_pPageSite) return E_UNEXPECTED;
  if (site) site->AddRef();
  if (m_pPageSite) m_pPageSite->Release();
  m_pPageSite = site;
  return S_OK;
}

HRESULT CBasePropertyPage::Activate(HWND, const RECT* pRect, BOOL) {
  if (!pRect) return E_POINTER;
  if (m_hwnd) return E_UNEXPECTED;
  if (!m_bObjectSet) return E_UNEXPECTED;
  m_rect = *pRect;
  m_hwnd = CreateWindow("PropertyPage", dshow::ToUtf8(m_title),
                        [this](HWND h, UINT m, WPARAM w, LPARAM l) { return OnReceiveMessage(h, m, w, l); });
  if (!m_hwnd) return E_OUTOFMEMORY;
  HRESULT hr = OnActivate();
  if (FAILED(hr)) {
    // Dropping the window lets Activate be called again after a failed OnActivate.
    DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
  }
  return hr;
}

HRESULT CBasePropertyPage::Deactivate() {
  if (!m_hwnd) return E_UNEXPECTED;
  // Runs while the window still exists; the window is then destroyed even if this fails.
  HRESULT hr = OnDeactivate();
  DestroyWindow(m_hwnd);
  m_hwnd = nullptr;
  return hr;
}

HRESULT CBasePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  *info = {};
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = dshow::TaskStrDup(m_title);
  info->size = m_size;
  return S_OK;
}

HRESULT CBasePropertyPage::SetObjects(ULONG cObjects, IUnknown** ppUnk) {
  if (cObjects == 1) {
    if (!ppUnk || !*ppUnk) return E_POINTER;
    m_bObjectSet = true;
    return OnConnect(*ppUnk);
  }
  if (cObjects == 0) {
    m_bObjectSet = false;
    return OnDisconnect();
  }
  return E_UNEXPECTED;
}

HRESULT CBasePropertyPage::Move(const RECT* pRect) {
  if (!pRect) return E_POINTER;
  if (!m_hwnd) return E_UNEXPECTED;
  m_rect = *pRect;
  return S_OK;
}

HRESULT CBasePropertyPage::Apply() {
  if (!m_bObjectSet) return E_UNEXPECTED;
  if (!m_pPageSite) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  HRESULT hr = OnApplyChanges();
  // On failure the page stays dirty, so a later Apply tries again.
  if (SUCCEEDED(hr)) m_bDirty = false;
  return hr;
}

LRESULT CBasePropertyPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, uMsg, wParam, lParam);
}

void CBasePropertyPage::SetDirty() {
  m_bDirty = true;
  if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}
