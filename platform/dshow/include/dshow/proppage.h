// Property pages of filters: the page interfaces and the base class whose hooks a filter's
// page overrides (OnConnect, OnDisconnect, OnActivate, OnDeactivate, OnReceiveMessage,
// OnApplyChanges). The page window is a window of the platform's window layer.
#pragma once

#include "dshow/interfaces.h"
#include "win/window.h"

using LCID = DWORD;

struct PROPPAGEINFO {
  ULONG cb;
  LPOLESTR pszTitle;  // TaskMemAlloc'd
  SIZE size;
  LPOLESTR pszDocString;
  LPOLESTR pszHelpFile;
  DWORD dwHelpContext;
};

constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1;
constexpr DWORD PROPPAGESTATUS_VALIDATE = 0x2;

struct IPropertyPageSite : IUnknown {
  virtual HRESULT OnStatusChange(DWORD dwFlags) = 0;
  virtual HRESULT GetLocaleID(LCID* pLocaleID) = 0;
  virtual HRESULT GetPageContainer(IUnknown** ppUnk) = 0;
  virtual HRESULT TranslateAccelerator(MSG* pMsg) = 0;
};
VANTRA_DEFINE_IID(IPropertyPageSite, "B196B28C-BAB4-101A-B69C-00AA00341D07");

struct IPropertyPage : IUnknown {
  virtual HRESULT SetPageSite(IPropertyPageSite* pPageSite) = 0;
  virtual HRESULT Activate(HWND hWndParent, const RECT* pRect, BOOL bModal) = 0;
  virtual HRESULT Deactivate() = 0;
  virtual HRESULT GetPageInfo(PROPPAGEINFO* pPageInfo) = 0;
  virtual HRESULT SetObjects(ULONG cObjects, IUnknown** ppUnk) = 0;
  virtual HRESULT Show(UINT nCmdShow) = 0;
  virtual HRESULT Move(const RECT* pRect) = 0;
  virtual HRESULT IsPageDirty() = 0;
  virtual HRESULT Apply() = 0;
  virtual HRESULT Help(LPCOLESTR pszHelpDir) = 0;
  virtual HRESULT TranslateAccelerator(MSG* pMsg) = 0;
};
VANTRA_DEFINE_IID(IPropertyPage, "B196B28D-BAB4-101A-B69C-00AA00341D07");

class CBasePropertyPage : public CUnknown, public IPropertyPage {
 public:
  CBasePropertyPage(const char* name, IUnknown* outer, const WCHAR* title, SIZE size = {320, 240});
  ~CBasePropertyPage() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT SetPageSite(IPropertyPageSite* pPageSite) override;
  HRESULT Activate(HWND hWndParent, const RECT* pRect, BOOL bModal) override;
  HRESULT Deactivate() override;
  HRESULT GetPageInfo(PROPPAGEINFO* pPageInfo) override;
  // One object connects the page (OnConnect); none disconnects it (OnDisconnect).
  HRESULT SetObjects(ULONG cObjects, IUnknown** ppUnk) override;
  HRESULT Show(UINT) override { return S_OK; }
  HRESULT Move(const RECT* pRect) override;
  HRESULT IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
  // Applies through OnApplyChanges when dirty.
  HRESULT Apply() override;
  HRESULT Help(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*) override { return E_NOTIMPL; }

  // Hooks.
  virtual HRESULT OnConnect(IUnknown*) { return S_OK; }
  virtual HRESULT OnDisconnect() { return S_OK; }
  virtual HRESULT OnActivate() { return S_OK; }
  virtual HRESULT OnDeactivate() { return S_OK; }
  virtual HRESULT OnApplyChanges() { return S_OK; }
  virtual LRESULT OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  // Marks the page changed and tells the site.
  void SetDirty();
  HWND Window() const { return m_hwnd; }

 protected:
  HWND m_hwnd = nullptr;
  IPropertyPageSite* m_pPageSite = nullptr;  // referenced
  bool m_bDirty = false;
  bool m_bObjectSet = false;
  std::u16string m_title;
  SIZE m_size;
  RECT m_rect{};
};
