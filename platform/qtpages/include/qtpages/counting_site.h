// A property page site that counts the dirty notices a page sends, for the tests of pages.
#pragma once

#include "dshow/proppage.h"

namespace qtpages {

struct CountingPageSite final : IPropertyPageSite {
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT OnStatusChange(DWORD flags) override {
    changes += flags == PROPPAGESTATUS_DIRTY;
    return S_OK;
  }
  HRESULT GetLocaleID(LCID*) override { return E_NOTIMPL; }
  HRESULT GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
  int changes = 0;
};

}  // namespace qtpages
